// The Python classes of the trading records: Volume, Order, DirectionPosition, Position, Candle,
// FundingRate and Symbol. Each is a live, read-only view of one shared record (record_type.h);
// the handles inside records (a side's volume, a position's sides and order book, a symbol's
// position) become new Python handles on the same records.
//
// The specialisations are declared here and their tables defined in record_classes.cpp, so that
// every file that hands a record to Python uses the same class.
#pragma once

#include "core/records/order.h"
#include "core/records/position.h"
#include "core/records/symbol.h"
#include "core/records/volume.h"
#include "python/map_types.h"  // Position.orders shows an OrderMap
#include "generated/docstrings.h"
#include "python/python.h"
#include "python/record_type.h"

namespace quorix::python {

template <>
struct RecordTraits<VolumeData> {
  static constexpr const char* kClassName = "Volume";
  static constexpr const char* kDoc = docs::kVolume;
  static const PyGetSetDef kProperties[];
};

template <>
struct RecordTraits<OrderData> {
  static constexpr const char* kClassName = "Order";
  static constexpr const char* kDoc = docs::kOrder;
  static const PyGetSetDef kProperties[];
};

template <>
struct RecordTraits<DirectionPositionData> {
  static constexpr const char* kClassName = "DirectionPosition";
  static constexpr const char* kDoc = docs::kDirectionPosition;
  static const PyGetSetDef kProperties[];
};

template <>
struct RecordTraits<PositionData> {
  static constexpr const char* kClassName = "Position";
  static constexpr const char* kDoc = docs::kPosition;
  static const PyGetSetDef kProperties[];
};

template <>
struct RecordTraits<CandleData> {
  static constexpr const char* kClassName = "Candle";
  static constexpr const char* kDoc = docs::kCandle;
  static const PyGetSetDef kProperties[];
};

template <>
struct RecordTraits<FundingRateData> {
  static constexpr const char* kClassName = "FundingRate";
  static constexpr const char* kDoc = docs::kFundingRate;
  static const PyGetSetDef kProperties[];
};

template <>
struct RecordTraits<SymbolData> {
  static constexpr const char* kClassName = "Symbol";
  static constexpr const char* kDoc = docs::kSymbol;
  static const PyGetSetDef kProperties[];
};

}  // namespace quorix::python
