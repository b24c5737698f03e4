// quorix._probe: thin test hooks that call the binding layer and the core directly, so that the
// Python tests can pin conversions and error texts before a public class reaches them.
#include <string>
#include <vector>

#include "core/values/decimal.h"
#include "core/values/duration.h"
#include "core/values/timestamp.h"
#include "python/arguments.h"
#include "python/conversions.h"
#include "python/errors.h"
#include "python/python.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

// signature_probe(a, b, c=None, d=None) -> (a, b, c, d)
PyObject* SignatureProbe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The trailing 2 matches the documented call, in which only a and b are required.
  static constexpr Signature kSignature{"signature_probe", {"a", "b", "c", "d"}, 2};
  // BindArguments fills all four slots and leaves unbound optional ones as nullptr.
  PyObject* values[4];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  // Replaces the null slots with Py_None, so PyTuple_Pack receives real objects; PyTuple_Pack
  // takes its own references to them.
  for (PyObject*& value : values) {
    if (value == nullptr) value = Py_None;
  }
  return PyTuple_Pack(4, values[0], values[1], values[2], values[3]);
}

// decimal_roundtrip(value) -> decimal.Decimal
PyObject* DecimalRoundtrip(PyObject*, PyObject* value) {
  // An empty result means the conversion has already set a Python error, so nullptr is returned
  // as-is.
  const std::optional<Decimal> decimal = DecimalFromPython(value);
  if (!decimal) return nullptr;
  return DecimalToPython(*decimal);
}

// decimal_op(op, a, b) -> decimal.Decimal; op is one of "add", "sub", "mul", "div".
PyObject* DecimalOp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature kSignature{"decimal_op", {"op", "a", "b"}, 3};
  PyObject* values[3];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  // The op text is read first, so a non-text op fails before either decimal is converted.
  const std::optional<std::string_view> op = TextArgument(values[0], "op");
  if (!op) return nullptr;
  const std::optional<Decimal> a = DecimalFromPython(values[1]);
  if (!a) return nullptr;
  const std::optional<Decimal> b = DecimalFromPython(values[2]);
  if (!b) return nullptr;
  // Any op outside the four names becomes an "unknown op" error, which RaiseError turns into a
  // Python exception, like the arithmetic failures.
  Result<Decimal> result = *op == "add"   ? a->Add(*b)
                           : *op == "sub" ? a->Sub(*b)
                           : *op == "mul" ? a->Mul(*b)
                           : *op == "div" ? a->Div(*b)
                                          : Result<Decimal>(Error::Message("unknown op"));
  if (!result.ok()) return RaiseError(result.error());
  return DecimalToPython(*result);
}

// decimal_from_float(value) -> decimal.Decimal or None
PyObject* DecimalFromFloat(PyObject*, PyObject* value) {
  // PyFloat_AsDouble returns -1.0 on failure, so PyErr_Occurred separates a real -1.0 from an
  // error.
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) return nullptr;
  // A double that Decimal::FromDouble refuses is reported as None, not as an exception.
  const std::optional<Decimal> decimal = Decimal::FromDouble(number);
  if (!decimal) Py_RETURN_NONE;
  return DecimalToPython(*decimal);
}

// Shared by the two timestamp probes; the signature is built per call because it carries the
// caller's name for error texts.
std::optional<Timestamp> TimestampArguments(PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames, std::string_view function) {
  const Signature signature{function, {"nanos", "offset"}, 2};
  PyObject* values[2];
  if (!BindArguments(signature, args, nargs, kwnames, values)) return std::nullopt;
  // The -1 results are ambiguous in the same way, so each is paired with PyErr_Occurred.
  const long long nanos = PyLong_AsLongLong(values[0]);
  if (nanos == -1 && PyErr_Occurred()) return std::nullopt;
  const long offset = PyLong_AsLong(values[1]);
  if (offset == -1 && PyErr_Occurred()) return std::nullopt;
  std::optional<Timestamp> timestamp =
      Timestamp::FromUnixNanos(nanos, static_cast<std::int32_t>(offset));
  // Sets ValueError when FromUnixNanos refuses, such as for an offset of a full day, so callers
  // can return nullptr directly.
  if (!timestamp) PyErr_SetString(PyExc_ValueError, "timestamp out of range");
  return timestamp;
}

// timestamp_to_python(nanos, offset) -> datetime.datetime
PyObject* TimestampToPythonProbe(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  const std::optional<Timestamp> t = TimestampArguments(args, nargs, kwnames, "timestamp_to_python");
  if (!t) return nullptr;
  return TimestampToPython(*t);
}

// timestamp_text(nanos, offset) -> str
PyObject* TimestampText(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::optional<Timestamp> t = TimestampArguments(args, nargs, kwnames, "timestamp_text");
  if (!t) return nullptr;
  // ToString returns a temporary string; c_str stays valid until PyUnicode_FromString has copied
  // it.
  return PyUnicode_FromString(t->ToString().c_str());
}

