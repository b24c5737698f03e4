// The Backtest class: the constructor that builds a backtest, its properties and launche().
#pragma once

#include "core/engine/backtest.h"
#include "generated/docstrings.h"
#include "python/record_type.h"

namespace quorix::python {

template <>
struct RecordTraits<BacktestData> {
  static const char* const kClassName;
  static constexpr const char* kDoc = docs::kBacktest;
  static constexpr bool kKeepsEngine = true;
  static const PyGetSetDef kProperties[];
  static const PyMethodDef kMethods[];
  static const PyType_Slot* Slots();
};

}  // namespace quorix::python
