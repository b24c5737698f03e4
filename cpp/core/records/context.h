// The context: the account that a strategy sees, shared between the strategy's Context objects
// and the engine. Holds the balances, the symbol map, the account's unrealised profit, the
// candle histories, the current simulated time, the settings of the run and the runtime that
// order entry calls.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/catalogue/codes.h"
#include "core/catalogue/small_enums.h"
#include "core/records/symbol.h"
#include "core/records/volume.h"
#include "core/support/ordered_map.h"
#include "core/support/result.h"
#include "core/support/shared_record.h"
#include "core/values/decimal.h"
#include "core/values/timestamp.h"

namespace quorix {

class Runtime;  // core/engine/runtime.h

// Locking: the context's lock guards the fields below. It is the first lock of every chain:
// the symbol map is locked after it. The cash and margin volumes are never locked while it is
// held: copy the handle out under the read lock, release it, then lock the volume. Its write
// lock is taken only with no other lock held.
struct ContextData {
  // The candle table of each trading pair (the history before `begin` and the backtest range),
  // stored by candle loading.
  OrderedMap<Codes, std::shared_ptr<arrow::RecordBatch>> histories;
  // The current simulated time; the Unix epoch at offset 0 until the backtest sets `begin`.
  Timestamp time;
  // Spot cash and swap margin. The handles never change.
  Volume cash;
  Volume margin;
  // The handle never changes.
  SymbolMap symbols;
  // The latest funding observation of each swap pair, from the first one a run with the funding
  // option took on; each record is then updated in place. Empty without the option.
  OrderedMap<Codes, FundingRate> funding_rates;
  // Unrealised profit of all positions, as of the last Flush.
  Decimal pnl;
  // The symbol map's indices, ascending, of the positions whose stored pnl, frozen_cash or
  // frozen_margin may be other than the plain zero, kept by the recomputations so that the sums
  // after a change to one pair walk these alone: a position left out stores plain zeros, which
  // leave every sum as it is. It may hold more than those positions, never fewer.
  std::vector<std::uint32_t> positions_in_sums;
  // Minutes of candles before `begin`.
  std::uint64_t history_size = 5000;
  // The engine, through which order entry goes; empty while the backtest is being built, set
  // once, never cleared. The engine holds this context in turn, so the two stay alive together.
  std::shared_ptr<Runtime> runtime;
  LogLevel engine_log_level = LogLevel::Info;
  LogLevel strategy_log_level = LogLevel::Info;
  Mode mode = Mode::Backtest;
};

using Context = Shared<ContextData>;

// A context with its initial values: no histories, the Unix epoch, new cash and margin volumes
// of 0, a new empty symbol map, pnl 0, history_size 5000, no runtime, both log levels Info,
// mode Backtest.
Context NewContext();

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
