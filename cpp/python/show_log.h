// Context.show_log(level, *args): the strategy's own log lines, written through the core's Log
// with the strategy source.
#pragma once

#include "python/python.h"

namespace quorix::python {

// The method entry (METH_FASTCALL | METH_KEYWORDS, with its text signature) for the Context
// class to include in its method table.
extern const PyMethodDef kShowLogMethod;

}  // namespace quorix::python
