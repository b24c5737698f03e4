// Loading each pair's candle window at the start of a run, against candle files that the tests
// write themselves with Arrow's IPC file writer.
#include "core/engine/candle_loading.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arrow/array/array_primitive.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/compression.h>
#include <gtest/gtest.h>

#include "core/candles/candle_file.h"
#include "core/candles/data_layout.h"
#include "core/catalogue/enumeration.h"
#include "core/engine/backtest.h"
#include "core/support/host.h"
#include "host_scope.h"
#include "one_cpu.h"
#include "quiet_strategy.h"

namespace quorix {
namespace {

constexpr std::int64_t kMinute = 60'000'000'000;
// 2024-01-01 00:00:00 +08:00, the `begin` of every test.
constexpr std::int64_t kBegin = 1'704'038'400'000'000'000;
// 2024-01-02 00:00:00 +08:00, the usual `end`.
constexpr std::int64_t kEnd = kBegin + 1440 * kMinute;
// 5000 minutes before kBegin: 2023-12-28 12:40:00 +08:00.
constexpr std::int64_t kHistoryStart = kBegin - 5000 * kMinute;
// From kHistoryStart to kEnd.
constexpr std::int64_t kWindowMinutes = 6440;

const Codes kBtc = *EnumFromName<Codes>("BTC_SWAP");
const Codes kEth = *EnumFromName<Codes>("ETH_SWAP");
const Codes kPurr = *EnumFromName<Codes>("PURR");

// One time per minute from `first`, `count` of them.
std::vector<std::int64_t> Minutes(std::int64_t first, std::int64_t count) {
  std::vector<std::int64_t> times;
  for (std::int64_t i = 0; i < count; ++i) times.push_back(first + i * kMinute);
  return times;
}

// Minutes from `first` to `last`, both included.
std::vector<std::int64_t> MinutesThrough(std::int64_t first, std::int64_t last) {
  return Minutes(first, (last - first) / kMinute + 1);
}

// The open of file row i: exact in binary, so it can be compared with ==.
double OpenOfRow(std::int64_t row) { return 100.0 + static_cast<double>(row) / 4; }

// How a test file departs from a good candle file.
struct FileShape {
  std::string zone = "Asia/Shanghai";
  bool float32_high = false;
  bool int_volume = false;
  // File rows whose close is null.
  std::vector<std::int64_t> null_close_rows;
  bool extra_column = false;
  // Rows per record batch, in file order; the rows left over form one last batch.
  std::vector<std::int64_t> batch_rows;
  // (file row, open) in place of OpenOfRow.
  std::vector<std::pair<std::int64_t, double>> opens;
  arrow::Compression::type compression = arrow::Compression::UNCOMPRESSED;
};

template <typename Builder, typename Make>
std::shared_ptr<arrow::Array> Column(Builder builder, std::size_t rows, Make make) {
  for (std::size_t row = 0; row < rows; ++row) {
    const auto value = make(static_cast<std::int64_t>(row));
    if (value) {
      EXPECT_TRUE(builder.Append(*value).ok());
    } else {
      EXPECT_TRUE(builder.AppendNull().ok());
    }
  }
  return builder.Finish().ValueOrDie();
}

template <typename T>
std::optional<T> Always(T value) {
  return value;
}

std::shared_ptr<arrow::RecordBatch> CandleRows(const std::vector<std::int64_t>& times,
                                               const FileShape& shape) {
  const std::size_t rows = times.size();
  const auto time_type = arrow::timestamp(arrow::TimeUnit::NANO, shape.zone);
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  const auto add = [&](std::string name, std::shared_ptr<arrow::Array> column) {
    fields.push_back(arrow::field(std::move(name), column->type()));
    columns.push_back(std::move(column));
  };
  add("time", Column(arrow::TimestampBuilder(time_type, arrow::default_memory_pool()), rows,
                     [&](std::int64_t i) { return Always(times[i]); }));
  add("open", Column(arrow::DoubleBuilder(), rows, [&](std::int64_t i) {
        for (const auto& [row, open] : shape.opens) {
          if (row == i) return Always(open);
        }
        return Always(OpenOfRow(i));
      }));
  if (shape.float32_high) {
    add("high", Column(arrow::FloatBuilder(), rows, [](std::int64_t i) {
          return Always(static_cast<float>(OpenOfRow(i) + 1));
        }));
  } else {
    add("high", Column(arrow::DoubleBuilder(), rows, [](std::int64_t i) {
          return Always(OpenOfRow(i) + 1);
        }));
  }
  add("low", Column(arrow::DoubleBuilder(), rows, [](std::int64_t i) {
        return Always(OpenOfRow(i) - 1);
      }));
  add("close", Column(arrow::DoubleBuilder(), rows, [&](std::int64_t i) {
        const bool null = std::ranges::find(shape.null_close_rows, i) !=
                          shape.null_close_rows.end();
        return null ? std::nullopt : Always(OpenOfRow(i) + 0.5);
      }));
  if (shape.int_volume) {
    add("volume", Column(arrow::Int64Builder(), rows, [](std::int64_t i) {
          return Always(std::int64_t{10} * (i + 1));
        }));
  } else {
    add("volume", Column(arrow::DoubleBuilder(), rows, [](std::int64_t i) {
          return Always(10.0 * static_cast<double>(i + 1));
        }));
  }
  add("finish", Column(arrow::BooleanBuilder(), rows, [](std::int64_t i) {
        return Always(i % 3 != 2);
      }));
  if (shape.extra_column) {
    add("turnover", Column(arrow::DoubleBuilder(), rows, [](std::int64_t i) {
          return Always(static_cast<double>(-i));
        }));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), static_cast<std::int64_t>(rows),
                                  columns);
}

void WriteCandles(const std::filesystem::path& path, const std::vector<std::int64_t>& times,
                  const FileShape& shape = {}) {
  const std::shared_ptr<arrow::RecordBatch> rows = CandleRows(times, shape);
  arrow::ipc::IpcWriteOptions options = arrow::ipc::IpcWriteOptions::Defaults();
  if (shape.compression != arrow::Compression::UNCOMPRESSED) {
    options.codec = arrow::util::Codec::Create(shape.compression).ValueOrDie();
  }
  std::filesystem::create_directories(path.parent_path());
  auto file = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
  auto writer = arrow::ipc::MakeFileWriter(file, rows->schema(), options).ValueOrDie();
  std::int64_t written = 0;
  for (const std::int64_t count : shape.batch_rows) {
    ASSERT_TRUE(writer->WriteRecordBatch(*rows->Slice(written, count)).ok());
    written += count;
  }
  ASSERT_TRUE(writer->WriteRecordBatch(*rows->Slice(written)).ok());
  ASSERT_TRUE(writer->Close().ok());
  ASSERT_TRUE(file->Close().ok());
}

std::filesystem::path FileOf(Codes code) { return CandleFilePath("data", code); }

// The usual file: three minutes before the history start to two minutes after `end`, so that
// the window starts at file row 3.
constexpr std::int64_t kLeadingRows = 3;
std::vector<std::int64_t> CoveringMinutes() {
  return MinutesThrough(kHistoryStart - kLeadingRows * kMinute, kEnd + 2 * kMinute);
}

// Keeps every window it receives and what the context held for that pair at that moment; the
// pair named in `fail_on` fails its hook.
class RecordingStrategy final : public test_support::QuietStrategy {
 public:
  struct Received {
    Codes code;
    std::shared_ptr<arrow::RecordBatch> batch;
    std::shared_ptr<arrow::RecordBatch> stored;
  };
  std::vector<Received> received;
  std::optional<Codes> fail_on;
  std::shared_ptr<test_support::Marker> marker = std::make_shared<test_support::Marker>();

