/*
 * Checks SizeFor, which turns a sizing request, a price and the equity into an order size for a
 * pair. The request is based on a notional amount, on a fraction of equity, or on a risk amount
 * with a stop. The result is cut toward zero onto the pair's size step. Each row gives the exact
 * text expected, so the scale is checked too.
 */
#include "core/engine/sizing.h"

#include <string_view>

#include <gtest/gtest.h>

#include "core/catalogue/codes.h"
#include "core/catalogue/enumeration.h"
#include "core/values/decimal.h"

namespace quorix {
namespace {

Decimal Dec(std::string_view text) { return *Decimal::Parse(text); }

TEST(SizingTest, SizesAreCutToTheStepAndNeverAboveTheAsk) {
  struct Case {
    std::string_view code;
    SizingBasis basis;
    std::string_view amount;
    std::string_view stop;
    std::string_view price;
    std::string_view equity;
    std::string_view size;
    const char* reason;
  };
  constexpr SizingBasis kNotional = SizingBasis::kNotional;
  constexpr SizingBasis kFraction = SizingBasis::kEquityFraction;
  constexpr SizingBasis kRisk = SizingBasis::kRisk;
  // Notional: amount / price. Fraction: amount × equity / price, so 0.5 × 1500 = 750, and 750 /
  // 97000 cut to five decimals is 0.00773. Risk: amount over the stop's distance, 100 / 1000 =
  // 0.1, whichever side the stop is on. Zero or negative equity gives 0.
  const Case cases[] = {
      {"BTC_SWAP", kNotional, "1000", "0", "97000", "0", "0.01030", "1000 / 97000 = 0.010309..."},
      {"BTC_SWAP", kFraction, "0.5", "0", "97000", "1500", "0.00773", "750 / 97000 = 0.0077319..."},
      {"BTC_SWAP", kRisk, "100", "96000", "97000", "0", "0.1", "a long's stop 1000 below"},
      {"BTC_SWAP", kRisk, "100", "98000", "97000", "0", "0.1", "a short's stop 1000 above"},
      {"HYPE_SWAP", kNotional, "100", "0", "23.45", "0", "4.26", "100 / 23.45 = 4.264..."},
      {"PURR", kNotional, "1", "0", "0.2", "0", "5", "exact: the quotient as it is"},
      {"PURR", kNotional, "0.1", "0", "0.2", "0", "0", "half a coin on a whole-coin pair"},
      {"BTC_SWAP", kFraction, "0.5", "0", "97000", "-10", "0", "no equity to spend"},
      {"BTC_SWAP", kFraction, "2", "0", "100", "100", "2", "a fraction above 1 is leverage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Rows not sized by risk pass 0 as the stop.
    const SizingRequest request{.basis = c.basis, .amount = Dec(c.amount), .stop = Dec(c.stop)};
    const Result<Decimal> size =
        SizeFor(*EnumFromName<Codes>(c.code), request, Dec(c.price), Dec(c.equity));
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->ToString(), c.size);
  }
}

}  // namespace
}  // namespace quorix
