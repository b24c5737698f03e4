/*
 * Binds the arguments of a Python call to the parameter slots of a Signature and converts single
 * arguments, raising with CPython's own wording. Both BindArguments overloads fill the slots in
 * the same order: positional arguments first, then each keyword through BindKeyword, then the
 * too-many check (RaiseTooMany), then the missing check (RaiseMissing). Every message names the
 * function through FunctionLabel. The conversion helpers return nullopt with an exception set, and
 * the integer ones prefix CPython's text with the argument's name through PrefixPendingError.
 */
#include "python/arguments.h"

#include <string>

#include "python/errors.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

// Appends "()" to the stored name, so "Backtest.__new__" becomes "Backtest.__new__()".
std::string FunctionLabel(const Signature& signature) {
  std::string label(signature.function);
  label += "()";
  return label;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' — CPython's list of missing names.
std::string JoinNames(const Signature& signature, PyObject** values) {
  std::string missing[kMaxParameters];
  std::size_t count = 0;
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (values[i] == nullptr) {
      missing[count++] = "'" + std::string(signature.parameters[i]) + "'";
    }
  }
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // With two names only " and " joins them ("'a' and 'b'"); with three, i=1 adds ", " and i=2
    // adds ", and ", giving "'a', 'b', and 'c'".
    if (i > 0) text += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
    text += missing[i];
  }
  return text;
}

bool RaiseMissing(const Signature& signature, PyObject** values) {
  std::size_t count = 0;
  // Only the first `required` slots are checked; a null optional slot is not an error. The bool
  // adds 0 or 1.
  for (std::size_t i = 0; i < signature.required; ++i) count += values[i] == nullptr;
  // Returning true here lets BindArguments return this result directly as success.
  if (count == 0) return true;
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s",
               FunctionLabel(signature).c_str(), count, count == 1 ? "" : "s",
               JoinNames(signature, values).c_str());
  return false;
}

bool RaiseTooMany(const Signature& signature, Py_ssize_t given) {
  std::string takes;
  bool plural;
  // For required 1 and positional 3 this gives "from 1 to 3" and a plural; for a single fixed
  // count it gives "1 positional argument" with no "s".
  if (signature.required < signature.positional) {
    takes = "from " + std::to_string(signature.required) + " to " +
            std::to_string(signature.positional);
    plural = true;
  } else {
    takes = std::to_string(signature.positional);
    plural = signature.positional != 1;
  }
  PyErr_Format(PyExc_TypeError, "%s takes %s positional argument%s but %zd %s given",
               FunctionLabel(signature).c_str(), takes.c_str(), plural ? "s" : "", given,
               given == 1 ? "was" : "were");
  return false;
}

// Binds one keyword argument; false with an exception set on failure.
bool BindKeyword(const Signature& signature, PyObject* key, PyObject* value, PyObject** values) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", FunctionLabel(signature).c_str());
    return false;
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
  // The UTF-8 conversion fails, with its exception set, for a str holding a lone surrogate.
  if (utf8 == nullptr) return false;
  const std::string_view name(utf8, static_cast<std::size_t>(length));
  // All `count` parameters are searched, so keyword-only parameters bind here. A slot already
  // filled by position, or by an earlier keyword, gives "multiple values".
  for (std::size_t i = 0; i < signature.count; ++i) {
    if (signature.parameters[i] != name) continue;
    if (values[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'",
                   FunctionLabel(signature).c_str(), key);
      return false;
    }
    values[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
               FunctionLabel(signature).c_str(), key);
  return false;
}

}  // namespace

// The checks run in CPython's order: keywords first, then the count of positional arguments,
// then the missing ones, so that a call gets the same message as from a Python function.
bool BindArguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** values) {
  for (std::size_t i = 0; i < signature.count; ++i) {
    // A slot takes args[i] only when it is a positional parameter and was given. Extra positional
    // arguments are left for the too-many check.
    values[i] = i < signature.positional && i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
  }
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // In the vectorcall layout the keyword values follow the nargs positional values in args, in
      // the order of kwnames.
      if (!BindKeyword(signature, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], values)) {
        return false;
      }
    }
  }
  // This check runs after the keywords, so a bad keyword is reported before a wrong positional
  // count.
  if (static_cast<std::size_t>(nargs) > signature.positional) {
    return RaiseTooMany(signature, nargs);
  }
  return RaiseMissing(signature, values);
}

