// Decimal: the exact number behind every price, size, amount, fee rate, fee, leverage and profit.
//
// A 96-bit unsigned mantissa, a sign and a scale from 0 to 28: value = ±mantissa / 10^scale.
// The scale is kept (1.0 and 1.00 are different texts of equal values). Arithmetic is exact
// whenever the result fits; a result that needs more than 28 fractional digits or more than 96
// bits of mantissa drops fractional digits, rounding the last kept digit half to even. Only a
// result whose integer part does not fit fails.
//
// The type is 16 bytes, trivially copyable, and no operation allocates on success.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/support/result.h"

namespace quorix {

__extension__ typedef unsigned __int128 uint128_t;  // GCC and Clang on 64-bit targets

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;
  // 2^96 - 1, the largest mantissa.
  static constexpr uint128_t kMaxMantissa = (uint128_t{1} << 96) - 1;
  // Longest text form: sign, "0.", 28 digits; or sign and 29 integer digits with a point.
  static constexpr std::size_t kMaxTextLength = 32;

  // Zero with scale 0.
  constexpr Decimal() noexcept = default;

  // ±mantissa / 10^scale; nullopt when mantissa exceeds 96 bits or scale exceeds 28.
  static constexpr std::optional<Decimal> FromParts(uint128_t mantissa, std::uint32_t scale,
                                                    bool negative) noexcept {
    if (mantissa > kMaxMantissa || scale > kMaxScale) return std::nullopt;
    Decimal d;
    d.lo_ = static_cast<std::uint64_t>(mantissa);
    d.hi_ = static_cast<std::uint32_t>(mantissa >> 64);
    d.scale_ = static_cast<std::uint8_t>(scale);
    d.negative_ = negative;
    return d;
  }

  // An integer, exactly, with scale 0.
  static constexpr Decimal FromInt(std::int64_t value) noexcept {
    const bool negative = value < 0;
    const std::uint64_t magnitude =
        negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    return *FromParts(magnitude, 0, negative);
  }

  // Parses a plain decimal ("-12.50", ".5", "7.") or, failing that, scientific notation
  // ("1e-7", "2.50E+3"). A scientific number is converted exactly (or fails) and then stripped
  // of trailing fractional zeros. Too many fractional digits of a plain decimal round half to
  // even. Fails with a Message error whose text describes what is wrong (empty text, a bad
  // character, a number too large, an exponent out of range). No whitespace is accepted.
  static Result<Decimal> Parse(std::string_view text);

  // A 64-bit float, by the step-by-step algorithm that keeps about 16 significant digits: 0.1
  // gives 0.1. nullopt for NaN, the infinities and magnitudes of about 7.9e28 or more. -0.0
  // gives 0; a negative float that rounds to zero (-1e-30) gives -0.
  static std::optional<Decimal> FromDouble(double value) noexcept;

  // The nearest double (ties to even), as Python's float(decimal.Decimal) gives it. Every
  // Decimal is within the range of a double.
  double ToDouble() const noexcept;

  // Exact arithmetic with the scale rules of the engine:
  //   Add, Sub: the larger scale;  Mul: the sum of the scales;
  //   Div: dividend scale minus divisor scale (at least 0) when exact there, else more
  //        fractional digits until the remainder is zero or the scale reaches 28.
  // A result that cannot be represented is a Fatal error ("Addition overflowed",
  // "Subtraction overflowed", "Multiplication overflowed", "Division by zero",
  // "Division overflowed") located at the caller.
  Result<Decimal> Add(Decimal other,
                      std::source_location where = std::source_location::current()) const noexcept;
  Result<Decimal> Sub(Decimal other,
                      std::source_location where = std::source_location::current()) const noexcept;
  Result<Decimal> Mul(Decimal other,
                      std::source_location where = std::source_location::current()) const noexcept;
  Result<Decimal> Div(Decimal other,
                      std::source_location where = std::source_location::current()) const noexcept;

  // Numeric comparison: 1.0 == 1, -0 == 0.
  friend bool operator==(const Decimal& a, const Decimal& b) noexcept { return Compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
    return Compare(a, b) <=> 0;
  }
  // -1, 0 or 1.
  static int Compare(const Decimal& a, const Decimal& b) noexcept;

  // Looks at the mantissa only: a negative zero is zero.
  constexpr bool IsZero() const noexcept { return lo_ == 0 && hi_ == 0; }
  // The sign of a non-zero value.
  constexpr bool IsNegative() const noexcept { return negative_ && !IsZero(); }
  // The stored sign bit, also of a zero.
  constexpr bool IsSignNegative() const noexcept { return negative_; }
  // The zero of a default Decimal: scale 0, no sign. A zero of another scale or sign compares
  // equal to it but is not the same value for the text form or a sum's scale.
  constexpr bool IsPlainZero() const noexcept { return IsZero() && scale_ == 0 && !negative_; }
  // True when the value is not a whole number.
  bool HasFraction() const noexcept;
  constexpr Decimal Negated() const noexcept {
    Decimal d = *this;
    d.negative_ = !negative_;
    return d;
  }

  constexpr uint128_t mantissa() const noexcept {
    return (static_cast<uint128_t>(hi_) << 64) | lo_;
  }
  constexpr std::uint32_t scale() const noexcept { return scale_; }

  // The text form: optional "-", the integer digits and, when the scale is above 0, "." and
  // exactly `scale` digits. Never an exponent. Writes into `out` without allocating; returns the
  // length written (at most kMaxTextLength).
  std::size_t Format(char* out) const noexcept;
  std::string ToString() const;

 private:
  std::uint64_t lo_ = 0;
  std::uint32_t hi_ = 0;
  std::uint8_t scale_ = 0;
  bool negative_ = false;
};

static_assert(sizeof(Decimal) == 16);

}  // namespace quorix
