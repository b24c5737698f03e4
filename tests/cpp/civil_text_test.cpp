// The date-time writer that Timestamp::ToString, FormatTime and the log share. Each of the three
// used to write its digits its own way; the reference writers below are those three, kept as they
// were, and the shared writer must give their bytes for every instant, offset and fraction.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/log_queue.h"
#include "core/time/format_time.h"
#include "core/values/civil_text.h"
#include "core/values/timestamp.h"

namespace quorix {
namespace {

// ---- The reference writers ----

// The calendar fields of local seconds, as both the Timestamp and the log computed them.
struct ReferenceFields {
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  std::int64_t second_of_day = 0;
};

ReferenceFields ReferenceFieldsOf(std::int64_t local_seconds) {
  ReferenceFields fields;
  std::int64_t days = local_seconds / 86'400;
  if (local_seconds % 86'400 < 0) --days;
  fields.second_of_day = local_seconds - days * 86'400;
  CivilFromDays(days, fields.year, fields.month, fields.day);
  return fields;
}

// Timestamp::ToString's own: exactly `width` digits.
void FixedDigits(char*& out, std::uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out += width;
}

std::string ReferenceTimestampText(const Timestamp& time) {
  const auto [year, month, day, second_of_day] =
      ReferenceFieldsOf(time.unix_seconds() + time.offset());
  const bool leap_second = time.nanos() >= Timestamp::kNanosPerSecond;
  const std::uint32_t nanos = time.nanos() - (leap_second ? Timestamp::kNanosPerSecond : 0);

  char buffer[39];
  char* out = buffer;
  FixedDigits(out, static_cast<std::uint32_t>(year), 4);
  *out++ = '-';
  FixedDigits(out, month, 2);
  *out++ = '-';
  FixedDigits(out, day, 2);
  *out++ = ' ';
  FixedDigits(out, static_cast<std::uint32_t>(second_of_day / 3600), 2);
  *out++ = ':';
  FixedDigits(out, static_cast<std::uint32_t>(second_of_day / 60 % 60), 2);
  *out++ = ':';
  FixedDigits(out, static_cast<std::uint32_t>(second_of_day % 60 + (leap_second ? 1 : 0)), 2);
  if (nanos != 0) {
    *out++ = '.';
    if (nanos % 1'000'000 == 0) {
      FixedDigits(out, nanos / 1'000'000, 3);
    } else if (nanos % 1000 == 0) {
      FixedDigits(out, nanos / 1000, 6);
    } else {
      FixedDigits(out, nanos, 9);
    }
  }
  *out++ = ' ';
  *out++ = time.offset() < 0 ? '-' : '+';
  const auto offset = static_cast<std::uint32_t>(std::abs(time.offset()));
  FixedDigits(out, offset / 3600, 2);
  *out++ = ':';
  FixedDigits(out, offset / 60 % 60, 2);
  if (offset % 60 != 0) {
    *out++ = ':';
    FixedDigits(out, offset % 60, 2);
  }
  return std::string(buffer, out);
}

// FormatTime's and the log's own: at least `width` characters.
void PaddedDigits(std::string& out, std::uint64_t value, int width, char pad = '0') {
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = count; i < width; ++i) out += pad;
  while (count > 0) out += digits[--count];
}

// The log's time stamp: "YYYY-MM-DD HH:MM:SS", then the fraction without trailing zeros.
std::string ReferenceLogTime(WallTime time, std::int32_t utc_offset) {
  const auto [year, month, day, second_of_day] = ReferenceFieldsOf(time.seconds + utc_offset);
  std::string out;
  PaddedDigits(out, static_cast<std::uint64_t>(static_cast<std::int32_t>(year)), 4);
  out += '-';
  PaddedDigits(out, month, 2);
  out += '-';
  PaddedDigits(out, day, 2);
  out += ' ';
  PaddedDigits(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out += ':';
  PaddedDigits(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out += ':';
  PaddedDigits(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  if (time.nanos != 0) {
    std::uint32_t fraction = time.nanos;
    int digits = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    out += '.';
    PaddedDigits(out, fraction, digits);
  }
  return out;
}

// FormatTime's fractions and offsets.
std::string ReferenceFraction(std::uint32_t nanos, int digits) {
  std::string out;
  std::uint32_t value = nanos;
  for (int i = digits; i < 9; ++i) value /= 10;
  PaddedDigits(out, value, digits);
  return out;
}

std::string ReferenceOffset(std::int32_t offset, bool colons) {
  std::string out(1, offset < 0 ? '-' : '+');
  const auto magnitude = static_cast<std::uint32_t>(std::abs(offset));
  PaddedDigits(out, magnitude / 3600, 2);
  if (colons) out += ':';
  PaddedDigits(out, magnitude / 60 % 60, 2);
  if (magnitude % 60 != 0) {
    if (colons) out += ':';
    PaddedDigits(out, magnitude % 60, 2);
  }
  return out;
}

// ---- What the writers are compared over ----

constexpr std::int64_t kDay = 86'400;
// Local seconds of 0001-01-01 and of 9999-12-31 23:59:59, the Timestamp range.
constexpr std::int64_t kFirstSecond = -719'162 * kDay;
constexpr std::int64_t kLastSecond = 2'932'897 * kDay - 1;

const std::int32_t kOffsets[] = {0,         8 * 3600,  -5 * 3600, 5 * 3600 + 1800,
                                 -3 * 3600 - 1800, 1,  -1,        86'399,
                                 -86'399,   12 * 3600 + 45 * 60 + 30};

// A whole second, each length of the shortest fraction, trailing zeros of every count, the
// largest fraction.
const std::uint32_t kNanos[] = {0,           1,           10,          100'000,    120'000'000,
                                123'000'000, 123'456'000, 123'456'700, 500'000'000, 999'999'999};

// Local seconds across the calendar: a stride that is not a whole number of days or years, so
// that every month, day, hour, minute and second turns up, and the days around leap days.
std::vector<std::int64_t> LocalSeconds() {
  std::vector<std::int64_t> seconds;
  for (std::int64_t s = kFirstSecond; s <= kLastSecond; s += 181 * kDay + 7 * 3600 + 13 * 60 + 17) {
    seconds.push_back(s);
  }
  for (const std::int64_t year : {4, 100, 400, 1600, 1900, 2000, 2023, 2024, 2100, 9996}) {
    const std::int64_t march_first = DaysFromCivil(year, 3, 1) * kDay;
    for (const std::int64_t moved : {-kDay - 1, -kDay, std::int64_t{-1}, std::int64_t{0}}) {
      seconds.push_back(march_first + moved);
    }
  }
  seconds.push_back(kLastSecond);
  return seconds;
}

TEST(CivilTextTest, TimestampTextMatchesItsFormerWriterAcrossTheRange) {
  const std::vector<std::int64_t> seconds = LocalSeconds();
  std::size_t compared = 0;
  for (const std::int32_t offset : kOffsets) {
    for (const std::int64_t local : seconds) {
      for (const std::uint32_t nanos : kNanos) {
        const std::optional<Timestamp> time = Timestamp::FromUnix(local - offset, nanos, offset);
        if (!time) continue;  // a second out of range at this offset
        ASSERT_EQ(time->ToString(), ReferenceTimestampText(*time))
            << "local second " << local << ", offset " << offset << ", nanos " << nanos;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 150'000u) << "the table reaches the whole range";
}

TEST(CivilTextTest, LeapSecondTextMatchesItsFormerWriter) {
  // Second 59 of a minute carrying a leap second shows as second 60.
  for (const std::int32_t offset : kOffsets) {
    for (const std::uint32_t nanos : kNanos) {
      const std::int64_t local = DaysFromCivil(2016, 12, 31) * kDay + kDay - 1;
      const std::optional<Timestamp> time =
          Timestamp::FromUnix(local - offset, Timestamp::kNanosPerSecond + nanos, offset);
      ASSERT_TRUE(time.has_value());
      EXPECT_EQ(time->ToString(), ReferenceTimestampText(*time)) << offset << " " << nanos;
      EXPECT_EQ(time->ToString().substr(11, 8), "23:59:60");
    }
  }
}

TEST(CivilTextTest, LogTimeMatchesItsFormerWriterForAnyWallClock) {
  std::vector<std::int64_t> seconds = LocalSeconds();
  // A wall clock is not bound to years 1..9999: years 0 and before, and past 9999.
  for (const std::int64_t year : {-9999, -1, 0, 10'000, 99'999, 123'456}) {
    for (const std::int64_t moved : {std::int64_t{0}, 59 * kDay + 3661, 365 * kDay - 1}) {
      seconds.push_back(DaysFromCivil(year, 1, 1) * kDay + moved);
    }
  }
  for (const std::int32_t offset : kOffsets) {
    for (const std::int64_t local : seconds) {
      for (const std::uint32_t nanos : kNanos) {
        const WallTime time{local - offset, nanos};
        std::string printed;
        AppendPrintedForm(printed, time, offset, "x\n");
        const std::string expected = ReferenceLogTime(time, offset);
        const std::size_t padding = expected.size() < 27 ? 27 - expected.size() : 0;
        ASSERT_EQ(printed, expected + std::string(padding, ' ') + " [INFO] x\n\n")
            << "local second " << local << ", offset " << offset << ", nanos " << nanos;
      }
    }
  }
}

TEST(CivilTextTest, LogDateTimeOfTheSimulatedMinuteIsTheTimestampsText) {
  // The engine's half of a log line is the Timestamp's text without its fraction and offset.
  for (const std::int64_t local : LocalSeconds()) {
    const std::optional<Timestamp> time = Timestamp::FromUnix(local - 8 * 3600, 0, 8 * 3600);
    ASSERT_TRUE(time.has_value());
    std::string line = "kept|";
    AppendDateTime(line, time->Local());
    EXPECT_EQ(line, "kept|" + time->ToString().substr(0, 19));
  }
}

TEST(CivilTextTest, FractionsAndOffsetsMatchFormatTimesFormerWriters) {
  std::vector<std::uint32_t> nanos(std::begin(kNanos), std::end(kNanos));
  for (std::uint32_t n = 7; n < Timestamp::kNanosPerSecond; n = n * 3 + 11) nanos.push_back(n);
  for (const std::uint32_t n : nanos) {
    for (int digits = 1; digits <= 9; ++digits) {
      char text[kFractionTextMax];
      EXPECT_EQ(std::string(text, WriteFraction(text, n, digits)), ReferenceFraction(n, digits))
          << n << " to " << digits << " digits";
    }
    char text[kFractionTextMax];
    const std::string shortest(text, WriteShortestFraction(text, n));
    const int length = n == 0 ? 0 : n % 1'000'000 == 0 ? 3 : n % 1000 == 0 ? 6 : 9;
    EXPECT_EQ(shortest, n == 0 ? "" : "." + ReferenceFraction(n, length)) << n;
  }
  for (std::int32_t offset = -Timestamp::kMaxOffset; offset <= Timestamp::kMaxOffset; ++offset) {
    for (const bool colons : {false, true}) {
      char text[kOffsetTextMax];
      ASSERT_EQ(std::string(text, WriteOffset(text, offset, colons)),
                ReferenceOffset(offset, colons))
          << offset << (colons ? " with colons" : "");
    }
  }
}

TEST(CivilTextTest, DigitsArePaddedToTheirWidthAndNeverCut) {
  struct Case {
    std::uint64_t value;
    int width;
    char pad;
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {0, 1, '0', "0", "zero has one digit"},
      {0, 4, '0', "0000", "zero padded"},
      {7, 2, ' ', " 7", "space padding, as %e and %k use"},
      {2024, 4, '0', "2024", "exactly the width"},
      {12345, 4, '0', "12345", "wider than the width: nothing is cut"},
      {18'446'744'073'709'551'615u, 4, '0', "18446744073709551615", "the largest value"},
  };
  for (const Case& c : cases) {
    char text[20];
    EXPECT_EQ(std::string(text, WriteDigits(text, c.value, c.width, c.pad)), c.text) << c.why;
    std::string appended = "kept|";
    AppendDigits(appended, c.value, c.width, c.pad);
    EXPECT_EQ(appended, std::string("kept|") + c.text) << c.why;
  }
}

TEST(CivilTextTest, FormatTimeWritesTheSameFieldsAsTheTimestampsText) {
  // %F %T%.f %:z is the Timestamp's own text, through FormatTime's table.
  for (const std::int32_t offset : kOffsets) {
    for (const std::uint32_t nanos : kNanos) {
      const std::optional<Timestamp> time =
          Timestamp::FromUnix(1'709'615'229 - offset, nanos, offset);
      ASSERT_TRUE(time.has_value());
      const Result<std::string> text = FormatTime(*time, "%F %T%.f %:z");
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(*text, time->ToString()) << offset << " " << nanos;
    }
  }
}

}  // namespace
}  // namespace quorix
