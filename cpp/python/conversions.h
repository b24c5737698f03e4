// Conversions of the core's value types to and from Python objects.
#pragma once

#include <optional>
#include <string_view>

#include "core/time/parse_time.h"
#include "core/values/decimal.h"
#include "core/values/timestamp.h"
#include "python/python.h"

namespace quorix::python {

// A `decimal.Decimal` with the same digits and scale (1.50 stays Decimal('1.50')).
// New reference, or NULL with an exception set.
PyObject* DecimalToPython(const Decimal& value);

// An int that fits in 64 bits converts exactly; any other object through its str(), parsed as
// plain or scientific decimal text. A text that is neither raises ValueError with the parser's
// message. nullopt means an exception is set.
std::optional<Decimal> DecimalFromPython(PyObject* object);

// An aware `datetime.datetime` of the local date and time at the timestamp's offset, microsecond
// precision (truncated), tzinfo a `datetime.timezone` of that offset. A leap second shows as
// 59.999999, the last instant Python can hold in that minute.
// New reference, or NULL with an exception set.
PyObject* TimestampToPython(const Timestamp& value);

// An aware `datetime.datetime` (or subclass) as a timestamp with the local fields of the datetime,
// its microsecond times 1000 as nanoseconds, and the offset that `tzinfo.utcoffset(None)` gives.
// Asking without a datetime is what tells a fixed offset from a zone with rules, whose answer
// depends on the date. Raises, with `argument` naming the parameter:
//   TypeError "argument 't': '{type}' object cannot be converted to 'PyDateTime'"
//   TypeError "argument 't': expected a datetime with non-None tzinfo"
//   TypeError "argument 't': {repr(tzinfo)} is not a fixed offset timezone"   (utcoffset None)
//   TypeError "argument 't': '{type}' object cannot be converted to 'PyDelta'" (utcoffset
//             returned neither None nor a timedelta)
//   ValueError "fixed offset out of bounds"   an offset of a full day or more either way, or one
//             with a fraction of a second, which a timestamp cannot carry and which rounding
//             would silently move
// and passes on any exception raised by utcoffset itself. nullopt means an exception is set.
std::optional<Timestamp> TimestampFromPython(PyObject* object, std::string_view argument);

// A time as `begin` and `end` take it: a str (the core reads it, see StrToTime); an aware
// `datetime.datetime` as its instant, converted to UTC+08:00 by `astimezone`; a naive one (or one
// whose `utcoffset()` is None) read as local time at UTC+08:00, as the texts are; a `datetime.date`
// as its midnight at UTC+08:00. Seconds and microseconds are kept, as a text's seconds and
// fraction are. Raises, with `argument` naming the parameter:
//   TypeError "argument 'begin': '{type}' object cannot be converted to 'str | datetime | date'"
//   OverflowError "argument 'begin': date value out of range"   (an aware datetime whose date at
//             UTC+08:00 is outside years 1..9999)
// and passes on the UnicodeEncodeError of a lone surrogate, or any exception of the datetime's
// own utcoffset or astimezone, prefixed likewise. nullopt means an exception is set.
std::optional<TimeInput> TimeInputFromPython(PyObject* object, std::string_view argument);

// Loads the CPython datetime C API; false with an exception set on failure.
bool ImportDateTime();

// The fixed-offset timezone UTC+08:00 (Timestamp::kChinaOffset) that the datetimes of every
// instant the engine makes carry. New reference, or NULL with an exception set.
PyObject* ChinaTimezone();

}  // namespace quorix::python
