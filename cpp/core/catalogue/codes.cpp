// Compile-time checks of the trading-pair catalogue, made once here rather than in every file that
// includes the header. A failed check stops the build.
#include "core/catalogue/codes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace quorix::detail {
namespace {

// Only ASCII letters count; IsDigit is the helper from codes.h.
constexpr bool IsLetterOrDigit(char c) noexcept {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Mixed case and a leading digit pass, since the venue spells tickers like "kPEPE" and "0G"; only
// empty text or other characters fail.
constexpr bool IsTicker(std::string_view ticker) noexcept {
  return !ticker.empty() && std::all_of(ticker.begin(), ticker.end(), IsLetterOrDigit);
}

// Member names are Python attribute names.
constexpr bool IsAttributeName(std::string_view name) noexcept {
  // Swap names such as "_0G_SWAP" pass because WriteCodeName puts the underscore in front of a
  // ticker that starts with a digit.
  return !name.empty() && !IsDigit(name.front()) &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return IsLetterOrDigit(c) || c == '_'; });
}

// Decimals above 5 and a leverage of 0 are both refused.
constexpr bool IsSwapRow(const SwapRow& row) noexcept {
  return IsTicker(row.ticker) && row.decimals <= 5 && row.max_lever >= 1;
}

// Sorting a copy puts equal bases side by side, so one adjacent_find finds any repeat.
constexpr bool SpotBasesDistinct() noexcept {
  std::array<std::uint16_t, kSpotCount> sorted = kSpotBases;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// The comparator flags the first pair that is not increasing, so equal neighbours fail too.
constexpr bool SkippedNumbersIncrease() noexcept {
  return std::adjacent_find(std::begin(kSkippedSpotNumbers), std::end(kSkippedSpotNumbers),
                            [](std::uint16_t a, std::uint16_t b) { return a >= b; }) ==
         std::end(kSkippedSpotNumbers);
}

static_assert(kCodeCount == 395);
static_assert(CoinId(kQuoteCoin) == "USDC");

// A spot name missing from the coin table fails here, because BuildSpotBases stores kCoinCount for
// it.
static_assert(std::all_of(kSpotBases.begin(), kSpotBases.end(),
                          [](std::uint16_t coin) { return coin < kCoinCount; }),
              "a spot pair names no coin");
static_assert(SpotBasesDistinct(), "two spot pairs share a base coin");
static_assert(std::find(kSpotBases.begin(), kSpotBases.end(), EnumIndex(kQuoteCoin)) ==
                  kSpotBases.end(),
              "the quote coin cannot be a base");

// BuildSpotNumbers walks the skips with a single cursor, so with an unordered list a later skip
// would never match and its number would be handed out.
static_assert(SkippedNumbersIncrease(), "skipped spot numbers must be strictly increasing");
// Holds only if every skipped number falls among the numbers the pairs use.
static_assert(kSpotNumbers.back() == kSpotCount - 1 + std::size(kSkippedSpotNumbers),
              "a skipped spot number lies beyond the last pair");

static_assert(std::all_of(std::begin(kSwapRows), std::end(kSwapRows), IsSwapRow),
              "a swap row has a malformed ticker, decimals or leverage");
static_assert(std::all_of(kCodeNames.begin(), kCodeNames.end(), IsAttributeName),
              "a member name is not a valid attribute name");
static_assert(NamesDistinct(IndexByName<kCodeCount>(kCodeNames)),
              "two trading pairs share a member name");
// Pair texts name candle files, so a repeat would give two pairs one file name.
static_assert(NamesDistinct(IndexByName<kCodeCount>(kCodePairs)),
              "two trading pairs share a pair text");

}  // namespace
}  // namespace quorix::detail
