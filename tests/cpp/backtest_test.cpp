// Building a backtest in the core, with a strategy of the test's own.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/backtest.h"
#include "core/records/symbol.h"

namespace quorix {
namespace {

struct Marker final : ForeignError {};

// Records the hooks it receives; a hook named in `fail_at` fails with a foreign error.
class RecordingStrategy final : public Strategy {
 public:
  std::vector<std::string> calls;
  std::string fail_at;
  std::shared_ptr<Marker> marker = std::make_shared<Marker>();
  Context context;

  Status OnInjectContext(const Context& c) override {
    context = c;
    return Record("inject_context");
  }
  Status OnInjectBacktest(const Shared<BacktestData>&) override { return Record("inject_backtest"); }
  Status OnInit() override { return Record("init"); }
  Status OnHistoryCandle(Codes, const std::shared_ptr<arrow::RecordBatch>&) override {
    return Record("history_candle");
  }
  Status OnBacktestTick() override { return Record("tick"); }
  Status OnTimer(Timer) override { return Record("timer"); }
  Status OnStop() override { return Record("stop"); }
  Status OnOrder(const Order&) override { return Record("order"); }
  Status OnPosition(const DirectionPosition&) override { return Record("position"); }
  Status OnCash() override { return Record("cash"); }
  Status OnMargin() override { return Record("margin"); }

 private:
  Status Record(const std::string& hook) {
    calls.push_back(hook);
    if (hook == fail_at) return Error::Foreign(marker);
    return {};
  }
};

class Factory final : public StrategyFactory {
 public:
  std::shared_ptr<RecordingStrategy> strategy = std::make_shared<RecordingStrategy>();
  bool fail = false;
  Result<std::shared_ptr<Strategy>> Create() override {
    if (fail) return Error::Message("strategy() failed");
    return std::shared_ptr<Strategy>(strategy);
  }
};

BacktestSettings Settings() {
  BacktestSettings settings;
  settings.begin = "2024-01-01";
  settings.end = "2024-01-02";
  settings.symbols = {{*EnumFromName<Codes>("BTC_SWAP"), *Decimal::Parse("0.00045"),
                       *Decimal::Parse("0.00015"), Decimal::FromInt(20)}};
  settings.history_size = 42;
  return settings;
}

TEST(BacktestTest, BuildsTheStateThenInjectsAndStarts) {
  Factory factory;
  Result<std::shared_ptr<BacktestRuntime>> built = BuildBacktest(Settings(), factory);
  ASSERT_TRUE(built.ok()) << built.error().Describe();
  EXPECT_EQ(factory.strategy->calls,
            (std::vector<std::string>{"inject_context", "inject_backtest", "init"}));
  const Shared<BacktestData>& backtest = (*built)->record();
  EXPECT_EQ(backtest.Read(&BacktestData::offset), 42u);
  const Context context = backtest.Read(&BacktestData::context);
  EXPECT_TRUE(context == factory.strategy->context);
  EXPECT_EQ(context.Read(&ContextData::time).ToString(), "2024-01-01 00:00:00 +08:00");
  // The context reaches the engine that owns it, without owning it in turn.
  EXPECT_EQ(context.Read(&ContextData::runtime).lock(), *built);
  const Volume cash = context.Read(&ContextData::cash);
  EXPECT_EQ(cash.Read(&VolumeData::avail), Decimal::FromInt(1000));
}

// The steps run in a fixed order: the strategy is made before the times are read, the pairs are
// checked before the funds, and a hook's error is returned as it is.
TEST(BacktestTest, StopsAtTheFirstFailingStep) {
  {
    Factory factory;
    factory.fail = true;
    BacktestSettings settings = Settings();
    settings.begin = "bad";
    Result<std::shared_ptr<BacktestRuntime>> built = BuildBacktest(settings, factory);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().text(), "strategy() failed");
  }
  {
    Factory factory;
    BacktestSettings settings = Settings();
    settings.symbols[0].lever = Decimal::FromInt(0);
    settings.cash = Decimal::FromInt(-1);
    Result<std::shared_ptr<BacktestRuntime>> built = BuildBacktest(settings, factory);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().text(), "杠杆倍数必须大于0. 交易对: BTC_SWAP, 杠杆倍数: 0");
    EXPECT_TRUE(factory.strategy->calls.empty());
  }
  {
    Factory factory;
    factory.strategy->fail_at = "inject_backtest";
    Result<std::shared_ptr<BacktestRuntime>> built = BuildBacktest(Settings(), factory);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind(), Error::Kind::kForeign);
    EXPECT_EQ(built.error().foreign(), factory.strategy->marker);
    EXPECT_EQ(factory.strategy->calls,
              (std::vector<std::string>{"inject_context", "inject_backtest"}));
    // The injected context stays as it was built, but its runtime went with the failed build:
    // nothing kept it (the binding's owner keeps it for the strategy's handles).
    const Context& context = factory.strategy->context;
    EXPECT_EQ(context.Read(&ContextData::cash).Read(&VolumeData::total), Decimal::FromInt(1000));
    EXPECT_TRUE(context.Read(&ContextData::runtime).expired());
  }
}

}  // namespace
}  // namespace quorix
