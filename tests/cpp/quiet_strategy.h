// Test support: a strategy whose hooks do nothing but keep the context, for a test's strategy to
// override the hooks it watches, and the factory that hands such a strategy to BuildBacktest.
#pragma once

#include <memory>

#include "core/engine/backtest.h"
#include "core/engine/strategy.h"

namespace quorix::test_support {

// A foreign error of the test's own, to tell a hook's failure from every other error.
struct Marker final : ForeignError {};

class QuietStrategy : public Strategy {
 public:
  Context context;

  Status OnInjectContext(const Context& injected) override {
    context = injected;
    return {};
  }
  Status OnInjectBacktest(const Shared<BacktestData>&) override { return {}; }
  Status OnInit() override { return {}; }
  Status OnHistoryCandle(Codes, const std::shared_ptr<arrow::RecordBatch>&) override {
    return {};
  }
  Status OnBacktestTick() override { return {}; }
  Status OnTimer(Timer) override { return {}; }
  Status OnStop() override { return {}; }
  Status OnOrder(const Order&) override { return {}; }
  Status OnPosition(const DirectionPosition&) override { return {}; }
  Status OnCash() override { return {}; }
  Status OnMargin() override { return {}; }
};

// Hands BuildBacktest the strategy it holds.
template <typename S>
class FactoryOf final : public StrategyFactory {
 public:
  std::shared_ptr<S> strategy = std::make_shared<S>();
  Result<std::shared_ptr<Strategy>> Create() override {
    return std::shared_ptr<Strategy>(strategy);
  }
};

}  // namespace quorix::test_support
