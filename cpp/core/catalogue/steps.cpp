#include "core/catalogue/steps.h"

#include <algorithm>
#include <cstdint>

namespace quorix {
namespace {

uint128_t PowerOfTen(std::uint32_t exponent) noexcept {
  uint128_t power = 1;
  for (std::uint32_t i = 0; i < exponent; ++i) power *= 10;
  return power;
}

int DigitCount(uint128_t mantissa) noexcept {
  int count = 1;
  while (mantissa >= 10) {
    mantissa /= 10;
    ++count;
  }
  return count;
}

// A step is a power of ten no larger than 1, so it is told by its number of fractional digits.
Decimal StepOf(int fraction_digits) noexcept {
  return *Decimal::FromParts(1, static_cast<std::uint32_t>(fraction_digits), false);
}

int SizeDigits(Codes code) noexcept { return CodeDecimals(code); }

int PriceDigitLimit(Codes code) noexcept {
  return (IsSpot(code) ? kSpotPriceDecimals : kSwapPriceDecimals) - CodeDecimals(code);
}

// The fractional digits a price of the magnitude of `price` may have.
int PriceDigitsAt(Codes code, const Decimal& price) noexcept {
  const int limit = PriceDigitLimit(code);
  if (price.IsZero() || price.IsNegative()) return limit;
  // The power of ten of the leading digit: 4 for 12345.6, -2 for 0.0123.
  const int leading = DigitCount(price.mantissa()) - 1 - static_cast<int>(price.scale());
  // A whole number is always taken, hence never fewer than 0 fractional digits.
  return std::max(0, std::min(limit, kPriceSignificantDigits - 1 - leading));
}

// Whether a digit beyond the first `fraction_digits` fractional ones is not zero.
bool HasDigitsBeyond(const Decimal& value, int fraction_digits) noexcept {
  const auto digits = static_cast<std::uint32_t>(fraction_digits);
  if (value.scale() <= digits) return false;
  return value.mantissa() % PowerOfTen(value.scale() - digits) != 0;
}

// `value` with its digits beyond `fraction_digits` dropped, then one step added when `up`. A
// value whose digits beyond are all zero comes back as it is, its scale kept: the user's 1.50
// stays 1.50.
Decimal Cut(const Decimal& value, int fraction_digits, bool up) noexcept {
  const auto digits = static_cast<std::uint32_t>(fraction_digits);
  if (value.scale() <= digits) return value;
  const uint128_t divisor = PowerOfTen(value.scale() - digits);
  if (value.mantissa() % divisor == 0) return value;
  uint128_t kept = value.mantissa() / divisor;
  // Dropping at least one digit leaves room below 2^96 for the added step.
  if (up) ++kept;
  return *Decimal::FromParts(kept, digits, value.IsSignNegative());
}

}  // namespace

Decimal SizeStep(Codes code) noexcept { return StepOf(SizeDigits(code)); }

Decimal PriceStep(Codes code) noexcept { return StepOf(PriceDigitLimit(code)); }

Decimal PriceStepAt(Codes code, const Decimal& price) noexcept {
  return StepOf(PriceDigitsAt(code, price));
}

Decimal RoundSize(Codes code, const Decimal& size) noexcept {
  return Cut(size, SizeDigits(code), false);
}

Decimal RoundPrice(Codes code, const Decimal& price, Side side) noexcept {
  // Rounding up may carry into the next power of ten (99999.5 to 100000), whose step is coarser;
  // the carried price is that power itself, which lies on every step.
  return Cut(price, PriceDigitsAt(code, price), side == Side::Sell);
}

bool IsOnSizeStep(Codes code, const Decimal& size) noexcept {
  return !HasDigitsBeyond(size, SizeDigits(code));
}

bool IsOnPriceStep(Codes code, const Decimal& price) noexcept {
  return !HasDigitsBeyond(price, PriceDigitsAt(code, price));
}

}  // namespace quorix
