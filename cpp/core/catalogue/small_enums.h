// The eight small enumerations: the vocabulary in which a strategy and the engine talk.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/catalogue/enumeration.h"

namespace quorix {

// Each enumeration is declared once, with its members in value order; the macro keeps the C++
// enumerators and the name table from drifting apart.
#define QUORIX_SMALL_ENUM(Type, ...)                                                \
  enum class Type : std::uint8_t { __VA_ARGS__ };                                   \
  template <>                                                                       \
  struct EnumTraits<Type> {                                                         \
    static constexpr std::string_view kClassName = #Type;                           \
    static constexpr std::span<const std::string_view> Names() noexcept {           \
      return kNames;                                                                \
    }                                                                               \
    static constexpr auto kNames = ::quorix::detail::SplitNames<#__VA_ARGS__>();    \
  }

namespace detail {

template <std::size_t N>
struct LiteralText {
  constexpr LiteralText(const char (&text)[N]) noexcept {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  char chars[N];
  constexpr std::string_view view() const noexcept { return {chars, N - 1}; }
};

constexpr std::size_t CountNames(std::string_view list) noexcept {
  std::size_t count = 1;
  for (char c : list) count += c == ',';
  return count;
}

constexpr bool IsSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\t'; }

// Splits the stringised enumerator list "Buy, Sell" into {"Buy", "Sell"}. The views point into
// the template argument, which has static storage.
template <LiteralText kList>
constexpr auto SplitNames() noexcept {
  constexpr std::string_view list = kList.view();
  std::array<std::string_view, CountNames(list)> names{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A plain loop: GCC cannot evaluate string_view::find at compile time under UBSan.
    std::size_t end = start;
    while (end < list.size() && list[end] != ',') ++end;
    std::size_t b = start, e = end;
    while (b < e && IsSpace(list[b])) ++b;
    while (e > b && IsSpace(list[e - 1])) --e;
    names[i] = list.substr(b, e - b);
    start = end + 1;
  }
  return names;
}

}  // namespace detail

QUORIX_SMALL_ENUM(LogLevel, Trace, Debug, Info, Warn, Error);
QUORIX_SMALL_ENUM(Mode, Backtest, Sandbox, Mainnet);
QUORIX_SMALL_ENUM(Market, Spot, Swap);
QUORIX_SMALL_ENUM(Direction, Long, Short);
QUORIX_SMALL_ENUM(Side, Buy, Sell);
QUORIX_SMALL_ENUM(OrderStatus, New, Pending, Complete, Cancel);
QUORIX_SMALL_ENUM(Interval, Min, Min3, Min5, Min15, Min30, Hour, Hour2, Hour4, Hour8, Hour12, Day,
                  Day3, Week, Month);
QUORIX_SMALL_ENUM(Timer, Daily, Hourly, Minutely);

#undef QUORIX_SMALL_ENUM

}  // namespace quorix
