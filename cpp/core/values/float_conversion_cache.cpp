#include "core/values/float_conversion_cache.h"

#include <bit>

namespace quorix {

std::optional<Decimal> FloatConversionCache::Convert(double value) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // Fibonacci hashing: nearby prices differ in their low bits, which the multiply spreads into
  // the high bits taken as the slot.
  Slot& slot = slots_[static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits))];
  if (slot.bits == bits) return slot.value;
  const std::optional<Decimal> converted = Decimal::FromDouble(value);
  if (converted) {
    slot.bits = bits;
    slot.value = *converted;
  }
  return converted;
}

}  // namespace quorix
