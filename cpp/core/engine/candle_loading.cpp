#include "core/engine/candle_loading.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <arrow/array/array_primitive.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "core/candles/candle_cache.h"
#include "core/candles/candle_file.h"
#include "core/candles/data_layout.h"
#include "core/candles/candle_rules.h"
#include "core/engine/context_log.h"
#include "core/engine/texts.h"
#include "core/support/host.h"
#include "core/support/read_ahead.h"
#include "core/time/unix_time.h"
#include "core/values/duration.h"
#include "core/values/float_text.h"
#include "core/values/timestamp.h"

namespace quorix {
namespace {

constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::int64_t kNanosPerMinute = 60'000'000'000;

// begin − offset minutes, at begin's offset. The count comes from the user's history_size, so
// a count too large for the calendar (or for seconds in 64 bits) is an error, not an overflow.
Result<Timestamp> HistoryStart(const Timestamp& begin, std::uint64_t offset) {
  constexpr auto kMaxMinutes =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kSecondsPerMinute);
  std::optional<Timestamp> start;
  if (offset <= kMaxMinutes) {
    start = begin.PlusSeconds(-static_cast<std::int64_t>(offset) * kSecondsPerMinute);
  }
  if (!start) {
    return Error::Message(texts::HistoryStartOutOfRange(begin, offset));
  }
  return *start;
}

// Whole minutes from `from` to `to`, truncated toward zero. The difference of two int64 counts
// may not fit in an int64, so it is taken in unsigned arithmetic, where it wraps exactly.
std::int64_t WholeMinutesBetween(std::int64_t from, std::int64_t to) {
  const auto distance = [](std::int64_t low, std::int64_t high) {
    return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  };
  constexpr auto kMinute = static_cast<std::uint64_t>(kNanosPerMinute);
  if (from <= to) return static_cast<std::int64_t>(distance(from, to) / kMinute);
  return -static_cast<std::int64_t>(distance(to, from) / kMinute);
}

// What every pair's window is cut by, fixed once per load.
struct Window {
  Timestamp begin;
  Timestamp end;
  std::uint64_t offset = 0;     // minutes of history before begin
  Timestamp history_start;      // begin − offset minutes
  std::int64_t start_key = 0;   // nanoseconds of history_start
  std::int64_t end_key = 0;     // nanoseconds of end
  std::int64_t minutes = 0;     // whole minutes from history_start to end
};

Result<Window> ReadWindow(const Shared<BacktestData>& backtest) {
  Window window;
  std::tie(window.begin, window.offset) = backtest.Read([](const BacktestData& b) {
    return std::pair(b.begin, b.offset);
  });
  QUORIX_ASSIGN_OR_RETURN(window.history_start, HistoryStart(window.begin, window.offset));
  QUORIX_ASSIGN_OR_RETURN(window.start_key, TimeToNanos(window.history_start));
  window.end = backtest.Read(&BacktestData::end);
  QUORIX_ASSIGN_OR_RETURN(window.end_key, TimeToNanos(window.end));
  window.minutes = WholeMinutesBetween(window.start_key, window.end_key);
  return window;
}

// A pair's window as its read left it, and how long the read took.
struct ReadPair {
  std::shared_ptr<arrow::RecordBatch> rows;
  Duration elapsed;
};

// A window the file does not cover: the first line says how, the next ones what the file holds
// (all of it, not only the batches read) and what the run needed, so that the user can see which
// end is short.
Error IncompleteError(std::string_view first_line, const std::filesystem::path& path,
                      const CandleFile& file, const Window& window) {
  const std::string held =
      file.num_rows() == 0 ? std::string(texts::kEmptyFile)
                           : texts::FileSpan(NanosToTime(file.TimeAt(0)),
                                             NanosToTime(file.TimeAt(file.num_rows() - 1)));
  return Error::Message(texts::IncompleteDataDetail(first_line, path, held, window.history_start,
                                                    window.end, window.begin, window.offset));
}

// Every row of the window, in one pass over its times and opens; the first wrong row is reported.
// - Each row one minute after the one before. The two bounds and the count between them match
//   already, so a row out of step comes with a duplicate or a row out of place elsewhere, and
//   would put every later price on the wrong minute. The rows before the first wrong one lie on
//   the window's minutes, so the minute expected after them never passes the end. The last row
//   is the one at `end`: when `end` lies inside a minute (00:10:30), it is the row at that
//   instant, which the last step reads for its whole minute, `last_step` after the row before.
// - No negative open (IsNegativeOpen): a spot buy at −5 would add to the cash. NaN and the
//   infinities are left to the minute that reads them, which refuses any open it cannot turn
//   into a Decimal.
Status CheckWindowRows(Codes code, const std::filesystem::path& path,
                       std::span<const std::int64_t> times, std::span<const double> opens,
                       std::int64_t last_step) {
  for (std::size_t row = 0; row < times.size(); ++row) {
    const std::int64_t step = row + 1 == times.size() ? last_step : kNanosPerMinute;
    if (row > 0 && times[row] != times[row - 1] + step) {
      return Error::Message(texts::RowsNotContinuous(code, path, NanosToTime(times[row]),
                                                     NanosToTime(times[row - 1] + step)));
    }
    const double open = opens[row];
    if (IsNegativeOpen(open)) {
      return Error::Message(
          texts::NegativeOpen(code, NanosToTime(times[row]), ShortestFixedText(open)));
    }
  }
  return {};
}

// The rows from the history start to `end`, after checking that they are one row per minute, in
// order, with no negative open. The whole file's times are read to find the window's bounds (the
// first row at each) and count the rows between them, exactly as if the whole file had been
// read; the other columns only of the batches that hold the window. Batches outside it are not
// validated beyond their time column: their prices are never seen by the run. With
// `in_parallel`, the batches of a window are decompressed on worker threads.
Result<std::shared_ptr<arrow::RecordBatch>> ReadCandleWindow(Codes code,
                                                             const std::filesystem::path& path,
                                                             const Window& window,
                                                             bool in_parallel) {
  Result<CandleFile> file = CandleFile::Open(path);
  if (!file.ok()) return DataFileError(texts::kCandleFileUnreadable, code, path, file.error());
  const std::optional<std::int64_t> s = file->FindTime(window.start_key);
  const std::optional<std::int64_t> e = file->FindTime(window.end_key);
  if (!s || !e) return IncompleteError(texts::IncompleteData(code), path, *file, window);
  if (*e - *s != window.minutes) {
    return IncompleteError(texts::IncompleteData(code, *e - *s, window.minutes), path, *file,
                           window);
  }
  Result<std::shared_ptr<arrow::RecordBatch>> rows = file->ReadRows(*s, *e - *s + 1, in_parallel);
  if (!rows.ok()) return DataFileError(texts::kCandleFileUnreadable, code, path, rows.error());
  const std::shared_ptr<arrow::RecordBatch>& cut = *rows;
  // The schema makes column 0 nanosecond times and column 1 doubles, as long as the window.
  const auto& time_array = static_cast<const arrow::TimestampArray&>(*cut->column(0));
  const auto& open_array = static_cast<const arrow::DoubleArray&>(*cut->column(1));
  const auto length = static_cast<std::size_t>(cut->num_rows());
  // A minute plus the part of a minute by which `end` passes the last whole minute.
  const std::int64_t last_step =
      kNanosPerMinute + (window.end_key - window.start_key - window.minutes * kNanosPerMinute);
  QUORIX_RETURN_NOT_OK(CheckWindowRows(code, path, {time_array.raw_values(), length},
                                       {open_array.raw_values(), length}, last_step));
  return cut;
}

}  // namespace

