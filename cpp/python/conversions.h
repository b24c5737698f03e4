// Conversions of the core's value types to and from Python objects.
#pragma once

#include <optional>
#include <string_view>

#include "core/values/decimal.h"
#include "core/values/timestamp.h"
#include "python/python.h"

namespace quorix::python {

// A `decimal.Decimal` with the same digits and scale (1.50 stays Decimal('1.50')).
// New reference, or NULL with an exception set.
PyObject* DecimalToPython(const Decimal& value) noexcept;

// An int that fits in 64 bits converts exactly; any other object through its str(), parsed as
// plain or scientific decimal text. A text that is neither raises ValueError with the parser's
// message. nullopt means an exception is set.
std::optional<Decimal> DecimalFromPython(PyObject* object) noexcept;

// An aware `datetime.datetime` of the local date and time at the timestamp's offset, microsecond
// precision (truncated), tzinfo a `datetime.timezone` of that offset. A leap second shows as
// 59.999999, the last instant Python can hold in that minute.
// New reference, or NULL with an exception set.
PyObject* TimestampToPython(const Timestamp& value) noexcept;

// Loads the CPython datetime C API; false with an exception set on failure.
bool ImportDateTime() noexcept;

}  // namespace quorix::python
