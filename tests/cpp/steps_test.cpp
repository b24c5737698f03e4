/*
 * Checks each pair's size and price steps and the rounding built on them. SizeStep and PriceStep
 * give a pair's fixed steps. PriceStepAt narrows the price step by the price's size, allowing five
 * significant digits but never finer than the pair's step. RoundSize cuts toward zero, while
 * RoundPrice goes down for a buy and up for a sell. IsOnSizeStep and IsOnPriceStep say whether a
 * value already sits on a step, and every rounded result is checked to do so.
 */
#include "core/catalogue/steps.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/catalogue/codes.h"
#include "core/catalogue/enumeration.h"
#include "core/catalogue/small_enums.h"
#include "core/values/decimal.h"

namespace quorix {
namespace {

// An unknown name is reported as a failed expectation, and the test goes on with Codes{0} instead
// of stopping.
Codes Code(std::string_view name) {
  const std::optional<Codes> code = EnumFromName<Codes>(name);
  EXPECT_TRUE(code.has_value()) << name;
  return code.value_or(Codes{0});
}

Decimal Dec(std::string_view text) { return *Decimal::Parse(text); }

TEST(StepsTest, StepsPerPair) {
  struct Case {
    std::string_view code;
    std::string_view size_step;
    std::string_view price_step;
    const char* reason;
  };
  // Price decimals are 6 less the size decimals for a swap and 8 less them for a spot pair.
  // BTC_SWAP has 5 size decimals, so its price step is 0.1. UBTC has 5, so 3 price decimals. PURR
  // and DOGE_SWAP have none, so 8 and 6.
  const Case cases[] = {
      {"BTC_SWAP", "0.00001", "0.1", "swap with 5 size decimals: 6 - 5 price decimals"},
      {"ETH_SWAP", "0.0001", "0.01", "swap with 4 size decimals"},
      {"HYPE_SWAP", "0.01", "0.0001", "swap with 2 size decimals"},
      {"DOGE_SWAP", "1", "0.000001", "swap without size decimals: whole sizes"},
      {"PURR", "1", "0.00000001", "spot pair without size decimals: 8 price decimals"},
      {"HFUN", "0.01", "0.000001", "spot pair with its coin's 2 decimals"},
      {"UBTC", "0.00001", "0.001", "spot pair with 5 decimals: 8 - 5 price decimals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(SizeStep(Code(c.code)).ToString(), c.size_step);
    EXPECT_EQ(PriceStep(Code(c.code)).ToString(), c.price_step);
  }
}

TEST(StepsTest, PriceStepFollowsTheMagnitude) {
  struct Case {
    std::string_view code;
    std::string_view price;
    std::string_view step;
    const char* reason;
  };
  // Five significant digits set the step, capped at the pair's finest. 97123.5 has five integer
  // digits, so no decimals and a step of 1. 23.4567 has two, so three decimals, 0.001. For
  // 0.00123456 the leading zeros push five digits past the limit of 6. Zero and negative prices
  // fall back to the pair's step.
  const Case cases[] = {
      {"BTC_SWAP", "97123.5", "1", "five integer digits leave no fractional digit"},
      {"BTC_SWAP", "123456", "1", "a whole price is taken beyond five digits"},
      {"BTC_SWAP", "9712.35", "0.1", "four integer digits: one left, the pair's limit too"},
      {"BTC_SWAP", "0.5", "0.1", "below 1 the pair's limit of one decimal rules"},
      {"HYPE_SWAP", "23.4567", "0.001", "two integer digits leave three"},
      {"HYPE_SWAP", "0.123456", "0.0001", "five significant digits would be 0.00001: limit 4"},
      {"DOGE_SWAP", "0.123456", "0.00001", "five significant digits below the limit of 6"},
      {"DOGE_SWAP", "0.00123456", "0.000001", "leading zeros count against the limit"},
      {"PURR", "0.0001234567", "0.00000001", "a spot pair's limit of 8"},
      {"BTC_SWAP", "0", "0.1", "no magnitude: the finest step"},
      {"BTC_SWAP", "-5", "0.1", "no magnitude: the finest step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(PriceStepAt(Code(c.code), Dec(c.price)).ToString(), c.step) << c.price;
  }
}

TEST(StepsTest, RoundSizeCutsTowardZero) {
  struct Case {
    std::string_view code;
    std::string_view size;
    std::string_view rounded;
    bool on_step;
    const char* reason;
  };
  // A size already on its step keeps its scale, as 1.50 and 1.5000 do. Cutting toward zero takes
  // -1.239 to -1.23, and a size below one step becomes 0.
  const Case cases[] = {
      {"HYPE_SWAP", "231.073776", "231.07", false, "the sale that went through unrounded"},
      {"BTC_SWAP", "0.123456789", "0.12345", false, "cut, never rounded up"},
      {"DOGE_SWAP", "10.9", "10", false, "a whole-size pair drops every decimal"},
      {"DOGE_SWAP", "0.9", "0", false, "below one step gives 0"},
      {"HYPE_SWAP", "1.50", "1.50", true, "on the step: unchanged, scale kept"},
      {"HYPE_SWAP", "1.5000", "1.5000", true, "trailing zeros are on the step"},
      {"PURR", "5", "5", true, "whole size on a whole-size pair"},
      {"HYPE_SWAP", "0", "0", true, "zero is on every step"},
      {"HYPE_SWAP", "-1.239", "-1.23", false, "toward zero for a negative size too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const Codes code = Code(c.code);
    EXPECT_EQ(RoundSize(code, Dec(c.size)).ToString(), c.rounded) << c.size;
    EXPECT_EQ(IsOnSizeStep(code, Dec(c.size)), c.on_step) << c.size;
    // Whatever the input, the rounded size sits on the step.
    EXPECT_TRUE(IsOnSizeStep(code, RoundSize(code, Dec(c.size)))) << c.size;
  }
}

TEST(StepsTest, RoundPriceToTheSafeSide) {
  struct Case {
    std::string_view code;
    std::string_view price;
    std::string_view buy;   // rounded down: never pays more
    std::string_view sell;  // rounded up: never sells for less
    bool on_step;
    const char* reason;
  };
  // The step follows the rounded value's magnitude: 99999.5 rounded up becomes 100000, a whole
  // number that is on the step. For 0.01 on BTC_SWAP, with its step of 0.1, the buy side gives 0.0
  // at scale 1 and the sell side gives 0.1.
  const Case cases[] = {
      {"BTC_SWAP", "97123.5", "97123", "97124", false, "six significant digits"},
      {"BTC_SWAP", "97123", "97123", "97123", true, "a whole price is on the step"},
      {"BTC_SWAP", "99999.5", "99999", "100000", false, "up carries into the next power"},
      {"BTC_SWAP", "123456.7", "123456", "123457", false, "above five digits: whole prices"},
      {"BTC_SWAP", "9712.34", "9712.3", "9712.4", false, "the pair's one price decimal"},
      {"HYPE_SWAP", "23.45678", "23.456", "23.457", false, "five significant digits"},
      {"HYPE_SWAP", "23.4560", "23.4560", "23.4560", true, "on the step: unchanged"},
      {"DOGE_SWAP", "0.1234567", "0.12345", "0.12346", false, "below 1"},
      {"UBTC", "97123.456", "97123", "97124", false, "a spot pair's significant digits"},
      {"UBTC", "12.34567", "12.345", "12.346", false, "a spot pair's limit of 3"},
      {"BTC_SWAP", "0.01", "0.0", "0.1", false, "below one step: down to 0, up to one step"},
      {"BTC_SWAP", "0", "0", "0", true, "zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const Codes code = Code(c.code);
    const Decimal price = Dec(c.price);
    EXPECT_EQ(RoundPrice(code, price, Side::Buy).ToString(), c.buy) << c.price;
    EXPECT_EQ(RoundPrice(code, price, Side::Sell).ToString(), c.sell) << c.price;
    EXPECT_EQ(IsOnPriceStep(code, price), c.on_step) << c.price;
    EXPECT_TRUE(IsOnPriceStep(code, RoundPrice(code, price, Side::Buy))) << c.price;
    EXPECT_TRUE(IsOnPriceStep(code, RoundPrice(code, price, Side::Sell))) << c.price;
  }
}

// Every pair's own steps are on its steps, and a value one digit finer than the size step is not.
TEST(StepsTest, EveryPairAcceptsItsOwnSteps) {
  // Takes each index below EnumCount<Codes>() as a Codes value.
  for (std::size_t value = 0; value < EnumCount<Codes>(); ++value) {
    const Codes code = static_cast<Codes>(value);
    SCOPED_TRACE(std::string(EnumName(code)));
    const Decimal step = SizeStep(code);
    EXPECT_TRUE(IsOnSizeStep(code, step));
    // Builds a one at one more decimal than the step: a step of 0.01 gives 0.001, and a step of 1
    // gives 0.1.
    const Decimal finer = *Decimal::FromParts(1, step.scale() + 1, false);
    EXPECT_FALSE(IsOnSizeStep(code, finer));
    EXPECT_TRUE(IsOnPriceStep(code, PriceStep(code)));
  }
}

}  // namespace
}  // namespace quorix
