#include "python/map_types.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "python/enum_type.h"
#include "python/errors.h"
#include "generated/docstrings.h"
#include "python/record_classes.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

template <typename Table>
using KeyOf = typename Table::Entry::first_type;
template <typename Table>
using ValueOf = typename Table::Entry::second_type;

// The value handle stored under `key`, or an empty handle; the map's read lock is held only for
// the lookup and the copy of the handle.
template <typename Table, typename Probe>
ValueOf<Table> FindValue(const Shared<Table>& map, const Probe& key) {
  return map.Read([&key](const Table& table) {
    const ValueOf<Table>* value = table.Get(key);
    return value != nullptr ? *value : ValueOf<Table>();
  });
}

// What differs between the maps: the iterator class names (in View order) and how a Python key
// is looked up. Lookup returns the value handle (empty when the key is absent), or nullopt with
// the conversion TypeError set when the key has the wrong type.
template <typename Table>
struct MapKind;

template <>
struct MapKind<OrderTable> {
  static constexpr const char* kIteratorNames[] = {
      "OrderMapKeysIterable", "OrderMapValuesIterable", "OrderMapItemsIterable"};
  // The docstrings of keys(), values() and items(), in View order.
  static constexpr const char* kViewDocs[] = {docs::kOrderMap_keys, docs::kOrderMap_values,
                                              docs::kOrderMap_items};

  static std::optional<Order> Lookup(const OrderBook& book, PyObject* key) {
    if (!PyUnicode_Check(key)) {
      RaiseConversionError("key", key, "PyString");
      return std::nullopt;
    }
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
    if (utf8 == nullptr) {
      // A str with lone surrogates has no UTF-8 form, so no order can have it as its id.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return std::nullopt;
      PyErr_Clear();
      return Order();
    }
    return FindValue(book, std::string_view(utf8, static_cast<std::size_t>(length)));
  }
};

template <>
struct MapKind<SymbolTable> {
  static constexpr const char* kIteratorNames[] = {
      "SymbolMapKeysIterable", "SymbolMapValuesIterable", "SymbolMapItemsIterable"};
  static constexpr const char* kViewDocs[] = {docs::kSymbolMap_keys, docs::kSymbolMap_values,
                                              docs::kSymbolMap_items};

  static std::optional<Symbol> Lookup(const SymbolMap& map, PyObject* key) {
    const std::optional<Codes> code = EnumClass<Codes>::FromPython(key, "key");
    if (!code) return std::nullopt;
    return FindValue(map, *code);
  }
};

// What an iterator yields: the key, the value, or the (key, value) tuple of each entry.
enum class View : std::size_t { kKeys, kValues, kItems };

template <typename Table, View kView>
struct IteratorObject {
  PyObject_HEAD
  Shared<Table> map;
  // The position of the next entry. One fetch-and-add per step, so that threads advancing the
  // same iterator never receive the same entry.
  std::atomic<std::size_t> cursor;
};

template <typename Table, View kView>
class IteratorClass {
 public:
  // A new iterator over `map` at its first entry: a new reference, or NULL with an exception set.
  static PyObject* New(const Shared<Table>& map) {
    PyTypeObject* type = Type();
    if (type == nullptr) return nullptr;
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    Object* iterator = Cast(object);
    new (&iterator->map) Shared<Table>(map);
    new (&iterator->cursor) std::atomic<std::size_t>(0);
    return object;
  }

 private:
  using Object = IteratorObject<Table, kView>;

  static Object* Cast(PyObject* self) { return reinterpret_cast<Object*>(self); }

