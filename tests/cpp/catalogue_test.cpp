/*
 * Checks the coin and trading-code catalogues against fixed facts: coin names, positions and
 * decimals, and for each code its id, pair text, market, base and quote coins, decimals and
 * maximum leverage. Codes are split by position, with members below 214 spot pairs and the rest
 * swaps, and most tests walk every member by casting each index from zero up to the enumeration's
 * count. The spot tests also recover the numbers inside "@n" ids to confirm exactly which numbers
 * are skipped. Swap tickers that are lower-case or start with a digit get their own test, since
 * their member name, id and pair text differ.
 */
#include "core/catalogue/codes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/catalogue/coins.h"
#include "core/catalogue/enumeration.h"
#include "core/catalogue/small_enums.h"

namespace quorix {
namespace {

// Every Codes member, built by casting each index below EnumCount; this relies on the members
// being numbered 0 to count-1 with no holes.
std::vector<Codes> AllCodes() {
  std::vector<Codes> codes;
  for (std::size_t value = 0; value < EnumCount<Codes>(); ++value) {
    codes.push_back(static_cast<Codes>(value));
  }
  return codes;
}

// A name that is not a coin records a non-fatal failure and yields Coins{0}, so the calling test
// keeps going; KnownCoins expects index 0 to be USDC.
Coins CoinNamed(std::string_view name) {
  const std::optional<Coins> coin = EnumFromName<Coins>(name);
  EXPECT_TRUE(coin.has_value()) << name;
  return coin.value_or(Coins{0});
}

TEST(CoinsTest, KnownCoins) {
  struct Case {
    std::string_view name;
    std::optional<std::size_t> value;  // nullopt: only its presence matters
    int decimals;
    const char* reason;
  };
  // USDC at 0, PURR at 1 and WUSDN at 375 pin both ends of the enumeration; the other rows check
  // only that the name exists and what its decimals are.
  const Case cases[] = {
      {"USDC", 0, 8, "the quote coin comes first and has the most decimals"},
      {"PURR", 1, 0, "first listed coin, in the zero-decimals list"},
      {"HFUN", 2, 2, "on no exception list: the default"},
      {"UBTC", std::nullopt, 5, "in the five-decimals list"},
      {"UETH", std::nullopt, 4, "alone in the four-decimals list"},
      {"USOL", std::nullopt, 3, "alone in the three-decimals list"},
      {"XION", std::nullopt, 1, "last of the one-decimal list"},
      {"DURIAN", std::nullopt, 0, "last of the zero-decimals list"},
      {"WUSDN", 375, 2, "the last coin"},
      {"B", std::nullopt, 2, "one-letter name"},
      {"G", std::nullopt, 2, "one-letter name"},
      {"H", std::nullopt, 2, "one-letter name"},
      {"K", std::nullopt, 2, "one-letter name"},
      {"L", std::nullopt, 2, "one-letter name"},
  };
  // 376 members, so WUSDN at index 375 is the last one.
  EXPECT_EQ(EnumCount<Coins>(), 376u);
  EXPECT_EQ(EnumTraits<Coins>::kClassName, "Coins");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const Coins coin = CoinNamed(c.name);
    if (c.value) {
      EXPECT_EQ(EnumIndex(coin), *c.value) << c.name;
    }
    EXPECT_EQ(CoinId(coin), c.name);
    EXPECT_EQ(EnumName(coin), c.name);
    EXPECT_EQ(CoinDecimals(coin), c.decimals) << c.name;
  }
}

// Counts how many coins have each decimals value; the expected sizes add up to 1+3+1+1+274+39+57 =
// 376, which is every coin.
TEST(CoinsTest, DecimalsDistribution) {
  // The sizes of the lists that set each coin's decimals.
  const std::map<int, int> expected = {{8, 1}, {5, 3}, {4, 1}, {3, 1}, {2, 274}, {1, 39}, {0, 57}};
  std::map<int, int> counted;
  for (std::size_t value = 0; value < EnumCount<Coins>(); ++value) {
    ++counted[CoinDecimals(static_cast<Coins>(value))];
  }
  EXPECT_EQ(counted, expected);
}

TEST(CodesTest, TellingRows) {
  struct Case {
    std::size_t value;
    std::string_view name;
    std::string_view id;
    std::string_view pair;
    std::optional<std::string_view> base;
    int decimals;
    int max_lever;
    const char* reason;
  };
  // Only value 0 uses its pair text as its id; spot values 1 to 70 have id "@value", and from 71
  // on each gap in the numbering adds one, so value 213 after 18 gaps has id "@231".
  const Case cases[] = {
      {0, "PURR", "PURR/USDC", "PURR/USDC", "PURR", 0, 1, "first pair goes by its pair text"},
      {1, "HFUN", "@1", "HFUN/USDC", "HFUN", 2, 1, "numbering starts at 1"},
      {70, "FRIED", "@70", "FRIED/USDC", "FRIED", 2, 1, "last pair before the first gap"},
      {71, "NOCEX", "@72", "NOCEX/USDC", "NOCEX", 2, 1, "first pair after the gap at 71"},
      {213, "UPHL", "@231", "UPHL/USDC", "UPHL", 2, 1, "last spot pair, after all 18 gaps"},
      {214, "BTC_SWAP", "BTC", "BTC/USDC:USDC", std::nullopt, 5, 40, "first swap"},
      {228, "KPEPE_SWAP", "kPEPE", "KPEPE/USDC:USDC", std::nullopt, 0, 10,
       "lower-case ticker kept in the id only"},
      {332, "PURR_SWAP", "PURR", "PURR/USDC:USDC", std::nullopt, 0, 3,
       "a swap has no base even where the coin exists"},
      {389, "_0G_SWAP", "0G", "0G/USDC:USDC", std::nullopt, 0, 3,
       "digit-leading ticker gets an underscore in the name only"},
      {394, "MON_SWAP", "MON", "MON/USDC:USDC", std::nullopt, 0, 3, "last swap"},
  };
  EXPECT_EQ(EnumCount<Codes>(), 395u);
  EXPECT_EQ(EnumTraits<Codes>::kClassName, "Codes");
  EXPECT_EQ(EnumIndex(kFirstSwap), 214u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const Codes code = static_cast<Codes>(c.value);
    // The 214 spot pairs come first, matching kFirstSwap's index of 214.
    const bool spot = c.value < 214;
    EXPECT_EQ(EnumName(code), c.name);
    EXPECT_EQ(EnumFromName<Codes>(c.name), code);
    EXPECT_EQ(CodeId(code), c.id);
    EXPECT_EQ(CodePair(code), c.pair);
    EXPECT_EQ(IsSpot(code), spot);
    EXPECT_EQ(IsSwap(code), !spot);
    EXPECT_EQ(CodeMarket(code), spot ? Market::Spot : Market::Swap);
    EXPECT_EQ(CodeBase(code).has_value(), c.base.has_value());
    if (c.base && CodeBase(code)) {
      EXPECT_EQ(CoinId(*CodeBase(code)), *c.base);
    }
    EXPECT_EQ(CodeQuote(code), CoinNamed("USDC"));
    EXPECT_EQ(CodeDecimals(code), c.decimals);
    EXPECT_EQ(CodeMaxLever(code), c.max_lever);
  }
}

// The facts every pair of a market shares, over the whole catalogue.
TEST(CodesTest, EveryPairFollowsItsMarket) {
  // Splits the checks by market: a spot pair's base coin shares the member's name and decimals and
  // allows leverage 1, while a swap has no base, a "_SWAP" name, a ":USDC" pair and leverage of at
  // least 3.
  const Coins usdc = CoinNamed("USDC");
  std::set<std::string_view> bases;
  for (Codes code : AllCodes()) {
    SCOPED_TRACE(EnumName(code));
    EXPECT_EQ(CodeQuote(code), usdc);
    if (IsSpot(code)) {
      ASSERT_TRUE(CodeBase(code).has_value());
      const Coins base = *CodeBase(code);
      EXPECT_NE(base, usdc);
      EXPECT_EQ(CoinId(base), EnumName(code));
      EXPECT_EQ(CodeDecimals(code), CoinDecimals(base));
      EXPECT_EQ(CodePair(code), std::string(EnumName(code)) + "/USDC");
      EXPECT_EQ(CodeMaxLever(code), 1);
      bases.insert(CoinId(base));
    } else {
      EXPECT_FALSE(CodeBase(code).has_value());
      EXPECT_TRUE(EnumName(code).ends_with("_SWAP"));
      EXPECT_TRUE(CodePair(code).ends_with("/USDC:USDC"));
      EXPECT_GE(CodeMaxLever(code), 3);
    }
  }
  // There are 214 spot codes, so 214 distinct base ids means no two spot pairs share a base coin.
  EXPECT_EQ(bases.size(), 214u) << "each spot pair has its own base coin";
}

// Spot values 1 to 213 give 213 ids spanning the numbers 1 to 231, so exactly 231 - 213 = 18
// numbers must be missing.
TEST(CodesTest, SpotNumbersSkipExactlyTheKnownGaps) {
  const std::vector<int> skipped_expected = {71,  98,  144, 149, 154, 167, 168, 169, 181,
                                             186, 197, 207, 209, 212, 220, 221, 222, 229};
  std::vector<int> numbers;
  for (std::size_t value = 1; value < 214; ++value) {
    const std::string_view id = CodeId(static_cast<Codes>(value));
    ASSERT_TRUE(id.starts_with("@")) << id;
    int number = 0;
    const auto [end, error] = std::from_chars(id.data() + 1, id.data() + id.size(), number);
    ASSERT_TRUE(error == std::errc() && end == id.data() + id.size()) << id;
    numbers.push_back(number);
  }
  // Sorted with no adjacent duplicates means strictly increasing, which the binary_search below
  // depends on.
  ASSERT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  ASSERT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  EXPECT_EQ(numbers.front(), 1);
  EXPECT_EQ(numbers.back(), 231);
  std::vector<int> skipped;
  // Every number from 1 to the largest id that no spot pair uses counts as a gap.
  for (int n = 1; n <= numbers.back(); ++n) {
    if (!std::binary_search(numbers.begin(), numbers.end(), n)) skipped.push_back(n);
  }
  EXPECT_EQ(skipped, skipped_expected);
}

// Tickers that upper-casing changes, or that cannot start an attribute name, are where the
// member name, the id and the pair text part ways.
TEST(CodesTest, UnusualTickers) {
  struct Case {
    std::string_view id;
    std::string_view name;
    std::string_view pair;
  };
  const Case cases[] = {
      {"kPEPE", "KPEPE_SWAP", "KPEPE/USDC:USDC"},   {"kSHIB", "KSHIB_SWAP", "KSHIB/USDC:USDC"},
      {"kBONK", "KBONK_SWAP", "KBONK/USDC:USDC"},   {"kLUNC", "KLUNC_SWAP", "KLUNC/USDC:USDC"},
      {"kFLOKI", "KFLOKI_SWAP", "KFLOKI/USDC:USDC"}, {"kNEIRO", "KNEIRO_SWAP", "KNEIRO/USDC:USDC"},
      {"0G", "_0G_SWAP", "0G/USDC:USDC"},           {"2Z", "_2Z_SWAP", "2Z/USDC:USDC"},
  };
  std::map<std::string_view, Codes> unusual;
  for (Codes code : AllCodes()) {
    const std::string_view id = CodeId(code);
    // Only swaps are considered; characters are cast to unsigned char because passing a negative
    // char to isdigit or islower is undefined behaviour.
    if (IsSwap(code) &&
        (std::isdigit(static_cast<unsigned char>(id.front())) ||
         std::any_of(id.begin(), id.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }))) {
      unusual.emplace(id, code);
    }
  }
  // Eight matches means the table lists every swap ticker that is digit-led or contains a
  // lower-case letter.
  EXPECT_EQ(unusual.size(), std::size(cases)) << "no other ticker is lower-case or digit-led";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto found = unusual.find(c.id);
    ASSERT_NE(found, unusual.end());
    EXPECT_EQ(EnumName(found->second), c.name);
    EXPECT_EQ(CodePair(found->second), c.pair);
  }
}

}  // namespace
}  // namespace quorix
