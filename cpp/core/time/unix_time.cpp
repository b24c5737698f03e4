/*
 * Turns Timestamp's optional Unix conversions into Results that carry the user texts from texts.h,
 * and builds every instant at the China offset.
 */
#include "core/time/unix_time.h"

#include <string>

#include "core/time/texts.h"

namespace quorix {

Result<std::int64_t> TimeToNanos(const Timestamp& time) {
  if (const std::optional<std::int64_t> nanos = time.ToUnixNanos()) return *nanos;
  return Error::Message(texts::TimeOutsideNanos(time));
}

Timestamp NanosToTime(std::int64_t nanos) noexcept {
  // The offset is valid and every int64 count is within years 1677..2262.
  return *Timestamp::FromUnixNanos(nanos, Timestamp::kChinaOffset);
}

Result<Timestamp> MillisToTime(std::int64_t millis) {
  // Unlike nanoseconds, a millisecond count can reach dates that no Timestamp holds, so this
  // conversion can fail.
  const std::optional<Timestamp> time = Timestamp::FromUnixMillis(millis, Timestamp::kChinaOffset);
  if (time) return *time;
  return Error::Message(texts::InvalidMillis(millis));
}

}  // namespace quorix
