// The run of a backtest: load every pair's candles, then step the simulated time one minute at a
// time from begin to end, both included.
#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/candles/candle_rules.h"
#include "core/engine/account.h"
#include "core/engine/backtest.h"
#include "core/engine/candle_loading.h"
#include "core/engine/context_log.h"
#include "core/engine/funding.h"
#include "core/engine/liquidation.h"
#include "core/engine/matching.h"
#include "core/engine/run_record.h"
#include "core/engine/signal_targets.h"
#include "core/engine/stop_orders.h"
#include "core/engine/texts.h"
#include "core/records/symbol.h"
#include "core/support/host.h"
#include "core/values/duration.h"
#include "core/values/float_conversion_cache.h"
#include "core/values/float_text.h"

namespace quorix {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// A float column of a candle table as Decimals (Decimal::FromDouble), converted in a tight pass
// a chunk of rows at a time rather than one value inside every minute. A chunk ends before the
// first float that has no Decimal, so that row is converted again, and fails, only when a minute
// reads it: the minutes before it run as they would have.
class DecimalColumn {
 public:
  // Bounds the memory to a few megabytes for a year of every pair with every column.
  static constexpr std::int64_t kChunkRows = 512;

  DecimalColumn() = default;
  // `cache` is the run's, shared by every column and outliving them.
  DecimalColumn(std::shared_ptr<arrow::DoubleArray> column, FloatConversionCache* cache)
      : column_(std::move(column)), cache_(cache) {}

  std::int64_t length() const { return column_->length(); }
  double Raw(std::int64_t row) const { return column_->Value(row); }

  // The Decimal of the float at `row` (in range), or nullptr when it has none.
  const Decimal* At(std::int64_t row) {
    if (row < begin_ || row >= end_) {
      Fill(row);
      if (end_ == row) return nullptr;
    }
    return &values_[static_cast<std::size_t>(row - begin_)];
  }

 private:
  // Converts the rows from `row` to the end of its chunk or the first that fails.
  void Fill(std::int64_t row) {
    const std::int64_t last = std::min(row + kChunkRows, column_->length());
    values_.resize(static_cast<std::size_t>(kChunkRows));
    const double* raw = column_->raw_values();
    std::int64_t converted = row;
    for (; converted < last; ++converted) {
      const std::optional<Decimal> value = cache_->Convert(raw[converted]);
      if (!value) break;
      values_[static_cast<std::size_t>(converted - row)] = *value;
    }
    begin_ = row;
    end_ = converted;
  }

