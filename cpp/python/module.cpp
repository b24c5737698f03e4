#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef core_module = {PyModuleDef_HEAD_INIT, "__core", "", 0, nullptr};
PyMODINIT_FUNC PyInit___core(void) { return PyModule_Create(&core_module); }
