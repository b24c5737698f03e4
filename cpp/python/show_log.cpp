#include "python/show_log.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/engine/context_log.h"
#include "generated/docstrings.h"
#include "python/arguments.h"
#include "python/context_type.h"
#include "python/enum_type.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

// The text of one argument, appended to `out`: its str(), or, when that fails (or its result
// has no UTF-8 form, a lone surrogate), "<unprintable {type} object>" after the failure has
// gone to sys.unraisablehook. A log call never fails because of what it was asked to show.
void AppendArgumentText(std::string& out, PyObject* argument) {
  OwnedRef text = OwnedRef::Steal(PyObject_Str(argument));
  if (text) {
    Py_ssize_t length = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &length)) {
      out.append(utf8, static_cast<std::size_t>(length));
      return;
    }
  }
  PyErr_WriteUnraisable(argument);
  out += "<unprintable ";
  OwnedRef name = OwnedRef::Steal(PyType_GetName(Py_TYPE(argument)));
  Py_ssize_t length = 0;
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &length) : nullptr;
  if (utf8 != nullptr) {
    out.append(utf8, static_cast<std::size_t>(length));
  } else {
    // Out of memory while naming the type: the C-level name is always there.
    PyErr_Clear();
    out += Py_TYPE(argument)->tp_name;
  }
  out += " object>";
}

PyObject* ShowLogMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // `level` binds as in `def show_log(self, level, *args)`. Only the first positional argument
  // is offered to the binder, since the rest belong to *args; with a positional level every
  // keyword is an error ("multiple values" for `level`, "unexpected" for any other), raised
  // before any keyword value is read, so the binder never uses the values it is shown for them.
  static constexpr Signature kSignature{"Context.show_log", {"level"}, 1};
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs > 0 ? 1 : 0, kwnames, values)) return nullptr;
  const std::optional<LogLevel> level = EnumClass<LogLevel>::FromPython(values[0], "level");
  if (!level) return nullptr;

  const Context& context = RecordClass<ContextData>::Of(self);
  // Filtered lines cost one comparison: no argument is converted.
  if (!WouldLog(context, LogSource::kStrategy, *level)) Py_RETURN_NONE;

  std::string message;
  for (Py_ssize_t i = 1; i < nargs; ++i) {
    if (i > 1) message += ' ';
    AppendArgumentText(message, args[i]);
  }
  // A Ctrl-C while the line waits for room raises here; the line is queued all the same.
  if (Status logged = Log(context, LogSource::kStrategy, *level, message); !logged.ok()) {
    return RaiseError(logged.error());
  }
  Py_RETURN_NONE;
}

}  // namespace

// PyMethodDef stores every calling convention under the one PyCFunction type; METH_FASTCALL |
// METH_KEYWORDS tells CPython the real one. `level` may also be given by keyword, hence no "/".
const PyMethodDef kShowLogMethod = {
    "show_log",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&ShowLogMethod)),
    METH_FASTCALL | METH_KEYWORDS,
    docs::kContext_show_log,
};

}  // namespace quorix::python
