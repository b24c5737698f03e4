// The time helpers' texts for the user, pinned word for word by the Python tests; the engine's
// own are in core/engine/texts.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/text.h"
#include "core/values/timestamp.h"

namespace quorix::texts {

inline std::string InvalidTimeText(std::string_view text) { return Text("无效时间字符串: ", text); }

inline std::string TimeOutsideChinaRange(const Timestamp& time) {
  return Text("时间超出 UTC+08:00 的范围: ", time);
}

inline std::string TimeOutsideNanos(const Timestamp& time) {
  return Text("时间转纳秒失败: ", time);
}

inline std::string InvalidMillis(std::int64_t millis) { return Text("无效的时间戳: ", millis); }

}  // namespace quorix::texts
