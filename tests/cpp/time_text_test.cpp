// Time helpers: text to instants and back, integer Unix timestamps, and UUID version 7
// identifiers. Expected instants were computed with Python's datetime.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/uuid7.h"
#include "core/time/format_time.h"
#include "core/time/parse_time.h"
#include "core/time/unix_time.h"

namespace quorix {
namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Every result of StrToTime, ReadTime, NanosToTime and MillisToTime is expected to carry this
// offset; it prints as +08:00.
constexpr std::int32_t kChina = Timestamp::kChinaOffset;

// These are the parser's descriptions. Tests compare ErrorText results against them verbatim, so
// any change in their wording fails those tests.
constexpr const char* kInvalidCharacters = "input contains invalid characters";
constexpr const char* kPrematureEnd = "premature end of input";
constexpr const char* kTrailingInput = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kNotEnough = "input is not enough for unique date and time";
constexpr const char* kImpossible = "no possible date and time matching input";
constexpr const char* kBadFormat = "bad or unsupported format string";

// Builds a Timestamp from local wall-clock fields at an offset given in seconds. If FromLocal
// rejects the fields, a test failure is recorded and a default Timestamp is returned, so the
// calling table still runs its remaining rows.
Timestamp Local(int year, int month, int day, int hour, int minute, int second,
                std::uint32_t nanosecond, std::int32_t offset) {
  const CivilDateTime fields{year,
                             static_cast<std::uint8_t>(month),
                             static_cast<std::uint8_t>(day),
                             static_cast<std::uint8_t>(hour),
                             static_cast<std::uint8_t>(minute),
                             static_cast<std::uint8_t>(second),
                             nanosecond};
  const std::optional<Timestamp> time = Timestamp::FromLocal(fields, offset);
  EXPECT_TRUE(time.has_value()) << year << "-" << month << "-" << day;
  return time.value_or(Timestamp());
}

// Turns a Result into a string that EXPECT_EQ can compare: the error text on failure, or a marker
// that none of the expected messages in this file equals.
template <typename T>
std::string ErrorText(const Result<T>& result) {
  return result.ok() ? "(no error)" : result.error().text();
}

// ---- StrToTime ---------------------------------------------------------------------------------

// A text StrToTime reads, and the instant it names, shown at UTC+08:00.
struct ReadCase {
  const char* text;
  // unix_seconds and nanos fix the instant independently of any offset. shown is ToString of the
  // result, which is expected at +08:00.
  std::int64_t unix_seconds;
  std::uint32_t nanos;
  const char* shown;
  const char* reason;
};

// For each case, reads the text and then checks the instant, the +08:00 offset whatever zone the
// text named, and the printed form. An ASSERT failure returns from this helper, so the cases after
// a text that fails to read are not checked.
void ExpectEachReadAtUtcPlus8(std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + ": " + c.reason);
    const Result<Timestamp> time = StrToTime(c.text);
    ASSERT_TRUE(time.ok()) << ErrorText(time);
    EXPECT_EQ(time->unix_seconds(), c.unix_seconds);
    EXPECT_EQ(time->nanos(), c.nanos);
    EXPECT_EQ(time->offset(), kChina);
    // ToString omits a zero fraction and otherwise prints 3, 6 or 9 digits, the fewest that hold
    // the nanoseconds exactly. For example, 345'000'000 prints as .345.
    EXPECT_EQ(time->ToString(), c.shown);
  }
}

