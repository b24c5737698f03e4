// Signal targets: a position per minute, decided before the run by a vectorised function, that
// the engine trades toward itself, with no strategy call per minute.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue/codes.h"
#include "core/records/position.h"
#include "core/records/symbol.h"
#include "core/support/result.h"
#include "core/values/decimal.h"
#include "core/values/timestamp.h"

namespace quorix {

class BacktestRuntime;  // core/engine/backtest.h

// One pair's targets: the position in coins wanted at each minute of the run (signed for a swap:
// above 0 long, below 0 short), NaN for "no change". Kept as the floats the strategy handed over,
// converted as the engine's candle prices are, and only when a value differs from the previous one.
struct PairTargets {
  Codes code{};
  std::vector<double> values;
};

// How the orders toward the targets are placed: market orders, or limits `price_offset` from the
// open (below it for a purchase, above it for a sale) when set.
struct SignalOrders {
  std::vector<PairTargets> pairs;
  std::optional<Decimal> price_offset;
};

// A minute at which the engine could not trade toward a pair's target: the account refused an
// order (the reason is its refusal text). Kept for the run's result.
struct TargetMiss {
  Timestamp time;
  Codes code{};
  Decimal target;
  std::string reason;
};

// Trades toward the targets of minute `minute` (0 for the run's first) of every pair. Called once
// a minute where the strategy's tick would place its own orders, so that the orders go through
// the same admission and fill at the next open. Orders the account cannot carry are refused and
// reported together in one engine log line for the minute.
class SignalStep {
 public:
  // Empty when the backtest has no targets; then Run is never asked for anything.
  static Result<SignalStep> Open(BacktestRuntime& runtime);

  bool empty() const { return pairs_.empty(); }
  Status Run(BacktestRuntime& runtime, std::uint64_t minute);

 private:
  struct Pair {
    Codes code{};
    Symbol symbol;
    Position position;
    const std::vector<double>* values = nullptr;
    // The last target converted, and its float, so that a run of equal targets converts once.
    double last_raw = 0;
    std::optional<Decimal> last;
  };
  std::vector<Pair> pairs_;
  std::optional<Decimal> price_offset_;
  // Whether an order toward a target can still rest when the next minute's targets come: a
  // limit, or a market order's part under the volume limit.
  bool orders_may_rest_ = false;
  // Keeps the float columns alive for the run.
  std::shared_ptr<const SignalOrders> orders_;
};

}  // namespace quorix
