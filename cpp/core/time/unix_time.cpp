#include "core/time/unix_time.h"

#include <string>

namespace quorix {

Result<std::int64_t> TimeToNanos(const Timestamp& time) {
  if (const std::optional<std::int64_t> nanos = time.ToUnixNanos()) return *nanos;
  return Error::Message("时间转纳秒失败: " + time.ToString());
}

Timestamp NanosToTime(std::int64_t nanos) noexcept {
  // The offset is valid and every int64 count is within years 1677..2262.
  return *Timestamp::FromUnixNanos(nanos, Timestamp::kChinaOffset);
}

Result<Timestamp> MillisToTime(std::int64_t millis) {
  const std::optional<Timestamp> time = Timestamp::FromUnixMillis(millis, Timestamp::kChinaOffset);
  if (time) return *time;
  return Error::Message("无效的时间戳: " + std::to_string(millis));
}

}  // namespace quorix
