#include "core/log/log_queue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "core/values/civil_text.h"

namespace quorix {
namespace {

// The printed time is padded to this width, so that the lines of one second still align
// whatever the length of their fraction.
constexpr std::size_t kTimeWidth = 27;
constexpr std::string_view kLevelTag = " [INFO] ";
// How long a waiting producer or flusher sleeps before it asks the host whether to give up:
// short enough for Ctrl-C to feel immediate, long enough to cost nothing.
constexpr std::chrono::milliseconds kWaitSlice{20};

}  // namespace

WallTime CurrentWallTime() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return WallTime{now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec)};
}

std::int32_t LocalUtcOffset(std::int64_t seconds) noexcept {
  tzset();
  const auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

void WriteToStandardOutput(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
      poll(&ready, 1, -1);
    } else {
      return;
    }
  }
}

void AppendDateTime(std::string& out, const CivilDateTime& local) {
  char text[kDateTimeTextMax];
  out.append(text, WriteDateTime(text, local));
}

void AppendPrintedForm(std::string& out, WallTime time, std::int32_t utc_offset,
                       std::string_view line) {
  char text[kDateTimeTextMax + kFractionTextMax];
  char* end = WriteDateTime(text, CivilFromSeconds(time.seconds + utc_offset, time.nanos));
  end = WriteTrimmedFraction(end, time.nanos);
  const auto width = static_cast<std::size_t>(end - text);
  out.append(text, width);
  if (width < kTimeWidth) out.append(kTimeWidth - width, ' ');
  out += kLevelTag;
  out += line;
  out += '\n';
}

LogQueue::LogQueue(Options options) : options_(std::move(options)) {
  pending_.reserve(options_.capacity);
}

Result<std::unique_ptr<LogQueue>> LogQueue::Start(Options options) {
  std::unique_ptr<LogQueue> queue(new LogQueue(std::move(options)));
  try {
    queue->worker_ = std::thread(&LogQueue::Work, queue.get());
  } catch (const std::system_error& failure) {
    return Error::Fatal(std::string("cannot start the logger's worker thread: ") + failure.what());
  }
  return queue;
}

LogQueue::~LogQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  if (worker_.joinable()) worker_.join();
}

template <typename Ready>
Status LogQueue::WaitUntil(std::unique_lock<std::mutex>& lock, Host& host, Ready ready) {
  while (!ready()) {
    // The host's lock is taken back only with ours free: a thread that the host ends while it
    // takes its lock back (a finalising interpreter does) must not leave our mutex locked.
    lock.unlock();
    host.WaitReleased([&] {
      std::unique_lock slice(mutex_);
      progress_.wait_for(slice, kWaitSlice, ready);
    });
    Status interrupted = host.CheckInterrupts();
    lock.lock();
    if (!interrupted.ok()) return interrupted;
  }
  return {};
}

Status LogQueue::Push(std::string line, Host& host) {
  const WallTime time = options_.clock();
  Status waited;
  {
    std::unique_lock lock(mutex_);
    waited = WaitUntil(lock, host, [&] { return pending_.size() < options_.capacity; });
    pending_.push_back(Entry{std::move(line), time});
    ++queued_;
  }
  work_.notify_one();
  return waited;
}

Status LogQueue::Flush(Host& host) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = queued_;
  return WaitUntil(lock, host, [&] { return written_ >= ticket; });
}

void LogQueue::Work() {
  // Both buffers keep their capacity from batch to batch: the steady state allocates nothing
  // but the lines themselves.
  std::vector<Entry> batch;
  batch.reserve(options_.capacity);
  std::string printed;
  bool offset_known = false;
  std::int32_t utc_offset = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return !pending_.empty() || stopping_; });
      if (pending_.empty()) return;
      batch.swap(pending_);
    }
    // The queue is empty again: producers may go on while the batch is written.
    progress_.notify_all();

    printed.clear();
    for (const Entry& entry : batch) {
      if (!offset_known) {
        utc_offset = options_.utc_offset(entry.time.seconds);
        offset_known = true;
      }
      AppendPrintedForm(printed, entry.time, utc_offset, entry.line);
    }
    options_.sink(printed);

    {
      std::lock_guard lock(mutex_);
      written_ += batch.size();
    }
    progress_.notify_all();
    batch.clear();
  }
}

}  // namespace quorix
