// Timestamp: an instant with a fixed UTC offset.
//
// Stored as seconds since the Unix epoch (UTC), nanoseconds of the second and the offset in
// seconds east of UTC. The local date and time at that offset are derived. A leap second is a
// nanosecond count of one second or more on local second 59 (its text shows second 60); it may
// end any minute, as a permissive parser would accept it.
//
// The representable range is that of the local calendar at the timestamp's own offset: years
// 1 to 9999, which every Python datetime can also hold. The same instant may therefore be
// representable at one offset and not at another.
//
// The type is trivially copyable; nothing but ToString allocates.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace quorix {

// Local calendar fields at some offset.
struct CivilDateTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1;     // 1..12
  std::uint8_t day = 1;       // 1..31
  std::uint8_t hour = 0;      // 0..23
  std::uint8_t minute = 0;    // 0..59
  std::uint8_t second = 0;    // 0..59, or 60 for a leap second
  std::uint32_t nanosecond = 0;  // 0..999'999'999
  friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

class Timestamp {
 public:
  // Every instant the system creates carries UTC+08:00.
  static constexpr std::int32_t kChinaOffset = 8 * 3600;
  // Offsets are strictly less than a day either way, as in Python's datetime.timezone.
  static constexpr std::int32_t kMaxOffset = 86'399;
  static constexpr std::int32_t kMinYear = 1;
  static constexpr std::int32_t kMaxYear = 9999;
  static constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

  // The Unix epoch at offset 0.
  constexpr Timestamp() noexcept = default;

  // Every factory returns nullopt when |offset| exceeds kMaxOffset.

  // Local fields read at `offset`. nullopt when a field is invalid (month 13, 30 February,
  // hour 24, second 61, nanosecond 10^9) or the year is outside 1..9999. Second 60 is a leap
  // second and is accepted at the end of any minute.
  static std::optional<Timestamp> FromLocal(const CivilDateTime& local,
                                            std::int32_t offset) noexcept;
  // An instant given as Unix seconds plus nanoseconds, shown at `offset`. The nanoseconds are
  // below 10^9, or below 2 * 10^9 for a leap second when the local second is 59, so that
  // FromUnix(t.unix_seconds(), t.nanos(), t.offset()) rebuilds any t. nullopt when the
  // nanoseconds break that rule or the local date is out of range.
  static std::optional<Timestamp> FromUnix(std::int64_t seconds, std::uint32_t nanos,
                                           std::int32_t offset) noexcept;
  // Floor division splits the count, so the nanoseconds are never negative. Every int64 lies
  // between 1677 and 2262, so only an invalid offset gives nullopt.
  static std::optional<Timestamp> FromUnixNanos(std::int64_t nanos, std::int32_t offset) noexcept;
  // Floor division as above; nullopt when the local date is out of range.
  static std::optional<Timestamp> FromUnixMillis(std::int64_t millis, std::int32_t offset) noexcept;

  std::int64_t unix_seconds() const noexcept { return seconds_; }
  // 0..1'999'999'999; one second or more only during a leap second.
  std::uint32_t nanos() const noexcept { return nanos_; }
  std::int32_t offset() const noexcept { return offset_; }

  // Nanoseconds since the Unix epoch; nullopt outside the signed 64-bit range (before
  // 1677-09-21 00:12:43.145224192 UTC or after 2262-04-11 23:47:16.854775807 UTC). A leap
  // second counts as the start of the next second, since Unix time has no place for it.
  std::optional<std::int64_t> ToUnixNanos() const noexcept;

  // The local date and time at the timestamp's offset.
  CivilDateTime Local() const noexcept;

  // The same instant moved by whole seconds, at the same offset (nullopt out of range). A
  // non-zero move first turns a leap second into the start of the next second, as
  // ToUnixNanos does: 23:59:60.5 plus one second is 00:00:01.5.
  std::optional<Timestamp> PlusSeconds(std::int64_t seconds) const noexcept;

  // "2024-01-02 00:00:00 +08:00"; fractions only when the nanoseconds are not zero, as 3, 6 or
  // 9 digits, the shortest that is exact; the offset gains ":SS" only when it has seconds.
  std::string ToString() const;

  // Timestamps compare as instants, whatever their offsets.
  friend bool operator==(const Timestamp& a, const Timestamp& b) noexcept {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) noexcept {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  constexpr Timestamp(std::int64_t seconds, std::uint32_t nanos, std::int32_t offset) noexcept
      : seconds_(seconds), nanos_(nanos), offset_(offset) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
  std::int32_t offset_ = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back. Valid for month 1..12,
// day 1..31 and any year within ±2^40 (and the day counts of such years), far beyond the
// timestamp range.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept;
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) noexcept;

// The calendar fields of `local_seconds` since 1970-01-01 00:00:00 at some offset, with
// `nanosecond` (below 10^9) as they are. Seconds before 1970 fall on the day they lie in.
CivilDateTime CivilFromSeconds(std::int64_t local_seconds, std::uint32_t nanosecond) noexcept;

}  // namespace quorix
