// The account's recomputation and worth: the engine's work on the context after every change of
// prices, orders or fills, and the sums it keeps so that a change to one pair costs one pair.
#pragma once

#include "core/catalogue/codes.h"
#include "core/records/context.h"
#include "core/support/result.h"
#include "core/values/decimal.h"

namespace quorix {

// The account recomputation, run after every change of prices, orders or fills and before the
// hooks that report the change. In this order:
// 1. each position side's size: frozen = the unfilled size of the active orders closing that
//    side (GetFronzeSize), avail = total − frozen;
// 2. each position's pnl at its symbol's last price, spot pairs first, then swaps; the context's
//    pnl = spot pnl + swap pnl;
// 3. spot positions: each active spot buy order's frozen_cash = (size − deal_size) × price, the
//    position's frozen_cash = their sum (swaps: 0); cash.frozen = the sum over positions,
//    cash.avail = cash.total − cash.frozen;
// 4. swap positions: each active opening swap order's frozen_margin =
//    ((size − deal_size) × price) ÷ lever, each side's FlushFrozenMargin, the position's
//    frozen_margin = (orders + long) + short (spot: 0); margin.frozen = the sum over positions,
//    margin.avail = (margin.total − margin.frozen) + swap pnl.
// Totals are never changed. A Decimal failure (overflow, a zero lever) stops the
// recomputation at that step with the Fatal error; what was written before stays written, and
// every lock is released. Allocates nothing. Must not be called while the caller holds any
// record lock of this context (the recomputation write-locks every position, order and volume).
Status Flush(const Context& context);

// The recomputation after a change confined to the pair `code` since the last recomputation (an
// admission, a cancellation or a fill): the same values as Flush, found by recomputing that pair
// alone and summing the shares that the other positions store, which nothing has changed since.
// Its cost does not grow with the resting orders of other pairs. Flush itself must run after
// anything that touches more than one pair (the minute's prices).
Status FlushPair(const Context& context, Codes code);

// Called before a fill changes a side of `code`'s position: the position is no longer flat, and
// it is listed in positions_in_sums, until the recomputation that follows finds otherwise.
void PositionWillChange(const Context& context, Codes code);

// The recomputation after the prices alone moved since the last recomputation: the same values
// as Flush, with only the profit recomputed. Frozen sizes, cash and margin depend on the orders,
// the holdings and the leverage, never on the last price, so their stored shares still hold;
// the balances are settled from them and the new profit.
Status FlushPrices(const Context& context);

// The account's worth: cash.total + margin.total + pnl + the cost basis of the spot coins held
// (over the spot pairs in map order, the long side's size.total × price), summed in that order,
// with the pnl of the last Flush. A spot purchase moves its value out of cash.total into coins
// whose pnl counts only the move since the purchase, so the cost basis is what keeps a purchase
// from lowering the equity; a swap fill moves no value, so swaps need no such term. Takes the
// locks from container to contained and never holds the context's lock while it reads the cash
// or margin volume. Fatal only on overflow.
Result<Decimal> GetEquity(const Context& context);

// The cost basis of the coins held on spot pairs: each long side's size.total × price, summed in
// map order from 0. Fatal only on overflow.
Result<Decimal> SpotHoldings(const Context& context);

// The same sum over the positions of positions_in_sums alone, which is the same value as long as
// every change of a holding went through PositionWillChange and a recomputation (as the engine's
// fills do): for the run record after each fill, where a walk over every pair would cost more
// than the fill.
Result<Decimal> ListedSpotHoldings(const Context& context);

}  // namespace quorix
