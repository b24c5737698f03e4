// Position sizing: the size of an order that spends a notional, a fraction of the equity, or
// risks an amount between the price and a stop, cut down to the pair's size step (steps.h) so
// that the order never spends or risks more than asked.
#pragma once

#include "core/catalogue/codes.h"
#include "core/support/result.h"
#include "core/values/decimal.h"

namespace quorix {

// What the size is measured against.
enum class SizingBasis : unsigned char {
  kNotional,        // amount is the notional in USDC: size = amount / price
  kEquityFraction,  // amount is a fraction of the equity: size = equity x amount / price
  kRisk,            // amount is what a fill at the stop loses: size = amount / |price - stop|
};

struct SizingRequest {
  SizingBasis basis = SizingBasis::kNotional;
  // Above 0.
  Decimal amount;
  // kRisk only: above 0 and not the price.
  Decimal stop;
};

// The size at `price` (above 0), with the account's `equity` for kEquityFraction: 0 when the
// equity is 0 or less, or when the size is below one step. Fails only on a Decimal overflow.
Result<Decimal> SizeFor(Codes code, const SizingRequest& request, const Decimal& price,
                        const Decimal& equity);

}  // namespace quorix
