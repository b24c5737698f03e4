#include "core/values/decimal.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <initializer_list>

#include "core/values/wide_integer.h"

namespace quorix {
namespace {

using detail::WideUint;

constexpr uint128_t kMax = Decimal::kMaxMantissa;
constexpr std::uint32_t kMaxScale = Decimal::kMaxScale;
constexpr uint128_t kU128Max = ~uint128_t{0};

// 10^0 to 10^38, every power that fits 128 bits.
constexpr std::array<uint128_t, 39> kPow10 = [] {
  std::array<uint128_t, 39> table{};
  uint128_t value = 1;
  for (uint128_t& entry : table) {
    entry = value;
    value *= 10;
  }
  return table;
}();

constexpr std::array<std::uint32_t, 10> kPow10Small = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// 0, 5, 55, 555, ...: the sum of 5 * 10^i for i below n.
constexpr std::array<uint128_t, 39> kFives = [] {
  std::array<uint128_t, 39> table{};
  for (std::size_t n = 1; n < table.size(); ++n) table[n] = table[n - 1] * 10 + 5;
  return table;
}();

// For k from 0 to 28, the largest m whose m * 10^k is at most `limit`.
constexpr std::array<uint128_t, kMaxScale + 1> LargestBeforePow10(uint128_t limit) {
  std::array<uint128_t, kMaxScale + 1> table{};
  for (std::size_t k = 0; k < table.size(); ++k) table[k] = limit / kPow10[k];
  return table;
}
// m * 10^k still fits a mantissa.
constexpr auto kMantissaBeforePow10 = LargestBeforePow10(kMax);
// m * 10^k stays below 2^127, so that adding a mantissa to it cannot overflow 128 bits.
constexpr auto kAddendBeforePow10 = LargestBeforePow10(uint128_t{1} << 127);
// m * 10^k fits 128 bits.
constexpr auto kU128BeforePow10 = LargestBeforePow10(kU128Max);

// value / divisor for any 128-bit value and a 32-bit divisor, on 64-bit divisions only: the
// compiler turns them into multiplications when the divisor is a constant, where a 128-bit
// division would be a library call.
constexpr uint128_t DivSmall(uint128_t value, std::uint32_t divisor,
                             std::uint32_t* remainder) noexcept {
  const auto high = static_cast<std::uint64_t>(value >> 64);
  const auto low = static_cast<std::uint64_t>(value);
  const std::uint64_t q_high = high / divisor;
  std::uint64_t current = ((high % divisor) << 32) | (low >> 32);
  const std::uint64_t q_mid = current / divisor;
  current = ((current % divisor) << 32) | (low & 0xFFFFFFFFu);
  const std::uint64_t q_low = current / divisor;
  *remainder = static_cast<std::uint32_t>(current % divisor);
  return (uint128_t{q_high} << 64) | (q_mid << 32) | q_low;
}

// value / divisor and its remainder, with a 64-bit division when the value allows it.
inline uint128_t DivWide(uint128_t value, std::uint64_t divisor,
                         std::uint64_t* remainder) noexcept {
  if ((value >> 64) == 0) {
    const auto narrow = static_cast<std::uint64_t>(value);
    *remainder = narrow % divisor;
    return narrow / divisor;
  }
  const uint128_t quotient = value / divisor;
  *remainder = static_cast<std::uint64_t>(value - quotient * divisor);
  return quotient;
}

// Removes up to `limit` (below 32) trailing decimal zeros of a non-zero value; returns how many
// went. A binary search over the count rather than one division per zero.
constexpr std::uint32_t StripZeros64(std::uint64_t& value, std::uint32_t limit) noexcept {
  std::uint32_t removed = 0;
  for (const std::uint32_t step : {16u, 8u, 4u, 2u, 1u}) {
    const auto power = static_cast<std::uint64_t>(kPow10[step]);
    if (step <= limit - removed && value % power == 0) {
      value /= power;
      removed += step;
    }
  }
  return removed;
}

// What lies below the last kept digit of a value being rounded, against half a unit of that
// digit. Keeping the exact position of the dropped part, instead of rounding once per dropped
// digit, is what makes every result correctly rounded.
enum class Tail : std::uint8_t { kZero, kBelowHalf, kHalf, kAboveHalf };

// The tail once `dropped` (the value of the digits just removed, against `half`, half a unit of
// the new last digit) joins the `lower` tail that was already below them.
constexpr Tail JoinTail(std::uint64_t dropped, std::uint64_t half, Tail lower) noexcept {
  if (dropped > half) return Tail::kAboveHalf;
  if (dropped == half) return lower == Tail::kZero ? Tail::kHalf : Tail::kAboveHalf;
  return dropped == 0 && lower == Tail::kZero ? Tail::kZero : Tail::kBelowHalf;
}

// The tail of a quotient whose division left `remainder` out of `divisor`.
constexpr Tail RemainderTail(uint128_t remainder, uint128_t divisor) noexcept {
  if (remainder == 0) return Tail::kZero;
  const uint128_t rest = divisor - remainder;
  if (remainder < rest) return Tail::kBelowHalf;
  return remainder == rest ? Tail::kHalf : Tail::kAboveHalf;
}

// Half to even.
constexpr bool RoundsUp(Tail tail, bool odd) noexcept {
  return tail == Tail::kAboveHalf || (tail == Tail::kHalf && odd);
}

// A representable result: the mantissa and scale after rounding, and whether nothing was lost.
struct Rounded {
  uint128_t mantissa;
  std::uint32_t scale;
  bool exact;
};

// Removes the `count` lowest digits of `value`, folding them into `tail`.
void DropDigits(WideUint& value, std::uint32_t count, Tail& tail) noexcept {
  while (count > 0) {
    const std::uint32_t step = std::min<std::uint32_t>(count, 9);
    const std::uint32_t dropped = value.DivSmall(kPow10Small[step]);
    tail = JoinTail(dropped, 5 * std::uint64_t{kPow10Small[step - 1]}, tail);
    count -= step;
  }
}

// The exact value (value + tail) / 10^scale with the fewest fractional digits dropped so that
// the scale is at most 28 and the rounded mantissa fits 96 bits; nullopt when even scale 0 does
// not fit.
std::optional<Rounded> RoundWide(WideUint value, std::uint32_t scale, Tail tail) noexcept {
  std::uint32_t drop = scale > kMaxScale ? scale - kMaxScale : 0;
  // A value of `bits` bits is at least 2^(bits - 1): after dropping t <= (bits - 97) * log10(2)
  // digits it is still at least 2^96, so at least one digit more must go. 1233 / 4096 is just
  // below log10(2); at most a digit or two remain for the loop below.
  const int bits = value.BitLength();
  if (bits > 96) {
    drop = std::max(drop, static_cast<std::uint32_t>(((bits - 97) * 1233) >> 12) + 1);
  }
  if (drop > scale) return std::nullopt;
  DropDigits(value, drop, tail);
  scale -= drop;
  while (true) {
    if (value.BitLength() <= 96) {
      const uint128_t mantissa = value.ToU128();
      if (!RoundsUp(tail, (mantissa & 1) != 0)) {
        return Rounded{mantissa, scale, tail == Tail::kZero};
      }
      // Rounding up the largest mantissa would give 2^96: one more digit must go, rounded from
      // the exact value, which the tail still describes.
      if (mantissa < kMax) return Rounded{mantissa + 1, scale, false};
    }
    if (scale == 0) return std::nullopt;
    DropDigits(value, 1, tail);
    --scale;
  }
}

// RoundWide for a 128-bit value, without leaving 128 bits when nothing needs dropping.
inline std::optional<Rounded> Round(uint128_t value, std::uint32_t scale, Tail tail) noexcept {
  if (value <= kMax && scale <= kMaxScale) {
    if (!RoundsUp(tail, (value & 1) != 0)) return Rounded{value, scale, tail == Tail::kZero};
    if (value < kMax) return Rounded{value + 1, scale, false};
  }
  return RoundWide(WideUint(value), scale, tail);
}

Result<Decimal> Finish(const std::optional<Rounded>& rounded, bool negative,
                       std::string_view overflow_text, std::source_location where) noexcept {
  if (!rounded) return Error::Fatal(overflow_text, where);
  return *Decimal::FromParts(rounded->mantissa, rounded->scale, negative);
}

// The sign of x + y, given the signs and which magnitude is larger. An exact zero from operands
// of opposite signs is positive and one from two negative zeros is negative, as in IEEE 754 and
// Python's decimal under rounding to nearest.
constexpr bool SumSign(bool x_negative, bool y_negative, int magnitude_order) noexcept {
  if (x_negative == y_negative) return x_negative;
  if (magnitude_order == 0) return false;
  return magnitude_order > 0 ? x_negative : y_negative;
}

// x + y where y carries the sign y_negative (Sub passes the subtrahend's sign flipped).
Result<Decimal> AddSigned(const Decimal& x, const Decimal& y, bool y_negative,
                          std::string_view overflow_text, std::source_location where) noexcept {
  const bool x_negative = x.IsSignNegative();
  // A zero addend of no larger scale gives x itself, bit for bit, by the rules below, except
  // that a zero x of the other sign turns positive. The account's sums add such zeros for every
  // pair without a position every minute, so they skip the rescaling.
  if (y.IsZero() && y.scale() <= x.scale() && (x_negative == y_negative || !x.IsZero())) {
    return x;
  }
  const std::uint32_t scale = std::max(x.scale(), y.scale());
  uint128_t a = x.mantissa();
  uint128_t b = y.mantissa();
  // Bring both to the larger scale; the one to rescale is the one with the smaller scale.
  uint128_t& lower = x.scale() < y.scale() ? a : b;
  const std::uint32_t shift = scale - std::min(x.scale(), y.scale());
  if (lower <= kAddendBeforePow10[shift]) {
    lower *= kPow10[shift];
    if (x_negative == y_negative) {
      return Finish(Round(a + b, scale, Tail::kZero), x_negative, overflow_text, where);
    }
    const int order = a < b ? -1 : (a > b ? 1 : 0);
    return Finish(Round(a < b ? b - a : a - b, scale, Tail::kZero),
                  SumSign(x_negative, y_negative, order), overflow_text, where);
  }
  // A huge mantissa rescaled by up to 10^28: up to 190 bits.
  WideUint wide_a(x.mantissa());
  WideUint wide_b(y.mantissa());
  (x.scale() < y.scale() ? wide_a : wide_b).MulPow10(static_cast<int>(shift));
  const int order = Compare(wide_a, wide_b);
  if (x_negative == y_negative) {
    wide_a.Add(wide_b);
  } else if (order >= 0) {
    wide_a.Sub(wide_b);
  } else {
    wide_b.Sub(wide_a);
    wide_a = wide_b;
  }
  return Finish(RoundWide(wide_a, scale, Tail::kZero), SumSign(x_negative, y_negative, order),
                overflow_text, where);
}

// The quotient n / d at `scale`, extended with fractional digits while it is inexact, the scale
// is below 28 and the mantissa has room. For divisors of 64 bits and dividends of 128 bits: one
// 128-by-64-bit division per chunk of up to 19 digits.
std::optional<Rounded> DivideShort(uint128_t n, std::uint64_t d, std::uint32_t scale) noexcept {
  std::uint64_t remainder = 0;
  uint128_t quotient = DivWide(n, d, &remainder);
  while (remainder != 0 && scale < kMaxScale) {
    // remainder < d < 2^64, so remainder * 10^19 still fits 128 bits.
    std::uint32_t digits = std::min<std::uint32_t>(kMaxScale - scale, 19);
    while (digits > 0 && quotient > kMantissaBeforePow10[digits]) --digits;
    if (digits == 0) break;
    auto next = static_cast<std::uint64_t>(
        DivWide(uint128_t{remainder} * kPow10[digits], d, &remainder));
    if (remainder == 0) {
      // Exact: the zeros that end these digits are not part of the result. The quotient was
      // inexact before them, so they are all that can go.
      digits -= StripZeros64(next, digits);
    }
    quotient = quotient * kPow10[digits] + next;
    scale += digits;
  }
  return Round(quotient, scale, RemainderTail(remainder, d));
}

// The same for any operands: the exact quotient at scale 29 (one digit more than can be kept, so
// that rounding always has its digit) from a dividend scaled by up to 10^57. An exact quotient
// then loses its trailing zeros down to `min_scale`: the first scale at which the quotient is
// exact is the scale of the result.
std::optional<Rounded> DivideLong(const Decimal& x, const Decimal& y,
                                  std::uint32_t min_scale) noexcept {
  constexpr std::uint32_t kWorkScale = kMaxScale + 1;
  WideUint quotient(x.mantissa());
  quotient.MulPow10(static_cast<int>(kWorkScale + y.scale() - x.scale()));
  const uint128_t remainder = quotient.DivMod(y.mantissa());
  std::optional<Rounded> rounded =
      RoundWide(quotient, kWorkScale, RemainderTail(remainder, y.mantissa()));
  while (rounded && rounded->exact && rounded->scale > min_scale) {
    std::uint32_t digit = 0;
    const uint128_t shorter = DivSmall(rounded->mantissa, 10, &digit);
    if (digit != 0) break;
    rounded->mantissa = shorter;
    --rounded->scale;
  }
  return rounded;
}

// Parser messages; the binding layer shows them as they are.
constexpr std::string_view kParseEmpty = "Invalid decimal: empty";
constexpr std::string_view kParseUnknownCharacter = "Invalid decimal: unknown character";
constexpr std::string_view kParseNoDigits = "Invalid decimal: no digits";
constexpr std::string_view kParseTwoPoints = "Invalid decimal: more than one decimal point";
constexpr std::string_view kParseNoExponentDigits = "Invalid decimal: no digits in exponent";
constexpr std::string_view kParseOverflow = "Invalid decimal: overflow from too many digits";
constexpr std::string_view kParseExponentRange = "Invalid decimal: exponent out of range";

Error ParseError(std::string_view text) { return Error::Message(std::string(text)); }

constexpr bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// m * 10 + digit when it fits a mantissa.
constexpr bool AppendDigit(uint128_t& m, std::uint32_t digit) noexcept {
  constexpr uint128_t kTenth = kMax / 10;
  if (m > kTenth || (m == kTenth && digit > kMax % 10)) return false;
  m = m * 10 + digit;
  return true;
}

// Digits with at most one point (already checked): the scale is the number of fractional digits;
// digits beyond 28 or beyond 96 bits of mantissa round half to even.
Result<Decimal> ParsePlain(std::string_view significand, bool negative) {
  uint128_t mantissa = 0;
  std::size_t i = 0;
  for (; i < significand.size() && significand[i] != '.'; ++i) {
    if (!AppendDigit(mantissa, static_cast<std::uint32_t>(significand[i] - '0'))) {
      return ParseError(kParseOverflow);
    }
  }
  std::uint32_t scale = 0;
  std::size_t first_dropped = significand.size();
  for (++i; i < significand.size(); ++i) {
    const auto digit = static_cast<std::uint32_t>(significand[i] - '0');
    if (scale == kMaxScale || !AppendDigit(mantissa, digit)) {
      first_dropped = i;
      break;
    }
    ++scale;
  }
  Tail tail = Tail::kZero;
  if (first_dropped < significand.size()) {
    const std::string_view rest = significand.substr(first_dropped + 1);
    const bool rest_zero = rest.find_first_not_of('0') == std::string_view::npos;
    tail = JoinTail(static_cast<std::uint64_t>(significand[first_dropped] - '0'), 5,
                    rest_zero ? Tail::kZero : Tail::kBelowHalf);
  }
  const std::optional<Rounded> rounded = Round(mantissa, scale, tail);
  if (!rounded) return ParseError(kParseOverflow);
  return *Decimal::FromParts(rounded->mantissa, rounded->scale, negative);
}

// significand × 10^exponent, exactly, without trailing fractional zeros.
Result<Decimal> ParseScientific(std::string_view significand, bool negative,
                                std::int64_t exponent) {
  uint128_t mantissa = 0;
  std::int64_t pending_zeros = 0;
  bool after_point = false;
  for (const char c : significand) {
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (after_point) --exponent;
    const auto digit = static_cast<std::uint32_t>(c - '0');
    if (digit == 0) {
      // Leading zeros are nothing; other zeros count only when a non-zero digit follows.
      if (mantissa != 0) ++pending_zeros;
      continue;
    }
    for (; pending_zeros > 0; --pending_zeros) {
      if (!AppendDigit(mantissa, 0)) return ParseError(kParseOverflow);
    }
    if (!AppendDigit(mantissa, digit)) return ParseError(kParseOverflow);
  }
  exponent += pending_zeros;
  if (mantissa == 0) return *Decimal::FromParts(0, 0, negative);
  if (exponent >= 0) {
    if (exponent > kMaxScale || mantissa > kMantissaBeforePow10[exponent]) {
      return ParseError(kParseExponentRange);
    }
    return *Decimal::FromParts(mantissa * kPow10[exponent], 0, negative);
  }
  if (-exponent > kMaxScale) return ParseError(kParseExponentRange);
  return *Decimal::FromParts(mantissa, static_cast<std::uint32_t>(-exponent), negative);
}

// m / 10, rounding half up.
constexpr uint128_t DivTenHalfUp(uint128_t m) noexcept {
  std::uint32_t digit = 0;
  const uint128_t quotient = DivSmall(m, 10, &digit);
  return digit >= 5 ? quotient + 1 : quotient;
}

}  // namespace

Result<Decimal> Decimal::Add(Decimal other, std::source_location where) const noexcept {
  return AddSigned(*this, other, other.negative_, "Addition overflowed", where);
}

Result<Decimal> Decimal::Sub(Decimal other, std::source_location where) const noexcept {
  return AddSigned(*this, other, !other.negative_, "Subtraction overflowed", where);
}

Result<Decimal> Decimal::Mul(Decimal other, std::source_location where) const noexcept {
  constexpr std::string_view kOverflow = "Multiplication overflowed";
  const bool negative = negative_ != other.negative_;
  const std::uint32_t scale = std::uint32_t{scale_} + other.scale_;
  if (hi_ == 0 && other.hi_ == 0) {
    const uint128_t product = uint128_t{lo_} * other.lo_;
    if (product <= kMax && scale <= kMaxScale) return *FromParts(product, scale, negative);
    return Finish(Round(product, scale, Tail::kZero), negative, kOverflow, where);
  }
  return Finish(RoundWide(WideUint::Product(mantissa(), other.mantissa()), scale, Tail::kZero),
                negative, kOverflow, where);
}

Result<Decimal> Decimal::Div(Decimal other, std::source_location where) const noexcept {
  if (other.IsZero()) return Error::Fatal("Division by zero", where);
  const bool negative = negative_ != other.negative_;
  // The scale when the quotient is exact there, and the power of ten that brings the dividend to
  // it: (x / 10^sx) / (y / 10^sy) = (x * 10^(s + sy - sx) / y) / 10^s.
  const std::uint32_t min_scale = scale_ > other.scale_ ? scale_ - other.scale_ : 0;
  const std::uint32_t shift = min_scale + other.scale_ - scale_;
  return Finish(other.hi_ == 0 && mantissa() <= kU128BeforePow10[shift]
                    ? DivideShort(mantissa() * kPow10[shift], other.lo_, min_scale)
                    : DivideLong(*this, other, min_scale),
                negative, "Division overflowed", where);
}

int Decimal::Compare(const Decimal& a, const Decimal& b) noexcept {
  const bool a_negative = a.IsNegative();
  if (a_negative != b.IsNegative()) return a_negative ? -1 : 1;
  uint128_t x = a.mantissa();
  uint128_t y = b.mantissa();
  // Rescale the one with the smaller scale; when that leaves 128 bits it exceeds any mantissa.
  int order = 0;
  if (a.scale_ < b.scale_) {
    const std::uint32_t shift = b.scale_ - a.scale_;
    if (x > kU128BeforePow10[shift]) {
      order = 1;
    } else {
      x *= kPow10[shift];
    }
  } else if (b.scale_ < a.scale_) {
    const std::uint32_t shift = a.scale_ - b.scale_;
    if (y > kU128BeforePow10[shift]) {
      order = -1;
    } else {
      y *= kPow10[shift];
    }
  }
  if (order == 0) order = x < y ? -1 : (x > y ? 1 : 0);
  return a_negative ? -order : order;
}

bool Decimal::HasFraction() const noexcept {
  if (scale_ == 0) return false;
  if (hi_ == 0 && scale_ < 20) return lo_ % static_cast<std::uint64_t>(kPow10[scale_]) != 0;
  return mantissa() % kPow10[scale_] != 0;
}

std::size_t Decimal::Format(char* out) const noexcept {
  // Digits, least significant first: 9 at a time while the value needs more than 64 bits (what is
  // left then is at least 2^64 / 10^9, so it brings its own leading digit).
  char digits[40];
  std::size_t count = 0;
  uint128_t rest = mantissa();
  while ((rest >> 64) != 0) {
    std::uint32_t chunk = 0;
    rest = DivSmall(rest, 1000000000, &chunk);
    for (int i = 0; i < 9; ++i, chunk /= 10) digits[count++] = static_cast<char>('0' + chunk % 10);
  }
  auto low = static_cast<std::uint64_t>(rest);
  do {
    digits[count++] = static_cast<char>('0' + low % 10);
    low /= 10;
  } while (low != 0);

  std::size_t length = 0;
  if (negative_) out[length++] = '-';
  if (count <= scale_) {
    out[length++] = '0';
  } else {
    for (std::size_t i = count; i > scale_; --i) out[length++] = digits[i - 1];
  }
  if (scale_ > 0) {
    out[length++] = '.';
    for (std::size_t i = scale_; i > 0; --i) out[length++] = i - 1 < count ? digits[i - 1] : '0';
  }
  return length;
}

std::string Decimal::ToString() const {
  char buffer[kMaxTextLength];
  return std::string(buffer, Format(buffer));
}

Result<Decimal> Decimal::Parse(std::string_view text) {
  if (text.empty()) return ParseError(kParseEmpty);
  std::size_t pos = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') pos = 1;

  const std::size_t significand_begin = pos;
  bool has_point = false;
  bool has_digit = false;
  for (; pos < text.size(); ++pos) {
    if (IsDigit(text[pos])) {
      has_digit = true;
    } else if (text[pos] == '.') {
      if (has_point) return ParseError(kParseTwoPoints);
      has_point = true;
    } else {
      break;
    }
  }
  const std::string_view significand = text.substr(significand_begin, pos - significand_begin);
  const bool scientific = pos < text.size() && (text[pos] == 'e' || text[pos] == 'E');
  if (pos < text.size() && !scientific) return ParseError(kParseUnknownCharacter);
  if (!has_digit) return ParseError(kParseNoDigits);
  if (!scientific) return ParsePlain(significand, negative);

  ++pos;
  bool exponent_negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    exponent_negative = text[pos] == '-';
    ++pos;
  }
  if (pos == text.size()) return ParseError(kParseNoExponentDigits);
  // Any exponent beyond this is out of range, whatever the significand.
  constexpr std::int64_t kExponentCap = std::int64_t{1} << 40;
  std::int64_t exponent = 0;
  for (; pos < text.size(); ++pos) {
    if (!IsDigit(text[pos])) return ParseError(kParseUnknownCharacter);
    exponent = std::min(exponent * 10 + (text[pos] - '0'), kExponentCap);
  }
  return ParseScientific(significand, negative, exponent_negative ? -exponent : exponent);
}