  Status OnHistoryCandle(Codes code, const std::shared_ptr<arrow::RecordBatch>& batch) override {
    // Reading the context here also shows that the loader holds no lock on it.
    std::shared_ptr<arrow::RecordBatch> stored = context.Read([&](const ContextData& c) {
      const auto* entry = c.histories.Get(code);
      return entry == nullptr ? nullptr : *entry;
    });
    received.push_back({code, batch, std::move(stored)});
    if (fail_on == code) return Error::Foreign(marker);
    return {};
  }
  Status OnMargin() override { return {}; }
};

using Factory = test_support::FactoryOf<RecordingStrategy>;

// Each test runs in a fresh temporary folder as the current directory.
class CandleLoadingTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::string pattern = testing::TempDir() + "candle_loading_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The engine names files by the current directory, which the system gives without links.
    folder_ = std::filesystem::canonical(pattern);
    std::filesystem::current_path(folder_);
  }

  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }

  // A backtest from 2024-01-01 to `end` with history_size 5000 over `codes` (all leverage 1).
  Shared<BacktestData> Build(std::vector<Codes> codes, std::string end = "2024-01-02",
                             std::uint64_t history_size = 5000) {
    BacktestSettings settings;
    settings.begin = "2024-01-01";
    settings.end = std::move(end);
    settings.history_size = history_size;
    for (const Codes code : codes) {
      settings.symbols.push_back({code, Decimal(), Decimal(), Decimal::FromInt(1)});
    }
    Result<std::shared_ptr<BacktestRuntime>> built = BuildBacktest(settings, factory_);
    EXPECT_TRUE(built.ok()) << built.error().Describe();
    built_.push_back(*built);
    codes_ = std::move(codes);
    return (*built)->record();
  }

  Status Load(const Shared<BacktestData>& backtest) { return LoadCandles(backtest, codes_); }

  std::shared_ptr<arrow::RecordBatch> Stored(const Shared<BacktestData>& backtest, Codes code) {
    return backtest.Read(&BacktestData::context).Read([&](const ContextData& c) {
      const auto* entry = c.histories.Get(code);
      return entry == nullptr ? nullptr : *entry;
    });
  }

  std::vector<Codes> StoredCodes(const Shared<BacktestData>& backtest) {
    return backtest.Read(&BacktestData::context).Read([](const ContextData& c) {
      std::vector<Codes> codes;
      for (const auto& entry : c.histories) codes.push_back(entry.first);
      return codes;
    });
  }

  const std::vector<RecordingStrategy::Received>& received() const {
    return factory_.strategy->received;
  }
  RecordingStrategy& strategy() { return *factory_.strategy; }
  std::filesystem::path folder() const { return folder_; }
  std::string PathOf(Codes code) const { return (folder_ / FileOf(code)).string(); }

 private:
  std::filesystem::path previous_;
  std::filesystem::path folder_;
  Factory factory_;
  std::vector<std::shared_ptr<BacktestRuntime>> built_;  // the engines, which own the backtests
  std::vector<Codes> codes_;
};

// The window of the usual file: `rows` rows from file row `first_row`, the candle schema, the
// buffers of the file's batches (a slice, not a copy), `offset` rows into them (`first_row` when
// the window starts in the file's first batch).
void ExpectWindow(const arrow::RecordBatch& window, std::int64_t first_time, std::int64_t rows,
                  std::int64_t first_row, std::optional<std::int64_t> offset = std::nullopt) {
  EXPECT_TRUE(window.schema()->Equals(*CandleSchema(), /*check_metadata=*/true))
      << window.schema()->ToString();
  ASSERT_EQ(window.num_columns(), 7);
  ASSERT_EQ(window.num_rows(), rows);
  const auto& time = static_cast<const arrow::TimestampArray&>(*window.column(0));
  const auto& open = static_cast<const arrow::DoubleArray&>(*window.column(1));
  for (const std::int64_t row : {std::int64_t{0}, rows / 2, rows - 1}) {
    EXPECT_EQ(time.Value(row), first_time + row * kMinute) << "row " << row;
    EXPECT_EQ(open.Value(row), OpenOfRow(first_row + row)) << "row " << row;
  }
  for (int column = 0; column < 7; ++column) {
    EXPECT_EQ(window.column_data(column)->offset, offset.value_or(first_row))
        << "column " << column;
  }
}

