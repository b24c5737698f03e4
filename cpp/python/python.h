// The one way the binding layer includes CPython's headers.
//
// No function of the binding layer is declared noexcept. Whatever can run Python code (a hook, a
// __del__, a signal handler, a __index__) can also take the interpreter lock again, and a daemon
// thread that does so while the interpreter finalises is ended with a forced unwind
// (pthread_exit). That unwind must be able to cross every C++ frame between the thread's entry
// and the Python code; a noexcept frame on the way calls std::terminate and aborts the process.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Records without atomic locks rely on the interpreter lock (core/support/rw_lock.h).
#if defined(Py_GIL_DISABLED) && defined(QUORIX_SERIAL_RECORD_LOCKS) && QUORIX_SERIAL_RECORD_LOCKS
#error "serial record locks need a CPython with the interpreter lock"
#endif