// Each expected instant lies eight hours before the same wall clock read as UTC. For example,
// 2024-03-05 00:00 at +08:00 is 2024-03-04 16:00 UTC, which is 1709568000. Dashed and compact
// spellings of the same fields give identical instants.
TEST(StrToTimeTest, CompletesEveryShapeAsLocalTimeAtUtcPlus8) {
  const ReadCase cases[] = {
      {"2024-03", 1709222400, 0, "2024-03-01 00:00:00 +08:00", "year-month"},
      {"2024-03-05", 1709568000, 0, "2024-03-05 00:00:00 +08:00", "date: 16:00 UTC the day before"},
      {"2024-03-05 10", 1709604000, 0, "2024-03-05 10:00:00 +08:00", "date and hour"},
      {"2024-03-05 10:11", 1709604660, 0, "2024-03-05 10:11:00 +08:00", "to the minute"},
      {"2024-03-05 10:11:12", 1709604672, 0, "2024-03-05 10:11:12 +08:00", "to the second"},
      {"2024-03-05 10:11:12.345", 1709604672, 345'000'000, "2024-03-05 10:11:12.345 +08:00",
       "full form keeps the milliseconds"},
      {"2024", 1704038400, 0, "2024-01-01 00:00:00 +08:00", "year alone"},
      {"202403", 1709222400, 0, "2024-03-01 00:00:00 +08:00", "compact year and month"},
      {"20240305", 1709568000, 0, "2024-03-05 00:00:00 +08:00", "compact date"},
      {"2024030510", 1709604000, 0, "2024-03-05 10:00:00 +08:00", "compact date and hour"},
      {"202403051011", 1709604660, 0, "2024-03-05 10:11:00 +08:00", "compact to the minute"},
      {"20240305101112", 1709604672, 0, "2024-03-05 10:11:12 +08:00", "compact to the second"},
      {"20240305101112345", 1709604672, 345'000'000, "2024-03-05 10:11:12.345 +08:00",
       "compact full form"},
      {"2024-02-29", 1709136000, 0, "2024-02-29 00:00:00 +08:00", "a leap day"},
      {"0001-01-01", -62135625600, 0, "0001-01-01 00:00:00 +08:00",
       "first local day, although its UTC instant is in year 0"},
      {"9999-12-31 23:59:59.999", 253402271999, 999'000'000, "9999-12-31 23:59:59.999 +08:00",
       "last local millisecond"},
      {"2016-12-31 23:59:60", 1483199999, 1'000'000'000, "2016-12-31 23:59:60 +08:00",
       "second 60 is a leap second at the end of its minute"},
  };
  // In the leap-second row, 23:59:60 is held as second 59 (1483199999) with a nanosecond field of
  // one full second. In this table it is the only nanos value outside 0..999'999'999, and it is
  // how ToString can still print :60.
  ExpectEachReadAtUtcPlus8(cases);
}

// Texts whose byte length fits none of the accepted shapes, or whose year falls outside 1..9999,
// fail with the generic message that repeats the input, not with a parser description. The CJK row
// counts its multi-byte characters by their UTF-8 bytes.
TEST(StrToTimeTest, RejectsLengthsOutsideTheTablesAndInstantsOutOfRange) {
  struct Case {
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "empty"},
      {"2", "a single byte"},
      {"-", "a single hyphen"},
      {"2024-3-5", "8 bytes with a hyphen"},
      {"2024-03-05 10:11:12.34", "22 bytes: two fractional digits"},
      {"2024-03-05 10:11:12.3456", "24 bytes: four fractional digits"},
      {"2024030", "7 bytes without a hyphen"},
      {"202403051011123", "15 bytes without a hyphen"},
      {"20240305 1011", "13 bytes without a hyphen"},
      {"2024年3月", "length counts bytes, not characters"},
      {"0000", "year 0 parses but is outside years 1..9999"},
      {"0000-12-31 23:59:59.999", "year 0 with the full form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(ErrorText(StrToTime(c.text)), "无效时间字符串: " + c.text);
  }
}

