// The backtest engine: its record, how it is built, and the runtime that the context calls.
//
// Ownership runs one way: the runtime that BuildBacktest makes owns the record, the record owns
// the context and the strategy, and the context refers back to the runtime without owning it. So
// dropping the last reference to the runtime (and to the record's other handles) frees the
// whole backtest; a host that hands the context to code which may outlive every other reference
// (the binding's strategy objects) keeps the runtime alive beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue/codes.h"
#include "core/catalogue/small_enums.h"
#include "core/engine/progress.h"
#include "core/engine/realism.h"
#include "core/engine/run_record.h"
#include "core/engine/runtime.h"
#include "core/engine/signal_targets.h"
#include "core/engine/strategy.h"
#include "core/records/context.h"
#include "core/support/result.h"
#include "core/support/shared_record.h"
#include "core/time/parse_time.h"
#include "core/values/decimal.h"
#include "core/values/timestamp.h"

namespace quorix {

// Locking: the record's lock guards the fields below and is taken alone, never together with
// another record's lock. The handles (context, strategy) never change.
struct BacktestData {
  // The first simulated minute and the last simulated instant, at UTC+08:00; begin < end.
  Timestamp begin;
  Timestamp end;
  Context context;
  std::shared_ptr<Strategy> strategy;
  // Row, in every pair's candle table, of the current minute's candle. Starts at history_size;
  // each run reads it as the number of history minutes and then advances it once per minute.
  std::uint64_t offset = 0;
  // Whether a run is under way: a hook or another thread that launches the same backtest
  // meanwhile is refused, since both runs would step the same offset and account.
  bool running = false;
  // What the current or last run did, for its result; a new record at every run. Orders
  // admitted before the first run go to the one made with the backtest.
  RunRecord record;
  // The folder that holds spot/ and swap/, absolute; empty for the `data` folder under the
  // working directory at the time of loading. Never changes.
  std::filesystem::path data_dir;
  // Never change.
  RealismOptions realism;
  // How many stop orders wait for their trigger over all pairs, so that a minute without any
  // looks at no pair for them.
  std::size_t waiting_stops = 0;
  // The targets of a signal strategy, handed over before the first minute of a run; null for
  // a strategy that places its own orders.
  std::shared_ptr<const SignalOrders> signals;
  // The minutes of the current or last run whose targets could not be traded toward, in order.
  std::vector<TargetMiss> target_misses;
};

// One entry of the `symbols` argument.
struct SymbolSettings {
  Codes code{};
  Decimal taker;
  Decimal maker;
  Decimal lever;
};

// The arguments of a backtest, converted.
struct BacktestSettings {
  TimeInput begin;
  TimeInput end;
  std::vector<SymbolSettings> symbols;
  Decimal cash = Decimal::FromInt(1000);
  Decimal margin = Decimal::FromInt(1000);
  std::uint64_t history_size = 5000;
  LogLevel engine_log_level = LogLevel::Info;
  LogLevel strategy_log_level = LogLevel::Info;
  // Where the candle files are: empty for `data` under the working directory when they are
  // loaded; a relative path is taken from the working directory when the backtest is built.
  std::filesystem::path data_dir;
  RealismOptions realism;
};

// The runtime of a built backtest: a handle over its record, which it owns.
class BacktestRuntime final : public Runtime {
 public:
  explicit BacktestRuntime(Shared<BacktestData> backtest) noexcept
      : backtest_(std::move(backtest)) {}

  const Shared<BacktestData>& record() const noexcept { return backtest_; }

  Status Run() override { return Run(nullptr); }
  // The run, reporting its progress to `progress` when it is not null.
  Status Run(Progress* progress);
  Result<PlaceOrderOutcome> PlaceOrder(Codes code, Direction direction, Side side, Decimal size,
                                       Decimal price, std::optional<std::string> id,
                                       std::optional<std::string> remark,
                                       const OrderTerms& terms = OrderTerms()) override;
  Result<PlaceOrderOutcome> PlaceMarketOrder(Codes code, Direction direction, Side side,
                                             Decimal size, std::optional<std::string> id,
                                             std::optional<std::string> remark,
                                             const OrderTerms& terms = OrderTerms()) override;
  Result<PlaceOrderOutcome> PlaceStopOrder(Codes code, Direction direction, Side side,
                                           Decimal size, Decimal trigger,
                                           std::optional<Decimal> price,
                                           std::optional<std::string> id,
                                           std::optional<std::string> remark,
                                           const OrderTerms& terms = OrderTerms()) override;
  Result<PlaceOrderOutcome> PlaceTrailingStop(Codes code, Direction direction, Side side,
                                              Decimal size, Decimal offset, bool percent,
                                              std::optional<std::string> id,
                                              std::optional<std::string> remark,
                                              const OrderTerms& terms) override;
  Result<BracketOutcome> PlaceBracketOrder(Codes code, Direction direction, Side side,
                                           Decimal size, Decimal price,
                                           std::optional<Decimal> take_profit,
                                           std::optional<BracketStop> stop,
                                           std::optional<std::string> remark,
                                           const OrderTerms& terms) override;
  Result<CancelOrderOutcome> LinkOrders(Codes code, std::string id_a, std::string id_b) override;
  Status AfterLinkedFill(Codes code, const Order& order, const Decimal& size) override;
  Status AfterLinkedCancel(Codes code, const Order& order) override;
  Result<CancelOrderOutcome> CancelOrder(Codes code, std::string id) override;

  // Enters the stop order `stop` of `code`, which has just left its pair's stop list because the
  // last price reached its trigger, through admission: as a limit order at its price, or as a
  // market order at the last price. A refusal cancels it, with an engine log line.
  Status EnterTriggeredStop(Codes code, const Order& stop);

  // Cancels the waiting stop order `stop` of `code`, whose expiry time has come, with an engine
  // log line; nothing when a hook has taken it out of the stop list already.
  Status ExpireStop(Codes code, const Order& stop);

 private:
  // Takes the active or waiting order `id` of `code` out of its book or list when `accept`
  // agrees to it, cancels it, releases what it froze, writes the engine log line `text` and
  // reports it. Nothing when there is no such order.
  Status CancelLinked(Codes code, std::string_view id,
                      bool (*accept)(const OrderData& order, std::string_view other),
                      std::string_view other, const std::string& text);
  // Puts the exit `exit` of a bracket in its book or list for `size`, its trail starting at
  // `price`, and reports it; or adds `size` to it once it is there.
  Status ActivateExit(Codes code, const Order& exit, const Decimal& size, const Decimal& price,
                      bool first);

  Shared<BacktestData> backtest_;
};

// Builds a backtest: the context with one symbol and position per pair, the strategy (through
// `factory`), the engine record and the runtime that owns it, to which the context refers; then
// hands the strategy the context and the backtest and starts it. Checks, in this order: the
// strategy can be made; begin and end parse and begin < end; no pair twice, a whole leverage, 1
// for spot pairs, above 0 for swaps; the funds. What was done before a failure stays done: the
// strategy object exists, pairs checked before a refused one stay in the map, and after the first
// injection the strategy may hold a working context, as long as it also took a reference to the
// context's runtime (the runtime goes with the failed build otherwise).
Result<std::shared_ptr<BacktestRuntime>> BuildBacktest(const BacktestSettings& settings,
                                                       StrategyFactory& factory);

}  // namespace quorix
