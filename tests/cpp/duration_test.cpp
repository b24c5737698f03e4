/*
 * Tests Duration, a count of whole seconds and nanoseconds, through its text form, its constructor
 * and FromChrono. The text form splits seconds into years, months, days, hours, minutes and
 * seconds, with the sub-second part split into ms, us and ns. Zero units are left out and the
 * largest comes first. The constructor carries whole seconds out of the nanoseconds. FromChrono
 * clamps negative spans to zero.
 */
#include "core/values/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quorix {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, TextShowsNonZeroUnitsLargestFirst) {
  // Both constants are the seconds Duration counts for its own year and month units.
  constexpr std::uint64_t kYear = 31'557'600;
  constexpr std::uint64_t kMonth = 2'630'016;
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanos;
    const char* text;
    const char* reason;
  };
  // Worked example: kMonth - 1 is 2630015 seconds, which is 30 days (2592000), then 10h (36000),
  // then 33m (1980), then 35s. That is the fourth row from kMonth.
  const Case cases[] = {
      {0, 0, "0s", "zero has its own text"},
      {0, 1, "1ns", "smallest unit alone"},
      {1, 234'005'000, "1s 234ms 5us", "zero units in between are skipped"},
      {90, 0, "1m 30s", "seconds carry into minutes"},
      {3600, 0, "1h", "trailing zero units are skipped"},
      {0, 999'999'999, "999ms 999us 999ns", "every sub-second unit at its maximum"},
      {0, 1000, "1us", "microseconds alone"},
      {86'400, 0, "1day", "one day takes no plural s"},
      {2 * 86'400 + 3 * 3600, 0, "2days 3h", "more than one day takes the plural s"},
      {kMonth, 0, "1month", "a month is 2630016 seconds, not 30 days"},
      {kMonth - 1, 0, "30days 10h 33m 35s", "one second short of a month"},
      {3 * kMonth, 0, "3months", "plural months"},
      {kYear, 0, "1year", "a year is 365.25 days"},
      {kYear - 1, 0, "11months 30days 9h 50m 23s", "years split first, then months"},
      {2 * kYear, 0, "2years", "plural years"},
      {kYear + kMonth + 86'400 + 3600 + 60 + 1, 1'001'001,
       "1year 1month 1day 1h 1m 1s 1ms 1us 1ns", "every unit once, in order"},
      {std::numeric_limits<std::uint64_t>::max(), 0, "584542046090years 7months 15days 17h 5m 3s",
       "the largest count prints without overflow"},
  };
  for (const Case& c : cases) {
    // Each row builds the Duration from its parts and compares only the text.
    EXPECT_EQ(Duration(c.seconds, c.nanos).ToString(), c.text) << c.reason;
  }
}

TEST(DurationTest, ConstructorCarriesWholeSecondsOutOfNanos) {
  // 1'500'000'000 ns is 1 s plus 500'000'000 ns, so the seconds become 2.
  const Duration d(1, 1'500'000'000);
  EXPECT_EQ(d.seconds(), 2u);
  EXPECT_EQ(d.nanos(), 500'000'000u);
  EXPECT_EQ(d.ToString(), "2s 500ms");
}

TEST(DurationTest, FromChronoSplitsSpanAndClampsNegatives) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    nanoseconds span;
    Duration expected;
    const char* reason;
  };
  // The longest span is 9223372036854775807 ns, which splits into 9223372036 s and 854775807 ns.
  const Case cases[] = {
      {nanoseconds(0), Duration(), "zero"},
      {nanoseconds(1'234'005'000), Duration(1, 234'005'000), "seconds and a fraction"},
      {nanoseconds(-5), Duration(), "a negative span counts as zero"},
      {nanoseconds(kMin), Duration(), "the most negative span counts as zero"},
      {nanoseconds(kMax), Duration(9'223'372'036, 854'775'807), "the longest span"},
  };
  for (const Case& c : cases) {
    // Seconds and nanos are compared one at a time, so a failure shows which of the two is wrong.
    const Duration d = Duration::FromChrono(c.span);
    EXPECT_EQ(d.seconds(), c.expected.seconds()) << c.reason;
    EXPECT_EQ(d.nanos(), c.expected.nanos()) << c.reason;
  }
}

}  // namespace
}  // namespace quorix
