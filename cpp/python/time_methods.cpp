/*
 * Python-callable static helpers for Context that turn text, integers and time values into
 * timestamps and back, and that make a new identifier. Each helper binds its fastcall arguments
 * against a Signature, converts them one by one, and returns nullptr as soon as binding or a
 * conversion fails. It then calls the core routine, and a failed core Result is raised through
 * RaiseError. kContextTimeMethods puts them in a method table with METH_STATIC, so no instance is
 * passed to them.
 */
#include "python/time_methods.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/uuid7.h"
#include "core/time/format_time.h"
#include "core/time/parse_time.h"
#include "core/time/unix_time.h"
#include "generated/docstrings.h"
#include "python/arguments.h"
#include "python/conversions.h"
#include "python/errors.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

// Shared tail for the helpers whose core call returns a Result. An error goes through RaiseError,
// whose nullptr is returned; a good value becomes the Python timestamp.
PyObject* TimestampResult(const Result<Timestamp>& time) {
  if (!time.ok()) return RaiseError(time.error());
  return TimestampToPython(*time);
}

// str_to_time(s): the engine's text form, local time at +08:00.
PyObject* StrToTimeMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static constexpr Signature kSignature{"Context.str_to_time", {"s"}, 1};
  // BindArguments fills values in the Signature's name order, so values[0] is s whether it was
  // given by position or by keyword.
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<std::string_view> text = TextArgument(values[0], "s");
  if (!text) return nullptr;
  // A text that StrToTime cannot read comes back as an error Result, and TimestampResult raises
  // it.
  return TimestampResult(StrToTime(*text));
}

// to_time(t): a time as Backtest's begin and end read it.
PyObject* ToTimeMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature kSignature{"Context.to_time", {"t"}, 1};
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  // TimeInputFromPython accepts the same forms that Backtest's begin and end read, and ReadTime
  // converts them. ReadTime may still fail, so its Result goes through TimestampResult.
  const std::optional<TimeInput> time = TimeInputFromPython(values[0], "t");
  if (!time) return nullptr;
  return TimestampResult(ReadTime(*time));
}

// time_to_str(t, fmt): `t` formatted at its own offset.
PyObject* TimeToStrMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static constexpr Signature kSignature{"Context.time_to_str", {"t", "fmt"}, 2};
  PyObject* values[2];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<Timestamp> time = TimestampFromPython(values[0], "t");
  if (!time) return nullptr;
  const std::optional<std::string_view> format = TextArgument(values[1], "fmt");
  if (!format) return nullptr;
  // FormatTime can reject the format, and its error is raised instead of returning any text.
  const Result<std::string> text = FormatTime(*time, *format);
  if (!text.ok()) return RaiseError(text.error());
  // The explicit length copies the whole result without relying on a terminating zero.
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

// nanos_to_time(nanos): never fails once the argument is read.
PyObject* NanosToTimeMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static constexpr Signature kSignature{"Context.nanos_to_time", {"nanos"}, 1};
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<std::int64_t> nanos = Int64Argument(values[0], "nanos");
  if (!nanos) return nullptr;
  // NanosToTime gives a plain Timestamp, not a Result, so there is no error path after the
  // argument check.
  return TimestampToPython(NanosToTime(*nanos));
}

// millis_to_time(millis)
PyObject* MillisToTimeMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static constexpr Signature kSignature{"Context.millis_to_time", {"millis"}, 1};
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<std::int64_t> millis = Int64Argument(values[0], "millis");
  if (!millis) return nullptr;
  // Unlike the nanosecond form, MillisToTime returns a Result, so a millisecond count that it
  // rejects raises an error.
  return TimestampResult(MillisToTime(*millis));
}

// new_id(): 32 lower-case hex digits of a UUID version 7.
PyObject* NewIdMethod(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static constexpr Signature kSignature{"Context.new_id", {}, 0};
  // One slot although the Signature names none, because a zero-length array is not valid C++.
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::string id = NewId();
  return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
}

// METH_STATIC passes no self. METH_FASTCALL with METH_KEYWORDS hands each function the argument
// vector, its count and the keyword-name tuple that BindArguments takes.
constexpr int kStaticFastcall = METH_STATIC | METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// The all-null last entry is the sentinel CPython stops at when it walks a method table.
// AsCFunction adapts each fastcall function to the function-pointer type that PyMethodDef stores.
const PyMethodDef kContextTimeMethods[] = {
    {"str_to_time", AsCFunction<StrToTimeMethod>(), kStaticFastcall, docs::kContext_str_to_time},
    {"to_time", AsCFunction<ToTimeMethod>(), kStaticFastcall, docs::kContext_to_time},
    {"time_to_str", AsCFunction<TimeToStrMethod>(), kStaticFastcall,
     docs::kContext_time_to_str},
    {"nanos_to_time", AsCFunction<NanosToTimeMethod>(), kStaticFastcall,
     docs::kContext_nanos_to_time},
    {"millis_to_time", AsCFunction<MillisToTimeMethod>(), kStaticFastcall,
     docs::kContext_millis_to_time},
    {"new_id", AsCFunction<NewIdMethod>(), kStaticFastcall, docs::kContext_new_id},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quorix::python