  std::shared_ptr<arrow::DoubleArray> column_;
  FloatConversionCache* cache_ = nullptr;
  std::vector<Decimal> values_;
  // The rows [begin_, end_) that values_ holds.
  std::int64_t begin_ = 0;
  std::int64_t end_ = 0;
};

// What one pair needs at every step: its symbol and position and the open column of its stored
// candle table. They are held here so that the step reads them in place, without a map lookup
// per minute.
struct PairFeed {
  Codes code;
  Symbol symbol;
  Position position;
  std::shared_ptr<arrow::DoubleArray> opens;
  DecimalColumn highs;  // for the range fill model only
  DecimalColumn lows;
  DecimalColumn volumes;  // for the volume limit only
};

// The feeds of `codes`, from the tables that loading stored; with their volume column when
// `volumes`. Their conversions go through `cache`.
Result<std::vector<PairFeed>> OpenFeeds(const Context& context, const SymbolMap& symbols,
                                        const std::vector<Codes>& codes, bool volumes,
                                        FloatConversionCache* cache) {
  std::vector<PairFeed> feeds;
  feeds.reserve(codes.size());
  for (const Codes code : codes) {
    // Columns 1 to 3 (open, high, low), and 5 (volume) when `volumes`, or nothing when the
    // table is not what loading stores.
    std::optional<PairFeed> feed = context.Read([code, volumes, cache](const ContextData& c) {
      const int needed = volumes ? 6 : 4;
      const std::shared_ptr<arrow::RecordBatch>* table = c.histories.Get(code);
      if (table == nullptr || *table == nullptr || (*table)->num_columns() < needed) {
        return std::optional<PairFeed>();
      }
      PairFeed columns{.code = code};
      const std::shared_ptr<arrow::Array>& opens = (*table)->column(1);
      if (opens->type_id() != arrow::Type::DOUBLE) return std::optional<PairFeed>();
      columns.opens = std::static_pointer_cast<arrow::DoubleArray>(opens);
      const std::pair<int, DecimalColumn*> targets[] = {
          {2, &columns.highs}, {3, &columns.lows}, {5, &columns.volumes}};
      for (const auto& [index, target] : std::span(targets).first(volumes ? 3 : 2)) {
        const std::shared_ptr<arrow::Array>& column = (*table)->column(index);
        if (column->type_id() != arrow::Type::DOUBLE) return std::optional<PairFeed>();
        *target = DecimalColumn(std::static_pointer_cast<arrow::DoubleArray>(column), cache);
      }
      return std::optional(std::move(columns));
    });
    if (!feed) return Error::Message(texts::NoOpen(code));
    feed->symbol = symbols.Read([code](const SymbolTable& table) { return *table.Get(code); });
    feed->position = feed->symbol.Read(&SymbolData::position);
    feeds.push_back(*std::move(feed));
  }
  return feeds;
}

// Whether the engine itself reads the pair's price this minute: the position holds something
// (its profit is recomputed) or orders wait in its book (matching compares them with it). A
// waiting stop order reads it too, but stops are few: asking every pair every minute would cost
// more than converting their prices when they are read.
bool EngineReadsPrice(const PairFeed& feed) {
  return feed.position.Read([](const PositionData& p) {
    return !p.flat || !p.orders.Read([](const OrderTable& orders) { return orders.empty(); });
  });
}

// Sets the pair's last price to the open of the candle at row `offset`: converted now when the
// engine reads it this minute, through the run's cache; otherwise when something asks for it.
Status SetLastPrice(PairFeed& feed, std::uint64_t offset, FloatConversionCache& conversions) {
  if (offset >= static_cast<std::uint64_t>(feed.opens->length())) {
    return Error::Message(texts::NoOpen(feed.code));
  }
  const double open = feed.opens->Value(static_cast<std::int64_t>(offset));
  std::optional<LastPrice> price;
  if (EngineReadsPrice(feed)) {
    if (const std::optional<Decimal> converted = conversions.Convert(open)) {
      price = LastPrice(*converted);
    }
  } else if (LastPrice::Converts(open)) {
    price = LastPrice::Deferred(open);
  }
  if (!price) {
    return Error::Message(texts::OpenNotConvertible(feed.code, ShortestFixedText(open)));
  }
  feed.symbol.Write([&price](SymbolData& s) { s.last_price = *price; });
  return {};
}

// The minute's high and low of the pair, for the range fill model, refused when the high is below
// the low. Rows are in range: the open of the same row was read first.
Result<CandleRange> ReadRange(PairFeed& feed, std::uint64_t offset) {
  const auto row = static_cast<std::int64_t>(offset);
  CandleRange range;
  const std::pair<std::string_view, DecimalColumn*> columns[] = {{texts::kHigh, &feed.highs},
                                                                  {texts::kLow, &feed.lows}};
  Decimal* const targets[] = {&range.high, &range.low};
  for (int i = 0; i < 2; ++i) {
    const Decimal* price = columns[i].second->At(row);
    if (price == nullptr) {
      return Error::Message(texts::PriceNotConvertible(
          columns[i].first, feed.code, ShortestFixedText(columns[i].second->Raw(row))));
    }
    *targets[i] = *price;
  }
  // A limit could fill at a price that no trade reached: the candle itself is wrong.
  if (IsBrokenRange(range.high, range.low)) {
    return Error::Message(texts::HighBelowLow(feed.code, ShortestFixedText(feed.highs.Raw(row)),
                                              ShortestFixedText(feed.lows.Raw(row))));
  }
  return range;
}

// The most one order of the pair fills this minute under the volume limit: the minute's candle
// volume times the limit. Rows are in range: the open of the same row was read first.
Result<Decimal> ReadVolumeCap(PairFeed& feed, std::uint64_t offset,
                              const RealismOptions& realism) {
  const auto row = static_cast<std::int64_t>(offset);
  const Decimal* amount = feed.volumes.At(row);
  if (!IsUsableVolume(amount)) {
    return Error::Message(
        texts::VolumeNotConvertible(feed.code, ShortestFixedText(feed.volumes.Raw(row))));
  }
  return VolumeCap(realism, *amount);
}

// The timers of a step: every minute; on the hour; at midnight. Clock time is read at the
// step's own offset (+08:00), so the day starts at 16:00 UTC.
Status FireTimers(Strategy& strategy, const Timestamp& current) {
  const std::int64_t local = current.unix_seconds() + current.offset();
  const std::int64_t second_of_day = ((local % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay;
  QUORIX_RETURN_NOT_OK(strategy.OnTimer(Timer::Minutely));
  if ((second_of_day / 60) % 60 != 0) return {};
  QUORIX_RETURN_NOT_OK(strategy.OnTimer(Timer::Hourly));
  if (second_of_day >= 3600) return {};
  return strategy.OnTimer(Timer::Daily);
}

// The stored candle tables are read by this run's loop alone and are not visible from Python:
// they go when the run ends, however it ends, so that engines kept alive for the whole process
// (every backtest is) do not keep a year of candles each.
class HistoriesRelease {
 public:
  explicit HistoriesRelease(Context context) noexcept : context_(std::move(context)) {}
  HistoriesRelease(const HistoriesRelease&) = delete;
  HistoriesRelease& operator=(const HistoriesRelease&) = delete;
  ~HistoriesRelease() {
    context_.Write([](ContextData& c) { c.histories.Clear(); });
  }

 private:
  Context context_;
};

// Marks the backtest as running for the life of the run, however it ends.
class RunningMark {
 public:
  explicit RunningMark(Shared<BacktestData> backtest) noexcept : backtest_(std::move(backtest)) {}
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  ~RunningMark() {
    backtest_.Write([](BacktestData& b) { b.running = false; });
  }

 private:
  Shared<BacktestData> backtest_;
};

// Reports a run's progress: before the first minute, then at most every `kInterval` while it
// runs (the clock is read only every `kClockEvery` minutes), and after the last minute.
class ProgressReports {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};
  static constexpr std::uint32_t kClockEvery = 64;

  ProgressReports(Progress* progress, std::uint64_t total) : progress_(progress), total_(total) {}

  Status Start() { return Send(0); }
  Status AfterMinute(std::uint64_t done) {
    if (progress_ == nullptr || --countdown_ != 0) return {};
    countdown_ = kClockEvery;
    if (std::chrono::steady_clock::now() - last_ < kInterval) return {};
    return Send(done);
  }
  Status Finish() { return Send(total_); }

 private:
  Status Send(std::uint64_t done) {
    if (progress_ == nullptr) return {};
    last_ = std::chrono::steady_clock::now();
    return progress_->Report(done, total_);
  }

  Progress* progress_;
  std::uint64_t total_;
  std::uint32_t countdown_ = kClockEvery;
  std::chrono::steady_clock::time_point last_;
};

// The minutes of a run: begin, and every whole minute after it up to end.
std::uint64_t MinutesOf(const Timestamp& begin, const Timestamp& end) {
  const std::int64_t seconds = end.unix_seconds() - begin.unix_seconds() -
                               (end.nanos() < begin.nanos() ? 1 : 0);
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds / 60) + 1;
}

}  // namespace