// A file that cannot be read: its pair and absolute path, the reader's text as the one cause.
void ExpectFileError(const Status& status, const std::string& path, const std::string& cause) {
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), Error::Kind::kMessage);
  EXPECT_EQ(status.error().text(), "K线文件读取失败. 交易对: BTC_SWAP, 文件: " + path);
  EXPECT_EQ(status.error().causes(), std::vector<std::string>{cause});
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_F(CandleLoadingTest, CutsTheWindowFromTheHistoryStartToTheEnd) {
  WriteCandles(FileOf(kBtc), CoveringMinutes());
  const Shared<BacktestData> backtest = Build({kBtc});
  const Status status = Load(backtest);
  ASSERT_TRUE(status.ok()) << status.error().Describe();

  const std::shared_ptr<arrow::RecordBatch> window = Stored(backtest, kBtc);
  ASSERT_NE(window, nullptr);
  ExpectWindow(*window, kHistoryStart, kWindowMinutes + 1, kLeadingRows);
  const auto& time = static_cast<const arrow::TimestampArray&>(*window->column(0));
  EXPECT_EQ(time.Value(5000), kBegin) << "row offset is the candle at begin";
  EXPECT_EQ(time.Value(kWindowMinutes), kEnd) << "the last row is the candle at end";

  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].code, kBtc);
  EXPECT_EQ(received()[0].batch, window) << "the hook gets the stored window itself";
  EXPECT_EQ(received()[0].stored, window) << "stored before the hook is called";
}