// duration_text(seconds, nanos) -> str
PyObject* DurationText(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature kSignature{"duration_text", {"seconds", "nanos"}, 2};
  PyObject* values[2];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  // Negative Python integers make these unsigned conversions fail, and the error sentinel is all
  // bits set.
  const unsigned long long seconds = PyLong_AsUnsignedLongLong(values[0]);
  if (seconds == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  const unsigned long nanos = PyLong_AsUnsignedLong(values[1]);
  if (nanos == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  return PyUnicode_FromString(Duration(seconds, static_cast<std::uint32_t>(nanos)).ToString().c_str());
}

// raise_message(text, causes) raises RuntimeError through the core's error translation.
PyObject* RaiseMessage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only text is required; causes may be omitted, leaving its slot nullptr.
  static constexpr Signature kSignature{"raise_message", {"text", "causes"}, 1};
  PyObject* values[2];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<std::string_view> text = TextArgument(values[0], "text");
  if (!text) return nullptr;
  std::vector<std::string> causes;
  if (values[1] != nullptr) {
    // Accepts any iterable; Steal takes ownership of the new reference, so the iterator and each
    // item are released on every return path.
    OwnedRef iterator = OwnedRef::Steal(PyObject_GetIter(values[1]));
    if (!iterator) return nullptr;
    // PyIter_Next returns nullptr both at the end and on error, so the check after the loop tells
    // the two apart.
    while (OwnedRef item = OwnedRef::Steal(PyIter_Next(iterator.get()))) {
      const std::optional<std::string_view> cause = TextArgument(item.get(), "causes");
      if (!cause) return nullptr;
      // Copies each cause, because the view from TextArgument refers to an item released at the
      // end of the iteration.
      causes.emplace_back(*cause);
    }
    if (PyErr_Occurred()) return nullptr;
  }
  // RaiseError is expected to set the exception and return nullptr.
  return RaiseError(Error::Message(std::string(*text), std::move(causes)));
}

// raise_fatal(text) raises the panic exception after a failure report.
PyObject* RaiseFatal(PyObject*, PyObject* value) {
  const std::optional<std::string_view> text = TextArgument(value, "text");
  if (!text) return nullptr;
  return RaiseError(Error::Fatal(*text));
}

// reraise(exception) carries a Python exception through the core's error value and back.
PyObject* Reraise(PyObject*, PyObject* exception) {
  // Non-exceptions are refused with a conversion error naming BaseException as the expected type.
  if (!PyExceptionInstance_Check(exception)) {
    return RaiseConversionError("exception", exception, "BaseException");
  }
  // PyErr_SetRaisedException steals a reference, so Py_NewRef keeps the caller's borrowed argument
  // alive.
  PyErr_SetRaisedException(Py_NewRef(exception));
  // Turns the just-set exception into the core's Error value, which RaiseError then raises again.
  const Error error = FetchPythonError();
  return RaiseError(error);
}

// Fastcall functions take a different parameter list, so they are cast through a plain function
// pointer to fit PyCFunction; the METH_FASTCALL flags tell Python the real calling convention.
#define QUORIX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// The table ends with an all-null entry, as Python requires.
PyMethodDef probe_methods[] = {
    {"signature_probe", QUORIX_FASTCALL(SignatureProbe), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"decimal_roundtrip", DecimalRoundtrip, METH_O, nullptr},
    {"decimal_op", QUORIX_FASTCALL(DecimalOp), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"decimal_from_float", DecimalFromFloat, METH_O, nullptr},
    {"timestamp_to_python", QUORIX_FASTCALL(TimestampToPythonProbe), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"timestamp_text", QUORIX_FASTCALL(TimestampText), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"duration_text", QUORIX_FASTCALL(DurationText), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"raise_message", QUORIX_FASTCALL(RaiseMessage), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"raise_fatal", RaiseFatal, METH_O, nullptr},
    {"reraise", Reraise, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 gives the module no per-module state.
PyModuleDef probe_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quorix._probe",
    .m_doc = "Test hooks into the quorix binding layer.",
    .m_size = 0,
    .m_methods = probe_methods,
};

}  // namespace
}  // namespace quorix::python

// The init function name must be PyInit_ plus the module's last name component, _probe.
PyMODINIT_FUNC PyInit__probe(void) {
  using namespace quorix::python;
  // The probe has its own copy of the binding layer; it must raise the very panic class of
  // quorix.__core, so it borrows that class from the real module.
  OwnedRef core = OwnedRef::Steal(PyImport_ImportModule("quorix.__core"));
  // Importing quorix.__core first means the probe fails to load whenever the real module cannot
  // load.
  if (!core) return nullptr;
  OwnedRef panic = OwnedRef::Steal(PyObject_GetAttrString(core.get(), "PanicException"));
  if (!panic) return nullptr;
  // Must run before any probe function raises a panic, so the probe raises the same class as
  // quorix.__core.
  AdoptPanicType(panic.get());
  return PyModule_Create(&probe_module);
}
