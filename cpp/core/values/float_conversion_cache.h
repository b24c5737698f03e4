// Decimal::FromDouble behind a small direct-mapped cache keyed by the float's bits.
//
// Why: the minute loop converts every pair's open (and, under their options, high, low and
// volume) each minute, and a conversion walks up to about fifty steps of the float's powers of
// two and five. Candle prices revisit the same few thousand values over and over (a price moves
// by a few ticks a minute), so a hit, one multiply for the slot and one compare, replaces most
// of them. The cached value is the conversion's own result, bit for bit, scale included; a
// float that does not convert is never cached.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/values/decimal.h"

namespace quorix {

class FloatConversionCache {
 public:
  FloatConversionCache() = default;
  FloatConversionCache(const FloatConversionCache&) = delete;
  FloatConversionCache& operator=(const FloatConversionCache&) = delete;

  // Decimal::FromDouble(value), looked up first.
  std::optional<Decimal> Convert(double value) noexcept;

 private:
  // 4,096 slots of 24 bytes: 96 KiB, within a core's L2 cache.
  static constexpr int kSlotBits = 12;

  struct Slot {
    // The float's bits; every slot starts as +0.0, whose Decimal is the default one.
    std::uint64_t bits = 0;
    Decimal value;
  };

  std::array<Slot, std::size_t{1} << kSlotBits> slots_{};
};

}  // namespace quorix
