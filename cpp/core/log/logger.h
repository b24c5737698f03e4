// Logging: the process-wide asynchronous logger behind the context's `log` operation.
//
// A line is formatted by the caller ("2024-03-05 14:30:00 📊🐺🚨 - hello 42\n": the simulated
// time, the mode, source and level markers, the message) and queued; a background worker writes
// it to file descriptor 1 with a wall-clock prefix. The queue holds 1024 entries and a full queue
// makes the caller wait. Until the logger is started (by the first run of the process) lines are
// discarded. A child made by fork() starts with no logger: its lines are discarded until it
// starts one of its own.
#pragma once

#include <string_view>

#include "core/catalogue/small_enums.h"
#include "core/support/result.h"
#include "core/values/timestamp.h"

namespace quorix {

// Who wrote a line; each source has its own threshold.
enum class LogSource : unsigned char { kEngine, kStrategy };

// What a line takes from the run that writes it: the simulated time it shows (at the time's own
// offset), the run's mode, and the lowest level written for each source. A copy, so that no
// record lock is held while the line is built or waits for room.
struct LogOrigin {
  Timestamp time;
  Mode mode = Mode::Backtest;
  LogLevel engine_threshold = LogLevel::Info;
  LogLevel strategy_threshold = LogLevel::Info;
};

// Writes `message` as a line of `source` at `level`, when `level` reaches the source's threshold.
// Fails only when the host interrupts the wait for room in the queue (Ctrl-C); the line is
// queued all the same.
Status Log(const LogOrigin& origin, LogSource source, LogLevel level, std::string_view message);

// Whether a line of `source` at `level` would be written: the threshold test alone, so that a
// caller can skip building a message nobody will see.
bool WouldLog(const LogOrigin& origin, LogSource source, LogLevel level);

// Installs the logger on its first call in the process; later calls do nothing. A failure to
// start the worker is a Fatal error.
Status StartLogger();

// Returns once every line queued before the call has been written to standard output, or with
// the host's error when the host interrupts the wait. Succeeds at once when the logger was never
// started.
Status FlushLogger();

class LogQueue;  // core/log/log_queue.h

// Log with `queue` in place of the process-wide logger; a null `queue` discards, as an unstarted
// logger does. For tests, which give it a queue with their own sink and clock.
Status LogTo(LogQueue* queue, const LogOrigin& origin, LogSource source, LogLevel level,
             std::string_view message);

}  // namespace quorix