TEST_F(CandleLoadingTest, EveryWellFormedFileGivesTheSameWindow) {
  struct Case {
    const char* reason;
    FileShape shape;
  };
  const Case cases[] = {
      {"several batches, an empty one among them",
       {.batch_rows = {1000, 0, 4000, 1}}},
      {"a column after finish is dropped", {.extra_column = true}},
      {"LZ4-frame buffers", {.compression = arrow::Compression::LZ4_FRAME}},
      {"zstd buffers", {.compression = arrow::Compression::ZSTD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteCandles(FileOf(kBtc), CoveringMinutes(), c.shape);
    const Shared<BacktestData> backtest = Build({kBtc});
    const Status status = Load(backtest);
    ASSERT_TRUE(status.ok()) << status.error().Describe();
    const std::shared_ptr<arrow::RecordBatch> window = Stored(backtest, kBtc);
    ASSERT_NE(window, nullptr);
    ExpectWindow(*window, kHistoryStart, kWindowMinutes + 1, kLeadingRows);
  }
}

// Spot pairs come from data/spot, swaps from data/swap, each under the pair text's stem.
TEST_F(CandleLoadingTest, FindsEachPairInItsMarketsFolder) {
  EXPECT_EQ(CandleFileStem(kBtc), "BTC_USDC_USDC");
  EXPECT_EQ(CandleFileStem(kPurr), "PURR_USDC");
  WriteCandles("data/spot/PURR_USDC.feather", CoveringMinutes());
  WriteCandles("data/swap/BTC_USDC_USDC.feather", CoveringMinutes());
  const Shared<BacktestData> backtest = Build({kPurr, kBtc});
  const Status status = Load(backtest);
  ASSERT_TRUE(status.ok()) << status.error().Describe();
  EXPECT_EQ(StoredCodes(backtest), (std::vector<Codes>{kPurr, kBtc}));

  std::filesystem::remove("data/spot/PURR_USDC.feather");
  WriteCandles("data/swap/PURR_USDC.feather", CoveringMinutes());
  const Status misplaced = Load(backtest);
  ASSERT_FALSE(misplaced.ok());
  EXPECT_EQ(misplaced.error().text(), "K线文件读取失败. 交易对: PURR, 文件: " + PathOf(kPurr));
  EXPECT_EQ(misplaced.error().causes(), std::vector<std::string>{"No such file or directory"});
}

TEST_F(CandleLoadingTest, RejectsFilesThatDoNotCoverTheWindow) {
  struct Case {
    const char* reason;
    std::vector<std::int64_t> times;
    std::string end;
    const char* message;
  };
  std::vector<std::int64_t> gap = CoveringMinutes();
  gap.erase(gap.begin() + 100);
  std::vector<std::int64_t> duplicate = CoveringMinutes();
  duplicate.insert(duplicate.begin() + 100, duplicate[100]);
  const Case cases[] = {
      {"starts one minute late", MinutesThrough(kHistoryStart + kMinute, kEnd), "2024-01-02",
       "数据不完整. 交易对: BTC_SWAP"},
      {"ends one minute early", MinutesThrough(kHistoryStart, kEnd - kMinute), "2024-01-02",
       "数据不完整. 交易对: BTC_SWAP"},
      {"no rows at all", {}, "2024-01-02", "数据不完整. 交易对: BTC_SWAP"},
      {"an end between two whole minutes has no row", CoveringMinutes(), "2024-01-01 00:10:30",
       "数据不完整. 交易对: BTC_SWAP"},
      {"one minute missing inside", gap, "2024-01-02",
       "数据不完整. 交易对: BTC_SWAP, 数据大小: 6439, 回测大小: 6440"},
      {"one minute twice", duplicate, "2024-01-02",
       "数据不完整. 交易对: BTC_SWAP, 数据大小: 6441, 回测大小: 6440"},
      {"the end's row before the start's: the signed difference", {kEnd, kHistoryStart},
       "2024-01-02", "数据不完整. 交易对: BTC_SWAP, 数据大小: -1, 回测大小: 6440"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteCandles(FileOf(kBtc), c.times);
    const Shared<BacktestData> backtest = Build({kBtc}, c.end);
    const Status status = Load(backtest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), Error::Kind::kMessage);
    EXPECT_EQ(FirstLine(status.error().text()), c.message);
    EXPECT_EQ(Stored(backtest, kBtc), nullptr);
  }
  EXPECT_TRUE(received().empty());
}

// Below its first line, the message shows what the file holds and what the run needed.
TEST_F(CandleLoadingTest, AWindowTheFileDoesNotCoverShowsBothRanges) {
  struct Case {
    const char* reason;
    std::vector<std::int64_t> times;
    std::string first_line;
    std::string held;
  };
  std::vector<std::int64_t> gap = CoveringMinutes();
  gap.erase(gap.begin() + 100);
  const Case cases[] = {
      {"starts one minute late", MinutesThrough(kHistoryStart + kMinute, kEnd + kMinute),
       "数据不完整. 交易对: BTC_SWAP",
       "2023-12-28 12:41:00 +08:00 - 2024-01-02 00:01:00 +08:00"},
      {"one minute missing inside", gap,
       "数据不完整. 交易对: BTC_SWAP, 数据大小: 6439, 回测大小: 6440",
       "2023-12-28 12:37:00 +08:00 - 2024-01-02 00:02:00 +08:00"},
      {"no rows at all", {}, "数据不完整. 交易对: BTC_SWAP", "无"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteCandles(FileOf(kBtc), c.times);
    const Shared<BacktestData> backtest = Build({kBtc});
    const Status status = Load(backtest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(),
              c.first_line + "\n文件: " + PathOf(kBtc) + "\n文件数据: " + c.held +
                  "\n需要数据: 2023-12-28 12:40:00 +08:00 - 2024-01-02 00:00:00 +08:00 "
                  "(含开始时间 2024-01-01 00:00:00 +08:00 之前 5000 分钟历史数据)");
  }
}

// The window counts whole minutes: an end at 00:10:30 lies 5010.5 minutes after the history
// start, and the row at that instant, 90 seconds after the one before, is the last step's candle.
TEST_F(CandleLoadingTest, AnEndOffTheMinuteNeedsARowAtThatInstant) {
  const std::int64_t end = kBegin + 10 * kMinute + 30'000'000'000;
  std::vector<std::int64_t> times = MinutesThrough(kHistoryStart, kBegin + 9 * kMinute);
  times.push_back(end);
  WriteCandles(FileOf(kBtc), times);
  const Shared<BacktestData> backtest = Build({kBtc}, "2024-01-01 00:10:30");
  const Status status = Load(backtest);
  ASSERT_TRUE(status.ok()) << status.error().Describe();
  const std::shared_ptr<arrow::RecordBatch> window = Stored(backtest, kBtc);
  ASSERT_EQ(window->num_rows(), 5011);
  EXPECT_EQ(static_cast<const arrow::TimestampArray&>(*window->column(0)).Value(5010), end);
}

// Between its two bounds, the window holds one row per minute, in order: a row out of step would
// put every later price on the wrong minute, even when the count comes out right.
TEST_F(CandleLoadingTest, RejectsAWindowWhoseMinutesAreOutOfStep) {
  struct Case {
    const char* reason;
    std::vector<std::int64_t> times;
    const char* found;
    const char* expected;
  };
  // File row i + 3 holds the minute kHistoryStart + i (2023-12-28 12:40 + i minutes).
  const auto at = [](std::int64_t minutes) { return kHistoryStart + minutes * kMinute; };
  const auto with = [](auto change) {
    std::vector<std::int64_t> times = CoveringMinutes();
    change(times);
    return times;
  };
  const Case cases[] = {
      {"a minute missing, made up by a later one twice", with([&](auto& times) {
         times.insert(std::find(times.begin(), times.end(), at(200)), at(200));
         times.erase(std::find(times.begin(), times.end(), at(100)));
       }),
       "2023-12-28 14:21:00 +08:00", "2023-12-28 14:20:00 +08:00"},
      {"a minute twice, made up by a later one missing", with([&](auto& times) {
         times.erase(std::find(times.begin(), times.end(), at(200)));
         times.insert(std::find(times.begin(), times.end(), at(100)), at(100));
       }),
       "2023-12-28 14:20:00 +08:00", "2023-12-28 14:21:00 +08:00"},
      {"two rows swapped", with([&](auto& times) {
         std::iter_swap(std::find(times.begin(), times.end(), at(5000)),
                        std::find(times.begin(), times.end(), at(5001)));
       }),
       "2024-01-01 00:01:00 +08:00", "2024-01-01 00:00:00 +08:00"},
      {"one nanosecond late", with([&](auto& times) {
         *std::find(times.begin(), times.end(), at(100)) += 1;
       }),
       "2023-12-28 14:20:00.000000001 +08:00", "2023-12-28 14:20:00 +08:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteCandles(FileOf(kBtc), c.times);
    const Shared<BacktestData> backtest = Build({kBtc});
    const Status status = Load(backtest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), Error::Kind::kMessage);
    EXPECT_EQ(status.error().text(), "数据不连续. 交易对: BTC_SWAP, 文件: " + PathOf(kBtc) +
                                         ", 时间: " + c.found + ", 应为: " + c.expected);
    EXPECT_EQ(Stored(backtest, kBtc), nullptr);
  }
  EXPECT_TRUE(received().empty());
}

// Rows outside the window are not the run's: their order plays no part.
TEST_F(CandleLoadingTest, RowsOutsideTheWindowMayBeOutOfStep) {
  std::vector<std::int64_t> times = CoveringMinutes();
  std::swap(times[0], times[1]);
  std::swap(times[times.size() - 1], times[times.size() - 2]);
  WriteCandles(FileOf(kBtc), times);
  const Shared<BacktestData> backtest = Build({kBtc});
  const Status status = Load(backtest);
  ASSERT_TRUE(status.ok()) << status.error().Describe();
  ExpectWindow(*Stored(backtest, kBtc), kHistoryStart, kWindowMinutes + 1, kLeadingRows);
}

// A negative open would trade: a spot buy at a negative price adds to the cash.
TEST_F(CandleLoadingTest, RejectsANegativeOpenInsideTheWindow) {
  struct Case {
    const char* reason;
    std::vector<std::pair<std::int64_t, double>> opens;  // (file row, open)
    const char* message;
  };
  constexpr std::int64_t kLastRow = kLeadingRows + kWindowMinutes;
  const Case cases[] = {
      {"the first row of the window", {{kLeadingRows, -0.25}},
       "开盘价不能为负. 交易对: BTC_SWAP, 时间: 2023-12-28 12:40:00 +08:00, 开盘价: -0.25"},
      {"the candle at begin", {{kLeadingRows + 5000, -5.0}},
       "开盘价不能为负. 交易对: BTC_SWAP, 时间: 2024-01-01 00:00:00 +08:00, 开盘价: -5"},
      {"the last row, a tiny price without an exponent", {{kLastRow, -1e-7}},
       "开盘价不能为负. 交易对: BTC_SWAP, 时间: 2024-01-02 00:00:00 +08:00, 开盘价: -0.0000001"},
      {"the first of two", {{kLeadingRows + 20, -2.0}, {kLeadingRows + 10, -1.5}},
       "开盘价不能为负. 交易对: BTC_SWAP, 时间: 2023-12-28 12:50:00 +08:00, 开盘价: -1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteCandles(FileOf(kBtc), CoveringMinutes(), {.opens = c.opens});
    const Shared<BacktestData> backtest = Build({kBtc});
    const Status status = Load(backtest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), Error::Kind::kMessage);
    EXPECT_EQ(status.error().text(), c.message);
    EXPECT_EQ(Stored(backtest, kBtc), nullptr);
  }
  EXPECT_TRUE(received().empty());
}

// Opens that are no negative price load as they are: zero and -0.0 are prices; NaN and the
// infinities are refused by the minute that reads them; rows outside the window are not read.
TEST_F(CandleLoadingTest, KeepsEveryOpenThatIsNoNegativePrice) {
  struct Case {
    const char* reason;
    std::int64_t row;
    double open;
  };
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"zero", kLeadingRows + 7, 0.0},
      {"negative zero", kLeadingRows + 7, -0.0},
      {"NaN", kLeadingRows + 7, std::numeric_limits<double>::quiet_NaN()},
      {"minus infinity", kLeadingRows + 7, -kInfinity},
      {"plus infinity", kLeadingRows + 7, kInfinity},
      {"negative before the history start", 0, -5.0},
      {"negative after the end", kLeadingRows + kWindowMinutes + 1, -5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteCandles(FileOf(kBtc), CoveringMinutes(), {.opens = {{c.row, c.open}}});
    const Shared<BacktestData> backtest = Build({kBtc});
    const Status status = Load(backtest);
    ASSERT_TRUE(status.ok()) << status.error().Describe();
    const std::shared_ptr<arrow::RecordBatch> window = Stored(backtest, kBtc);
    ASSERT_NE(window, nullptr);
    const std::int64_t window_row = c.row - kLeadingRows;
    if (window_row >= 0 && window_row < window->num_rows()) {
      const double stored =
          static_cast<const arrow::DoubleArray&>(*window->column(1)).Value(window_row);
      EXPECT_EQ(std::memcmp(&stored, &c.open, sizeof stored), 0) << "the open as written";
    }
  }
}

TEST_F(CandleLoadingTest, AFileTheReaderRefusesNamesItsPairAndPath) {
  struct Case {
    const char* reason;
    FileShape shape;
    const char* cause;
  };
  const Case cases[] = {
      {"the zone is part of the time type", {.zone = "UTC"},
       "Column 0 type not match schema: timestamp[ns, tz=UTC] vs timestamp[ns, tz=Asia/Shanghai]"},
      {"prices are 64-bit floats", {.float32_high = true},
       "Column 2 type not match schema: float vs double"},
      {"the volume is not converted from integers", {.int_volume = true},
       "Column 5 type not match schema: int64 vs double"},
      {"no column may hold a null", {.null_close_rows = {7}},
       "Column 4 (close) is non-nullable but contains 1 null value(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteCandles(FileOf(kBtc), CoveringMinutes(), c.shape);
    const Shared<BacktestData> backtest = Build({kBtc});
    ExpectFileError(Load(backtest), PathOf(kBtc), c.cause);
  }
  EXPECT_TRUE(received().empty());
}

// Whatever stands at the path, the load ends at once with the pair and the path; a FIFO does not
// wait for a writer and a huge sparse file is not read through.
TEST_F(CandleLoadingTest, AnythingButACandleFileAtThePathEndsTheLoadAtOnce) {
  struct Case {
    const char* reason;
    std::function<void(const std::filesystem::path&)> make;
    const char* cause;
  };
  const Case cases[] = {
      {"no file", [](const std::filesystem::path&) {}, "No such file or directory"},
      {"a directory",
       [](const std::filesystem::path& path) { std::filesystem::create_directory(path); },
       "not a regular file"},
      {"a FIFO",
       [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"64 GiB of zeros",
       [](const std::filesystem::path& path) {
         std::ofstream(path).close();
         std::filesystem::resize_file(path, std::uintmax_t{64} << 30);
       },
       "Not an Arrow file"},
      {"a text file",
       [](const std::filesystem::path& path) {
         std::ofstream(path) << "time,open,high,low,close,volume,finish\n";
       },
       "Not an Arrow file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::filesystem::remove_all("data");
    std::filesystem::create_directories(FileOf(kBtc).parent_path());
    c.make(FileOf(kBtc));
    const Shared<BacktestData> backtest = Build({kBtc});
    ExpectFileError(Load(backtest), PathOf(kBtc), c.cause);
    EXPECT_EQ(Stored(backtest, kBtc), nullptr);
  }
  EXPECT_TRUE(received().empty());
}

// A bound that no 64-bit nanosecond count can hold, or a history start before the calendar.
TEST_F(CandleLoadingTest, RejectsWindowBoundsOutOfRange) {
  struct Case {
    const char* reason;
    std::string end;
    std::uint64_t history_size;
    const char* message;
  };
  const Case cases[] = {
      {"end after 2262", "2300-01-01", 5000, "时间转纳秒失败: 2300-01-01 00:00:00 +08:00"},
      {"history start before 1677", "2024-01-02", 200'000'000,
       "时间转纳秒失败: 1643-09-26 02:40:00 +08:00"},
      {"history start before year 1", "2024-01-02", 100'000'000'000'000,
       "历史数据起始时间超出范围. 开始时间: 2024-01-01 00:00:00 +08:00, 历史分钟数: "
       "100000000000000"},
      {"minutes whose seconds overflow 64 bits", "2024-01-02", UINT64_MAX,
       "历史数据起始时间超出范围. 开始时间: 2024-01-01 00:00:00 +08:00, 历史分钟数: "
       "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const Shared<BacktestData> backtest = Build({kBtc}, c.end, c.history_size);
    const Status status = Load(backtest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.message);
  }
}

// Before any file is opened, the folder is the system's to report: no pair and no path.
TEST_F(CandleLoadingTest, ARemovedCurrentDirectoryGivesTheSystemText) {
  WriteCandles(FileOf(kBtc), CoveringMinutes());
  const Shared<BacktestData> backtest = Build({kBtc});
  std::filesystem::create_directory("gone");
  std::filesystem::current_path("gone");
  std::filesystem::remove(folder() / "gone");
  const Status status = Load(backtest);
  std::filesystem::current_path(folder());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "No such file or directory");
  EXPECT_TRUE(status.error().causes().empty());
  EXPECT_TRUE(received().empty());
}

TEST_F(CandleLoadingTest, NoPairsReadNothing) {
  const Shared<BacktestData> backtest = Build({});
  const Status status = Load(backtest);
  ASSERT_TRUE(status.ok()) << status.error().Describe();
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(StoredCodes(backtest).empty());
  EXPECT_FALSE(std::filesystem::exists("data"));
}

// The first error ends the load: the pairs before it are stored and were handed over, the pairs
// after it are never read.
TEST_F(CandleLoadingTest, StopsAtTheFirstFailingPair) {
  WriteCandles(FileOf(kPurr), CoveringMinutes());
  WriteCandles(FileOf(kEth), CoveringMinutes());
  const Shared<BacktestData> backtest = Build({kPurr, kBtc, kEth});
  ExpectFileError(Load(backtest), PathOf(kBtc), "No such file or directory");
  EXPECT_EQ(StoredCodes(backtest), (std::vector<Codes>{kPurr}));
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].code, kPurr);
}

TEST_F(CandleLoadingTest, AFailingHookEndsTheLoadWithItsOwnError) {
  for (const Codes code : {kBtc, kEth}) WriteCandles(FileOf(code), CoveringMinutes());
  const Shared<BacktestData> backtest = Build({kBtc, kEth});
  strategy().fail_on = kBtc;
  const Status status = Load(backtest);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), Error::Kind::kForeign);
  EXPECT_EQ(status.error().foreign(), strategy().marker);
  EXPECT_EQ(StoredCodes(backtest), (std::vector<Codes>{kBtc})) << "stored before the hook";
  EXPECT_EQ(received().size(), 1u);
}

// `count` pairs spread over the catalogue, spot pairs and swaps.
std::vector<Codes> ManyPairs(std::size_t count) {
  std::vector<Codes> codes;
  const std::size_t step = EnumCount<Codes>() / count;
  for (std::size_t i = 0; i < count; ++i) codes.push_back(*EnumFromIndex<Codes>(i * step));
  return codes;
}

// On one CPU the loader reads every file in turn itself.
using test_support::OneCpu;

// Files read ahead on other threads, or each in its turn on one CPU: either way the pairs are
// handed over in order up to the first failing one, whose error is the load's.
struct CpuCase {
  const char* reason;
  bool one_cpu;
};
constexpr CpuCase kCpuCases[] = {
    {"read ahead on the CPUs the process may use", false},
    {"one CPU: every file read in its turn", true},
};

TEST_F(CandleLoadingTest, AmongManyPairsTheFirstFailingFileInOrderEndsTheLoad) {
  const std::vector<Codes> codes = ManyPairs(24);
  for (const Codes code : codes) {
    WriteCandles(FileOf(code), CoveringMinutes(),
                 {.compression = arrow::Compression::ZSTD});
  }
  // A missing file at pair 9 and a file with a negative open at pair 17, which one of the
  // workers is likely to read before the pairs between them.
  std::filesystem::remove(FileOf(codes[9]));
  WriteCandles(FileOf(codes[17]), CoveringMinutes(), {.opens = {{kLeadingRows + 2, -1.0}}});
  const std::vector<Codes> before(codes.begin(), codes.begin() + 9);
  for (const CpuCase& c : kCpuCases) {
    SCOPED_TRACE(c.reason);
    strategy().received.clear();
    const OneCpu cpus(c.one_cpu);
    const Shared<BacktestData> backtest = Build(codes);
    const Status status = Load(backtest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), "K线文件读取失败. 交易对: " +
                                         std::string(EnumName(codes[9])) +
                                         ", 文件: " + PathOf(codes[9]));
    EXPECT_EQ(status.error().causes(), std::vector<std::string>{"No such file or directory"});
    EXPECT_EQ(StoredCodes(backtest), before);
    std::vector<Codes> handed_over;
    for (const RecordingStrategy::Received& r : received()) {
      handed_over.push_back(r.code);
      EXPECT_EQ(r.batch, Stored(backtest, r.code)) << "the stored window is the one handed over";
    }
    EXPECT_EQ(handed_over, before);
  }
}

