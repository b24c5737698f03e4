// The Python classes of the enumerations, built generically from EnumTraits<E>.
//
// An instance holds only the member's value; it has no instance dict and no weak-reference slot.
// Instances are not unique: every conversion makes a new object, except Member, which hands out
// the class attribute itself (for hooks called every simulated minute). The class object is created on
// first use and lives for the whole process (the module supports one interpreter only).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/catalogue/enumeration.h"
#include "python/errors.h"
#include "python/python.h"

namespace quorix::python {

struct EnumObject {
  PyObject_HEAD
  std::uint16_t value;
};

// What the generic class needs to know about one enumeration.
struct EnumDescription {
  std::string_view class_name;
  std::span<const std::string_view> members;
  // Slots that need the member names, instantiated per enumeration (a static method and a
  // slot function cannot find their class's traits otherwise).
  PyCFunction members_function;
  reprfunc str_function;
  reprfunc repr_function;
  // Extra methods (Coins, Codes), or nullptr; terminated by a zeroed entry.
  const PyMethodDef* extra_methods;
};

// Creates the class object: a new reference, or NULL with an exception set.
PyTypeObject* CreateEnumType(const EnumDescription& description);

// A new instance of `type` holding `value`: a new reference, or NULL with an exception set.
PyObject* NewEnumObject(PyTypeObject* type, std::uint16_t value);

// Extra methods of an enumeration; specialised where the methods are defined.
template <Enumeration E>
struct EnumExtraMethods {
  static const PyMethodDef* Get() { return nullptr; }
};

template <Enumeration E>
class EnumClass {
 public:
  // The class object, created on first use. Borrowed reference, or NULL with an exception set.
  static PyTypeObject* Type() {
    if (type_ == nullptr) {
      static const EnumDescription description{EnumTraits<E>::kClassName, EnumTraits<E>::Names(),
                                               &Members, &Str, &Repr,
                                               EnumExtraMethods<E>::Get()};
      type_ = CreateEnumType(description);
    }
    return type_;
  }

  // A new instance for `value`: a new reference, or NULL with an exception set.
  static PyObject* ToPython(E value) {
    PyTypeObject* type = Type();
    if (type == nullptr) return nullptr;
    return NewEnumObject(type, static_cast<std::uint16_t>(value));
  }

  // The class attribute of `value` (`Timer.Minutely`), looked up once and then kept for the
  // whole process like the class: a borrowed reference, or NULL with an exception set. Sharing
  // it is safe: an instance is immutable, and so is the class, so the attribute stays this
  // object.
  static PyObject* Member(E value) {
    PyTypeObject* type = Type();
    if (type == nullptr) return nullptr;
    const std::size_t index = EnumIndex(value);
    PyObject*& member = members_[index];
    if (member == nullptr) {
      const std::string name(EnumTraits<E>::Names()[index]);
      member = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), name.c_str());
    }
    return member;
  }

  // The value of an instance of this class (or a subclass); otherwise raises the conversion
  // TypeError naming `argument` and returns nullopt.
  static std::optional<E> FromPython(PyObject* object, std::string_view argument);

  // The value of `object` when it is an instance, without raising.
  static std::optional<E> Peek(PyObject* object) {
    PyTypeObject* type = Type();
    if (type == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (!PyObject_TypeCheck(object, type)) return std::nullopt;
    return static_cast<E>(reinterpret_cast<EnumObject*>(object)->value);
  }

 private:
  // `members()`: a new list of new instances of every member, in value order.
  static PyObject* Members(PyObject*, PyObject*) {
    PyTypeObject* type = Type();
    if (type == nullptr) return nullptr;
    const auto count = static_cast<Py_ssize_t>(EnumCount<E>());
    PyObject* list = PyList_New(count);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* member = NewEnumObject(type, static_cast<std::uint16_t>(i));
      if (member == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, i, member);
    }
    return list;
  }

  static std::string_view NameOf(PyObject* self) {
    return EnumTraits<E>::Names()[reinterpret_cast<EnumObject*>(self)->value];
  }
  // `str(member)`: the member name.
  static PyObject* Str(PyObject* self) {
    const std::string_view name = NameOf(self);
    return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  }
  // `repr(member)`: "Class.Member".
  static PyObject* Repr(PyObject* self) {
    const std::string_view name = NameOf(self);
    const std::string_view class_name = EnumTraits<E>::kClassName;
    return PyUnicode_FromFormat("%.*s.%.*s", static_cast<int>(class_name.size()),
                                class_name.data(), static_cast<int>(name.size()), name.data());
  }

  static inline PyTypeObject* type_ = nullptr;
  static inline std::array<PyObject*, EnumCount<E>()> members_{};
};

template <Enumeration E>
std::optional<E> EnumClass<E>::FromPython(PyObject* object, std::string_view argument) {
  if (Type() == nullptr) return std::nullopt;
  if (std::optional<E> value = Peek(object)) return value;
  RaiseConversionError(argument, object, EnumTraits<E>::kClassName);
  return std::nullopt;
}

}  // namespace quorix::python
