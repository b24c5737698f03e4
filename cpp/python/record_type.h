// The Python classes of the shared records (Volume, Order, Position, Context, ...), built
// generically: an instance is a handle holding one counted reference to the record, and every
// property read takes the record's read lock only for the copy, then converts the copy.
//
//   template <> struct RecordTraits<VolumeData> {
//     static constexpr const char* kClassName = "Volume";
//     static constexpr PyGetSetDef kProperties[] = {
//         Property<&VolumeData::total>("total"), ..., {}};
//   };
//   PyObject* handle = RecordClass<VolumeData>::Wrap(volume);
//
// Instances are not unique: every conversion of a handle to Python makes a new object, so two
// reads compare unequal with `is`. No record class has a constructor or settable attributes.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/catalogue/enumeration.h"
#include "core/records/last_price.h"
#include "core/support/shared_record.h"
#include "core/values/decimal.h"
#include "core/values/timestamp.h"
#include "python/conversions.h"
#include "python/enum_type.h"
#include "python/errors.h"
#include "python/python.h"

namespace quorix::python {

// Specialised per record: kClassName, and optionally kDoc (the class's docstring, with a text
// signature when the class has a constructor), kProperties (zero-terminated PyGetSetDef
// array; a mapping class has none), kMethods or Methods() (a zero-terminated PyMethodDef array) and Slots() (extra type
// slots, zero-terminated; a Py_tp_new there replaces the "No constructor defined" one).
template <typename Data>
struct RecordTraits;

// The records whose handles keep the whole engine alive (the context and the backtest): their
// traits say `static constexpr bool kKeepsEngine = true;`. Their handles hold the backtest's
// EngineOwner and take part in cycle collection (engine_owner.h).
template <typename Data>
concept KeepsEngine = requires { requires RecordTraits<Data>::kKeepsEngine; };

template <typename Data>
struct RecordObject {
  PyObject_HEAD
  Shared<Data> record;
  // The backtest's EngineOwner, for a record that keeps the engine alive; null otherwise, and
  // once the collector has cleared the handle.
  PyObject* owner;
};

// Creates a record class: a new reference, or NULL with an exception set. `extra_slots` is
// zero-terminated and may be nullptr; a Py_tp_traverse among them makes the class collected.
PyTypeObject* CreateRecordType(const char* class_name, const char* doc, std::size_t basic_size,
                               destructor dealloc, const PyGetSetDef* properties,
                               const PyMethodDef* methods, const PyType_Slot* extra_slots);

template <typename Data>
class RecordClass {
 public:
  // The class object, created on first use. Borrowed reference, or NULL with an exception set.
  static PyTypeObject* Type() {
    if (type_ == nullptr) {
      type_ = CreateRecordType(RecordTraits<Data>::kClassName, Doc(), sizeof(RecordObject<Data>),
                               &Dealloc, Properties(), Methods(), ExtraSlots());
    }
    return type_;
  }

  // A new Python handle on `record`: a new reference, or NULL with an exception set.
  static PyObject* Wrap(const Shared<Data>& record)
    requires(!KeepsEngine<Data>)
  {
    return Make(record, nullptr);
  }
  // The same for a record that keeps the engine alive; the handle takes a reference to `owner`
  // (the backtest's EngineOwner).
  static PyObject* Wrap(const Shared<Data>& record, PyObject* owner)
    requires KeepsEngine<Data>
  {
    return Make(record, owner);
  }

  // The record behind an instance of this class.
  static const Shared<Data>& Of(PyObject* self) {
    return reinterpret_cast<RecordObject<Data>*>(self)->record;
  }

