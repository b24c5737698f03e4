/*
 * Pins the calendar helpers and the Timestamp value with table-driven Google Tests. DaysFromCivil
 * and CivilFromDays are checked against known dates and against a calendar walked day by day. Then
 * FromLocal, FromUnix, FromUnixNanos and FromUnixMillis are checked for field validation, for the
 * years 1..9999 range at each offset, and for refusing an offset of a whole day. Later groups
 * cover the int64 limits of ToUnixNanos, the ToString layout, ordering by instant rather than by
 * local fields, and PlusSeconds. Most results are compared as text through TextOf, so a refused
 * result and a wrong value fail the same way, and each row's reason is streamed into the failure
 * message.
 */
#include "core/values/timestamp.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorix {
namespace {

// Extreme inputs used to prove that the factories and PlusSeconds refuse rather than overflow, and
// that ToUnixNanos hits the int64 ends exactly.
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Taken from the class, so these tests follow its value; the text cases expect it to print as
// +08:00.
constexpr std::int32_t kChina = Timestamp::kChinaOffset;
// 19800 seconds, an offset with minutes; negated, it gives a western offset of -05:30.
constexpr std::int32_t kIndia = 5 * 3600 + 30 * 60;
// 19815 seconds, an offset with leftover seconds, so ToString must print it as +05:30:15.
constexpr std::int32_t kOddSeconds = 5 * 3600 + 30 * 60 + 15;

// Unix seconds of the first and last second of years 1..9999 in UTC, as Python's datetime
// reports them.
constexpr std::int64_t kFirstUtcSecond = -62'135'596'800;
// The span from kFirstUtcSecond to kLastUtcSecond inclusive is 315537897600 seconds, which is
// 3652059 days of 86400 and equals 719162 + 2932896 + 1 from the day-count table.
constexpr std::int64_t kLastUtcSecond = 253'402'300'799;

// Narrows the fields to the uint8 storage of CivilDateTime; the out-of-range values used below,
// such as month 13 or hour 24, still fit in uint8, so they reach validation unchanged.
CivilDateTime Civil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                    std::uint32_t nanosecond = 0) {
  return CivilDateTime{year,
                       static_cast<std::uint8_t>(month),
                       static_cast<std::uint8_t>(day),
                       static_cast<std::uint8_t>(hour),
                       static_cast<std::uint8_t>(minute),
                       static_cast<std::uint8_t>(second),
                       nanosecond};
}

// An empty optional prints as "nullopt", so refused and accepted results can share one
// expected-text column.
std::string TextOf(const std::optional<Timestamp>& t) {
  return t ? t->ToString() : "nullopt";
}

// ---- Civil calendar ------------------------------------------------------------------------

// A calendar walked one day at a time, written independently of the day-count formulas.
struct WalkingDate {
  // Starts at 0001-01-01, the first day that the range tests cover.
  std::int64_t year = 1;
  unsigned month = 1;
  unsigned day = 1;

