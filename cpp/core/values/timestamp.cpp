/*
 * Converts between the stored form of a Timestamp (Unix seconds, nanoseconds of the second,
 * offset) and local calendar fields. Every factory checks the offset and keeps the local date
 * within years 1..9999. FromUnixNanos, FromUnixMillis and PlusSeconds end in FromUnix, while
 * FromLocal builds its result directly. Local and ToString go the other way through
 * CivilFromSeconds and CivilFromDays. A leap second is held as nanoseconds of one second or more
 * on local second 59, and each path that does arithmetic takes that extra second out first.
 */
#include "core/values/timestamp.h"

#include <array>
#include <limits>

#include "core/values/civil_text.h"

namespace quorix {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = Timestamp::kNanosPerSecond;

// Local seconds since 1970-01-01 00:00:00 of the first and last second of the calendar range.
constexpr std::int64_t kMinLocalSeconds = -719'162 * kSecondsPerDay;           // 0001-01-01
// 2,932,897 is the day count of 10000-01-01, so subtracting one second gives the last second of
// 9999-12-31.
constexpr std::int64_t kMaxLocalSeconds = 2'932'897 * kSecondsPerDay - 1;      // 9999-12-31

// Integer division in C++ truncates toward zero, but this rounds toward negative infinity.
// FloorDiv(-7, 2) starts from -3, sees a non-zero remainder and opposite signs, and gives -4.
// Times before 1970 then fall on the correct earlier day.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The result takes the sign of b: FloorMod(-1, 60) is 59, not -1.
constexpr std::int64_t FloorMod(std::int64_t a, std::int64_t b) noexcept {
  return a - FloorDiv(a, b) * b;
}

constexpr bool IsValidOffset(std::int32_t offset) noexcept {
  return offset >= -Timestamp::kMaxOffset && offset <= Timestamp::kMaxOffset;
}

// Whether Unix `seconds` read at a valid `offset` falls on a local date of years 1..9999.
// The bounds are shifted rather than the seconds so that no input can overflow.
constexpr bool LocalDateInRange(std::int64_t seconds, std::int32_t offset) noexcept {
  return seconds >= kMinLocalSeconds - offset && seconds <= kMaxLocalSeconds - offset;
}

constexpr bool IsLeapYear(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr unsigned DaysInMonth(std::int64_t year, unsigned month) noexcept {
  constexpr std::array<unsigned char, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

// Howard Hinnant's days_from_civil: counts in 400-year eras that start on 1 March, so the leap
// day is the last day of its year and needs no special case.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept {
  // Years are counted from March, so January and February belong to the year before. Traced for
  // 1970-01-01: year 1969, era 4, year_of_era 369, day_of_year (153*10+2)/5 = 306, day_of_era
  // 135,080, and 4*146,097 + 135,080 - 719,468 = 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t year_of_era = year - era * 400;                              // [0, 399]
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;      // [0, 146096]
  return era * 146'097 + day_of_era - 719'468;
}

void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) noexcept {
  // Moves day 0 from 1970-01-01 to 0000-03-01, the start of an era.
  days += 719'468;
  const std::int64_t era = FloorDiv(days, 146'097);
  const std::int64_t day_of_era = days - era * 146'097;                           // [0, 146096]
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);     // [0, 365]
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // [0, 11], from March
  day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  // Month indexes 10 and 11 are January and February. They belong to the next calendar year, which
  // is why the next line adds one to the year.
  month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

std::optional<Timestamp> Timestamp::FromLocal(const CivilDateTime& local,
                                              std::int32_t offset) noexcept {
  if (!IsValidOffset(offset)) return std::nullopt;
  if (local.year < kMinYear || local.year > kMaxYear) return std::nullopt;
  if (local.month < 1 || local.month > 12) return std::nullopt;
  if (local.day < 1 || local.day > DaysInMonth(local.year, local.month)) return std::nullopt;
  if (local.hour > 23 || local.minute > 59 || local.second > 60) return std::nullopt;
  if (local.nanosecond >= kNanosPerSecond) return std::nullopt;

  // A leap second is stored as second 59 plus one extra second of nanoseconds, so 23:59:60.5 keeps
  // nanos 1,500,000,000.
  const bool leap_second = local.second == 60;
  const std::int64_t days = DaysFromCivil(local.year, local.month, local.day);
  const std::int64_t local_seconds = days * kSecondsPerDay + local.hour * 3600 +
                                     local.minute * 60 + (leap_second ? 59 : local.second);
  const std::uint32_t nanos = local.nanosecond + (leap_second ? kNanosPerSecond : 0);
  // Local time is UTC plus the offset. The year check above already bounds the local date, so no
  // range check on the Unix seconds is needed.
  return Timestamp(local_seconds - offset, nanos, offset);
}

std::optional<Timestamp> Timestamp::FromUnix(std::int64_t seconds, std::uint32_t nanos,
                                             std::int32_t offset) noexcept {
  if (!IsValidOffset(offset) || !LocalDateInRange(seconds, offset)) return std::nullopt;
  if (nanos >= 2 * kNanosPerSecond) return std::nullopt;
  // FloorMod keeps this test right before the epoch: local seconds of -1 give 59.
  if (nanos >= kNanosPerSecond && FloorMod(seconds + offset, 60) != 59) return std::nullopt;
  return Timestamp(seconds, nanos, offset);
}

std::optional<Timestamp> Timestamp::FromUnixNanos(std::int64_t nanos,
                                                  std::int32_t offset) noexcept {
  const std::int64_t seconds = FloorDiv(nanos, kNanosPerSecond);
  // Example: -1 nanosecond splits into second -1 and 999,999,999 nanoseconds.
  return FromUnix(seconds, static_cast<std::uint32_t>(nanos - seconds * kNanosPerSecond), offset);
}

std::optional<Timestamp> Timestamp::FromUnixMillis(std::int64_t millis,
                                                   std::int32_t offset) noexcept {
  const std::int64_t seconds = FloorDiv(millis, 1000);
  const auto remainder = static_cast<std::uint32_t>(millis - seconds * 1000);
  // The remainder is at most 999, so the product stays below 10^9.
  return FromUnix(seconds, remainder * 1'000'000, offset);
}

std::optional<std::int64_t> Timestamp::ToUnixNanos() const noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Whole seconds whose product with 10^9 fits; one more second either way may still fit
  // once the nanoseconds are added, so that case is checked apart.
  constexpr std::int64_t kMaxSeconds = kMax / kNanosPerSecond;  // 9'223'372'036
  if (seconds_ > kMaxSeconds || seconds_ < -kMaxSeconds - 1) return std::nullopt;
  if (seconds_ >= 0) {
    const std::int64_t whole = seconds_ * kNanosPerSecond;
    // A leap second's nanoseconds, up to 1,999,999,999, are added here. This is how such a second
    // ends up counted as the start of the next one.
    if (nanos_ > kMax - whole) return std::nullopt;
    return whole + nanos_;
  }
  // Counting from the next second keeps the product in range; the remainder is then negative.
  const std::int64_t whole = (seconds_ + 1) * kNanosPerSecond;
  const std::int64_t rest = static_cast<std::int64_t>(nanos_) - kNanosPerSecond;
  if (rest < kMin - whole) return std::nullopt;
  return whole + rest;
}

CivilDateTime CivilFromSeconds(std::int64_t local_seconds, std::uint32_t nanosecond) noexcept {
  const std::int64_t days = FloorDiv(local_seconds, kSecondsPerDay);
  // Floor division keeps this in 0..86,399 even for negative input.
  const std::int64_t second_of_day = local_seconds - days * kSecondsPerDay;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, year, month, day);
  return CivilDateTime{
      .year = static_cast<std::int32_t>(year),
      .month = static_cast<std::uint8_t>(month),
      .day = static_cast<std::uint8_t>(day),
      .hour = static_cast<std::uint8_t>(second_of_day / 3600),
      .minute = static_cast<std::uint8_t>(second_of_day / 60 % 60),
      .second = static_cast<std::uint8_t>(second_of_day % 60),
      .nanosecond = nanosecond,
  };
}