  // Borrowed reference, or NULL with an exception set.
  static PyTypeObject* Type() {
    if (type_ == nullptr) {
      const PyType_Slot slots[] = {
          {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
          {Py_tp_iternext, reinterpret_cast<void*>(&Next)},
          {0, nullptr},
      };
      type_ = CreateRecordType(MapKind<Table>::kIteratorNames[static_cast<std::size_t>(kView)],
                               "", sizeof(Object), &Dealloc, nullptr, nullptr, slots);
    }
    return type_;
  }

  // The entry at the cursor. The cursor advances on every call, also past the end, so an
  // exhausted iterator stays exhausted. Returns NULL without an exception at the end (the
  // interpreter turns that into StopIteration).
  static PyObject* Next(PyObject* self) {
    const std::size_t index = Cast(self)->cursor.fetch_add(1, std::memory_order_seq_cst);
    struct Taken {
      bool found = false;
      KeyOf<Table> key{};
      ValueOf<Table> value{};
    };
    Taken taken;
    try {
      // Only what the view yields is copied: an order id copy may allocate, hence the guard.
      taken = Cast(self)->map.Read([index](const Table& table) {
        Taken out;
        if (index < table.size()) {
          const auto& [key, value] = table.At(index);
          out.found = true;
          if constexpr (kView != View::kValues) out.key = key;
          if constexpr (kView != View::kKeys) out.value = value;
        }
        return out;
      });
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
    if (!taken.found) return nullptr;
    if constexpr (kView == View::kKeys) {
      return ToPython(taken.key);
    } else if constexpr (kView == View::kValues) {
      return ToPython(taken.value);
    } else {
      OwnedRef key = OwnedRef::Steal(ToPython(taken.key));
      if (!key) return nullptr;
      OwnedRef value = OwnedRef::Steal(ToPython(taken.value));
      if (!value) return nullptr;
      return PyTuple_Pack(2, key.get(), value.get());
    }
  }

  static void Dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&Cast(self)->cursor);
    std::destroy_at(&Cast(self)->map);
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their class
  }

  static inline PyTypeObject* type_ = nullptr;
};

// The slot and method functions of a map class.
template <typename Table>
class MapClass {
 public:
  static Py_ssize_t Length(PyObject* self) {
    return static_cast<Py_ssize_t>(Map(self).Read([](const Table& table) { return table.size(); }));
  }

  // The value under `key`, or None; a new reference, or NULL with an exception set.
  static PyObject* Subscript(PyObject* self, PyObject* key) {
    const std::optional<ValueOf<Table>> value = MapKind<Table>::Lookup(Map(self), key);
    if (!value) return nullptr;
    if (!value->valid()) Py_RETURN_NONE;
    return ToPython(*value);
  }

  static int Contains(PyObject* self, PyObject* key) {
    const std::optional<ValueOf<Table>> value = MapKind<Table>::Lookup(Map(self), key);
    if (!value) return -1;
    return value->valid() ? 1 : 0;
  }

  static PyObject* Iter(PyObject* self) {
    return IteratorClass<Table, View::kKeys>::New(Map(self));
  }

  // keys(), values(), items(): a new iterator at the first entry.
  template <View kView>
  static PyObject* Iterate(PyObject* self, PyObject*) {
    return IteratorClass<Table, kView>::New(Map(self));
  }

 private:
  static const Shared<Table>& Map(PyObject* self) { return RecordClass<Table>::Of(self); }
};

template <typename Table>
constexpr PyMethodDef kMapMethods[] = {
    {"keys", &MapClass<Table>::template Iterate<View::kKeys>, METH_NOARGS,
     MapKind<Table>::kViewDocs[0]},
    {"values", &MapClass<Table>::template Iterate<View::kValues>, METH_NOARGS,
     MapKind<Table>::kViewDocs[1]},
    {"items", &MapClass<Table>::template Iterate<View::kItems>, METH_NOARGS,
     MapKind<Table>::kViewDocs[2]},
    {},
};

template <typename Table>
const PyType_Slot kMapSlots[] = {
    {Py_mp_length, reinterpret_cast<void*>(&MapClass<Table>::Length)},
    {Py_mp_subscript, reinterpret_cast<void*>(&MapClass<Table>::Subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(&MapClass<Table>::Contains)},
    {Py_tp_iter, reinterpret_cast<void*>(&MapClass<Table>::Iter)},
    {0, nullptr},
};

}  // namespace

const PyMethodDef* RecordTraits<OrderTable>::Methods() { return kMapMethods<OrderTable>; }
const PyType_Slot* RecordTraits<OrderTable>::Slots() { return kMapSlots<OrderTable>; }

const PyMethodDef* RecordTraits<SymbolTable>::Methods() {
  return kMapMethods<SymbolTable>;
}
const PyType_Slot* RecordTraits<SymbolTable>::Slots() { return kMapSlots<SymbolTable>; }

}  // namespace quorix::python