 private:
  static const char* Doc() {
    if constexpr (requires { RecordTraits<Data>::kDoc; }) {
      return RecordTraits<Data>::kDoc;
    } else {
      return "";
    }
  }
  static const PyGetSetDef* Properties() {
    if constexpr (requires { RecordTraits<Data>::kProperties; }) {
      return RecordTraits<Data>::kProperties;
    } else {
      return nullptr;
    }
  }
  static const PyMethodDef* Methods() {
    if constexpr (requires { RecordTraits<Data>::Methods(); }) {
      return RecordTraits<Data>::Methods();
    } else if constexpr (requires { RecordTraits<Data>::kMethods; }) {
      return RecordTraits<Data>::kMethods;
    } else {
      return nullptr;
    }
  }
  static const PyType_Slot* ExtraSlots() {
    const PyType_Slot* own = nullptr;
    if constexpr (requires { RecordTraits<Data>::Slots(); }) own = RecordTraits<Data>::Slots();
    if constexpr (!KeepsEngine<Data>) {
      return own;
    } else {
      // The class's own slots, then the collector's.
      static std::vector<PyType_Slot> slots = [own] {
        std::vector<PyType_Slot> all;
        for (const PyType_Slot* slot = own; slot != nullptr && slot->slot != 0; ++slot) {
          all.push_back(*slot);
        }
        all.push_back({Py_tp_traverse, reinterpret_cast<void*>(&Traverse)});
        all.push_back({Py_tp_clear, reinterpret_cast<void*>(&Clear)});
        all.push_back({0, nullptr});
        return all;
      }();
      return slots.data();
    }
  }

  static PyObject* Make(const Shared<Data>& record, PyObject* owner) {
    PyTypeObject* type = Type();
    if (type == nullptr) return nullptr;
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    auto* handle = reinterpret_cast<RecordObject<Data>*>(object);
    new (&handle->record) Shared<Data>(record);
    handle->owner = Py_XNewRef(owner);
    return object;
  }

  static int Traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<RecordObject<Data>*>(self)->owner);
    return 0;
  }
  static int Clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<RecordObject<Data>*>(self)->owner);
    return 0;
  }

  static void Dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if constexpr (KeepsEngine<Data>) PyObject_GC_UnTrack(self);
    Clear(self);
    reinterpret_cast<RecordObject<Data>*>(self)->record.~Shared<Data>();
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their class
  }

  static inline PyTypeObject* type_ = nullptr;
};

// Conversions of copied field values to new Python objects (new reference or NULL).
inline PyObject* ToPython(const Decimal& value) { return DecimalToPython(value); }
inline PyObject* ToPython(const LastPrice& value) { return DecimalToPython(value.value()); }
inline PyObject* ToPython(const Timestamp& value) { return TimestampToPython(value); }
inline PyObject* ToPython(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}
inline PyObject* ToPython(double value) { return PyFloat_FromDouble(value); }
inline PyObject* ToPython(bool value) { return PyBool_FromLong(value); }
inline PyObject* ToPython(std::uint64_t value) {
  return PyLong_FromUnsignedLongLong(value);
}
template <Enumeration E>
PyObject* ToPython(E value) {
  return EnumClass<E>::ToPython(value);
}
template <typename Data>
PyObject* ToPython(const Shared<Data>& record) {
  return RecordClass<Data>::Wrap(record);
}
// Absent as None. Declared after the others so that it converts any of them.
template <typename T>
PyObject* ToPython(const std::optional<T>& value) {
  if (!value) Py_RETURN_NONE;
  return ToPython(*value);
}

// The getter of a property that shows one field: copy under the read lock, then convert.
template <auto Member>
struct FieldGetter;
template <typename Data, typename Field, Field Data::* Member>
struct FieldGetter<Member> {
  static PyObject* Get(PyObject* self, void*) {
    return ToPython(RecordClass<Data>::Of(self).Read(Member));
  }
};

// A read-only property showing the field `Member`, for a kProperties table.
template <auto Member>
constexpr PyGetSetDef Property(const char* name, const char* doc) {
  return PyGetSetDef{name, &FieldGetter<Member>::Get, nullptr, doc, nullptr};
}

}  // namespace quorix::python
