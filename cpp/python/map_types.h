// The read-only mapping classes over the insertion-ordered tables of the engine: OrderMap (an
// order book, by order id) and SymbolMap (the symbols of a backtest, by Codes), each with its
// keys, values and items iterator classes.
//
// A map object is a record handle like the others (RecordClass<OrderTable>::Wrap(book)), so a
// kept map shows later insertions and removals. A lookup with an absent key gives None, never a
// KeyError; a key of the wrong type raises the conversion TypeError for argument 'key'.
//
// Iterators walk the live table by position: each step takes the next position from an atomic
// cursor and reads that entry under the map's read lock. They never raise because the table
// changed: an entry appended before the cursor passes its position is visited, and an entry moved
// by a removal may be skipped or visited in its new place.
//
// None of these classes is published in the module: each class object is created the first time
// one of its instances is handed to Python.
#pragma once

#include "core/records/order.h"
#include "core/records/symbol.h"
#include "generated/docstrings.h"
#include "python/python.h"
#include "python/record_type.h"

namespace quorix::python {

template <>
struct RecordTraits<OrderTable> {
  static constexpr const char* kClassName = "OrderMap";
  static constexpr const char* kDoc = docs::kOrderMap;
  static const PyMethodDef* Methods();
  static const PyType_Slot* Slots();
};

template <>
struct RecordTraits<SymbolTable> {
  static constexpr const char* kClassName = "SymbolMap";
  static constexpr const char* kDoc = docs::kSymbolMap;
  static const PyMethodDef* Methods();
  static const PyType_Slot* Slots();
};

}  // namespace quorix::python
