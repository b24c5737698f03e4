// RwLock: the read-write lock of every shared record (context, symbol map, symbol, position,
// position side, volume, order book, order).
//
// Why our own: every engine call runs on the one thread that holds the Python interpreter lock,
// and other threads only ever take a record lock while they too hold the interpreter lock, so a
// record lock is practically never contended; what matters is the uncontended cost, since the
// account recomputation takes about thirty locks per pair at every simulated minute. Here a
// read lock and its release are two atomic read-modify-writes, a write lock one (its release is
// a plain store); measured by benchmarks/flush_bench.cpp (figures in benchmarks/README.md), a read
// pair takes 12 ns against 15 ns for std::shared_mutex and a write pair 6 ns against 18 ns. The
// lock is also 4 bytes instead of 56, which matters with one lock per order. Under contention it
// spins briefly, then yields the processor.
//
// Why records may carry SerialRwLock instead (the build's choice, QUORIX_SERIAL_RECORD_LOCKS):
// in a CPython with the interpreter lock, two threads never hold a record lock at the same time.
// A thread takes record locks only while it holds the interpreter lock, and no record lock is
// held across anything that can hand the interpreter lock over: no Python code runs under one
// (the rules below), the binding allocates no Python object under one, and the waits that
// release the interpreter lock (a full log queue) happen outside them. The interpreter lock
// therefore already orders every record access, and its hand-over publishes the writes, so the
// atomic read-modify-writes buy nothing there. SerialRwLock keeps the same bookkeeping with
// plain loads and stores: TryLock and TryLockShared still refuse a lock that this thread holds.
// A free-threaded CPython has no such lock, so a module built for one, and the C++ unit tests,
// which run records on several threads, use RwLock (CMakeLists.txt chooses).
//
// Rules of use:
// - Not re-entrant. A thread must never lock a record it already holds: a write lock over its
//   own read or write lock, or a read lock over its own write lock, waits forever. (A second read
//   lock over its own read lock would pass, but do not rely on it.)
// - Locks are taken from container to contained: context, symbol map, symbol, position, then
//   the order book and its orders, or a side and its volume. An order's lock is taken alone or
//   under its book's.
// - No lock is held while Python code runs, when a position change is reported included: a hook
//   may enter or cancel orders, which write-locks every position.
// - Prefer the guards below, or Shared<T>::Read/Write (shared_record.h), to the raw calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace quorix {

class RwLock {
 public:
  RwLock() noexcept = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void LockShared() noexcept {
    if (!TryLockShared()) WaitLockShared();
  }
  void UnlockShared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  void Lock() noexcept {
    if (!TryLock()) WaitLock();
  }
  // Only the writer can hold the lock while the writer bit is set, so the state is exactly
  // kWriter here and a store suffices.
  void Unlock() noexcept { state_.store(0, std::memory_order_release); }

  // Take the lock only if that needs no waiting; true when taken.
  bool TryLockShared() noexcept {
    std::uint32_t state = state_.load(std::memory_order_relaxed);
    return (state & kWriter) == 0 &&
           state_.compare_exchange_strong(state, state + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  bool TryLock() noexcept {
    std::uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

 private:
  // The top bit marks a writer; the bits below count the readers.
  static constexpr std::uint32_t kWriter = std::uint32_t{1} << 31;
  // Spins before the first yield: long enough for a reader on another core to copy a few
  // fields, short enough not to burn a time slice when the holder is descheduled.
  static constexpr int kSpinsBeforeYield = 64;

  static void Pause(int& spins) noexcept {
    if (spins < kSpinsBeforeYield) {
      ++spins;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    } else {
      std::this_thread::yield();
    }
  }

  [[gnu::noinline]] void WaitLockShared() noexcept {
    int spins = 0;
    do {
      Pause(spins);
    } while ((state_.load(std::memory_order_relaxed) & kWriter) != 0 || !TryLockShared());
  }
  [[gnu::noinline]] void WaitLock() noexcept {
    int spins = 0;
    do {
      Pause(spins);
    } while (state_.load(std::memory_order_relaxed) != 0 || !TryLock());
  }

  std::atomic<std::uint32_t> state_{0};
};

// The lock of RwLock's interface for builds where the interpreter lock serialises every record
// access (see above): the same state, counted with plain operations. It never waits: a lock
// asked for while this thread holds it is the misuse that waits forever with RwLock.
class SerialRwLock {
 public:
  SerialRwLock() noexcept = default;
  SerialRwLock(const SerialRwLock&) = delete;
  SerialRwLock& operator=(const SerialRwLock&) = delete;

  void LockShared() noexcept { ++state_; }
  void UnlockShared() noexcept { --state_; }
  void Lock() noexcept { state_ = kWriter; }
  void Unlock() noexcept { state_ = 0; }

  bool TryLockShared() noexcept {
    if ((state_ & kWriter) != 0) return false;
    ++state_;
    return true;
  }
  bool TryLock() noexcept {
    if (state_ != 0) return false;
    state_ = kWriter;
    return true;
  }

 private:
  static constexpr std::uint32_t kWriter = std::uint32_t{1} << 31;
  std::uint32_t state_ = 0;
};

// The lock every record carries (Shared<T>).
#if defined(QUORIX_SERIAL_RECORD_LOCKS) && QUORIX_SERIAL_RECORD_LOCKS
using RecordLock = SerialRwLock;
#else
using RecordLock = RwLock;
#endif

// Holds a read lock for its scope.
template <typename Lock>
class [[nodiscard]] ReadGuard {
 public:
  explicit ReadGuard(Lock& lock) noexcept : lock_(lock) { lock_.LockShared(); }
  // Takes over a read lock that the caller already holds.
  ReadGuard(Lock& lock, std::adopt_lock_t) noexcept : lock_(lock) {}
  ~ReadGuard() { lock_.UnlockShared(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  Lock& lock_;
};

// Holds a write lock for its scope.
template <typename Lock>
class [[nodiscard]] WriteGuard {
 public:
  explicit WriteGuard(Lock& lock) noexcept : lock_(lock) { lock_.Lock(); }
  // Takes over a write lock that the caller already holds.
  WriteGuard(Lock& lock, std::adopt_lock_t) noexcept : lock_(lock) {}
  ~WriteGuard() { lock_.Unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  Lock& lock_;
};

}  // namespace quorix
