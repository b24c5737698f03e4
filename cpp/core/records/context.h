// The context: the account that a strategy sees, shared between the strategy's Context objects
// and the engine. Holds the balances, the symbol map, the account's unrealised profit, the
// candle histories, the current simulated time, the settings of the run and a reference to the
// runtime that order entry calls. The engine owns the context, never the reverse; its
// recomputation of the account is in core/engine/account.h.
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
  // The engine, through which order entry goes: set once, while the backtest is being built,
  // and never changed. Not owned: the engine owns this context, and a reference back that owned
  // it would keep both alive for ever. It expires with the engine, whose owner keeps it alive
  // for as long as a strategy can reach this context.
  std::weak_ptr<Runtime> runtime;
  LogLevel engine_log_level = LogLevel::Info;
  LogLevel strategy_log_level = LogLevel::Info;
  Mode mode = Mode::Backtest;
};

using Context = Shared<ContextData>;

// A context with its initial values: no histories, the Unix epoch, new cash and margin volumes
// of 0, a new empty symbol map, pnl 0, history_size 5000, no runtime, both log levels Info,
// mode Backtest.
Context NewContext();

}  // namespace quorix
