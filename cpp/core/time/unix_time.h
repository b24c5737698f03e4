// Integer Unix timestamps (nanoseconds or milliseconds since 1970-01-01 00:00:00 UTC) and the
// instants they stand for. Every instant made here carries UTC+08:00.
#pragma once

#include <cstdint>

#include "core/support/result.h"
#include "core/values/timestamp.h"

namespace quorix {

// Nanoseconds from the Unix epoch to the instant, whatever its offset. Error "时间转纳秒失败: {t}"
// (t in the timestamp's text form) outside the signed 64-bit range, that is before
// 1677-09-21 00:12:43.145224192 UTC or after 2262-04-11 23:47:16.854775807 UTC.
Result<std::int64_t> TimeToNanos(const Timestamp& time);

// Every signed 64-bit count lies between 1677 and 2262, so this cannot fail. Floor division
// keeps the nanoseconds of the second non-negative: -1 is 07:59:59.999999999 at +08:00.
Timestamp NanosToTime(std::int64_t nanos) noexcept;

// Floor division as above. Error "无效的时间戳: {millis}" (the integer in decimal) when the local
// date at +08:00 falls outside years 1..9999.
Result<Timestamp> MillisToTime(std::int64_t millis);

}  // namespace quorix