TEST_F(CandleLoadingTest, AFailingHookAmongManyPairsIsTheLastHookCalled) {
  const std::vector<Codes> codes = ManyPairs(24);
  for (const Codes code : codes) WriteCandles(FileOf(code), CoveringMinutes());
  const std::vector<Codes> through_failing(codes.begin(), codes.begin() + 8);
  for (const CpuCase& c : kCpuCases) {
    SCOPED_TRACE(c.reason);
    strategy().received.clear();
    strategy().fail_on = codes[7];
    const OneCpu cpus(c.one_cpu);
    const Shared<BacktestData> backtest = Build(codes);
    const Status status = Load(backtest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), Error::Kind::kForeign);
    EXPECT_EQ(status.error().foreign(), strategy().marker);
    EXPECT_EQ(StoredCodes(backtest), through_failing) << "stored before the hook";
    std::vector<Codes> handed_over;
    for (const RecordingStrategy::Received& r : received()) handed_over.push_back(r.code);
    EXPECT_EQ(handed_over, through_failing);
  }
}

// Interrupts from its check number `interrupt_at` on, with an error of its own kind, as the
// Python host does with the exception that a signal handler raised.
class InterruptingHost final : public Host {
 public:
  explicit InterruptingHost(int interrupt_at) : interrupt_at_(interrupt_at) {}
  Status CheckInterrupts() override {
    if (++checks >= interrupt_at_) return Error::Foreign(marker);
    return {};
  }
  std::shared_ptr<test_support::Marker> marker = std::make_shared<test_support::Marker>();
  void WaitReleased(const std::function<void()>& wait) override { wait(); }
  int checks = 0;