double Decimal::ToDouble() const noexcept {
  // Mantissas below 2^53 and scales up to 22 are exact doubles, so one division rounds once:
  // the common case, without text. Anything else goes through the text form and the standard
  // library's correctly rounded parser (from_chars, which no locale can change).
  constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const uint128_t magnitude = mantissa();
  double value = 0;
  if (magnitude < (uint128_t{1} << 53) && scale_ <= 22) {
    value = static_cast<double>(static_cast<std::uint64_t>(magnitude)) / kPowers[scale_];
  } else {
    char text[kMaxTextLength];
    const std::size_t length = Format(text);
    std::from_chars(text, text + length, value);
    return value;
  }
  return negative_ ? -value : value;
}

std::optional<Decimal> Decimal::FromDouble(double value) noexcept {
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) return Decimal();
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const auto biased_exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  // value = ±m × 2^e = ±m × 10^k × 5^j with k = e and j = -e.
  uint128_t m = biased_exponent == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int e = biased_exponent == 0 ? -1074 : biased_exponent - 1075;
  int k = e;
  int j = -e;

  // Trade the powers of five for powers of ten: 5 = 10 / 2. A halving loses the low bit only
  // when m is odd and too large to take another factor 5.
  while (j > 0) {
    if ((m & 1) == 0) {
      // Several halvings at once; the same as one per step.
      const auto low = static_cast<std::uint64_t>(m);
      const int zeros = low != 0 ? std::countr_zero(low) : 64;
      const int step = std::min(zeros, j);
      m >>= step;
      k += step;
      j -= step;
    } else if (m <= kMax / 5) {
      m *= 5;
      --j;
    } else {
      m >>= 1;
      ++k;
      --j;
    }
  }
  // A positive power of two leaves negative powers of five: 1/5 = 2/10, so m doubles while it
  // has room and is divided by 5 (truncating) when it has not.
  for (; j < 0; ++j) {
    if (m <= kMax / 2) {
      m <<= 1;
      --k;
    } else {
      std::uint32_t unused = 0;
      m = DivSmall(m, 5, &unused);
    }
  }
  // A whole number: the power of ten goes into m, which must still fit.
  for (; k > 0; --k) {
    if (m > kMax / 10) return std::nullopt;
    m *= 10;
  }
  // No more than 28 fractional digits, and m below 2^52 (about 16 significant digits), each by
  // one rounding half up per digit; then no trailing fractional zeros.
  while (k < -static_cast<int>(kMaxScale)) {
    m = DivTenHalfUp(m);
    if (m == 0) {
      k = 0;
      break;
    }
    ++k;
  }
  constexpr uint128_t kTwoTo52 = uint128_t{1} << 52;
  if (k < 0 && m >= kTwoTo52) {
    // n roundings half up in a row are one: floor((m + 55...5) / 10^n) with n fives. Every n
    // with m / 10^n >= 2^53 certainly happens; 1233 / 4096 is just below log10(2).
    const auto high = static_cast<std::uint64_t>(m >> 64);
    const int bits = high != 0 ? 64 + std::bit_width(high)
                               : std::bit_width(static_cast<std::uint64_t>(m));
    const int certain = std::min(bits > 54 ? ((bits - 54) * 1233) >> 12 : 0, -k);
    if (certain > 0) {
      m = (m + kFives[certain]) / kPow10[certain];
      k += certain;
    }
  }
  for (; k < 0 && m >= kTwoTo52; ++k) m = DivTenHalfUp(m);
  if (k < 0) {
    // m < 2^52 now.
    auto digits = static_cast<std::uint64_t>(m);
    k += static_cast<int>(StripZeros64(digits, static_cast<std::uint32_t>(-k)));
    m = digits;
  }
  return FromParts(m, k < 0 ? static_cast<std::uint32_t>(-k) : 0, negative);
}

}  // namespace quorix