// Texts of an accepted length reach the parser, so their errors carry the parser's own
// description. For example, 2024-3-05 10:00:00.000x has 23 bytes, the length of the full form, but
// its month is read as one digit, the rest still matches, and the x is left over. Second 60 is
// accepted but 61 is out of range.
TEST(StrToTimeTest, ReportsWhyACompletedTextDoesNotParse) {
  struct Case {
    const char* text;
    const char* description;
    const char* reason;
  };
  const Case cases[] = {
      {"2024-03-05X10:00:00", kInvalidCharacters, "an X where the pattern has a space"},
      {"2024-03-05 10:00:00,000", kInvalidCharacters, "a comma before the milliseconds"},
      {"2024-03-05 10:00:00.+12", kInvalidCharacters, "a sign inside the milliseconds"},
      {"20240305abcdef", kInvalidCharacters, "letters in the compact form"},
      {"2024/03/05", kInvalidCharacters, "slashes are not hyphens"},
      {"2024-3-05 10:00:00.000x", kTrailingInput, "a one-digit month leaves a byte over"},
      {"20240230", kOutOfRange, "30 February does not exist"},
      {"2023-02-29", kOutOfRange, "29 February of a common year"},
      {"1900-02-29", kOutOfRange, "1900 is not a leap year"},
      {"2024-13-01", kOutOfRange, "month 13"},
      {"2024-00-01", kOutOfRange, "month 0"},
      {"2024-04-31", kOutOfRange, "April has 30 days"},
      {"2024-01-32", kOutOfRange, "day 32"},
      {"2024-01-00", kOutOfRange, "day 0"},
      {"2024-01-01 24", kOutOfRange, "hour 24"},
      {"2024-01-01 23:60", kOutOfRange, "minute 60"},
      {"2024-01-01 23:59:61", kOutOfRange, "second 61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + ": " + c.reason);
    EXPECT_EQ(ErrorText(StrToTime(c.text)), c.description);
  }
}

TEST(StrToTimeTest, ReadsIso8601AtItsZoneAndShowsItAtUtcPlus8) {
  // A worked zone example: 03:00 at -05:00 is 08:00 UTC, which is 16:00 at +08:00, hence k0800 + 8
  // * 3600. Likewise, 23:30 on 31 December at -01:00 is 08:30 at +08:00 the next day, hence k0800
  // + 1800.
  constexpr std::int64_t k0800 = 1735689600;  // 2025-01-01 08:00 at +08:00
  const ReadCase cases[] = {
      {"2025-01-01T08:00", k0800, 0, "2025-01-01 08:00:00 +08:00", "no zone: at +08:00"},
      {"2025-01-01T08:00:00", k0800, 0, "2025-01-01 08:00:00 +08:00", "with seconds"},
      {"2025-01-01T08", k0800, 0, "2025-01-01 08:00:00 +08:00", "the hour alone"},
      {"2025-01-01T00:00Z", k0800, 0, "2025-01-01 08:00:00 +08:00", "Z is UTC"},
      {"2025-01-01T00:00+00:00", k0800, 0, "2025-01-01 08:00:00 +08:00", "+00:00"},
      {"2025-01-01T09:00+09:00", k0800, 0, "2025-01-01 08:00:00 +08:00",
       "an hour east of the engine's zone"},
      {"2025-01-01T01:00+01", k0800, 0, "2025-01-01 08:00:00 +08:00", "hours only"},
      {"2025-01-01T03:00-0500", k0800 + 8 * 3600, 0, "2025-01-01 16:00:00 +08:00",
       "west, without colon"},
      {"2024-12-31T23:30-01:00", k0800 + 1800, 0, "2025-01-01 08:30:00 +08:00",
       "the zone moves the date"},
      {"2025-01-01T08:00+08:00", k0800, 0, "2025-01-01 08:00:00 +08:00", "the engine's zone"},
      {"2025-01-01T00:00:00.123Z", k0800, 123'000'000,
       "2025-01-01 08:00:00.123 +08:00", "milliseconds and a zone"},
      {"2025-01-01T08:00:00.123456", k0800, 123'456'000, "2025-01-01 08:00:00.123456 +08:00",
       "microseconds, as datetime.isoformat writes them"},
      {"2025-01-01 08:00:00.123456", k0800, 123'456'000, "2025-01-01 08:00:00.123456 +08:00",
       "microseconds after a space"},
      {"2016-12-31T15:59:60Z", 1483199999, 1'000'000'000, "2016-12-31 23:59:60 +08:00",
       "a leap second keeps its second 60"},
  };
  // Each text is read at the zone it names, or at +08:00 when it names none, and the result is
  // then shown at +08:00. Fractions of six digits keep their microseconds.
  ExpectEachReadAtUtcPlus8(cases);
}

// Malformed zone or fraction syntax, and instants that leave years 1..9999 once moved to +08:00,
// give the generic message with the input. A well-formed text with an out-of-range field gives the
// parser's description instead. For example, 9999-12-31T23:00-01:00 is midnight UTC starting year
// 10000.
TEST(StrToTimeTest, RefusesIso8601ThatIsMalformedOrOutOfRange) {
  struct Case {
    std::string text;
    std::string error;
    const char* reason;
  };
  // Builds the generic message for a given input, so each row can name its own text once.
  auto invalid = [](const std::string& text) { return "无效时间字符串: " + text; };
  const Case cases[] = {
      {"2025-01-01T", invalid("2025-01-01T"), "no time after the T"},
      {"2025-01-01T08:00junk", invalid("2025-01-01T08:00junk"), "trailing junk"},
      {"2025-01-01T08:00 Z", invalid("2025-01-01T08:00 Z"), "a space before the zone"},
      {"2025-01-01T08:00z", invalid("2025-01-01T08:00z"), "a lower-case z"},
      {"2025-01-01T08:00+8", invalid("2025-01-01T08:00+8"), "a one-digit hour in the zone"},
      {"2025-01-01T08:00+08:0", invalid("2025-01-01T08:00+08:0"), "a one-digit zone minute"},
      {"2025-01-01T08:00+08:00:00", invalid("2025-01-01T08:00+08:00:00"), "zone seconds"},
      {"2025-01-01T08:00+0a:00", invalid("2025-01-01T08:00+0a:00"), "a letter in the zone"},
      {"2025-01-01T08:00:00.1234567", invalid("2025-01-01T08:00:00.1234567"),
       "seven fractional digits"},
      {"9999-12-31T23:00-01:00", invalid("9999-12-31T23:00-01:00"),
       "year 10000 at UTC+08:00"},
      {"0001-01-01T00:00+09:00", invalid("0001-01-01T00:00+09:00"), "year 0 at UTC+08:00"},
      {"2025-01-01T08:00+24:00", kOutOfRange, "a zone of 24 hours"},
      {"2025-01-01T08:00+08:60", kOutOfRange, "a zone minute of 60"},
      {"2025-13-01T00:00", kOutOfRange, "month 13"},
      {"2025-01-01T24:00Z", kOutOfRange, "hour 24"},
      {"2025-01-01T08.00", kInvalidCharacters, "a full stop for a colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + ": " + c.reason);
    EXPECT_EQ(ErrorText(StrToTime(c.text)), c.error);
  }
}

// ReadTime takes either a text, which gives the same descriptions StrToTime gives, or a Timestamp,
// which keeps its instant and is moved to +08:00.
TEST(ReadTimeTest, ReadsTextsAndMovesInstantsToUtcPlus8) {
  const Result<Timestamp> text = ReadTime(TimeInput(std::string("2025-01-01T00:00Z")));
  ASSERT_TRUE(text.ok()) << ErrorText(text);
  EXPECT_EQ(text->ToString(), "2025-01-01 08:00:00 +08:00");

  // 09:00:30 at +09:00 is the same instant as 08:00:30 at +08:00. The 5'000 ns fraction prints
  // with six digits.
  const Timestamp tokyo = Local(2025, 1, 1, 9, 0, 30, 5'000, 9 * 3600);
  const Result<Timestamp> instant = ReadTime(TimeInput(tokyo));
  ASSERT_TRUE(instant.ok()) << ErrorText(instant);
  // Equality compares instants: the result equals tokyo even though the two offsets differ.
  EXPECT_EQ(*instant, tokyo);
  EXPECT_EQ(instant->ToString(), "2025-01-01 08:00:30.000005 +08:00");

  EXPECT_EQ(ErrorText(ReadTime(TimeInput(std::string("2025-13-01")))), kOutOfRange);
  // 9999-12-31 23:00 UTC is 07:00 on 10000-01-01 at +08:00, so the move fails. The message shows
  // the input at its own offset.
  EXPECT_EQ(ErrorText(ReadTime(TimeInput(Local(9999, 12, 31, 23, 0, 0, 0, 0)))),
            "时间超出 UTC+08:00 的范围: 9999-12-31 23:00:00 +00:00");
}

// The engine's two patterns cannot produce every description; the parser itself can.
TEST(ParseLocalDateTimeTest, FollowsThePatternItemByItem) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* description;  // nullptr: parses
    const char* reason;
  };
  // A field may appear twice in a pattern: equal values pass, and differing ones are impossible.
  // Fields accept fewer digits than their width (1:2:3), but the year stops at 4 digits, and a
  // fixed fraction needs exactly its own digit count.
  const Case cases[] = {
      {"2024-03", "%Y-%m-%d %H:%M:%S", kPrematureEnd, "the text stops at a literal"},
      {"2024-03-", "%Y-%m-%d %H:%M:%S", kPrematureEnd, "the text stops at a field"},
      {"2024-03-05 10:00:00.12", "%Y-%m-%d %H:%M:%S%.3f", kPrematureEnd,
       "milliseconds take exactly 3 digits"},
      {"2024-03-05 10:00:00.", "%Y-%m-%d %H:%M:%S%.3f", kPrematureEnd, "nothing after the stop"},
      {"2024-03-05 10:00:00", "%Y-%m-%d %H:%M:%S%.3f", kPrematureEnd, "the stop is required"},
      {"2024-03-05  10:00:00", "%Y-%m-%d %H:%M:%S", kInvalidCharacters,
       "a space in the pattern matches exactly one space"},
      {"20245-03-05 10:00:00", "%Y-%m-%d %H:%M:%S", kInvalidCharacters,
       "the year takes at most 4 digits"},
      {"2024-03-05", "%Y-%m-%d", kNotEnough, "no time of day"},
      {"10:00:00", "%H:%M:%S", kNotEnough, "no date"},
      {"2024-03-05 10:00:00 11", "%Y-%m-%d %H:%M:%S %H", kImpossible, "two different hours"},
      {"2024-03-05 10:00:00 10", "%Y-%m-%d %H:%M:%S %H", nullptr, "the same hour twice agrees"},
      {"2024-03-05 10:00:00 13", "%Y-%m-%d %H:%M:%S %m", kOutOfRange,
       "a range error is reported as the field is read"},
      {"whatever", "%Y-%m-%d %Q", kBadFormat, "an unknown item, whatever the text"},
      {"2024", "%Y%", kBadFormat, "a trailing %"},
      {"2024", "%Y%.2f", kBadFormat, "no two-digit fraction"},
      {"2024", "%Y%3", kBadFormat, "an incomplete fraction"},
      {"2024%03-05 1:2:3", "%Y%%%m-%d %H:%M:%S", nullptr, "%% is a literal; 1-digit fields"},
      {"2024-03-05 10:00:00.123456", "%Y-%m-%d %H:%M:%S%.6f", nullptr, "microseconds"},
      {"20240305100000123456789", "%Y%m%d%H%M%S%9f", nullptr, "nanoseconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " with " + c.pattern + ": " + c.reason);
    const Result<CivilDateTime> local = ParseLocalDateTime(c.text, c.pattern);
    // nullptr marks the rows that must parse. Their fields are not compared here; ReadsEveryField
    // covers that.
    if (c.description == nullptr) {
      EXPECT_TRUE(local.ok()) << ErrorText(local);
    } else {
      EXPECT_EQ(ErrorText(local), c.description);
    }
  }
}

TEST(ParseLocalDateTimeTest, ReadsEveryField) {
  const Result<CivilDateTime> local =
      ParseLocalDateTime("2024-03-05 1:2:3.000456789", "%Y-%m-%d %H:%M:%S%.9f");
  ASSERT_TRUE(local.ok()) << ErrorText(local);
  // The %.9f digits 000456789 become 456'789 nanoseconds, with the leading zeros kept as place
  // value. The one-digit hour, minute and second fill their fields as 1, 2 and 3.
  const CivilDateTime expected{2024, 3, 5, 1, 2, 3, 456'789};
  EXPECT_EQ(*local, expected);
}

// ---- FormatTime --------------------------------------------------------------------------------

TEST(FormatTimeTest, WritesEverySpecifier) {
  // A Tuesday afternoon, day 65 of a leap year.
  const Timestamp afternoon = Local(2024, 3, 5, 13, 7, 9, 26'490'001, kChina);
  struct Case {
    const char* format;
    const char* expected;
  };
  const Case cases[] = {
      {"%Y", "2024"}, {"%C", "20"}, {"%y", "24"}, {"%m", "03"},
      {"%b", "Mar"}, {"%h", "Mar"}, {"%B", "March"}, {"%d", "05"},
      {"%e", " 5"}, {"%a", "Tue"}, {"%A", "Tuesday"}, {"%w", "2"},
      {"%u", "2"}, {"%j", "065"}, {"%H", "13"}, {"%k", "13"},
      {"%I", "01"}, {"%l", " 1"}, {"%P", "pm"}, {"%p", "PM"},
      {"%M", "07"}, {"%S", "09"}, {"%f", "026490001"}, {"%.f", ".026490001"},
      {"%.3f", ".026"}, {"%.6f", ".026490"}, {"%.9f", ".026490001"}, {"%3f", "026"},
      {"%6f", "026490"}, {"%9f", "026490001"}, {"%z", "+0800"}, {"%:z", "+08:00"},
      {"%Z", "+08:00"}, {"%s", "1709615229"}, {"%F", "2024-03-05"}, {"%T", "13:07:09"},
      {"%D", "03/05/24"}, {"%x", "03/05/24"}, {"%R", "13:07"}, {"%X", "13:07:09"},
      {"%r", "01:07:09 PM"}, {"%c", "Tue Mar  5 13:07:09 2024"}, {"%t", "\t"}, {"%n", "\n"},
      {"%%", "%"}, {"", ""},
      {"%Y-%m-%d %H:%M:%S%.3f", "2024-03-05 13:07:09.026"},
      {"%Y%m%d%H%M%S%3f", "20240305130709026"},
      {"%Y年%m月%d日 at %%H", "2024年03月05日 at %H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // FormatTime returns a Result, whose error is the bad-format description for specifiers it
    // does not accept.
    const Result<std::string> text = FormatTime(afternoon, c.format);
    ASSERT_TRUE(text.ok()) << ErrorText(text);
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(FormatTimeTest, UsesTheTimestampsOwnFieldsAndOffset) {
  // Neither offset is a whole number of hours; kOddSeconds also carries 15 seconds, which %z and
  // %:z must print.
  constexpr std::int32_t kMinus0330 = -(3 * 3600 + 30 * 60);
  constexpr std::int32_t kOddSeconds = 5 * 3600 + 30 * 60 + 15;
  struct Case {
    Timestamp time;
    const char* format;
    const char* expected;
    const char* reason;
  };
  const Case cases[] = {
      {Local(1970, 1, 1, 0, 0, 0, 0, 0), "%F %T %z %:z %Z %s",
       "1970-01-01 00:00:00 +0000 +00:00 +00:00 0", "UTC: the epoch is second 0"},
      {Local(1969, 12, 31, 20, 29, 59, 0, kMinus0330), "%F %T %z %:z %s",
       "1969-12-31 20:29:59 -0330 -03:30 -1", "a negative offset; a second before the epoch"},
      {Local(2024, 3, 5, 0, 0, 0, 0, kOddSeconds), "%z %:z %Z", "+053015 +05:30:15 +05:30:15",
       "an offset with seconds shows them"},
      {Local(2016, 12, 31, 23, 59, 60, 500'000'000, 0), "%T%.f %s", "23:59:60.500 1483228799",
       "a leap second shows second 60 and counts as second 59"},
      {Local(1, 1, 1, 0, 5, 0, 0, kChina), "%Y %C %y %j %a %I:%M %p %s",
       "0001 00 01 001 Mon 12:05 AM -62135625300", "year 1, just after midnight"},
      {Local(9999, 12, 31, 12, 0, 0, 0, kChina), "%Y %C %y %j %A %l %P",
       "9999 99 99 365 Friday 12 pm", "year 9999, noon"},
      {Local(2024, 12, 31, 0, 0, 0, 0, kChina), "%j", "366", "the last day of a leap year"},
      {Local(2024, 3, 3, 9, 0, 0, 0, kChina), "%a %w %u %k %l", "Sun 0 7  9  9",
       "Sunday counts 0 for %w and 7 for %u"},
      {Local(2024, 3, 5, 0, 0, 0, 0, kChina), "[%.f]", "[]", "whole seconds: no fraction"},
      {Local(2024, 3, 5, 0, 0, 0, 5'000'000, kChina), "%.f", ".005", "whole milliseconds"},
      {Local(2024, 3, 5, 0, 0, 0, 1000, kChina), "%.f", ".000001", "whole microseconds"},
      {Local(2024, 3, 5, 0, 0, 0, 999'999'999, kChina), "%.3f %.6f", ".999 .999999",
       "fractions are truncated, never rounded up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const Result<std::string> text = FormatTime(c.time, c.format);
    ASSERT_TRUE(text.ok()) << ErrorText(text);
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(FormatTimeTest, RejectsUnsupportedSpecifiers) {
  const Timestamp time = Local(2024, 3, 5, 0, 0, 0, 0, kChina);
  // Each format fails the whole call with the bad-format description, whether the unsupported item
  // is a lone trailing %, an unknown letter between valid ones, a padding flag such as %-d, or a
  // fraction width other than 3, 6 or 9.
  const char* const formats[] = {
      "%Q", "%", "%Y-%m-%d %", "%.2f", "%.", "%:", "%:Z", "%5f", "%-d", "%E", "%Y%Q%m",
  };
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    EXPECT_EQ(ErrorText(FormatTime(time, format)), kBadFormat);
  }
}

// ---- Unix timestamps ---------------------------------------------------------------------------

TEST(UnixTimeTest, TimeToNanosCoversTheSigned64BitRange) {
  struct Case {
    Timestamp time;
    std::optional<std::int64_t> nanos;
    const char* reason;
  };
  // The last two rows sit one nanosecond outside the int64 limits, so TimeToNanos succeeds exactly
  // on the int64 range to the nanosecond, and outside it fails with a message that names the
  // timestamp.
  const Case cases[] = {
      {Local(1970, 1, 1, 8, 0, 0, 0, kChina), 0, "the epoch at +08:00"},
      {Local(1970, 1, 1, 0, 0, 0, 0, 0), 0, "the offset does not change the count"},
      {Local(1970, 1, 1, 7, 59, 59, 999'999'999, kChina), -1, "one nanosecond before"},
      {Local(2262, 4, 11, 23, 47, 16, 854'775'807, 0), kInt64Max, "the last representable"},
      {Local(1677, 9, 21, 0, 12, 43, 145'224'192, 0), kInt64Min, "the first representable"},
      {Local(2262, 4, 11, 23, 47, 16, 854'775'808, 0), std::nullopt, "one past the last"},
      {Local(1677, 9, 21, 0, 12, 43, 145'224'191, 0), std::nullopt, "one before the first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const Result<std::int64_t> nanos = TimeToNanos(c.time);
    if (c.nanos) {
      ASSERT_TRUE(nanos.ok()) << ErrorText(nanos);
      EXPECT_EQ(*nanos, *c.nanos);
    } else {
      EXPECT_EQ(ErrorText(nanos), "时间转纳秒失败: " + c.time.ToString());
    }
  }
  // An instant well past the upper limit gives the same message, with the timestamp shown at its
  // own +08:00 offset.
  EXPECT_EQ(ErrorText(TimeToNanos(Local(2300, 1, 1, 0, 0, 0, 0, kChina))),
            "时间转纳秒失败: 2300-01-01 00:00:00 +08:00");
}

TEST(UnixTimeTest, NanosToTimeSplitsByFloorDivisionAtUtcPlus8) {
  struct Case {
    std::int64_t nanos;
    const char* shown;
  };
  // Splitting by floor division makes -1 ns second -1 plus 999'999'999 ns, which prints as
  // 07:59:59.999999999 at +08:00. Every row, both int64 limits included, must come back unchanged
  // through TimeToNanos.
  const Case cases[] = {
      {0, "1970-01-01 08:00:00 +08:00"},
      {-1, "1970-01-01 07:59:59.999999999 +08:00"},
      {-1'000'000'000, "1970-01-01 07:59:59 +08:00"},
      {1'700'000'000'123'000'000, "2023-11-15 06:13:20.123 +08:00"},
      {kInt64Max, "2262-04-12 07:47:16.854775807 +08:00"},
      {kInt64Min, "1677-09-21 08:12:43.145224192 +08:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    const Timestamp time = NanosToTime(c.nanos);
    EXPECT_EQ(time.ToString(), c.shown);
    EXPECT_EQ(time.offset(), kChina);
    const Result<std::int64_t> back = TimeToNanos(time);
    ASSERT_TRUE(back.ok()) << ErrorText(back);
    EXPECT_EQ(*back, c.nanos);
  }
}

// Unlike NanosToTime, MillisToTime returns a Result, and inputs whose local time at +08:00 leaves
// years 1..9999 fail. -62'135'625'600'000 ms is 0001-01-01 00:00 at +08:00, so one millisecond
// less falls in year 0.
TEST(UnixTimeTest, MillisToTimeFailsOutsideYears1To9999AtUtcPlus8) {
  struct Case {
    std::int64_t millis;
    const char* shown;  // nullptr: fails
    const char* reason;
  };
  const Case cases[] = {
      {1'700'000'000'000, "2023-11-15 06:13:20 +08:00", "a recent instant"},
      {-1, "1970-01-01 07:59:59.999 +08:00", "floor division keeps the remainder positive"},
      {-62'135'625'600'000, "0001-01-01 00:00:00 +08:00", "the first local millisecond"},
      {253'402'271'999'999, "9999-12-31 23:59:59.999 +08:00", "the last local millisecond"},
      {-62'135'625'600'001, nullptr, "one before the first"},
      {253'402'272'000'000, nullptr, "one after the last"},
      {kInt64Max, nullptr, "the largest int64"},
      {kInt64Min, nullptr, "the smallest int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const Result<Timestamp> time = MillisToTime(c.millis);
    if (c.shown != nullptr) {
      ASSERT_TRUE(time.ok()) << ErrorText(time);
      EXPECT_EQ(time->ToString(), c.shown);
      EXPECT_EQ(time->offset(), kChina);
    } else {
      // The failure message repeats the input in decimal, with no sign or digit changes, which
      // std::to_string reproduces here.
      EXPECT_EQ(ErrorText(time), "无效的时间戳: " + std::to_string(c.millis));
    }
  }
}

// ---- Identifiers -------------------------------------------------------------------------------

std::uint64_t MillisOf(const Uuid& id) { return id.high >> 16; }
// The top 48 bits of high hold the milliseconds, bits 12..15 the version, and the low 12 bits a
// counter, which is why 0xFFF is the mask.
std::uint32_t CounterOf(const Uuid& id) { return static_cast<std::uint32_t>(id.high & 0xFFF); }

// The version nibble must be 7, and the two top bits of low must be binary 10, the standard UUID
// variant.
void ExpectVersion7(const Uuid& id) {
  EXPECT_EQ((id.high >> 12) & 0xF, 7u) << id.ToHex();
  EXPECT_EQ(id.low >> 62, 0b10u) << id.ToHex();
}

// ToHex writes high and then low, each as 16 lower-case hex digits with leading zeros, so the
// all-zero identifier gives 32 zeros.
TEST(UuidTest, HexTextIsMostSignificantFirst) {
  EXPECT_EQ((Uuid{0x0123456789abcdef, 0xfedcba9876543210}).ToHex(),
            "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(Uuid{}.ToHex(), std::string(32, '0'));
}

TEST(Uuid7GeneratorTest, StaysIncreasingWithinAMillisecondAndWhenTheClockGoesBack) {
  Uuid7Generator generator(42);
  // The times step back from 1001 to 999 and 500. The generator keeps millisecond 1001 and
  // advances the counter instead, so each identifier still compares greater than the one before.
  const std::int64_t times[] = {1000, 1000, 1000, 1001, 1001, 999, 500, 1001, 1002};
  Uuid previous{};
  for (const std::int64_t now : times) {
    const Uuid id = generator.Next(now);
    SCOPED_TRACE(now);
    ExpectVersion7(id);
    EXPECT_GT(id, previous);
    // The clock going back keeps the last timestamp.
    EXPECT_EQ(MillisOf(id), std::max<std::uint64_t>(now, MillisOf(previous)));
    previous = id;
  }
}

TEST(Uuid7GeneratorTest, ANewMillisecondStartsTheCounterInItsLowerHalf) {
  Uuid7Generator generator(7);
  for (std::int64_t now = 1; now <= 200; ++now) {
    // Starting each new millisecond at or below 0x7FF leaves at least 2048 counter values before
    // the 12-bit field overflows.
    EXPECT_LE(CounterOf(generator.Next(now)), 0x7FFu);
  }
}

TEST(Uuid7GeneratorTest, ACounterOverflowBorrowsTheNextMillisecond) {
  Uuid7Generator generator(1);
  constexpr std::int64_t kNow = 5000;
  Uuid previous{};
  // Each millisecond holds at least 0x1000 - 0x800 = 2048 identifiers, so 5000 need 2 or 3.
  for (int i = 0; i < 5000; ++i) {
    // Passing the same time on every call forces the counter to overflow. The ASSERT stops the
    // loop at the first identifier that is out of order.
    const Uuid id = generator.Next(kNow);
    ASSERT_GT(id, previous) << i;
    previous = id;
  }
  EXPECT_GT(MillisOf(previous), static_cast<std::uint64_t>(kNow));
  EXPECT_LE(MillisOf(previous), static_cast<std::uint64_t>(kNow + 2));
  // Once the clock passes the borrowed millisecond, it is used again.
  EXPECT_EQ(MillisOf(generator.Next(kNow + 10)), static_cast<std::uint64_t>(kNow + 10));
}

TEST(Uuid7GeneratorTest, ClampsTimesToThe48BitField) {
  Uuid7Generator generator(3);
  // Negative times clamp to 0. 2^50 clamps to 2^48 - 1, the largest value the 48-bit field holds.
  EXPECT_EQ(MillisOf(generator.Next(-5)), 0u);
  EXPECT_EQ(MillisOf(generator.Next(std::int64_t{1} << 50)), (std::uint64_t{1} << 48) - 1);
}

TEST(NewIdTest, Writes32LowerCaseHexDigitsWithVersionAndVariant) {
  const auto clock_millis = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = clock_millis();
  const std::string id = NewId();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // Hex digit 12 is the version nibble. Digit 16 begins with the variant bits 10, so it can only
  // be 8, 9, a or b.
  EXPECT_EQ(id[12], '7') << id;
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
  // The timestamp is the wall clock, or slightly ahead of it after a burst of identifiers.
  const std::uint64_t millis = std::stoull(id.substr(0, 12), nullptr, 16);
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, clock_millis() + 1000);
}

// String order matches creation order because the digits are fixed-width lower-case hex, so
// lexical and numeric order agree.
TEST(NewIdTest, IsStrictlyIncreasingInCreationOrder) {
  std::string previous = NewId();
  for (int i = 0; i < 100'000; ++i) {
    std::string id = NewId();
    ASSERT_LT(previous, id) << "after " << i << " identifiers";
    previous = std::move(id);
  }
}

TEST(NewIdTest, ThreadsShareOneGenerator) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10'000;
  // made is sized before any thread starts, so the reference each thread captures to its own
  // element stays valid. Each thread writes only that element, so push_back needs no lock.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids = made[static_cast<std::size_t>(t)]] {
      ids.reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) ids.push_back(NewId());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> distinct;
  for (const std::vector<std::string>& ids : made) {
    // Identifiers increase within each thread. The set reaching kThreads * kPerThread entries
    // shows that no identifier was produced twice across threads.
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    distinct.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace quorix
