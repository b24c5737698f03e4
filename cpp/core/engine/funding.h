// Funding payments of the perpetual swaps: the realism option that charges or credits each open
// swap side at the funding times of its pair.
//
// Each swap pair of a run has a funding file, `funding/{stem}.feather` in the data folder with
// the stem of its candle file, whose funding times increase strictly and whose rates are finite.
// At every step the rows whose time has come (at or before the step) are taken in file order:
// the pair's FundingRate record in the context shows the latest, and a row at or after `begin` is
// paid. Paying a row: every side with a size, long then short, pays size × last price × rate out
// of margin.total when long, and receives it when short (a negative rate reverses both); then the
// pair is recomputed, an engine log line is written per side, `__on_margin__` is called, and with
// the liquidation option the liquidation check runs. Rows before `begin` are observations only:
// the latest of them is what the first minute reads.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/catalogue/codes.h"
#include "core/engine/backtest.h"
#include "core/engine/matching.h"
#include "core/records/symbol.h"
#include "core/support/result.h"
#include "core/values/decimal.h"
#include "core/values/timestamp.h"

namespace quorix {

class FundingPayments {
 public:
  // A schedule with nothing ever due: the run without the option.
  FundingPayments() = default;

  // Reads the funding file of every swap pair among `codes` and checks its rows; forgets the
  // observations of an earlier run. Errors name the pair and the file:
  // "资金费率文件读取失败. 交易对: {code}, 文件: {path}" (with the reader's text as the cause),
  // "资金费率时间必须递增. 交易对: {code}, 文件: {path}, 时间: {time}, 上一时间: {time}",
  // "资金费率无效. 交易对: {code}, 文件: {path}, 时间: {time}, 资金费率: {rate}".
  static Result<FundingPayments> Load(const Shared<BacktestData>& backtest,
                                      std::span<const Codes> codes);

  // The instant of the run's step that follows `minutes_done` completed minutes: every step is a
  // whole number of minutes after begin.
  std::int64_t StepNanos(std::uint64_t minutes_done) const noexcept {
    return begin_nanos_ + static_cast<std::int64_t>(minutes_done) * kNanosPerMinute;
  }

  // Whether some row's time has come at the step at `step_nanos`. One comparison: it is asked
  // every minute.
  bool Due(std::int64_t step_nanos) const noexcept { return step_nanos >= next_due_; }

  // Takes and pays every row whose time has come at the step `step` (`step_nanos`), pair by pair
  // in the order of `codes`, each pair's rows in time order.
  Status Settle(BacktestRuntime& runtime, const MatchingScope& scope, std::span<const Codes> codes,
                const Timestamp& step, std::int64_t step_nanos);

 private:
  struct PairSchedule {
    Codes code{};
    Symbol symbol;
    std::vector<std::int64_t> times;
    std::vector<Decimal> rates;  // each row's rate as the engine pays it
    std::vector<double> raw_rates;
    std::vector<double> mins;
    std::vector<double> maxs;
    // The first row not yet taken.
    std::size_t next = 0;
    // The pair's record in the context, once a row was taken.
    std::optional<FundingRate> observed;
  };

  void Observe(const Context& context, PairSchedule& pair, std::size_t row,
               const Timestamp& step) const;
  Status Pay(BacktestRuntime& runtime, const MatchingScope& scope, std::span<const Codes> codes,
             const PairSchedule& pair, std::size_t row, std::int64_t step_nanos) const;
  void FindNextDue() noexcept;

  static constexpr std::int64_t kNanosPerMinute = 60'000'000'000;

  std::vector<PairSchedule> pairs_;
  std::int64_t begin_nanos_ = 0;
  std::int64_t next_due_ = std::numeric_limits<std::int64_t>::max();
};

}  // namespace quorix
