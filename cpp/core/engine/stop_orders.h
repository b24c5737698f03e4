// Stop orders: each waits in its pair's stop list, freezing nothing, until the last price reaches
// its trigger (at or above it for a purchase, at or below for a sale). Every minute, after the
// account recomputation and liquidation and before matching, the stops that the minute's open
// reached enter through the usual admission, in symbol-map order and then placement order; so
// they are first tested in the same minute's matching pass. A stop whose expiry time has come is
// cancelled instead, whether or not the price reached it, before the stops that enter.
//
// A trailing stop is tested against the minute's open with the trigger as the earlier minutes
// left it; only a stop that stays then follows this minute's price (the open, or with the range
// fill model the high for a sale and the low for a purchase), so it never triggers on a price it
// has just moved to. `ranges` holds one entry per code with the range fill model, else is empty.
#pragma once

#include <span>

#include "core/catalogue/codes.h"
#include "core/engine/backtest.h"
#include "core/engine/matching.h"
#include "core/support/result.h"

namespace quorix {

Status TriggerStopOrders(BacktestRuntime& runtime, const MatchingScope& scope,
                         std::span<const Codes> codes,
                         std::span<const CandleRange> ranges = {});

}  // namespace quorix
