// Compile-time checks of the coin catalogue, made once here rather than in every file that
// includes the header. A failed check stops the build.
#include "core/catalogue/coins.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace quorix::detail {
namespace {

constexpr bool IsUpperOrDigit(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A coin name doubles as a Python attribute name, so it cannot be empty or begin with a digit.
constexpr bool IsCoinName(std::string_view name) noexcept {
  return !name.empty() && !(name.front() >= '0' && name.front() <= '9') &&
         std::all_of(name.begin(), name.end(), IsUpperOrDigit);
}

// A misspelt exception would otherwise leave its coin at the default without a word.
constexpr bool ExceptionsNameCoins() noexcept {
  for (const CoinDecimalsList& list : kCoinDecimalsExceptions) {
    for (std::string_view name : list.coins) {
      if (FindCoin(name) == kCoinCount) return false;
    }
  }
  return true;
}

constexpr std::size_t ExceptionCount() noexcept {
  std::size_t count = 0;
  for (const CoinDecimalsList& list : kCoinDecimalsExceptions) count += list.coins.size();
  return count;
}

constexpr std::size_t CoinsWithDecimals(int decimals) noexcept {
  return static_cast<std::size_t>(std::count(kCoinDecimals.begin(), kCoinDecimals.end(), decimals));
}

static_assert(NamesDistinct(kCoinsByName), "two coins share a name");
static_assert(std::all_of(std::begin(kCoinNames), std::end(kCoinNames), IsCoinName),
              "a coin name is not upper-case letters and digits");
static_assert(ExceptionsNameCoins(), "a decimals exception names no coin");
// A coin listed twice would be counted once among the coins that left the default.
static_assert(kCoinCount - CoinsWithDecimals(kDefaultCoinDecimals) == ExceptionCount(),
              "a coin is in two decimals lists");
static_assert(CoinsWithDecimals(kDefaultCoinDecimals) == 274,
              "a coin moved to or from the default decimals");

}  // namespace
}  // namespace quorix::detail
