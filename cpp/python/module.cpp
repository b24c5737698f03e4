// Initialisation of quorix.__core: single-phase, one interpreter per process, and one module
// object for the life of the process.
#include <cstdint>
#include <optional>

#include "core/candles/candle_cache.h"
#include "core/catalogue/small_enums.h"
#include "python/arguments.h"
#include "python/backtest_type.h"
#include "python/candle_rule_functions.h"
#include "python/catalogue_methods.h"
#include "python/context_type.h"
#include "python/engine_facts.h"
#include "python/enum_type.h"
#include "python/errors.h"
#include "python/python.h"
#include "python/python_host.h"
#include "python/record_classes.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

// _set_candle_cache(max_bytes): keeps up to `max_bytes` of candle windows in the process, so
// that backtests run one after the other on the same files read each window of a file once (a
// sweep's workers); 0, the default, reads every file at every launch. Not part of the published
// API.
PyObject* SetCandleCacheFunction(PyObject*, PyObject* argument) {
  const std::optional<std::uint64_t> bytes = UInt64Argument(argument, "max_bytes");
  if (!bytes) return nullptr;
  SetCandleCacheBytes(*bytes);
  Py_RETURN_NONE;
}

PyMethodDef core_functions[] = {
    {"_set_candle_cache", SetCandleCacheFunction, METH_O,
     "_set_candle_cache(max_bytes, /)\n--\n\n"},
    {"_candle_columns", CandleColumnsFunction, METH_O, "_candle_columns(names, /)\n--\n\n"},
    {"_candle_row_problems", reinterpret_cast<PyCFunction>(CandleRowProblemsFunction),
     METH_FASTCALL, "_candle_row_problems(open, high, low, volume, /)\n--\n\n"},
    {"_candle_schema", CandleSchemaFunction, METH_NOARGS, "_candle_schema()\n--\n\n"},
    {"_funding_file_schema", FundingFileSchemaFunction, METH_NOARGS,
     "_funding_file_schema()\n--\n\n"},
    {"_funding_table_schema", FundingTableSchemaFunction, METH_NOARGS,
     "_funding_table_schema()\n--\n\n"},
    {"_candle_path", reinterpret_cast<PyCFunction>(CandlePathFunction),
     METH_FASTCALL | METH_KEYWORDS, "_candle_path(code, data_dir)\n--\n\n"},
    {"_funding_path", reinterpret_cast<PyCFunction>(FundingPathFunction),
     METH_FASTCALL | METH_KEYWORDS, "_funding_path(code, data_dir)\n--\n\n"},
    {},
};

PyModuleDef core_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "__core",
    .m_doc = "",
    .m_size = 0,
    .m_methods = core_functions,
};

// Set by the first successful initialisation; a re-import returns this same object.
PyObject* cached_module = nullptr;

// Adds `type` to the module under its class name and appends the name to __all__.
bool Publish(PyObject* module, PyObject* all, PyTypeObject* type) {
  if (type == nullptr) return false;
  OwnedRef name = OwnedRef::Steal(PyType_GetName(type));
  if (!name) return false;
  if (PyList_Append(all, name.get()) < 0) return false;
  return PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type)) == 0;
}

// The classes of the module, in the order in which they are published.
bool PublishClasses(PyObject* module) {
  OwnedRef all = OwnedRef::Steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = OwnedRef::Steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  // Each class object is created when its turn comes, so that a failure stops at that class.
  using ClassGetter = PyTypeObject* (*)();
  static constexpr ClassGetter kClasses[] = {
      &EnumClass<LogLevel>::Type,
      &EnumClass<Mode>::Type,
      &EnumClass<Market>::Type,
      &EnumClass<Direction>::Type,
      &EnumClass<Side>::Type,
      &EnumClass<OrderStatus>::Type,
      &EnumClass<Interval>::Type,
      &EnumClass<Timer>::Type,
      &EnumClass<Coins>::Type,
      &EnumClass<Codes>::Type,
      &RecordClass<VolumeData>::Type,
      &RecordClass<OrderData>::Type,
      &RecordClass<DirectionPositionData>::Type,
      &RecordClass<PositionData>::Type,
      &RecordClass<CandleData>::Type,
      &RecordClass<FundingRateData>::Type,
      &RecordClass<SymbolData>::Type,
      &RecordClass<ContextData>::Type,
      &RecordClass<BacktestData>::Type,
  };

  for (ClassGetter get_class : kClasses) {
    if (!Publish(module, all.get(), get_class())) return false;
  }
  // Reachable for callers who want to catch it, but not one of the published classes.
  OwnedRef panic = OwnedRef::Steal(CreatePanicType());
  return panic && PyObject_SetAttrString(module, "PanicException", panic.get()) == 0;
}

PyObject* InitModule() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return nullptr;
  // The first interpreter to load the module owns it for the life of the process, even if that
  // first initialisation fails: the classes and caches are process-wide.
  static std::int64_t owner = interpreter;
  if (interpreter != owner) {
    PyErr_SetString(PyExc_ImportError,
                    "quorix.__core does not support sub-interpreters: it can be imported in the "
                    "process's first interpreter only");
    return nullptr;
  }
  if (cached_module != nullptr) return Py_NewRef(cached_module);

  OwnedRef module = OwnedRef::Steal(PyModule_Create(&core_module));
  if (!module || !PublishClasses(module.get()) || !PublishEngineFacts(module.get())) {
    return nullptr;
  }
  InstallPythonHost();
  cached_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace quorix::python

PyMODINIT_FUNC PyInit___core(void) { return quorix::python::InitModule(); }
