#include "core/support/uuid7.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

namespace quorix {
namespace {

constexpr std::uint64_t kMaxMillis = (std::uint64_t{1} << 48) - 1;
constexpr std::uint32_t kMaxCounter = 0xFFF;
// A fresh counter keeps its top bit clear, leaving room for at least half the range.
constexpr std::uint32_t kCounterSeedMask = 0x7FF;
constexpr std::uint64_t kVersion = 0x7;
constexpr std::uint64_t kVariant = 0b10;

std::uint64_t Seed() noexcept {
  // std::random_device throws when the platform has no entropy source; the clock is the fallback.
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    return static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
  }
}

}  // namespace

std::string Uuid::ToHex() const {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[static_cast<std::size_t>(i)] = kDigits[(high >> (60 - 4 * i)) & 0xF];
    text[static_cast<std::size_t>(16 + i)] = kDigits[(low >> (60 - 4 * i)) & 0xF];
  }
  return text;
}

Uuid Uuid7Generator::Next(std::int64_t unix_millis) noexcept {
  const std::uint64_t now =
      unix_millis < 0 ? 0 : std::min(static_cast<std::uint64_t>(unix_millis), kMaxMillis);
  if (now > last_millis_) {
    last_millis_ = now;
    counter_ = static_cast<std::uint32_t>(random_()) & kCounterSeedMask;
  } else if (counter_ < kMaxCounter) {
    ++counter_;
  } else {
    // Borrowing the next millisecond keeps the order; the clock catches up.
    last_millis_ = std::min(last_millis_ + 1, kMaxMillis);
    counter_ = static_cast<std::uint32_t>(random_()) & kCounterSeedMask;
  }
  return Uuid{
      .high = (last_millis_ << 16) | (kVersion << 12) | counter_,
      .low = (kVariant << 62) | (random_() >> 2),
  };
}

std::string NewId() {
  static std::mutex mutex;
  static Uuid7Generator generator(Seed());
  Uuid id;
  {
    const std::lock_guard lock(mutex);
    // Read under the lock so that a later identifier never carries an earlier clock reading.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    id = generator.Next(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  }
  return id.ToHex();
}

}  // namespace quorix
