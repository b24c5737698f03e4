#include "python/time_methods.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/uuid7.h"
#include "core/time/format_time.h"
#include "core/time/parse_time.h"
#include "core/time/unix_time.h"
#include "python/arguments.h"
#include "python/conversions.h"
#include "python/errors.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

// The UTF-8 bytes of a str argument, valid while the argument lives. nullopt means an exception
// is set: TypeError "argument '{name}': '{type}' object cannot be converted to 'PyString'", or
// the UnicodeEncodeError of a lone surrogate.
std::optional<std::string_view> TextArgument(PyObject* object, std::string_view argument) noexcept {
  if (!PyUnicode_Check(object)) {
    RaiseConversionError(argument, object, "PyString");
    return std::nullopt;
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
  if (utf8 == nullptr) return std::nullopt;
  return std::string_view(utf8, static_cast<std::size_t>(length));
}

// Re-raises the pending exception as one of the same class whose text starts with
// "argument '{name}': ", the original kept as its __cause__.
void PrefixPendingError(std::string_view argument) noexcept {
  OwnedRef original = OwnedRef::Steal(PyErr_GetRaisedException());
  OwnedRef text = OwnedRef::Steal(PyObject_Str(original.get()));
  if (!text) return;
  OwnedRef message = OwnedRef::Steal(PyUnicode_FromFormat(
      "argument '%.*s': %U", static_cast<int>(argument.size()), argument.data(), text.get()));
  if (!message) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(original.get())), message.get());
  OwnedRef replacement = OwnedRef::Steal(PyErr_GetRaisedException());
  PyException_SetCause(replacement.get(), original.release());
  PyErr_SetRaisedException(replacement.release());
}

// An int, or an object with __index__, that fits in 64 signed bits, as CPython converts to a C
// long with the argument's name in front of its message. nullopt means an exception is set.
std::optional<std::int64_t> Int64Argument(PyObject* object, std::string_view argument) noexcept {
  OwnedRef index = OwnedRef::Steal(PyNumber_Index(object));
  if (!index) {
    PrefixPendingError(argument);
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) {
    // CPython's own text for a C long; the 64-bit long long type would name itself otherwise.
    PyErr_Format(PyExc_OverflowError, "argument '%.*s': Python int too large to convert to C long",
                 static_cast<int>(argument.size()), argument.data());
    return std::nullopt;
  }
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

PyObject* TimestampResult(const Result<Timestamp>& time) noexcept {
  if (!time.ok()) return RaiseError(time.error());
  return TimestampToPython(*time);
}

// str_to_time(s): the engine's text form, local time at +08:00.
PyObject* StrToTimeMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  static constexpr Signature kSignature{"Context.str_to_time", {"s"}, 1};
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<std::string_view> text = TextArgument(values[0], "s");
  if (!text) return nullptr;
  return TimestampResult(StrToTime(*text));
}

// time_to_str(t, fmt): `t` formatted at its own offset.
PyObject* TimeToStrMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
  static constexpr Signature kSignature{"Context.time_to_str", {"t", "fmt"}, 2};
  PyObject* values[2];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<Timestamp> time = TimestampFromPython(values[0], "t");
  if (!time) return nullptr;
  const std::optional<std::string_view> format = TextArgument(values[1], "fmt");
  if (!format) return nullptr;
  const Result<std::string> text = FormatTime(*time, *format);
  if (!text.ok()) return RaiseError(text.error());
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

// nanos_to_time(nanos): never fails once the argument is read.
PyObject* NanosToTimeMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
  static constexpr Signature kSignature{"Context.nanos_to_time", {"nanos"}, 1};
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<std::int64_t> nanos = Int64Argument(values[0], "nanos");
  if (!nanos) return nullptr;
  return TimestampToPython(NanosToTime(*nanos));
}

// millis_to_time(millis)
PyObject* MillisToTimeMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
  static constexpr Signature kSignature{"Context.millis_to_time", {"millis"}, 1};
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<std::int64_t> millis = Int64Argument(values[0], "millis");
  if (!millis) return nullptr;
  return TimestampResult(MillisToTime(*millis));
}

// new_id(): 32 lower-case hex digits of a UUID version 7.
PyObject* NewIdMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
  static constexpr Signature kSignature{"Context.new_id", {}, 0};
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::string id = NewId();
  return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
}

// PyMethodDef stores every calling convention under the one PyCFunction type; METH_FASTCALL |
// METH_KEYWORDS tells CPython the real one.
template <PyCFunctionFastWithKeywords function>
PyCFunction AsCFunction() noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kStaticFastcall = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// Each carries a text signature and no other documentation.
const PyMethodDef kContextTimeMethods[] = {
    {"str_to_time", AsCFunction<StrToTimeMethod>(), kStaticFastcall, "str_to_time(s)\n--\n\n"},
    {"time_to_str", AsCFunction<TimeToStrMethod>(), kStaticFastcall,
     "time_to_str(t, fmt)\n--\n\n"},
    {"nanos_to_time", AsCFunction<NanosToTimeMethod>(), kStaticFastcall,
     "nanos_to_time(nanos)\n--\n\n"},
    {"millis_to_time", AsCFunction<MillisToTimeMethod>(), kStaticFastcall,
     "millis_to_time(millis)\n--\n\n"},
    {"new_id", AsCFunction<NewIdMethod>(), kStaticFastcall, "new_id()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quorix::python