 private:
  int interrupt_at_;
};

// Ctrl-C during a load of many pairs ends it with the host's error, whichever thread is reading
// what; the pairs handed over by then are the first ones, in order.
TEST_F(CandleLoadingTest, AnInterruptionEndsALoadOfManyPairs) {
  const std::vector<Codes> codes = ManyPairs(24);
  for (const Codes code : codes) {
    WriteCandles(FileOf(code), CoveringMinutes(),
                 {.batch_rows = std::vector<std::int64_t>(12, 500),
                  .compression = arrow::Compression::ZSTD});
  }
  for (const CpuCase& c : kCpuCases) {
    SCOPED_TRACE(c.reason);
    strategy().received.clear();
    const OneCpu cpus(c.one_cpu);
    const Shared<BacktestData> backtest = Build(codes);
    InterruptingHost host(/*interrupt_at=*/4);
    const Status status = [&] {
      const test_support::HostScope scope(host);
      return Load(backtest);
    }();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().foreign(), host.marker);
    EXPECT_EQ(host.checks, 4) << "nothing asks the process's host after the interruption";
    ASSERT_LT(received().size(), 4u);
    for (std::size_t i = 0; i < received().size(); ++i) EXPECT_EQ(received()[i].code, codes[i]);
  }
}

// The window in the middle of a file of many batches: 1000 rows before the history start and
// 1000 after the end, so that whole batches lie outside the window on both sides.
constexpr std::int64_t kMiddleLead = 1000;
std::vector<std::int64_t> MiddleMinutes() {
  return MinutesThrough(kHistoryStart - kMiddleLead * kMinute, kEnd + 1000 * kMinute);
}

