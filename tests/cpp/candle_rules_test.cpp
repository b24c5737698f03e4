// The engine's candle rules, applied to whole columns: every rule at its edges, one table.
#include "core/candles/candle_rules.h"

#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quorix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One input candle together with the rules the engine should report it as breaking.
struct Row {
  const char* why;
  double open, high, low, volume;
  // Each rule gets its own expected list, so the order within this vector does not change the
  // expectation.
  std::vector<CandleRule> broken;  // in the order of CandleRule
};

TEST(CandleRulesTest, EachRowBreaksTheRulesTheEngineAppliesToIt) {
  // A row appears under just one open rule: the NaN open in row 4 is listed only as having no
  // decimal, and the infinite low in row 16 blocks kHighBelowLow.
  const Row rows[] = {
      {"a good candle", 100, 101, 99, 10, {}},
      {"a flat candle, no volume", 100, 100, 100, 0, {}},
      {"a negative open: loading refuses it", -5, 101, 99, 10, {CandleRule::kNegativeOpen}},
      {"a huge negative open is negative first", -1e30, 101, 99, 10, {CandleRule::kNegativeOpen}},
      {"NaN", kNaN, 101, 99, 10, {CandleRule::kOpenWithoutDecimal}},
      {"-inf is no negative price", -kInfinity, 101, 99, 10, {CandleRule::kOpenWithoutDecimal}},
      {"beyond 96 bits", 1e308, 101, 99, 10, {CandleRule::kOpenWithoutDecimal}},
      {"7.9e28 is past the largest decimal", 7.93e28, 101, 99, 10,
       {CandleRule::kOpenWithoutDecimal}},
      {"7.9e28 less a little has one", 7.9e28, 8e28, 99, 10,
       {CandleRule::kHighWithoutDecimal}},
      {"zero", 0, 101, 99, 10, {CandleRule::kZeroOpen}},
      {"minus zero", -0.0, 101, 99, 10, {CandleRule::kZeroOpen}},
      {"too small for 28 places", 1e-30, 101, 99, 10, {CandleRule::kZeroOpen}},
      {"a negative too small for 28 places is negative", -1e-30, 101, 99, 10,
       {CandleRule::kNegativeOpen}},
      {"a NaN high and low", 100, kNaN, kNaN, 10,
       {CandleRule::kHighWithoutDecimal, CandleRule::kLowWithoutDecimal}},
      {"a high below the low", 100, 0.4, 0.5, 10, {CandleRule::kHighBelowLow}},
      {"high equal to low", 100, 0.5, 0.5, 10, {}},
      {"the high below no low that has a decimal", 100, 0.4, kInfinity, 10,
       {CandleRule::kLowWithoutDecimal}},
      {"a negative volume", 100, 101, 99, -1, {CandleRule::kUnusableVolume}},
      {"a NaN volume", 100, 101, 99, kNaN, {CandleRule::kUnusableVolume}},
      {"a volume that rounds to -0 is none below 0", 100, 101, 99, -1e-30, {}},
      {"everything at once", kNaN, 0.4, 0.5, kInfinity,
       {CandleRule::kOpenWithoutDecimal, CandleRule::kHighBelowLow, CandleRule::kUnusableVolume}},
  };
  // Splits the rows into four parallel columns, so each row's position in the table is its index
  // in every column and in the result.
  std::vector<double> opens, highs, lows, volumes;
  for (const Row& row : rows) {
    opens.push_back(row.open);
    highs.push_back(row.high);
    lows.push_back(row.low);
    volumes.push_back(row.volume);
  }
  // The result holds one list per rule of the row indices that break it; an error keeps its text
  // for the failure message.
  const Result<CandleRowLists> found = CandleRowProblems({opens, highs, lows, volumes});
  ASSERT_TRUE(found.ok()) << found.error().text();

  // Rows are visited in ascending order, so each expected list ascends; for kOpenWithoutDecimal it
  // is rows 4, 5, 6, 7 and 20. Because vector comparison depends on order, the engine must list
  // rows in ascending order too.
  CandleRowLists expected;
  for (std::size_t index = 0; index < std::size(rows); ++index) {
    for (const CandleRule rule : rows[index].broken) {
      expected[static_cast<std::size_t>(rule)].push_back(static_cast<std::int64_t>(index));
    }
  }
  for (std::size_t rule = 0; rule < kCandleRuleCount; ++rule) {
    // Names the rule whose list differs when a comparison fails.
    SCOPED_TRACE(CandleRuleName(static_cast<CandleRule>(rule)));
    EXPECT_EQ((*found)[rule], expected[rule]);
  }
}

// The scan compares a high and a low as floats before it makes their Decimals: that is only
// the engine's comparison if the conversion never puts two floats the other way round.
TEST(CandleRulesTest, TheConversionKeepsTheOrderOfFloats) {
  // A fixed seed makes any failing pair reproducible.
  std::mt19937_64 random(20);
  // Powers of ten from 1e-30 to about 6.3e28, covering the whole range from values too small to
  // convert up to values near the largest decimal.
  std::uniform_real_distribution<double> exponent(-30, 28.8);
  for (int i = 0; i < 200000; ++i) {
    const double low = std::pow(10.0, exponent(random));
    // The next float up, and one a few ulps up: the closest pairs are the likeliest to swap.
    for (const double high : {std::nextafter(low, kInfinity), low * (1 + 1e-15)}) {
      const std::optional<Decimal> h = Decimal::FromDouble(high);
      const std::optional<Decimal> l = Decimal::FromDouble(low);
      // If either side has no Decimal there is nothing to order, so the pair is skipped.
      if (!h || !l) continue;
      // Equal decimals are allowed, since two nearby floats may round to the same value; only a
      // reversed order fails.
      ASSERT_FALSE(*h < *l) << std::setprecision(17) << high << " < " << low;
    }
  }
}

TEST(CandleRulesTest, ColumnsOfDifferentLengthsAreAnError) {
  const std::vector<double> two{1, 2}, one{1};
  // The error text gives every column's length, in the order open, high, low, volume.
  const Result<CandleRowLists> found = CandleRowProblems({two, two, one, two});
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().text(),
            "candle columns of different lengths: open 2, high 2, low 1, volume 2");
}

TEST(CandleRulesTest, NoRowsBreakNothing) {
  // Called with an argument built from empty braces, so there are no rows at all; the call should
  // still succeed with every rule's list empty.
  const Result<CandleRowLists> found = CandleRowProblems({});
  ASSERT_TRUE(found.ok());
  for (const std::vector<std::int64_t>& rows : *found) EXPECT_TRUE(rows.empty());
}

TEST(CandleRulesTest, RuleNamesAreThoseThePythonLayerKeys) {
  // One name per CandleRule value, in declaration order, because the loop indexes this array by
  // the enum's numeric value.
  const char* const names[] = {"negative_open",       "open_without_decimal", "zero_open",
                               "high_without_decimal", "low_without_decimal",  "high_below_low",
                               "unusable_volume"};
  for (std::size_t rule = 0; rule < kCandleRuleCount; ++rule) {
    EXPECT_EQ(CandleRuleName(static_cast<CandleRule>(rule)), names[rule]);
  }
}

}  // namespace
}  // namespace quorix
