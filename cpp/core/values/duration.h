// Duration: elapsed monotonic time, used for the text of log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorix {

class Duration {
 public:
  constexpr Duration() noexcept = default;
  constexpr Duration(std::uint64_t seconds, std::uint32_t nanos) noexcept
      : seconds_(seconds + nanos / 1'000'000'000), nanos_(nanos % 1'000'000'000) {}
  // Negative spans count as zero: a duration has no sign.
  static Duration FromChrono(std::chrono::nanoseconds span) noexcept;

  constexpr std::uint64_t seconds() const noexcept { return seconds_; }
  constexpr std::uint32_t nanos() const noexcept { return nanos_; }

  // "0s" for zero; otherwise the non-zero units among years, months, days, h, m, s, ms, us and
  // ns, largest first, separated by spaces: "1s 234ms 5us", "2days 3h". A year counts
  // 31557600 seconds and a month 2630016.
  std::string ToString() const;

  friend constexpr bool operator==(const Duration&, const Duration&) noexcept = default;

 private:
  std::uint64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace quorix