bool BindArguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                   PyObject** values) {
  // PyTuple_GET_SIZE does no type check, so args must be a tuple.
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  for (std::size_t i = 0; i < signature.count; ++i) {
    values[i] = i < signature.positional && i < static_cast<std::size_t>(nargs)
                    ? PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i))
                    : nullptr;
  }
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next yields borrowed references, so the bound values live only as long as kwargs
    // does.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      if (!BindKeyword(signature, key, value, values)) return false;
    }
  }
  if (static_cast<std::size_t>(nargs) > signature.positional) {
    return RaiseTooMany(signature, nargs);
  }
  return RaiseMissing(signature, values);
}

std::optional<std::string_view> TextArgument(PyObject* object, std::string_view argument) {
  if (!PyUnicode_Check(object)) {
    RaiseConversionError(argument, object, "PyString");
    return std::nullopt;
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &length);
  if (utf8 == nullptr) return std::nullopt;
  return std::string_view(utf8, static_cast<std::size_t>(length));
}

std::optional<std::filesystem::path> PathArgument(PyObject* object, std::string_view argument) {
  // Other types are rejected here so that they get the "PathLike" conversion message.
  if (!PyUnicode_Check(object) && !PyObject_HasAttrString(object, "__fspath__")) {
    RaiseConversionError(argument, object, "PathLike");
    return std::nullopt;
  }
  PyObject* bytes = nullptr;
  // On success bytes is a new reference. It is stolen into `encoded` so that it is released after
  // the path copies its contents.
  if (!PyUnicode_FSConverter(object, &bytes)) return std::nullopt;
  const OwnedRef encoded = OwnedRef::Steal(bytes);
  return std::filesystem::path(std::string(PyBytes_AS_STRING(bytes),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))));
}

void PrefixPendingError(std::string_view argument) {
  // A pending exception is required. If str() or the formatting fails, the original is dropped and
  // that newer error stays pending.
  OwnedRef original = OwnedRef::Steal(PyErr_GetRaisedException());
  OwnedRef text = OwnedRef::Steal(PyObject_Str(original.get()));
  if (!text) return;
  OwnedRef message = OwnedRef::Steal(PyUnicode_FromFormat(
      "argument '%.*s': %U", static_cast<int>(argument.size()), argument.data(), text.get()));
  if (!message) return;
  // The replacement of the same class is raised and then fetched back, because SetCause needs the
  // exception object. SetCause takes over the released reference.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(original.get())), message.get());
  OwnedRef replacement = OwnedRef::Steal(PyErr_GetRaisedException());
  PyException_SetCause(replacement.get(), original.release());
  PyErr_SetRaisedException(replacement.release());
}

std::optional<std::int64_t> Int64Argument(PyObject* object, std::string_view argument) {
  // A non-integer without __index__ raises TypeError here, which then gets the prefix.
  OwnedRef index = OwnedRef::Steal(PyNumber_Index(object));
  if (!index) {
    PrefixPendingError(argument);
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // On overflow the call returns -1 without setting an exception, so this raises its own
  // OverflowError.
  if (overflow != 0) {
    // CPython's own text for a C long; the 64-bit long long type would name itself otherwise.
    PyErr_Format(PyExc_OverflowError, "argument '%.*s': Python int too large to convert to C long",
                 static_cast<int>(argument.size()), argument.data());
    return std::nullopt;
  }
  // -1 is also a valid value; only a pending exception marks a failure.
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<std::uint64_t> UInt64Argument(PyObject* object, std::string_view argument) {
  OwnedRef index = OwnedRef::Steal(PyNumber_Index(object));
  if (index) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // Negative or too-large values raise OverflowError and return all ones. Both that failure and
    // a failed index reach the prefix with the exception pending.
    if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      return static_cast<std::uint64_t>(value);
    }
  }
  PrefixPendingError(argument);
  return std::nullopt;
}

}  // namespace quorix::python
