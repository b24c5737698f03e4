/*
 * Turns a Timestamp into text following a strftime-style pattern. FormatTime first reduces the
 * instant to a Moment, holding its local fields, offset, Unix seconds, weekday and day of the
 * year. FormatInto then walks the pattern, copying plain bytes and looking each specifier up in
 * kSpecifiers. An entry either writes its text through its function pointer or names an expansion
 * pattern, which FormatInto formats recursively. The first unknown specifier aborts the whole
 * call.
 */
#include "core/time/format_time.h"

#include <cstdint>

#include "core/values/civil_text.h"

namespace quorix {
namespace {

// Indexed by month - 1, so a Moment's month must be 1..12.
constexpr std::string_view kMonthNames[] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};
// Sunday first, as %w counts.
constexpr std::string_view kWeekdayNames[] = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
};

// What every specifier may need, computed once per call.
struct Moment {
  unsigned year, month, day, hour, minute, second;  // local, at the offset
  std::uint32_t nanosecond;                          // 0..999'999'999, also in a leap second
  std::int32_t offset;
  std::int64_t unix_seconds;
  unsigned weekday;      // Sunday = 0
  // For 2024-03-05: 31 + 29 + 4 days before it, plus one, gives 65, which %j writes as "065".
  unsigned day_of_year;  // 1..366
};

Moment MomentOf(const Timestamp& time) noexcept {
  const CivilDateTime local = time.Local();
  const std::int64_t days = DaysFromCivil(local.year, local.month, local.day);
  // The weekday works only if DaysFromCivil counts days from 1970-01-01, where day 0 gives (0 + 4)
  // % 7 = 4, Thursday. The second "+ 7, % 7" keeps days before 1970 in range: day -1 gives 3,
  // Wednesday.
  return Moment{
      .year = static_cast<unsigned>(local.year),
      .month = local.month,
      .day = local.day,
      .hour = local.hour,
      .minute = local.minute,
      .second = local.second,
      .nanosecond = local.nanosecond,
      .offset = time.offset(),
      .unix_seconds = time.unix_seconds(),
      // 1970-01-01 was a Thursday.
      .weekday = static_cast<unsigned>(((days + 4) % 7 + 7) % 7),
      .day_of_year = static_cast<unsigned>(days - DaysFromCivil(local.year, 1, 1) + 1),
  };
}

// Writes at least one digit: 0 gives "0", and -5 gives "-5".
void PutSigned(std::string& out, std::int64_t value) {
  if (value < 0) out += '-';
  // The magnitude of any Unix second in years 1..9999 is far below 2^63.
  AppendDigits(out, static_cast<std::uint64_t>(value < 0 ? -value : value), 1);
}

// These three helpers write into a stack buffer of the helper's maximum size and append up to the
// end pointer the writer returns.
void PutFraction(std::string& out, std::uint32_t nanos, int digits) {
  char text[kFractionTextMax];
  out.append(text, WriteFraction(text, nanos, digits));
}

void PutShortestFraction(std::string& out, std::uint32_t nanos) {
  char text[kFractionTextMax];
  out.append(text, WriteShortestFraction(text, nanos));
}

void PutOffset(std::string& out, std::int32_t offset, bool colons) {
  char text[kOffsetTextMax];
  out.append(text, WriteOffset(text, offset, colons));
}

unsigned Hour12(const Moment& m) noexcept { return m.hour % 12 == 0 ? 12 : m.hour % 12; }

// The first three bytes of an English name: "Tuesday" gives "Tue".
std::string_view Abbreviated(std::string_view name) noexcept { return name.substr(0, 3); }

using Out = std::string;
using Writer = void (*)(const Moment&, Out&);

// A specifier writes its text itself, or stands for a pattern of other specifiers.
struct Specifier {
  std::string_view name;  // what follows the '%'; no name is a prefix of another
  Writer write;
  // Read only when `write` is null. It is then formatted as a pattern of its own.
  std::string_view expansion;
};

