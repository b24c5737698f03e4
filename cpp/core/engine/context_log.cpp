/*
 * Adapts the logger's origin-based Log and WouldLog to a context, taking its time, mode and both
 * thresholds from one read so each line's stamp and filter agree.
 */
#include "core/engine/context_log.h"

namespace quorix {

LogOrigin LogOriginOf(const Context& context) {
  return context.Read([](const ContextData& data) {
    return LogOrigin{.time = data.time,
                     .mode = data.mode,
                     .engine_threshold = data.engine_log_level,
                     .strategy_threshold = data.strategy_log_level};
  });
}

Status Log(const Context& context, LogSource source, LogLevel level, std::string_view message) {
  return Log(LogOriginOf(context), source, level, message);
}

bool WouldLog(const Context& context, LogSource source, LogLevel level) {
  return WouldLog(LogOriginOf(context), source, level);
}

}  // namespace quorix