  // Gregorian month length: February has 29 days when the year divides by 400, or by 4 but not by
  // 100, so 2000 gives 29 and 1900 gives 28.
  static unsigned LastDay(std::int64_t year, unsigned month) {
    switch (month) {
      case 4: case 6: case 9: case 11: return 30;
      case 2: {
        const bool leap = (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
        return leap ? 29 : 28;
      }
      default: return 31;
    }
  }
  // Carries into the month and then the year only when the smaller field passes its end, so
  // 2024-12-31 becomes 2025-01-01.
  void Advance() {
    if (++day <= LastDay(year, month)) return;
    day = 1;
    if (++month <= 12) return;
    month = 1;
    ++year;
  }
};

// Each row is checked in both directions, from date to day count and back.
TEST(CivilDaysTest, KnownDates) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
    const char* reason;
  };
  // Day counts are relative to 1970-01-01, with earlier days negative; for example, 2000-03-01 is
  // day 11017.
  const Case cases[] = {
      {1970, 1, 1, 0, "the epoch"},
      {1969, 12, 31, -1, "the day before the epoch"},
      {2000, 3, 1, 11'017, "the day after a 400-year leap day"},
      {2024, 2, 29, 19'782, "a leap day"},
      {1900, 3, 1, -25'508, "1900 had no 29 February"},
      {1600, 2, 29, -135'081, "a leap day before the epoch"},
      {1, 1, 1, -719'162, "the first representable day"},
      {1, 3, 1, -719'103, "year 1 is not a leap year"},
      {9999, 12, 31, 2'932'896, "the last representable day"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.reason;
    // CivilFromDays writes its result through reference parameters; starting them at zero makes
    // any field it leaves unwritten fail the comparison.
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(c.days, year, month, day);
    EXPECT_EQ(year, c.year) << c.reason;
    EXPECT_EQ(month, c.month) << c.reason;
    EXPECT_EQ(day, c.day) << c.reason;
  }
}

// Every day of years 1..9999: the formulas agree with a calendar walked day by day, in both
// directions, and the weekday advances by one from Monday 0001-01-01.
TEST(CivilDaysTest, AgreesWithWalkedCalendarOverWholeRange) {
  // Walks all 3652059 days once, so the test covers every leap rule, including the 400-year one.
  WalkingDate date;
  // Day number of 0001-01-01, taken from the KnownDates table.
  std::int64_t expected_days = -719'162;
  // Consistent with the formula below: (-719162 + 3) mod 7 = -719159 mod 7 = 0.
  int weekday = 0;  // Monday
  // Stops after ten mismatches so that a systematic error does not emit millions of failures.
  int failures = 0;
  while (date.year <= 9999 && failures < 10) {
    const std::int64_t days = DaysFromCivil(date.year, date.month, date.day);
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    // Converts the expected count rather than the computed one, so each direction is checked
    // against the walk on its own.
    CivilFromDays(expected_days, year, month, day);
    // Adds 3 because day 0 is a Thursday when Monday is numbered 0. The extra +7 and %7 turn C++'s
    // negative remainders for early days into 0..6: day -4 gives (-1 % 7 + 7) % 7 = 6, a Sunday.
    const int computed_weekday = static_cast<int>(((days + 3) % 7 + 7) % 7);  // 1970-01-01: Thursday
    if (days != expected_days || year != date.year || month != date.month || day != date.day ||
        computed_weekday != weekday) {
      ADD_FAILURE() << date.year << "-" << date.month << "-" << date.day << ": days " << days
                    << " expected " << expected_days << ", back " << year << "-" << month << "-"
                    << day << ", weekday " << computed_weekday << " expected " << weekday;
      ++failures;
    }
    date.Advance();
    ++expected_days;
    weekday = (weekday + 1) % 7;
  }
  // After the loop, expected_days is one past 9999-12-31, so subtracting 1 ties the walk's end to
  // the table's last representable day.
  EXPECT_EQ(expected_days - 1, 2'932'896);
}

// ---- Construction and validation -----------------------------------------------------------

TEST(TimestampTest, FromLocalValidatesFields) {
  // Second 60 is valid in any minute, but only with nanoseconds below a whole second. Offsets must
  // stay strictly inside plus or minus one day.
  struct Case {
    CivilDateTime local;
    std::int32_t offset;
    bool valid;
    const char* reason;
  };
  const Case cases[] = {
      {Civil(2024, 2, 29), kChina, true, "2024 is divisible by 4"},
      {Civil(2023, 2, 29), kChina, false, "2023 is not a leap year"},
      {Civil(2100, 2, 29), kChina, false, "a century is not a leap year"},
      {Civil(2000, 2, 29), kChina, true, "every 400th year is a leap year"},
      {Civil(2024, 2, 30), kChina, false, "30 February never exists"},
      {Civil(2024, 4, 31), kChina, false, "April has 30 days"},
      {Civil(2024, 4, 30), kChina, true, "last day of April"},
      {Civil(2024, 12, 31), kChina, true, "last day of the year"},
      {Civil(2024, 0, 1), kChina, false, "month 0"},
      {Civil(2024, 13, 1), kChina, false, "month 13"},
      {Civil(2024, 1, 0), kChina, false, "day 0"},
      {Civil(2024, 1, 32), kChina, false, "day 32"},
      {Civil(2024, 1, 1, 24), kChina, false, "hour 24"},
      {Civil(2024, 1, 1, 23, 60), kChina, false, "minute 60"},
      {Civil(2024, 1, 1, 23, 59, 60), kChina, true, "leap second at the end of a day"},
      {Civil(2024, 1, 1, 12, 34, 60), kChina, true, "leap second at the end of any minute"},
      {Civil(2024, 1, 1, 23, 59, 61), kChina, false, "second 61"},
      {Civil(2024, 1, 1, 0, 0, 0, 999'999'999), kChina, true, "largest nanosecond"},
      {Civil(2024, 1, 1, 0, 0, 0, 1'000'000'000), kChina, false, "a whole second of nanoseconds"},
      {Civil(1, 1, 1), kChina, true, "first day of year 1"},
      {Civil(0, 12, 31, 23, 59, 59), kChina, false, "year 0"},
      {Civil(9999, 12, 31, 23, 59, 60, 999'999'999), kChina, true, "leap second ending year 9999"},
      {Civil(10000, 1, 1), kChina, false, "year 10000"},
      {Civil(-1, 1, 1), kChina, false, "negative year"},
      {Civil(2024, 1, 1), Timestamp::kMaxOffset, true, "largest offset"},
      {Civil(2024, 1, 1), -Timestamp::kMaxOffset, true, "most negative offset"},
      {Civil(2024, 1, 1), 86'400, false, "an offset of a full day"},
      {Civil(2024, 1, 1), -86'400, false, "a negative offset of a full day"},
  };
  // Each valid row must read back its own local fields, and rebuilding it from unix_seconds, nanos
  // and offset must give them again; this covers the leap-second form, whose nanos exceed a
  // second.
  for (const Case& c : cases) {
    const std::optional<Timestamp> t = Timestamp::FromLocal(c.local, c.offset);
    // ASSERT ends the row's checks at once when validity differs, so the reads below never touch
    // an empty optional.
    ASSERT_EQ(t.has_value(), c.valid) << c.reason;
    if (!t) continue;
    EXPECT_EQ(t->Local(), c.local) << c.reason << ": local fields read back";
    EXPECT_EQ(t->offset(), c.offset) << c.reason;
    const std::optional<Timestamp> rebuilt = Timestamp::FromUnix(t->unix_seconds(), t->nanos(), t->offset());
    ASSERT_TRUE(rebuilt.has_value()) << c.reason;
    EXPECT_EQ(rebuilt->Local(), c.local) << c.reason << ": rebuilt from Unix parts";
  }
}

// Unix seconds are the local seconds minus the offset: 1970-01-01 08:00 at +08:00 gives 28800 -
// 28800 = 0, and 1969-12-31 18:30 at -05:30 gives -19800 + 19800 = 0.
TEST(TimestampTest, FromLocalSubtractsOffset) {
  struct Case {
    CivilDateTime local;
    std::int32_t offset;
    std::int64_t unix_seconds;
    std::uint32_t nanos;
    const char* reason;
  };
  // A leap second is stored as local second 59 plus 1.5e9 nanos, so 2016-12-31 23:59:60.5 keeps
  // the Unix second of 23:59:59.
  const Case cases[] = {
      {Civil(1970, 1, 1, 8), kChina, 0, 0, "the epoch seen in China"},
      {Civil(1970, 1, 1), kChina, -28'800, 0, "local midnight is 16:00 UTC the day before"},
      {Civil(1969, 12, 31, 18, 30), -kIndia, 0, 0, "a negative offset adds"},
      {Civil(2024, 3, 5), kChina, 1'709'568'000, 0, "2024-03-04 16:00:00 UTC"},
      {Civil(2016, 12, 31, 23, 59, 60, 500'000'000), 0, 1'483'228'799, 1'500'000'000,
       "a leap second is second 59 plus a whole second of nanoseconds"},
      {Civil(1, 1, 1), kChina, kFirstUtcSecond - kChina, 0, "first second of year 1 at +08:00"},
      {Civil(9999, 12, 31, 23, 59, 59), -kIndia, kLastUtcSecond + kIndia, 0,
       "last second of year 9999 at -05:30"},
  };
  for (const Case& c : cases) {
    const std::optional<Timestamp> t = Timestamp::FromLocal(c.local, c.offset);
    ASSERT_TRUE(t.has_value()) << c.reason;
    EXPECT_EQ(t->unix_seconds(), c.unix_seconds) << c.reason;
    EXPECT_EQ(t->nanos(), c.nanos) << c.reason;
  }
}

// Nanos of 1e9 up to just below 2e9 are accepted only when the local second is 59. For example,
// Unix second 58 at offset +1 is local 00:00:59, so it prints as second 60.
TEST(TimestampTest, FromUnixAcceptsLeapNanosOnlyOnLocalSecond59) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int32_t offset;
    const char* text;  // "nullopt" when refused
    const char* reason;
  };
  const Case cases[] = {
      {59, 1'500'000'000, 0, "1970-01-01 00:00:60.500 +00:00", "local second 59 may hold a leap second"},
      {58, 1'500'000'000, 0, "nullopt", "second 58 cannot"},
      {58, 1'000'000'000, 1, "1970-01-01 00:00:60 +00:00:01", "the local second decides, not the UTC one"},
      {59, 2'000'000'000, 0, "nullopt", "a leap second lasts one second"},
      {-1, 999'999'999, 0, "1969-12-31 23:59:59.999999999 +00:00", "ordinary nanoseconds"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(Timestamp::FromUnix(c.seconds, c.nanos, c.offset)), c.text) << c.reason;
  }
}

// ---- Range ---------------------------------------------------------------------------------

TEST(TimestampTest, RangeIsYears1To9999AtOwnOffset) {
  // Includes -1 and both extreme offsets, so the bounds are checked at offsets of under a minute
  // and of almost a day.
  const std::int32_t offsets[] = {0, kChina, -kIndia, kOddSeconds, Timestamp::kMaxOffset,
                                  -Timestamp::kMaxOffset, -1};
  for (const std::int32_t offset : offsets) {
    SCOPED_TRACE(offset);
    // The bounds move opposite to the offset: at +08:00, local 0001-01-01 00:00 is 28800 seconds
    // before the UTC one.
    const std::int64_t first = kFirstUtcSecond - offset;
    const std::int64_t last = kLastUtcSecond - offset;

    const std::optional<Timestamp> earliest = Timestamp::FromUnix(first, 0, offset);
    ASSERT_TRUE(earliest.has_value());
    EXPECT_EQ(earliest->Local(), Civil(1, 1, 1));
    // first - 1 with 999999999 nanos is the last instant of local year 0, one nanosecond before
    // earliest.
    EXPECT_FALSE(Timestamp::FromUnix(first - 1, 999'999'999, offset)) << "last nanosecond of year 0";
    EXPECT_FALSE(earliest->PlusSeconds(-1)) << "moving before year 1";

    const std::optional<Timestamp> latest = Timestamp::FromUnix(last, 999'999'999, offset);
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->Local(), Civil(9999, 12, 31, 23, 59, 59, 999'999'999));
    EXPECT_FALSE(Timestamp::FromUnix(last + 1, 0, offset)) << "first second of year 10000";
    EXPECT_FALSE(latest->PlusSeconds(1)) << "moving past year 9999";

    // At these extremes, adding or subtracting any offset would leave int64, so the result must be
    // refused without wrapping into the range.
    EXPECT_FALSE(Timestamp::FromUnix(kInt64Min, 0, offset)) << "extreme seconds must not overflow";
    EXPECT_FALSE(Timestamp::FromUnix(kInt64Max, 0, offset)) << "extreme seconds must not overflow";
  }
}

// The range is judged on local fields, so one instant can be valid at one offset and invalid at
// another.
TEST(TimestampTest, SameInstantMayFitAtOneOffsetOnly) {
  // 0001-01-01 00:00:00 UTC is 0000-12-31 at any negative offset.
  EXPECT_TRUE(Timestamp::FromUnix(kFirstUtcSecond, 0, 3600));
  EXPECT_FALSE(Timestamp::FromUnix(kFirstUtcSecond, 0, -3600));
  // 9999-12-31 23:59:59 UTC is year 10000 at any positive offset.
  EXPECT_TRUE(Timestamp::FromUnix(kLastUtcSecond, 0, -3600));
  EXPECT_FALSE(Timestamp::FromUnix(kLastUtcSecond, 0, 3600));
}

TEST(TimestampTest, EveryFactoryRefusesOffsetOfADay) {
  // The int32 minimum is added because it has no positive counterpart in int32.
  for (const std::int32_t offset : {86'400, -86'400, std::numeric_limits<std::int32_t>::min()}) {
    EXPECT_FALSE(Timestamp::FromLocal(Civil(2024, 1, 1), offset)) << offset;
    EXPECT_FALSE(Timestamp::FromUnix(0, 0, offset)) << offset;
    EXPECT_FALSE(Timestamp::FromUnixNanos(0, offset)) << offset;
    EXPECT_FALSE(Timestamp::FromUnixMillis(0, offset)) << offset;
  }
}

// ---- Integer timestamps --------------------------------------------------------------------

TEST(TimestampTest, FromUnixNanosFloorsAndFitsEveryInt64) {
  struct Case {
    std::int64_t nanos;
    std::int32_t offset;
    const char* text;
    const char* reason;
  };
  // Floor division keeps nanos in 0..999999999: -1 ns becomes second -1 with 999999999 nanos, not
  // second 0 with -1. Every int64 fits, because int64 nanoseconds span only about 1677 to 2262.
  const Case cases[] = {
      {0, kChina, "1970-01-01 08:00:00 +08:00", "the epoch at +08:00"},
      {-1, 0, "1969-12-31 23:59:59.999999999 +00:00", "floor division keeps nanoseconds positive"},
      {-1, kChina, "1970-01-01 07:59:59.999999999 +08:00", "same instant at +08:00"},
      {-1'000'000'000, 0, "1969-12-31 23:59:59 +00:00", "an exact negative second"},
      {-1'000'000'001, 0, "1969-12-31 23:59:58.999999999 +00:00", "just past a negative second"},
      {1'700'000'000'123'456'789, kChina, "2023-11-15 06:13:20.123456789 +08:00", "a recent instant"},
      {kInt64Min, 0, "1677-09-21 00:12:43.145224192 +00:00", "smallest int64"},
      {kInt64Max, 0, "2262-04-11 23:47:16.854775807 +00:00", "largest int64"},
      {kInt64Min, -Timestamp::kMaxOffset, "1677-09-20 00:12:44.145224192 -23:59:59",
       "smallest int64 at the most negative offset"},
      {kInt64Max, Timestamp::kMaxOffset, "2262-04-12 23:47:15.854775807 +23:59:59",
       "largest int64 at the largest offset"},
  };
  // Where a value is produced, ToUnixNanos must give back exactly the input, including both int64
  // ends.
  for (const Case& c : cases) {
    const std::optional<Timestamp> t = Timestamp::FromUnixNanos(c.nanos, c.offset);
    EXPECT_EQ(TextOf(t), c.text) << c.reason;
    if (t) {
      EXPECT_EQ(t->ToUnixNanos(), c.nanos) << c.reason << ": round trip";
    }
  }
}

TEST(TimestampTest, FromUnixMillisFloorsAndChecksRange) {
  // The first millisecond of year 1 in UTC, and below it the last millisecond of year 9999.
  constexpr std::int64_t kFirstMillis = kFirstUtcSecond * 1000;
  constexpr std::int64_t kLastMillis = kLastUtcSecond * 1000 + 999;
  struct Case {
    std::int64_t millis;
    std::int32_t offset;
    const char* text;
    const char* reason;
  };
  // At +08:00, year 1 begins 28800000 ms earlier, while at offset -1 it begins one second later,
  // so kFirstMillis is still year 0 locally.
  const Case cases[] = {
      {1'700'000'000'000, kChina, "2023-11-15 06:13:20 +08:00", "a recent instant"},
      {-1, 0, "1969-12-31 23:59:59.999 +00:00", "floor division keeps milliseconds positive"},
      {-1001, 0, "1969-12-31 23:59:58.999 +00:00", "just past a negative second"},
      {kFirstMillis, 0, "0001-01-01 00:00:00 +00:00", "first millisecond of year 1"},
      {kFirstMillis - 1, 0, "nullopt", "last millisecond of year 0"},
      {kFirstMillis - kChina * 1000, kChina, "0001-01-01 00:00:00 +08:00", "year 1 starts earlier east"},
      {kFirstMillis, -1, "nullopt", "year 1 starts later west"},
      {kLastMillis, 0, "9999-12-31 23:59:59.999 +00:00", "last millisecond of year 9999"},
      {kLastMillis + 1, 0, "nullopt", "first millisecond of year 10000"},
      {kInt64Min, kChina, "nullopt", "far before year 1"},
      {kInt64Max, kChina, "nullopt", "far after year 9999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextOf(Timestamp::FromUnixMillis(c.millis, c.offset)), c.text) << c.reason;
  }
}

// The nanosecond count ignores the offset and must refuse, rather than wrap, anything outside
// int64.
TEST(TimestampTest, ToUnixNanosFailsOutsideInt64) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int32_t offset;
    std::optional<std::int64_t> expected;
    const char* reason;
  };
  // Exact lower limit: -9223372037 s * 1e9 + 145224192 ns = -9223372036854775808. The leap row
  // counts 59 s plus 1.5e9 ns as 60.5e9 ns.
  const Case cases[] = {
      {0, 0, 0, 0, "the epoch"},
      {-1, 999'999'999, 0, -1, "one nanosecond before the epoch"},
      {0, 0, kChina, 0, "the offset does not change the count"},
      {-9'223'372'037, 145'224'192, 0, kInt64Min, "exactly the smallest int64"},
      {-9'223'372'037, 145'224'191, 0, std::nullopt, "one nanosecond below int64"},
      {-9'223'372'038, 999'999'999, 0, std::nullopt, "a second further down"},
      {9'223'372'036, 854'775'807, 0, kInt64Max, "exactly the largest int64"},
      {9'223'372'036, 854'775'808, 0, std::nullopt, "one nanosecond above int64"},
      {9'223'372'037, 0, 0, std::nullopt, "a second further up"},
      {59, 1'500'000'000, 0, 60'500'000'000, "a leap second counts as the next second"},
      {kFirstUtcSecond, 0, 0, std::nullopt, "year 1"},
      {kLastUtcSecond, 999'999'999, 0, std::nullopt, "year 9999"},
  };
  for (const Case& c : cases) {
    const std::optional<Timestamp> t = Timestamp::FromUnix(c.seconds, c.nanos, c.offset);
    // Every row is a valid Timestamp; only the int64 conversion is expected to fail.
    ASSERT_TRUE(t.has_value()) << c.reason;
    EXPECT_EQ(t->ToUnixNanos(), c.expected) << c.reason;
  }
}

// ---- Text ----------------------------------------------------------------------------------

TEST(TimestampTest, TextForm) {
  struct Case {
    CivilDateTime local;
    std::int32_t offset;
    const char* text;
    const char* reason;
  };
  // The fraction shows 3, 6 or 9 digits, the fewest that hold the nanos exactly: 120 ms prints
  // .120 and 100 µs prints .000100. The offset always has a sign, and shows seconds only when
  // nonzero.
  const Case cases[] = {
      {Civil(2024, 1, 2), kChina, "2024-01-02 00:00:00 +08:00", "no fraction when nanoseconds are zero"},
      {Civil(2024, 1, 2, 0, 0, 0, 5'000'000), kChina, "2024-01-02 00:00:00.005 +08:00", "whole milliseconds"},
      {Civil(2024, 1, 2, 0, 0, 0, 120'000'000), kChina, "2024-01-02 00:00:00.120 +08:00",
       "milliseconds keep their trailing zero"},
      {Civil(2024, 1, 2, 0, 0, 0, 123'000), kChina, "2024-01-02 00:00:00.000123 +08:00", "whole microseconds"},
      {Civil(2024, 1, 2, 0, 0, 0, 100'000), kChina, "2024-01-02 00:00:00.000100 +08:00",
       "microseconds keep their trailing zeros"},
      {Civil(2024, 1, 2, 0, 0, 0, 1), kChina, "2024-01-02 00:00:00.000000001 +08:00", "one nanosecond"},
      {Civil(2024, 1, 2, 0, 0, 0, 999'999'999), kChina, "2024-01-02 00:00:00.999999999 +08:00",
       "every digit used"},
      {Civil(2024, 11, 25, 13, 7, 9), 0, "2024-11-25 13:07:09 +00:00", "UTC still shows its sign"},
      {Civil(2024, 1, 2), -kIndia, "2024-01-02 00:00:00 -05:30", "negative offset with minutes"},
      {Civil(2024, 1, 2), kIndia, "2024-01-02 00:00:00 +05:30", "positive offset with minutes"},
      {Civil(2024, 1, 2), kOddSeconds, "2024-01-02 00:00:00 +05:30:15", "offset seconds shown only when present"},
      {Civil(2024, 1, 2), -1, "2024-01-02 00:00:00 -00:00:01", "an offset under a minute keeps its sign"},
      {Civil(2024, 1, 2), Timestamp::kMaxOffset, "2024-01-02 00:00:00 +23:59:59", "largest offset"},
      {Civil(2016, 12, 31, 23, 59, 60), 0, "2016-12-31 23:59:60 +00:00", "a leap second shows as 60"},
      {Civil(2016, 12, 31, 23, 59, 60, 500'000'000), 0, "2016-12-31 23:59:60.500 +00:00",
       "the leap second's fraction"},
      {Civil(1, 1, 1), kChina, "0001-01-01 00:00:00 +08:00", "the year is padded to four digits"},
      {Civil(9999, 12, 31, 23, 59, 59, 999'999'999), -Timestamp::kMaxOffset,
       "9999-12-31 23:59:59.999999999 -23:59:59", "the longest text"},
  };
  for (const Case& c : cases) {
    const std::optional<Timestamp> t = Timestamp::FromLocal(c.local, c.offset);
    ASSERT_TRUE(t.has_value()) << c.reason;
    EXPECT_EQ(t->ToString(), c.text) << c.reason;
  }
  // A default-constructed Timestamp is Unix second 0 at offset 0.
  EXPECT_EQ(Timestamp().ToString(), "1970-01-01 00:00:00 +00:00") << "default is the epoch in UTC";
}

// ---- Comparison and arithmetic -------------------------------------------------------------

TEST(TimestampTest, ComparesInstantsAcrossOffsets) {
  // Three spellings of 2024-01-02 00:00 UTC, plus one with later-looking local fields.
  const auto china = Timestamp::FromLocal(Civil(2024, 1, 2, 8), kChina);
  const auto utc = Timestamp::FromLocal(Civil(2024, 1, 2), 0);
  const auto west = Timestamp::FromLocal(Civil(2024, 1, 1, 18, 30), -kIndia);
  const auto later_fields_earlier_instant = Timestamp::FromLocal(Civil(2024, 1, 2, 7), kChina);
  ASSERT_TRUE(china && utc && west && later_fields_earlier_instant);

  // Equality and ordering compare instants, while Local() still differs by offset.
  EXPECT_EQ(*china, *utc) << "same instant, different offsets";
  EXPECT_EQ(*utc, *west) << "same instant, negative offset";
  EXPECT_NE(china->Local(), utc->Local()) << "the local fields still differ";
  // 07:00 at +08:00 is 23:00 UTC on the previous day, which is before 00:00 UTC.
  EXPECT_LT(*later_fields_earlier_instant, *utc) << "07:00 at +08:00 is 23:00 UTC the day before";
  EXPECT_GT(*utc, *later_fields_earlier_instant);

  // One nanosecond after the default epoch; only nanos separate the two.
  const auto tick = Timestamp::FromUnixNanos(1, 0);
  ASSERT_TRUE(tick);
  EXPECT_LT(Timestamp(), *tick) << "nanoseconds break the tie";

  // Ordering by seconds and then nanos puts the leap second (59 s plus 1.9e9 ns) after 59.9 s and
  // before 2017-01-01 00:00:00, which is Unix second 59 + 1.
  const auto before_leap = Timestamp::FromLocal(Civil(2016, 12, 31, 23, 59, 59, 900'000'000), 0);
  const auto leap = Timestamp::FromLocal(Civil(2016, 12, 31, 23, 59, 60, 900'000'000), 0);
  const auto after_leap = Timestamp::FromLocal(Civil(2017, 1, 1), 0);
  ASSERT_TRUE(before_leap && leap && after_leap);
  EXPECT_LT(*before_leap, *leap) << "a leap second follows second 59";
  EXPECT_LT(*leap, *after_leap) << "and precedes the next minute";
}

TEST(TimestampTest, PlusSecondsMovesInstantAndKeepsOffset) {
  constexpr std::int64_t kDay = 86'400;
  struct Case {
    CivilDateTime start;
    std::int32_t offset;
    std::int64_t seconds;
    const char* text;
    const char* reason;
  };
  // A leap second moved by 0 keeps its second-60 form. Moved by +1 it lands on 00:00:01.5, because
  // it counts as the next second. The last row moves 3652059 days minus one second, from the first
  // local second to the last.
  const Case cases[] = {
      {Civil(2024, 1, 31, 23, 59, 59), kChina, 1, "2024-02-01 00:00:00 +08:00", "across a month end"},
      {Civil(2024, 2, 28, 12), kChina, kDay, "2024-02-29 12:00:00 +08:00", "into a leap day"},
      {Civil(2024, 2, 29), kChina, 365 * kDay, "2025-02-28 00:00:00 +08:00", "a year after a leap day"},
      {Civil(1970, 1, 1), 0, -1, "1969-12-31 23:59:59 +00:00", "backwards across the epoch"},
      {Civil(2024, 1, 2, 0, 0, 0, 5'000'000), -kIndia, -60, "2024-01-01 23:59:00.005 -05:30",
       "nanoseconds and offset are kept"},
      {Civil(2016, 12, 31, 23, 59, 60, 500'000'000), 0, 0, "2016-12-31 23:59:60.500 +00:00",
       "no move keeps a leap second"},
      {Civil(2016, 12, 31, 23, 59, 60, 500'000'000), 0, 1, "2017-01-01 00:00:01.500 +00:00",
       "a leap second moves as the next second"},
      {Civil(2016, 12, 31, 23, 59, 60, 500'000'000), 0, -1, "2016-12-31 23:59:59.500 +00:00",
       "back from a leap second"},
      {Civil(2024, 1, 1), kChina, kInt64Max, "nullopt", "huge move forward must not overflow"},
      {Civil(2024, 1, 1), kChina, kInt64Min, "nullopt", "huge move back must not overflow"},
      {Civil(1, 1, 1), kChina, 2'932'896LL * kDay + kDay - 1 + 719'162LL * kDay,
       "9999-12-31 23:59:59 +08:00", "the whole range in one move"},
  };
  // The offset must be unchanged after every successful move.
  for (const Case& c : cases) {
    const std::optional<Timestamp> start = Timestamp::FromLocal(c.start, c.offset);
    ASSERT_TRUE(start.has_value()) << c.reason;
    const std::optional<Timestamp> moved = start->PlusSeconds(c.seconds);
    EXPECT_EQ(TextOf(moved), c.text) << c.reason;
    if (moved) {
      EXPECT_EQ(moved->offset(), c.offset) << c.reason;
    }
  }
}

// PlusSeconds must match adding seconds * 1e9 to the nanosecond count, including from a leap
// second.
TEST(TimestampTest, PlusSecondsAgreesWithNanosecondCount) {
  const auto leap = Timestamp::FromLocal(Civil(2016, 12, 31, 23, 59, 60, 250'000'000), 0);
  const auto plain = Timestamp::FromLocal(Civil(2024, 6, 30, 12, 0, 0, 7), kChina);
  ASSERT_TRUE(leap && plain);
  for (const Timestamp& start : {*leap, *plain}) {
    // Both starts lie well inside int64 nanoseconds, so this dereference and the sums below cannot
    // overflow.
    const std::int64_t base = *start.ToUnixNanos();
    for (const std::int64_t seconds : {-86'400LL, -61LL, -1LL, 0LL, 1LL, 59LL, 3600LL}) {
      const std::optional<Timestamp> moved = start.PlusSeconds(seconds);
      ASSERT_TRUE(moved.has_value()) << start.ToString() << " + " << seconds;
      EXPECT_EQ(moved->ToUnixNanos(), base + seconds * 1'000'000'000) << start.ToString() << " + " << seconds;
    }
  }
}

// Local fields and Unix parts describe the same instant, across the whole range and offsets.
TEST(TimestampTest, LocalFieldsRoundTripAcrossRange) {
  // 5999467 seconds per step, so the samples drift across minutes, hours and days instead of
  // repeating one time of day.
  constexpr std::int64_t kStride = 99'991 * 60 + 7;  // not a multiple of a minute, hour or day
  for (const std::int32_t offset : {0, kChina, -kIndia, kOddSeconds}) {
    int failures = 0;
    // Starts and stops kMaxOffset inside the UTC range, so that local fields stay within years
    // 1..9999 at every listed offset.
    for (std::int64_t s = kFirstUtcSecond + Timestamp::kMaxOffset;
         s < kLastUtcSecond - Timestamp::kMaxOffset && failures < 10; s += kStride) {
      const std::optional<Timestamp> t = Timestamp::FromUnix(s, 123, offset);
      // Only a refused FromUnix leaves t empty; that case is counted as a failure too, through the
      // same check below.
      const std::optional<Timestamp> back = t ? Timestamp::FromLocal(t->Local(), offset) : std::nullopt;
      if (!back || back->unix_seconds() != s || back->nanos() != 123u) {
        ADD_FAILURE() << "offset " << offset << ", seconds " << s << ": " << TextOf(t);
        ++failures;
      }
    }
  }
}

}  // namespace
}  // namespace quorix