// Each expansion uses only entries that write their text themselves, so the recursion goes one
// level deep. "%Z" writes exactly what "%:z" does.
constexpr Specifier kSpecifiers[] = {
    {"Y", [](const Moment& m, Out& o) { AppendDigits(o, m.year, 4); }, {}},
    {"C", [](const Moment& m, Out& o) { AppendDigits(o, m.year / 100, 2); }, {}},
    {"y", [](const Moment& m, Out& o) { AppendDigits(o, m.year % 100, 2); }, {}},
    {"m", [](const Moment& m, Out& o) { AppendDigits(o, m.month, 2); }, {}},
    {"b", [](const Moment& m, Out& o) { o += Abbreviated(kMonthNames[m.month - 1]); }, {}},
    {"h", [](const Moment& m, Out& o) { o += Abbreviated(kMonthNames[m.month - 1]); }, {}},
    {"B", [](const Moment& m, Out& o) { o += kMonthNames[m.month - 1]; }, {}},
    {"d", [](const Moment& m, Out& o) { AppendDigits(o, m.day, 2); }, {}},
    {"e", [](const Moment& m, Out& o) { AppendDigits(o, m.day, 2, ' '); }, {}},
    {"a", [](const Moment& m, Out& o) { o += Abbreviated(kWeekdayNames[m.weekday]); }, {}},
    {"A", [](const Moment& m, Out& o) { o += kWeekdayNames[m.weekday]; }, {}},
    {"w", [](const Moment& m, Out& o) { AppendDigits(o, m.weekday, 1); }, {}},
    {"u", [](const Moment& m, Out& o) { AppendDigits(o, m.weekday == 0 ? 7 : m.weekday, 1); }, {}},
    {"j", [](const Moment& m, Out& o) { AppendDigits(o, m.day_of_year, 3); }, {}},
    {"H", [](const Moment& m, Out& o) { AppendDigits(o, m.hour, 2); }, {}},
    {"k", [](const Moment& m, Out& o) { AppendDigits(o, m.hour, 2, ' '); }, {}},
    {"I", [](const Moment& m, Out& o) { AppendDigits(o, Hour12(m), 2); }, {}},
    {"l", [](const Moment& m, Out& o) { AppendDigits(o, Hour12(m), 2, ' '); }, {}},
    {"P", [](const Moment& m, Out& o) { o += m.hour < 12 ? "am" : "pm"; }, {}},
    {"p", [](const Moment& m, Out& o) { o += m.hour < 12 ? "AM" : "PM"; }, {}},
    {"M", [](const Moment& m, Out& o) { AppendDigits(o, m.minute, 2); }, {}},
    {"S", [](const Moment& m, Out& o) { AppendDigits(o, m.second, 2); }, {}},
    {"f", [](const Moment& m, Out& o) { PutFraction(o, m.nanosecond, 9); }, {}},
    {".f", [](const Moment& m, Out& o) { PutShortestFraction(o, m.nanosecond); }, {}},
    {".3f", [](const Moment& m, Out& o) { o += '.'; PutFraction(o, m.nanosecond, 3); }, {}},
    {".6f", [](const Moment& m, Out& o) { o += '.'; PutFraction(o, m.nanosecond, 6); }, {}},
    {".9f", [](const Moment& m, Out& o) { o += '.'; PutFraction(o, m.nanosecond, 9); }, {}},
    {"3f", [](const Moment& m, Out& o) { PutFraction(o, m.nanosecond, 3); }, {}},
    {"6f", [](const Moment& m, Out& o) { PutFraction(o, m.nanosecond, 6); }, {}},
    {"9f", [](const Moment& m, Out& o) { PutFraction(o, m.nanosecond, 9); }, {}},
    {"z", [](const Moment& m, Out& o) { PutOffset(o, m.offset, false); }, {}},
    {":z", [](const Moment& m, Out& o) { PutOffset(o, m.offset, true); }, {}},
    {"Z", [](const Moment& m, Out& o) { PutOffset(o, m.offset, true); }, {}},
    {"s", [](const Moment& m, Out& o) { PutSigned(o, m.unix_seconds); }, {}},
    {"t", [](const Moment&, Out& o) { o += '\t'; }, {}},
    {"n", [](const Moment&, Out& o) { o += '\n'; }, {}},
    {"%", [](const Moment&, Out& o) { o += '%'; }, {}},
    {"F", nullptr, "%Y-%m-%d"},
    {"T", nullptr, "%H:%M:%S"},
    {"D", nullptr, "%m/%d/%y"},
    {"x", nullptr, "%m/%d/%y"},
    {"R", nullptr, "%H:%M"},
    {"X", nullptr, "%H:%M:%S"},
    {"r", nullptr, "%I:%M:%S %p"},
    {"c", nullptr, "%a %b %e %H:%M:%S %Y"},
};

// Appends `format` to `out`; false at the first specifier that is not in the table.
bool FormatInto(const Moment& moment, std::string_view format, std::string& out) {
  while (!format.empty()) {
    // With no '%', substr(0, npos) copies the rest, so "at %H" appends "at " before the specifier.
    const std::size_t percent = format.find('%');
    out.append(format.substr(0, percent));
    if (percent == std::string_view::npos) return true;
    // Skips past the '%'. A pattern ending in '%' leaves an empty view, which no name matches, so
    // it fails.
    format.remove_prefix(percent + 1);

    const Specifier* found = nullptr;
    for (const Specifier& specifier : kSpecifiers) {
      // The scan does not stop at a match. Because no name is a prefix of another, at most one
      // entry can match: ".3f" never matches "3f", since the view starts with '.'.
      if (format.starts_with(specifier.name)) found = &specifier;
    }
    // Rejects unknown specifiers such as "%Q" or "%.2f".
    if (found == nullptr) return false;
    format.remove_prefix(found->name.size());
    if (found->write != nullptr) {
      found->write(moment, out);
    } else if (!FormatInto(moment, found->expansion, out)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> FormatTime(const Timestamp& time, std::string_view format) {
  std::string out;
  // Reserves a little beyond the pattern's length, because specifiers such as %B or %c write more
  // bytes than their own text.
  out.reserve(format.size() + 16);
  if (!FormatInto(MomentOf(time), format, out)) {
    // Fails with this message alone, dropping any partial text.
    return Error::Message("bad or unsupported format string");
  }
  return out;
}

}  // namespace quorix
