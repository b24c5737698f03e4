#include "core/values/duration.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace quorix {
namespace {

// One unit of the text form. The calendar-like units take a plural "s"; the clock units are
// symbols and never do.
struct Unit {
  std::string_view name;
  bool plural;
};

constexpr std::uint64_t kSecondsPerYear = 31'557'600;   // 365.25 days
constexpr std::uint64_t kSecondsPerMonth = 2'630'016;   // a twelfth of a year, in whole seconds

}  // namespace

Duration Duration::FromChrono(std::chrono::nanoseconds span) noexcept {
  const auto count = span.count();
  if (count <= 0) return Duration();
  const auto total = static_cast<std::uint64_t>(count);
  return Duration(total / 1'000'000'000, static_cast<std::uint32_t>(total % 1'000'000'000));
}

std::string Duration::ToString() const {
  constexpr std::array<Unit, 9> kUnits = {{
      {"year", true}, {"month", true}, {"day", true}, {"h", false}, {"m", false},
      {"s", false},   {"ms", false},   {"us", false}, {"ns", false},
  }};

  std::uint64_t rest = seconds_;
  const std::uint64_t years = rest / kSecondsPerYear;
  rest %= kSecondsPerYear;
  const std::uint64_t months = rest / kSecondsPerMonth;
  rest %= kSecondsPerMonth;
  const std::array<std::uint64_t, 9> counts = {
      years,          months,           rest / 86'400,
      rest / 3600 % 24, rest / 60 % 60,   rest % 60,
      nanos_ / 1'000'000, nanos_ / 1000 % 1000, nanos_ % 1000,
  };

  std::string text;
  for (std::size_t i = 0; i < kUnits.size(); ++i) {
    if (counts[i] == 0) continue;
    if (!text.empty()) text += ' ';
    text += std::to_string(counts[i]);
    text += kUnits[i].name;
    if (kUnits[i].plural && counts[i] > 1) text += 's';
  }
  return text.empty() ? "0s" : text;
}

}  // namespace quorix