Error DataFileError(std::string_view failure, Codes code, const std::filesystem::path& path,
                    const Error& cause) {
  if (cause.kind() != Error::Kind::kMessage) return cause;
  return Error::Message(texts::DataFileFailure(failure, code, path), {cause.text()});
}

Result<std::filesystem::path> DataFolder(const Shared<BacktestData>& backtest) {
  std::filesystem::path data_dir = backtest.Read(&BacktestData::data_dir);
  if (data_dir.empty()) {
    std::error_code cwd_error;
    const std::filesystem::path cwd = std::filesystem::current_path(cwd_error);
    if (cwd_error) return Error::Message(cwd_error.message());
    data_dir = cwd / "data";
  }
  return data_dir;
}

Status LoadCandles(const Shared<BacktestData>& backtest, std::span<const Codes> codes) {
  const auto [context, strategy] = backtest.Read([](const BacktestData& b) {
    return std::pair(b.context, b.strategy);
  });

  QUORIX_ASSIGN_OR_RETURN(const std::filesystem::path data_dir, DataFolder(backtest));

  QUORIX_ASSIGN_OR_RETURN(const Window window, ReadWindow(backtest));

  std::vector<std::filesystem::path> paths;
  paths.reserve(codes.size());
  for (const Codes code : codes) paths.push_back(CandleFilePath(data_dir, code));
  // Each pair's read touches only its own slot, its file and the thread-safe window cache: it
  // may run on a worker thread, where nothing of the host, the records or the logger is reached.
  std::vector<ReadPair> reads(codes.size());
  // Files read side by side keep the cores busy already; a lone file (one pair, or one CPU) has
  // its batches read side by side instead, when there are cores for that.
  const std::size_t file_workers = ReadAheadWorkers(codes.size());
  const bool batches_in_parallel = file_workers == 0;
  // Declared after what its reads use, so that its workers are joined before any of it goes.
  ReadAhead ahead(codes.size(), file_workers, [&](std::size_t index) -> Status {
    const auto started = std::chrono::steady_clock::now();
    const std::filesystem::path& path = paths[index];
    QUORIX_ASSIGN_OR_RETURN(
        reads[index].rows,
        ReadCandleWindowCached(path, window.start_key, window.end_key,
                               [&] {
                                 return ReadCandleWindow(codes[index], path, window,
                                                         batches_in_parallel);
                               }));
    reads[index].elapsed = Duration::FromChrono(std::chrono::steady_clock::now() - started);
    return {};
  });

  // The pairs' turns come in order, whoever read their files: the same texts, the same order of
  // hooks, the error of the first failing pair.
  for (std::size_t index = 0; index < codes.size(); ++index) {
    const Codes code = codes[index];
    QUORIX_RETURN_NOT_OK(CurrentHost().CheckInterrupts());
    QUORIX_RETURN_NOT_OK(ahead.Wait(index));
    const std::shared_ptr<arrow::RecordBatch> cut = std::move(reads[index].rows);

    // The window's text runs to thousands of characters; build it only for a line that is
    // written.
    if (WouldLog(context, LogSource::kEngine, LogLevel::Debug)) {
      QUORIX_RETURN_NOT_OK(Log(context, LogSource::kEngine, LogLevel::Debug,
                               texts::CandlesLoaded(code, reads[index].elapsed, cut->ToString())));
    }

    context.Write([&](ContextData& c) { c.histories.InsertOrAssign(code, cut); });
    QUORIX_RETURN_NOT_OK(strategy->OnHistoryCandle(code, cut));
  }
  return {};
}

}  // namespace quorix
