// Reading local date-time text: a small strftime-style pattern parser, and the engine's own
// text form of instants (str_to_time) built on it.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/support/result.h"
#include "core/values/timestamp.h"

namespace quorix {

// Parses `text` against `pattern` into local calendar fields. The pattern items are:
//   %Y            year, 1 to 4 digits (0..9999)
//   %m %d         month (1..12), day (1..31), 1 or 2 digits
//   %H %M %S      hour (0..23), minute (0..59), second (0..60, 60 being a leap second),
//                 1 or 2 digits
//   %3f %6f %9f   fraction of the second, exactly 3, 6 or 9 digits
//   %.3f ...      the same preceded by a full stop
//   %%            a literal '%'
//   any other     itself, byte for byte (a space matches one space, no more)
// Digits are read greedily up to the field's width. Year, month, day, hour, minute and second are
// required; the fraction defaults to 0.
//
// Errors are Error::Message with exactly one of these descriptions. A bad pattern is reported
// before any text is read; the text is then read item by item and the first failure wins; the
// last three are checked once the pattern is done, in this order:
//   "bad or unsupported format string"   an unknown or incomplete item in the pattern
//   "input contains invalid characters"  a byte that does not fit the item that reads it
//   "premature end of input"             the text ends before the pattern does
//   "input is out of range"              a field outside its range
//   "no possible date and time matching input"  a field given twice with different values
//   "trailing input"                     text left after the pattern ends
//   "input is not enough for unique date and time"  a required field is missing
//   "input is out of range"              a date that does not exist (30 February)
Result<CivilDateTime> ParseLocalDateTime(std::string_view text, std::string_view pattern);

// The engine's text form of an instant, read as local time at UTC+08:00. A text with a '-' is
// completed by its length (7, 10, 13, 16, 19 or 23 bytes) to "YYYY-MM-DD HH:MM:SS.mmm", or is
// "YYYY-MM-DD HH:MM:SS.ffffff" (26 bytes, to the microsecond); one without is completed by its
// length (4, 6, 8, 10, 12, 14 or 17 bytes) to "YYYYMMDDHHMMSSmmm". The missing parts are the
// earliest month, day, hour, minute, second and millisecond.
//
// ISO 8601 is read too: a dashed text whose 11th byte is 'T' ("2025-01-01T08:00") is the dashed
// form with that 'T' for the space, followed by an optional zone: "Z", "±HH",
// "±HHMM" or "±HH:MM". A text with a zone names the instant at that offset, which comes back at
// UTC+08:00 ("2025-01-01T00:00Z" is 2025-01-01 08:00:00 +08:00); one without is at UTC+08:00.
//
// Errors: "无效时间字符串: {text}" (the text as given) for a length outside those lists, a zone of
// another shape, or an instant outside years 1..9999 (at its own offset or at UTC+08:00); "input
// is out of range" for a zone's hours above 23 or minutes above 59; otherwise
// ParseLocalDateTime's description.
Result<Timestamp> StrToTime(std::string_view text);

// A time as a caller names it: a text in StrToTime's forms, or an instant at any offset.
using TimeInput = std::variant<std::string, Timestamp>;

// The instant at UTC+08:00, the engine's zone: a text as StrToTime reads it, an instant as it is.
// Errors: StrToTime's for a text; "时间超出 UTC+08:00 的范围: {time}" for an instant whose date at
// UTC+08:00 is outside years 1..9999.
Result<Timestamp> ReadTime(const TimeInput& time);

}  // namespace quorix