CivilDateTime Timestamp::Local() const noexcept {
  // The nanoseconds are brought below 10^9 for CivilFromSeconds. The seconds stay on 59 and are
  // shown as 60 afterward.
  const bool leap_second = nanos_ >= kNanosPerSecond;
  CivilDateTime local =
      CivilFromSeconds(seconds_ + offset_, nanos_ - (leap_second ? kNanosPerSecond : 0));
  if (leap_second) ++local.second;  // second 59 shows as 60
  return local;
}

std::optional<Timestamp> Timestamp::PlusSeconds(std::int64_t seconds) const noexcept {
  // A zero move returns the timestamp unchanged, leap second included.
  if (seconds == 0) return *this;
  // Any move larger than the whole calendar range fails; smaller ones cannot overflow below.
  constexpr std::int64_t kWidestMove = kMaxLocalSeconds - kMinLocalSeconds + 2 * kSecondsPerDay;
  if (seconds > kWidestMove || seconds < -kWidestMove) return std::nullopt;
  const bool leap_second = nanos_ >= kNanosPerSecond;
  // Here the leap second becomes the first second of the next minute, with its extra nanoseconds
  // removed.
  const std::int64_t start = seconds_ + (leap_second ? 1 : 0);
  const std::uint32_t nanos = nanos_ - (leap_second ? kNanosPerSecond : 0);
  return FromUnix(start + seconds, nanos, offset_);
}

std::string Timestamp::ToString() const {
  const CivilDateTime local = Local();
  std::array<char, kDateTimeTextMax + kFractionTextMax + 1 + kOffsetTextMax> buffer;
  char* out = WriteDateTime(buffer.data(), local);
  out = WriteShortestFraction(out, local.nanosecond);
  *out++ = ' ';
  out = WriteOffset(out, offset_, true);
  return std::string(buffer.data(), out);
}

}  // namespace quorix