// Batches of `rows` rows each, the last one shorter.
std::vector<std::int64_t> EvenBatches(std::int64_t rows) {
  return std::vector<std::int64_t>(MiddleMinutes().size() / rows, rows);
}

// Only the batches that hold window rows are read whole, and what they give is the window of a
// file of the same rows in one batch: the same rows, and of one batch still a slice of its
// buffers (several are joined, then sliced).
TEST_F(CandleLoadingTest, AWindowAmongManyBatchesIsTheWindowOfOneBatch) {
  WriteCandles(FileOf(kBtc), MiddleMinutes());
  const Shared<BacktestData> whole = Build({kBtc});
  ASSERT_TRUE(Load(whole).ok());
  const std::shared_ptr<arrow::RecordBatch> expected = Stored(whole, kBtc);
  ExpectWindow(*expected, kHistoryStart, kWindowMinutes + 1, kMiddleLead);

  constexpr std::int64_t kLastRow = kMiddleLead + kWindowMinutes;  // the row at `end`
  struct Case {
    const char* reason;
    FileShape shape;
    std::int64_t offset;  // of the window in the buffers it shares
  };
  const Case cases[] = {
      {"batches of 300: both bounds inside a batch", {.batch_rows = EvenBatches(300)},
       kMiddleLead % 300},
      {"batches of 7, zstd",
       {.batch_rows = EvenBatches(7), .compression = arrow::Compression::ZSTD},
       kMiddleLead % 7},
      {"the window is one whole batch", {.batch_rows = {kMiddleLead, kWindowMinutes + 1}}, 0},
      {"starts a batch, ends as the next batch starts",
       {.batch_rows = {kMiddleLead, kWindowMinutes}}, 0},
      {"starts as a batch ends, ends as one ends",
       {.batch_rows = {kMiddleLead + 1, kWindowMinutes, 0, 5}}, kMiddleLead},
      {"one batch of the window, empty batches around it",
       {.batch_rows = {kMiddleLead - 1, 0, kWindowMinutes + 3, 0}}, 1},
      {"the history start ends a batch, the end starts the last",
       {.batch_rows = {kMiddleLead + 1, kLastRow - kMiddleLead - 1}}, kMiddleLead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteCandles(FileOf(kBtc), MiddleMinutes(), c.shape);
    const Shared<BacktestData> backtest = Build({kBtc});
    const Status status = Load(backtest);
    ASSERT_TRUE(status.ok()) << status.error().Describe();
    const std::shared_ptr<arrow::RecordBatch> window = Stored(backtest, kBtc);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->Equals(*expected, /*check_metadata=*/true));
    EXPECT_EQ(received().back().batch, window);
    for (int column = 0; column < 7; ++column) {
      EXPECT_EQ(window->column_data(column)->offset, c.offset) << "column " << column;
    }
  }
}

