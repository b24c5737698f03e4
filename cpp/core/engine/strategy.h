// Strategy: the engine's view of the user's strategy, its hook table. The engine calls a hook
// only with no record lock held, on the thread that drives it, and stops what it was doing when
// a hook fails: the hook's error (a Python exception, carried as a foreign error) travels back
// unchanged to the entry point that started the engine call.
#pragma once

#include <memory>

#include <arrow/type_fwd.h>

#include "core/catalogue/codes.h"
#include "core/catalogue/small_enums.h"
#include "core/records/context.h"
#include "core/records/order.h"
#include "core/records/position.h"
#include "core/support/result.h"

namespace quorix {

struct BacktestData;  // core/engine/backtest.h

class Strategy {
 public:
  virtual ~Strategy() = default;

  // Construction: the context, then the backtest, then the start of the strategy with the
  // parameters it was built with.
  virtual Status OnInjectContext(const Context& context) = 0;
  virtual Status OnInjectBacktest(const Shared<BacktestData>& backtest) = 0;
  virtual Status OnInit() = 0;

  // A run: each pair's candle window once loaded, then every minute the tick and the timers,
  // and the stop after the last minute.
  virtual Status OnHistoryCandle(Codes code, const std::shared_ptr<arrow::RecordBatch>& batch) = 0;
  virtual Status OnBacktestTick() = 0;
  virtual Status OnTimer(Timer timer) = 0;
  virtual Status OnStop() = 0;

  // Changes of the account: an order admitted, cancelled, pending or filled; after a fill the
  // side it changed and the balance it moved (cash for spot pairs, margin for swaps).
  virtual Status OnOrder(const Order& order) = 0;
  virtual Status OnPosition(const DirectionPosition& side) = 0;
  virtual Status OnCash() = 0;
  virtual Status OnMargin() = 0;
};

// Makes the strategy object and looks up its hooks; the first step of building a backtest that
// runs user code.
class StrategyFactory {
 public:
  virtual ~StrategyFactory() = default;
  virtual Result<std::shared_ptr<Strategy>> Create() = 0;
};

}  // namespace quorix
