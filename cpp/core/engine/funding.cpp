/*
 * Loads each swap pair's funding-rate file for a run and settles due rows as simulated time
 * advances. Load clears the context's funding records, builds one schedule per swap pair from its
 * checked rows, and finds the earliest pending time. Each Settle call moves every pair's cursor
 * past the rows due at the step. It publishes each of those rows as the pair's funding record in
 * the context. It pays only rows at or after begin, changing margin by size × last price × rate
 * for each held side. It then recomputes the next due time.
 */
#include "core/engine/funding.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "core/candles/data_layout.h"
#include "core/candles/funding_file.h"
#include "core/engine/account.h"
#include "core/engine/candle_loading.h"
#include "core/engine/context_log.h"
#include "core/engine/liquidation.h"
#include "core/engine/texts.h"
#include "core/records/context.h"
#include "core/records/position.h"
#include "core/time/unix_time.h"
#include "core/values/float_text.h"

namespace quorix {
namespace {

// Every row's rate as a Decimal, by the rule of the candle opens, after checking that the times
// increase: two rows at one time would pay twice, and rows out of order would be taken late.
Result<std::vector<Decimal>> CheckRows(Codes code, const std::filesystem::path& path,
                                       const FundingTable& table) {
  std::vector<Decimal> rates;
  rates.reserve(table.rates.size());
  for (std::size_t row = 0; row < table.times.size(); ++row) {
    // Using <= catches both repeated times, which would pay twice, and times that go backward.
    if (row > 0 && table.times[row] <= table.times[row - 1]) {
      return Error::Message(texts::FundingTimesNotIncreasing(
          code, path, NanosToTime(table.times[row]), NanosToTime(table.times[row - 1])));
    }
    // FromDouble yields no value for a double it cannot represent, such as NaN; the error names
    // the row's time and its shortest text.
    const std::optional<Decimal> rate = Decimal::FromDouble(table.rates[row]);
    if (!rate) {
      return Error::Message(texts::InvalidFundingRate(code, path, NanosToTime(table.times[row]),
                                                      ShortestFixedText(table.rates[row])));
    }
    rates.push_back(*rate);
  }
  return rates;
}

// Reads through three locks in turn (position, side, size volume) and returns the side's total
// held size.
Decimal HeldSize(const Position& position, Direction direction) {
  const DirectionPosition side = position.Read([direction](const PositionData& p) {
    return direction == Direction::Long ? p.long_side : p.short_side;
  });
  return side.Read([](const DirectionPositionData& s) { return s.size.Read(&VolumeData::total); });
}

}  // namespace

Result<FundingPayments> FundingPayments::Load(const Shared<BacktestData>& backtest,
                                              std::span<const Codes> codes) {
  const auto [context, begin] = backtest.Read([](const BacktestData& b) {
    return std::pair(b.context, b.begin);
  });
  // A new run's records start from its own rows; handles a strategy kept keep the old values.
  context.Write([](ContextData& c) { c.funding_rates.Clear(); });
  const SymbolMap symbols = context.Read(&ContextData::symbols);
  QUORIX_ASSIGN_OR_RETURN(const std::filesystem::path data_dir, DataFolder(backtest));

  FundingPayments payments;
  // Begin in nanoseconds separates history rows, which are only observed, from rows that are paid.
  QUORIX_ASSIGN_OR_RETURN(payments.begin_nanos_, TimeToNanos(begin));
  for (const Codes code : codes) {
    // Spot pairs have no funding, so no file is read for them.
    if (!IsSwap(code)) continue;
    const std::filesystem::path path = FundingFilePath(data_dir, code);
    Result<FundingTable> table = ReadFundingTable(path);
    if (!table.ok()) return DataFileError(texts::kFundingFileUnreadable, code, path, table.error());
    QUORIX_ASSIGN_OR_RETURN(std::vector<Decimal> rates, CheckRows(code, path, *table));
    // The symbol handle is looked up once, so Pay reads the last price and position without going
    // back to the map.
    payments.pairs_.push_back(PairSchedule{
        .code = code,
        .symbol = symbols.Read([code](const SymbolTable& t) { return *t.Get(code); }),
        .times = std::move(table->times),
        .rates = std::move(rates),
        .raw_rates = std::move(table->rates),
        .mins = std::move(table->mins),
        .maxs = std::move(table->maxs),
    });
  }
  payments.FindNextDue();
  return payments;
}

void FundingPayments::FindNextDue() noexcept {
  // INT64 max means that no pair has a row left.
  next_due_ = std::numeric_limits<std::int64_t>::max();
  for (const PairSchedule& pair : pairs_) {
    if (pair.next < pair.times.size()) next_due_ = std::min(next_due_, pair.times[pair.next]);
  }
}

Status FundingPayments::Settle(BacktestRuntime& runtime, const MatchingScope& scope,
                               std::span<const Codes> codes, const Timestamp& step,
                               std::int64_t step_nanos) {
  for (PairSchedule& pair : pairs_) {
    // A step can settle several rows of a pair, in file order; for example, rows at 08:00 and
    // 16:00 are both handled at a step at or after 16:00.
    while (pair.next < pair.times.size() && pair.times[pair.next] <= step_nanos) {
      // The cursor moves before the row is observed or paid, so a failing Pay still leaves the row
      // consumed.
      const std::size_t row = pair.next++;
      Observe(scope.context, pair, row, step);
      // Rows inside the history window before begin update the published rate but move no margin.
      if (pair.times[row] >= begin_nanos_) {
        QUORIX_RETURN_NOT_OK(Pay(runtime, scope, codes, pair, row, step_nanos));
      }
    }
  }
  FindNextDue();
  return {};
}

void FundingPayments::Observe(const Context& context, PairSchedule& pair, std::size_t row,
                              const Timestamp& step) const {
  // The last row has no successor, so its next_time is its own time.
  const std::size_t following = row + 1 < pair.times.size() ? row + 1 : row;
  const FundingRateData data{
      .code = pair.code,
      .time = NanosToTime(pair.times[row]),
      .next_time = NanosToTime(pair.times[following]),
      .update_time = step,
      .rate = pair.raw_rates[row],
      .min = pair.mins[row],
      .max = pair.maxs[row],
  };
  // The record a strategy holds is updated in place; the first row of a run makes it.
  if (pair.observed) {
    // Keeps the same record object, so a handle the strategy already holds sees the new values.
    pair.observed->Write([&data](FundingRateData& f) { f = data; });
    return;
  }
  // The first row of the pair in this run creates the record and enters it in the context's map.
  pair.observed = FundingRate::Make(data);
  context.Write([&pair](ContextData& c) {
    c.funding_rates.InsertOrAssign(pair.code, *pair.observed);
  });
}

Status FundingPayments::Pay(BacktestRuntime& runtime, const MatchingScope& scope,
                            std::span<const Codes> codes, const PairSchedule& pair,
                            std::size_t row, std::int64_t step_nanos) const {
  const auto [last_price, position] = pair.symbol.Read([](const SymbolData& s) {
    return std::pair(s.last_price.value(), s.position);
  });
  const Decimal& rate = pair.rates[row];
  const Volume margin = scope.context.Read(&ContextData::margin);
  std::vector<FundingRecord> paid;
  for (const Direction direction : {Direction::Long, Direction::Short}) {
    const Decimal size = HeldSize(position, direction);
    // A side with nothing held neither pays nor receives.
    if (size <= Decimal()) continue;
    // For example, a long of 2 at 100 with rate 0.0001 gives value 200, amount 0.02 and change
    // −0.02; a short of the same size gets +0.02. A negative rate reverses both signs.
    QUORIX_ASSIGN_OR_RETURN(const Decimal value, size.Mul(last_price));
    QUORIX_ASSIGN_OR_RETURN(const Decimal amount, value.Mul(rate));
    // A long pays a positive rate and a short receives it.
    QUORIX_ASSIGN_OR_RETURN(const Decimal change,
                            direction == Direction::Long ? Decimal().Sub(amount) : amount);
    // Only the margin's total is changed here; avail is not touched.
    QUORIX_RETURN_NOT_OK(margin.Write([&change](VolumeData& v) -> Status {
      QUORIX_ASSIGN_OR_RETURN(v.total, v.total.Add(change));
      return {};
    }));
    paid.push_back(FundingRecord{.time = step_nanos,
                                 .code = pair.code,
                                 .direction = direction,
                                 .rate = rate,
                                 .size = size,
                                 .price = last_price,
                                 .amount = change});
  }
  // With no held side there is no record, flush, log, hook or liquidation check.
  if (paid.empty()) return {};
  // Records are appended long first, then short, after the existing entries.
  scope.record.Write([&paid](RunRecordData& r) {
    r.funding.insert(r.funding.end(), paid.begin(), paid.end());
  });

  // Only this pair's sides and the margin changed since the last recomputation.
  QUORIX_RETURN_NOT_OK(FlushPair(scope.context, pair.code));
  for (const FundingRecord& payment : paid) {
    QUORIX_RETURN_NOT_OK(Log(scope.context, LogSource::kEngine, LogLevel::Info,
                             texts::FundingPaid(payment.code, payment.direction, payment.rate,
                                                payment.size, payment.price, payment.amount)));
  }
  // The strategy's margin hook runs after every payment line is logged.
  QUORIX_RETURN_NOT_OK(scope.strategy->OnMargin());
  if (scope.realism.liquidation) {
    // The liquidation check runs only with liquidation realism, after the margin has moved.
    QUORIX_RETURN_NOT_OK(LiquidateIfUnderwater(runtime, scope, codes));
  }
  return {};
}

}  // namespace quorix