// A null price in a batch that holds no window row plays no part; one in a batch of the window
// fails the load as it always did, even outside the window's own rows. Every null time fails:
// a null's slot could pass for a minute of the window.
TEST_F(CandleLoadingTest, ANullCountsOnlyInTheBatchesOfTheWindow) {
  constexpr std::int64_t kBatch = 300;  // the window's rows are 1000 to 7440
  struct Case {
    const char* reason;
    std::int64_t null_close_row;
    bool refused;
  };
  const Case cases[] = {
      {"in the first batch", 5, false},
      {"in the last batch before the window's", 899, false},
      {"in the window's first batch, before the window", 900, true},
      {"in the window", 4000, true},
      {"in the window's last batch, after the window", 7499, true},
      {"in the first batch after the window's", 7500, false},
      {"in the file's last row", static_cast<std::int64_t>(MiddleMinutes().size()) - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteCandles(FileOf(kBtc), MiddleMinutes(),
                 {.null_close_rows = {c.null_close_row}, .batch_rows = EvenBatches(kBatch)});
    const Shared<BacktestData> backtest = Build({kBtc});
    const Status status = Load(backtest);
    if (c.refused) {
      ExpectFileError(status, PathOf(kBtc),
                      "Column 4 (close) is non-nullable but contains 1 null value(s)");
      EXPECT_EQ(Stored(backtest, kBtc), nullptr);
    } else {
      ASSERT_TRUE(status.ok()) << status.error().Describe();
      ExpectWindow(*Stored(backtest, kBtc), kHistoryStart, kWindowMinutes + 1, kMiddleLead,
                   kMiddleLead % kBatch);
    }
  }
}

// Every bound is looked for in the whole file, and the message gives the whole file's range,
// though no batch but the times is read.
TEST_F(CandleLoadingTest, AWindowPastTheFilesEndNamesTheWholeFile) {
  struct Case {
    const char* reason;
    std::string end;
    std::vector<std::int64_t> times;
    std::string first_line;
  };
  std::vector<std::int64_t> repeated = MiddleMinutes();
  repeated.push_back(kEnd);  // the end's first row comes first: the count is still right
  std::vector<std::int64_t> early_end = MiddleMinutes();
  early_end.insert(early_end.begin() + 10, kEnd);
  const Case cases[] = {
      {"the end after the last row", "2024-01-03", MiddleMinutes(),
       "数据不完整. 交易对: BTC_SWAP"},
      {"the end's first row before the history start", "2024-01-02", early_end,
       "数据不完整. 交易对: BTC_SWAP, 数据大小: -991, 回测大小: 6440"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteCandles(FileOf(kBtc), c.times, {.batch_rows = EvenBatches(300)});
    const Shared<BacktestData> backtest = Build({kBtc}, c.end);
    const Status status = Load(backtest);
    ASSERT_FALSE(status.ok());
    const std::string text = status.error().text();
    EXPECT_EQ(FirstLine(text), c.first_line);
    EXPECT_NE(text.find("\n文件数据: 2023-12-27 20:00:00 +08:00 - 2024-01-02 16:40:00 +08:00\n"),
              std::string::npos) << text;
    EXPECT_EQ(Stored(backtest, kBtc), nullptr);
  }
  // A row twice after the window does not count: the first row at each bound does.
  WriteCandles(FileOf(kBtc), repeated, {.batch_rows = EvenBatches(300)});
  const Shared<BacktestData> backtest = Build({kBtc});
  ASSERT_TRUE(Load(backtest).ok());
  ExpectWindow(*Stored(backtest, kBtc), kHistoryStart, kWindowMinutes + 1, kMiddleLead,
               kMiddleLead % 300);
}

// A later run starts its history further back by the minutes that `offset` has grown, and
// replaces each pair's window in its place.
TEST_F(CandleLoadingTest, ALaterRunLoadsTheLongerHistoryInPlace) {
  for (const Codes code : {kBtc, kEth}) WriteCandles(FileOf(code), CoveringMinutes());
  const Shared<BacktestData> backtest = Build({kBtc, kEth});
  ASSERT_TRUE(Load(backtest).ok());
  backtest.Write([](BacktestData& b) { b.offset += 3; });
  const Status status = Load(backtest);
  ASSERT_TRUE(status.ok()) << status.error().Describe();

  EXPECT_EQ(StoredCodes(backtest), (std::vector<Codes>{kBtc, kEth}));
  const std::shared_ptr<arrow::RecordBatch> window = Stored(backtest, kEth);
  ExpectWindow(*window, kHistoryStart - 3 * kMinute, kWindowMinutes + 4, 0);
  EXPECT_EQ(static_cast<const arrow::TimestampArray&>(*window->column(0)).Value(5003), kBegin);
  ASSERT_EQ(received().size(), 4u);
  EXPECT_EQ(received()[3].batch, window);

  backtest.Write([](BacktestData& b) { b.offset += 1; });
  const Status beyond = Load(backtest);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(FirstLine(beyond.error().text()), "数据不完整. 交易对: BTC_SWAP");
}

}  // namespace
}  // namespace quorix
