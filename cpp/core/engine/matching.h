// Order matching: once per simulated minute, after the account recomputation, the resting orders
// of the listed pairs are compared with the minute's prices, filled, settled and reported.
#pragma once

#include <memory>
#include <span>

#include "core/catalogue/codes.h"
#include "core/engine/backtest.h"
#include "core/support/result.h"

namespace quorix {

// The handles a matching pass works with. They never change during a run, so the loop takes
// them once rather than copying them out of their records every minute.
struct MatchingScope {
  Context context;
  std::shared_ptr<Strategy> strategy;
  RunRecord record;
  SymbolMap symbols;
  RealismOptions realism;
};

MatchingScope TakeMatchingScope(const Shared<BacktestData>& backtest);

// The minute's high and low of a pair, for the range fill model.
struct CandleRange {
  Decimal high;
  Decimal low;
};

// `ranges` holds one entry per code, in the same order, with the range fill model, and is empty
// otherwise; `caps` likewise the most one order of the pair fills this minute, with the volume
// limit. A market order fills at the last price, moved by the slippage, as a taker; when the
// account can no longer carry it, it is cancelled with an engine log line instead.
Status ProcessOrders(const MatchingScope& scope, std::span<const Codes> codes,
                     std::span<const CandleRange> ranges = {},
                     std::span<const Decimal> caps = {});

// Fills what is left of the active `order` of `code` at once, at the pair's last price, with
// the taker rate when it has not rested, settles and reports it like a fill of the matching pass; the
// record marks it a liquidation when `liquidation`.
Status FillAtLastPrice(const MatchingScope& scope, Codes code, const Order& order,
                       bool liquidation);

// The same with the handles taken from `backtest` first.
Status ProcessOrders(const Shared<BacktestData>& backtest, std::span<const Codes> codes);

}  // namespace quorix
