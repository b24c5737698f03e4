// Binding of call arguments to parameters, with CPython's own wording for every signature error,
// for functions that take positional-or-keyword parameters like any Python function:
//
//   static constexpr Signature kSignature{"Context.time_to_str", {"t", "fmt"}, 2};
//   PyObject* values[2];
//   if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "python/python.h"

namespace quorix::python {

// Room for Backtest's parameters, the longest list, and for the options still to come.
inline constexpr std::size_t kMaxParameters = 20;

struct Signature {
  // The last `keyword_only` parameters are passed by keyword alone, as after a "*" in Python.
  constexpr Signature(std::string_view function, std::initializer_list<std::string_view> names,
                      std::size_t required, std::size_t keyword_only = 0)
      : function(function),
        count(names.size()),
        required(required),
        positional(names.size() - keyword_only) {
    std::size_t i = 0;
    for (std::string_view name : names) parameters[i++] = name;
  }

  // The name shown in messages, without "()": "Backtest.__new__".
  std::string_view function;
  std::array<std::string_view, kMaxParameters> parameters{};
  std::size_t count;
  // The first `required` parameters have no default.
  std::size_t required;
  // The first `positional` parameters may be passed by position.
  std::size_t positional;
};

// Binds vectorcall-style arguments (METH_FASTCALL | METH_KEYWORDS) to the parameters of
// `signature`. On success every slot of `values` holds a borrowed reference, or NULL for an
// omitted optional parameter, and the function returns true. Otherwise it raises TypeError with
// CPython's text ("f() missing 1 required positional argument: 'end'", "f() takes from 1 to 3
// positional arguments but 4 were given", "f() got an unexpected keyword argument 'x'", "f() got
// multiple values for argument 'x'") and returns false.
bool BindArguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** values);

// The same for the tuple-and-dict convention of tp_new.
bool BindArguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                   PyObject** values);

// Conversions of single arguments, each raising with the argument's name in the text.
// nullopt means an exception is set.

// The UTF-8 bytes of a str argument, valid while the argument lives: TypeError
// "argument '{name}': '{type}' object cannot be converted to 'PyString'" for another type, or
// the UnicodeEncodeError of a lone surrogate.
std::optional<std::string_view> TextArgument(PyObject* object, std::string_view argument);

// A str or os.PathLike argument as the file system's bytes for it (os.fsencode), the path a
// launch opens: TypeError "argument '{name}': '{type}' object cannot be converted to 'PathLike'"
// for another type, or the error of its __fspath__ or of the encoding.
std::optional<std::filesystem::path> PathArgument(PyObject* object, std::string_view argument);

// An int, or an object with __index__, in the signed (or unsigned) 64-bit range, with CPython's
// own texts after "argument '{name}': ".
std::optional<std::int64_t> Int64Argument(PyObject* object, std::string_view argument);
std::optional<std::uint64_t> UInt64Argument(PyObject* object, std::string_view argument);

// Re-raises the pending exception as one of the same class whose text starts with
// "argument '{name}': ", the original kept as its __cause__.
void PrefixPendingError(std::string_view argument);

// PyMethodDef stores every calling convention under the one PyCFunction type; METH_FASTCALL |
// METH_KEYWORDS tells CPython the real one.
template <PyCFunctionFastWithKeywords function>
PyCFunction AsCFunction() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace quorix::python