Status BacktestRuntime::Run(Progress* progress) {
  const bool already_running =
      backtest_.Write([](BacktestData& b) { return std::exchange(b.running, true); });
  if (already_running) return Error::Message(texts::kAlreadyRunning);
  const RunningMark running(backtest_);

  const auto start = std::chrono::steady_clock::now();
  const auto [strategy, context] = backtest_.Read([](const BacktestData& b) {
    return std::pair(b.strategy, b.context);
  });
  const SymbolMap symbols = context.Read(&ContextData::symbols);
  const std::vector<Codes> codes = symbols.Read([](const SymbolTable& table) {
    std::vector<Codes> listed;
    listed.reserve(table.size());
    for (const auto& [code, symbol] : table) listed.push_back(code);
    return listed;
  });

  const auto [begin, end, previous] = backtest_.Read([](const BacktestData& b) {
    return std::tuple(b.begin, b.end, b.record);
  });
  // The record starts before the candles are handed over: what the history hooks place belongs
  // to this run.
  QUORIX_ASSIGN_OR_RETURN(const RunRecord record, StartRunRecord(previous, context, begin));
  backtest_.Write([&record](BacktestData& b) { b.record = record; });

  const HistoriesRelease release(context);
  QUORIX_RETURN_NOT_OK(LoadCandles(backtest_, codes));
  const MatchingScope matching = TakeMatchingScope(backtest_);
  // On the heap: 96 KiB is too much for a stack that a hook's thread may have made small.
  const auto conversions = std::make_unique<FloatConversionCache>();
  QUORIX_ASSIGN_OR_RETURN(
      std::vector<PairFeed> feeds,
      OpenFeeds(context, symbols, codes, matching.realism.volume_limit.has_value(),
                conversions.get()));

  std::optional<LiquidationCheck> liquidation;
  if (matching.realism.liquidation) liquidation.emplace(symbols, codes);
  const bool in_range = matching.realism.fill_model == FillModel::kRange;
  const bool with_funding = matching.realism.funding;
  FundingPayments funding;
  if (with_funding) {
    QUORIX_ASSIGN_OR_RETURN(funding, FundingPayments::Load(backtest_, codes));
  }
  std::vector<CandleRange> ranges(in_range ? feeds.size() : 0);
  std::vector<Decimal> caps(matching.realism.volume_limit ? feeds.size() : 0);
  const std::uint64_t minutes = MinutesOf(begin, end);
  ReserveMinutes(record, minutes);
  // Opened after loading: the history hooks are where a signal strategy hands its targets over.
  QUORIX_ASSIGN_OR_RETURN(SignalStep signal_step, SignalStep::Open(*this));
  ProgressReports reports(progress, minutes);
  QUORIX_RETURN_NOT_OK(reports.Start());
  std::optional<Timestamp> current = begin;
  std::uint64_t done = 0;
  Host& host = CurrentHost();
  bool first_step = true;
  // The row of the minute. Only this loop moves the backtest's offset (Python reads it, and a
  // second run of the same backtest is refused), so it is read once and then kept here.
  std::uint64_t offset = backtest_.Read(&BacktestData::offset);
  while (current && *current <= end) {
    // Hooks that run no interpreted code (C functions) never give the host a chance to act on
    // Ctrl-C; asking once a minute, before the minute starts, keeps `offset` the count of the
    // minutes that completed.
    QUORIX_RETURN_NOT_OK(host.CheckInterrupts());
    context.Write([&](ContextData& c) { c.time = *current; });
    for (PairFeed& feed : feeds) {
      QUORIX_RETURN_NOT_OK(SetLastPrice(feed, offset, *conversions));
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      QUORIX_ASSIGN_OR_RETURN(ranges[i], ReadRange(feeds[i], offset));
    }
    for (std::size_t i = 0; i < caps.size(); ++i) {
      QUORIX_ASSIGN_OR_RETURN(caps[i], ReadVolumeCap(feeds[i], offset, matching.realism));
    }
    // Between two minutes every other change was recomputed as it happened, so a minute needs
    // only the profit at its new prices; the first minute of a run recomputes everything, which
    // also puts right whatever an earlier run that failed halfway left behind.
    QUORIX_RETURN_NOT_OK(first_step ? Flush(context) : FlushPrices(context));
    first_step = false;
    if (liquidation) QUORIX_RETURN_NOT_OK(liquidation->Run(*this, matching));
    if (with_funding) {
      const std::int64_t step_nanos = funding.StepNanos(done);
      if (funding.Due(step_nanos)) {
        QUORIX_RETURN_NOT_OK(funding.Settle(*this, matching, codes, *current, step_nanos));
      }
    }
    // Stops wait for the prices of this minute as liquidation and funding left them: liquidation
    // cancels the swaps'.
    if (backtest_.Read(&BacktestData::waiting_stops) != 0) {
      QUORIX_RETURN_NOT_OK(TriggerStopOrders(*this, matching, codes, ranges));
    }
    QUORIX_RETURN_NOT_OK(ProcessOrders(matching, codes, ranges, caps));
    QUORIX_RETURN_NOT_OK(RecordMinute(record, context));
    // Where a strategy's tick would place its orders: they fill at the next open alike.
    if (!signal_step.empty()) QUORIX_RETURN_NOT_OK(signal_step.Run(*this, done));
    QUORIX_RETURN_NOT_OK(strategy->OnBacktestTick());
    QUORIX_RETURN_NOT_OK(FireTimers(*strategy, *current));
    // A minute past the last representable one cannot be a step: the loop ends there.
    current = current->PlusSeconds(60);
    backtest_.Write([next = ++offset](BacktestData& b) { b.offset = next; });
    QUORIX_RETURN_NOT_OK(reports.AfterMinute(++done));
  }
  QUORIX_RETURN_NOT_OK(reports.Finish());

  QUORIX_RETURN_NOT_OK(strategy->OnStop());
  const Duration elapsed = Duration::FromChrono(std::chrono::steady_clock::now() - start);
  return Log(context, LogSource::kEngine, LogLevel::Info, texts::RunFinished(elapsed));
}

}  // namespace quorix
