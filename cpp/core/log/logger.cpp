#include "core/log/logger.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "core/log/log_queue.h"

namespace quorix {
namespace {

constexpr std::array<std::string_view, EnumCount<Mode>()> kModeMarkers = {
    "📊",  // Backtest
    "🧪",  // Sandbox
    "🚀",  // Mainnet
};
constexpr std::array<std::string_view, 2> kSourceMarkers = {
    "🐲",  // kEngine
    "🐺",  // kStrategy
};
constexpr std::array<std::string_view, EnumCount<LogLevel>()> kLevelMarkers = {
    "🔗",  // Trace
    "🔍",  // Debug
    "📝",  // Info
    "🚨",  // Warn
    "💥",  // Error
};

// "2024-03-05 14:30:00 📊🐺🚨 - hello 42\n": the simulated time at its own offset, without a
// fraction, then the markers.
std::string LineText(const LogOrigin& origin, LogSource source, LogLevel level,
                     std::string_view message) {
  std::string line;
  // The time, a space, three 4-byte markers, " - ", the message and the line break.
  line.reserve(19 + 1 + 3 * 4 + 3 + message.size() + 1);
  AppendDateTime(line, origin.time.Local());
  line += ' ';
  line += kModeMarkers[EnumIndex(origin.mode)];
  line += kSourceMarkers[static_cast<std::size_t>(source)];
  line += kLevelMarkers[EnumIndex(level)];
  line += " - ";
  line += message;
  line += '\n';
  return line;
}

// The process-wide logger: null until started. Once set in a process it is never destroyed, so
// its worker never has to be stopped: a thread blocked on a condition variable does not keep the
// process, or the Python interpreter's shutdown, from finishing. What was queued and not
// flushed when the process exits may be lost.
std::atomic<LogQueue*> process_logger{nullptr};

// A child made by fork() has the parent's memory but none of its threads: the copied logger has
// no worker, so a full queue or a flush would wait forever there, and its mutex may even have
// been copied locked. The child therefore forgets it (without touching it) and behaves as a
// process whose logger has not been started yet: its lines are discarded until it starts its
// own logger (its first run). Lines the parent had queued are written by the parent alone.
void ForgetLoggerInChild() noexcept { process_logger.store(nullptr, std::memory_order_relaxed); }

}  // namespace

Status LogTo(LogQueue* queue, const LogOrigin& origin, LogSource source, LogLevel level,
             std::string_view message) {
  if (queue == nullptr || !WouldLog(origin, source, level)) return {};
  return queue->Push(LineText(origin, source, level, message));
}

Status Log(const LogOrigin& origin, LogSource source, LogLevel level, std::string_view message) {
  return LogTo(process_logger.load(std::memory_order_acquire), origin, source, level, message);
}

bool WouldLog(const LogOrigin& origin, LogSource source, LogLevel level) {
  const LogLevel threshold =
      source == LogSource::kEngine ? origin.engine_threshold : origin.strategy_threshold;
  return EnumIndex(level) >= EnumIndex(threshold);
}

Status StartLogger() {
  if (process_logger.load(std::memory_order_acquire) != nullptr) return {};
  static std::atomic<bool> fork_handler_installed{false};
  if (!fork_handler_installed.exchange(true)) {
    pthread_atfork(nullptr, nullptr, &ForgetLoggerInChild);
  }
  QUORIX_ASSIGN_OR_RETURN(std::unique_ptr<LogQueue> queue,
                          LogQueue::Start({.sink = WriteToStandardOutput}));
  LogQueue* expected = nullptr;
  if (process_logger.compare_exchange_strong(expected, queue.get(), std::memory_order_acq_rel)) {
    queue.release();  // Lives as long as the process; see process_logger.
  }
  // Otherwise another thread started the logger first; ours stops as `queue` goes.
  return {};
}

Status FlushLogger() {
  LogQueue* queue = process_logger.load(std::memory_order_acquire);
  if (queue == nullptr) return {};
  return queue->Flush();
}

}  // namespace quorix
