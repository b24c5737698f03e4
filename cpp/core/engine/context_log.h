// The log as a run writes it: each line stamped with the context's simulated time and mode, and
// filtered by the context's threshold for its source (core/log/logger.h writes it).
#pragma once

#include <string_view>

#include "core/catalogue/small_enums.h"
#include "core/log/logger.h"
#include "core/records/context.h"
#include "core/support/result.h"

namespace quorix {

// The context's time, mode and thresholds, copied under its read lock.
LogOrigin LogOriginOf(const Context& context);

// Log and WouldLog with the context's origin. Hold no lock of the context when calling them: they
// take its read lock for the copy, and the wait for room in the queue lets other threads of the
// host run, one of which may need its write lock.
Status Log(const Context& context, LogSource source, LogLevel level, std::string_view message);
bool WouldLog(const Context& context, LogSource source, LogLevel level);

}  // namespace quorix
