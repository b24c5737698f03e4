// Candle files written by pyarrow (tests/cpp/make_fixtures.py) read through the core.
#include "core/candles/candle_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/array/array_primitive.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

#include "core/support/host.h"
#include "core/support/read_ahead.h"
#include "host_scope.h"

namespace quorix {
namespace {

const std::filesystem::path kFixtures = QUORIX_FIXTURE_DIR;

// 2024-01-01 00:00:00 +08:00, the first candle of every good fixture.
constexpr std::int64_t kFirstMinuteNanos = 1'704'038'400'000'000'000;
constexpr std::int64_t kMinuteNanos = 60'000'000'000;
constexpr std::int64_t kFixtureRows = 10;

// The rows the fixture writer documents: row i opens at 100 + i/4, high/low/close are open +1,
// -1, +0.5, volume 10 * (i + 1), and every third candle is unfinished.
void ExpectFixtureRows(const arrow::RecordBatch& table) {
  ASSERT_EQ(table.num_rows(), kFixtureRows);
  const auto& time = static_cast<const arrow::TimestampArray&>(*table.column(0));
  const auto& open = static_cast<const arrow::DoubleArray&>(*table.column(1));
  const auto& high = static_cast<const arrow::DoubleArray&>(*table.column(2));
  const auto& low = static_cast<const arrow::DoubleArray&>(*table.column(3));
  const auto& close = static_cast<const arrow::DoubleArray&>(*table.column(4));
  const auto& volume = static_cast<const arrow::DoubleArray&>(*table.column(5));
  const auto& finish = static_cast<const arrow::BooleanArray&>(*table.column(6));
  for (std::int64_t i = 0; i < kFixtureRows; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const double expected_open = 100.0 + static_cast<double>(i) / 4;
    EXPECT_EQ(time.Value(i), kFirstMinuteNanos + i * kMinuteNanos);
    EXPECT_EQ(open.Value(i), expected_open);
    EXPECT_EQ(high.Value(i), expected_open + 1);
    EXPECT_EQ(low.Value(i), expected_open - 1);
    EXPECT_EQ(close.Value(i), expected_open + 0.5);
    EXPECT_EQ(volume.Value(i), 10.0 * static_cast<double>(i + 1));
    EXPECT_EQ(finish.Value(i), i % 3 != 2);
  }
}

// Every table the reader returns, whatever the file, must keep the schema's promises.
void ExpectCandleTable(const arrow::RecordBatch& table) {
  EXPECT_TRUE(table.schema()->Equals(*CandleSchema(), /*check_metadata=*/true))
      << table.schema()->ToString();
  EXPECT_TRUE(table.ValidateFull().ok()) << table.ValidateFull().ToString();
  for (int column = 0; column < table.num_columns(); ++column) {
    EXPECT_EQ(table.column(column)->null_count(), 0) << "column " << column;
  }
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(CandleSchemaTest, SevenNonNullableFieldsByPosition) {
  const std::shared_ptr<arrow::Schema> schema = CandleSchema();
  struct Expected {
    const char* name;
    const char* type;
  };
  const Expected expected[] = {
      {"time", "timestamp[ns, tz=Asia/Shanghai]"},
      {"open", "double"},
      {"high", "double"},
      {"low", "double"},
      {"close", "double"},
      {"volume", "double"},
      {"finish", "bool"},
  };
  ASSERT_EQ(schema->num_fields(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(schema->field(i)->name(), expected[i].name);
    EXPECT_EQ(schema->field(i)->type()->ToString(), expected[i].type);
    EXPECT_FALSE(schema->field(i)->nullable()) << expected[i].name;
  }
  EXPECT_FALSE(schema->HasMetadata());
  EXPECT_EQ(CandleSchema().get(), schema.get()) << "built once and shared";
}

TEST(CandleSchemaTest, CandleColumnsAreTakenByNameInAnyCaseElseByPosition) {
  struct Case {
    const char* why;
    std::vector<std::string> names;
    std::vector<int> columns;
  };
  const std::vector<int> by_position{0, 1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      {"the usual names in order", {"time", "open", "high", "low", "close", "volume", "finish"},
       by_position},
      {"exact names anywhere, others dropped",
       {"x", "finish", "volume", "close", "low", "high", "open", "time"}, {7, 6, 5, 4, 3, 2, 1}},
      {"capitals, another order", {"Time", "High", "Low", "Open", "Close", "Volume", "FINISH"},
       {0, 3, 1, 2, 4, 5, 6}},
      {"exact names win over a second spelling",
       {"time", "high", "low", "open", "close", "volume", "finish", "Open"}, {0, 3, 1, 2, 4, 5, 6}},
      {"a name twice in any case: by position",
       {"Time", "High", "Low", "Open", "Close", "Volume", "Finish", "OPEN"}, by_position},
      {"a name missing: by position", {"t", "high", "low", "open", "close", "volume", "finish"},
       by_position},
      {"fewer than seven", {"time", "open"}, by_position},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CandleColumnsOf(c.names), c.columns);
  }
}

TEST(CandleFileTest, ReadsTheSameRowsFromEveryGoodFile) {
  struct Case {
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"good_uncompressed.feather", "plain buffers"},
      {"good_lz4.feather", "LZ4-frame buffers"},
      {"good_zstd.feather", "zstd buffers"},
      {"multi_batch.feather", "batches of 3, 0, 5 and 2 rows joined in file order"},
      {"extra_column.feather", "an eighth column is dropped"},
      {"shuffled_columns.feather", "the seven names in another order are taken by name"},
      {"names_among_others.feather", "by name, reversed, after a column of another name"},
      {"other_names.feather", "other names: the first seven columns by position"},
      {"duplicate_name.feather", "a name twice: by position, though every name is there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.reason);
    Result<std::shared_ptr<arrow::RecordBatch>> table = ReadCandleTable(kFixtures / c.file);
    ASSERT_TRUE(table.ok()) << table.error().text();
    ExpectCandleTable(**table);
    ExpectFixtureRows(**table);
  }
}

TEST(CandleFileTest, FileWithoutBatchesGivesAnEmptyTable) {
  Result<std::shared_ptr<arrow::RecordBatch>> table =
      ReadCandleTable(kFixtures / "no_batches.feather");
  ASSERT_TRUE(table.ok()) << table.error().text();
  EXPECT_EQ((*table)->num_rows(), 0);
  ExpectCandleTable(**table);
}

TEST(CandleFileTest, RejectsFilesThatBreakTheCandleSchema) {
  struct Case {
    const char* file;
    const char* message_part;  // Arrow's own text, or ours where Arrow has no check
    const char* reason;
  };
  const Case cases[] = {
      {"zone_utc.feather", "Column 0 type not match schema: timestamp[ns, tz=UTC] vs "
                           "timestamp[ns, tz=Asia/Shanghai]", "the zone is part of the type"},
      {"zone_none.feather", "Column 0 type not match schema: timestamp[ns] vs", "no zone at all"},
      {"time_milliseconds.feather",
       "Column 0 type not match schema: timestamp[ms, tz=Asia/Shanghai]",
       "time must be in nanoseconds"},
      {"high_float32.feather", "Column 2 type not match schema: float vs double",
       "prices are 64-bit floats"},
      {"volume_int64.feather", "Column 5 type not match schema: int64 vs double",
       "an integer volume is not converted"},
      {"close_null.feather", "Column 4 (close) is non-nullable but contains 1 null value(s)",
       "no field may hold a null"},
      {"six_columns.feather", "candle file has 6 columns, expected at least 7",
       "the finish column is missing"},
      {"short_column.feather", "Array length did not match record batch length",
       "one column shorter than its batch"},
      {"not_arrow.feather", "Not an Arrow file", "a text file"},
      {"truncated.feather", "Not an Arrow file", "the footer is cut off"},
      {"bit_flipped.feather",
       "Buffer #1 too small in array of type timestamp[ns, tz=Asia/Shanghai] and length 3",
       "metadata that promises more values than the buffer holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.reason);
    Result<std::shared_ptr<arrow::RecordBatch>> table = ReadCandleTable(kFixtures / c.file);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().kind(), Error::Kind::kMessage);
    EXPECT_NE(table.error().text().find(c.message_part), std::string::npos)
        << table.error().text();
  }
}

// Counts the host's checks for an interruption, and interrupts at check number `interrupt_at`.
class CountingHost final : public Host {
 public:
  explicit CountingHost(int interrupt_at) : interrupt_at_(interrupt_at) {}
  Status CheckInterrupts() override {
    if (++checks == interrupt_at_) return Error::Message("interrupted");
    return {};
  }
  void WaitReleased(const std::function<void()>& wait) override { wait(); }
  int checks = 0;

 private:
  int interrupt_at_;
};

using test_support::HostScope;

// Opening reads every batch's times, ReadRows the other columns of the batches that hold its rows
// and of no other: each batch read is a chance to stop, so the host's checks count the batches.
TEST(CandleFileTest, ReadsTheTimesOfEveryBatchAndThePricesOfTheBatchesAsked) {
  // multi_batch.feather holds batches of 3, 0, 5 and 2 rows.
  struct Case {
    const char* file;
    std::int64_t first;
    std::int64_t count;
    int open_checks;
    int read_checks;
    const char* reason;
  };
  const Case cases[] = {
      {"multi_batch.feather", 0, 10, 4, 4, "every row: every batch, the empty one too"},
      {"multi_batch.feather", 3, 5, 4, 1, "the third batch's rows alone"},
      {"multi_batch.feather", 4, 2, 4, 1, "rows inside the third batch"},
      {"multi_batch.feather", 2, 2, 4, 3, "the first's last row and the third's first"},
      {"multi_batch.feather", 9, 1, 4, 1, "the last row"},
      {"good_zstd.feather", 4, 3, 1, 0, "one batch: read whole when opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    CountingHost host(0);
    HostScope scope(host);
    Result<CandleFile> file = CandleFile::Open(kFixtures / c.file);
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_EQ(host.checks, c.open_checks);
    ASSERT_EQ(file->num_rows(), kFixtureRows);
    const Result<std::shared_ptr<arrow::RecordBatch>> rows = file->ReadRows(c.first, c.count);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(host.checks, c.open_checks + c.read_checks);
    ExpectCandleTable(**rows);
    ASSERT_EQ((*rows)->num_rows(), c.count);
    const auto& time = static_cast<const arrow::TimestampArray&>(*(*rows)->column(0));
    const auto& open = static_cast<const arrow::DoubleArray&>(*(*rows)->column(1));
    for (std::int64_t row = 0; row < c.count; ++row) {
      EXPECT_EQ(time.Value(row), kFirstMinuteNanos + (c.first + row) * kMinuteNanos);
      EXPECT_EQ(file->TimeAt(c.first + row), time.Value(row));
      EXPECT_EQ(open.Value(row), 100.0 + static_cast<double>(c.first + row) / 4);
    }
  }

  // An interruption at any of those checks ends the read with the host's error.
  for (int at = 1; at <= 8; ++at) {
    SCOPED_TRACE("interrupted at check " + std::to_string(at));
    CountingHost host(at);
    HostScope scope(host);
    Result<CandleFile> file = CandleFile::Open(kFixtures / "multi_batch.feather");
    const Status status = [&]() -> Status {
      if (!file.ok()) return file.error();
      Result<std::shared_ptr<arrow::RecordBatch>> rows = file->ReadRows(0, kFixtureRows);
      if (!rows.ok()) return rows.error();
      return {};
    }();
    EXPECT_EQ(file.ok(), at > 4) << "the first four checks are the opening's";
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), "interrupted");
    EXPECT_EQ(host.checks, at) << "nothing read after the interruption";
  }
}

// Whether reading a file's batches side by side really starts workers here (it needs two CPUs).
bool CanReadInParallel() { return ReadAheadWorkers(2) > 0; }

// The outcome of one read as something to compare: the rows' text, or the error's.
std::string Outcome(const Result<std::shared_ptr<arrow::RecordBatch>>& rows) {
  return rows.ok() ? "rows:\n" + (*rows)->ToString() : "error: " + rows.error().text();
}

// Batches read on worker threads give the rows a read on one thread gives, for every window of
// a file of several batches (an empty one among them).
TEST(CandleFileTest, BatchesReadInParallelGiveTheSameRows) {
  if (!CanReadInParallel()) GTEST_SKIP() << "one CPU: nothing is read in parallel";
  Result<CandleFile> file = CandleFile::Open(kFixtures / "multi_batch.feather");
  ASSERT_TRUE(file.ok()) << file.error().text();
  for (std::int64_t first = 0; first < kFixtureRows; ++first) {
    for (std::int64_t count = 0; first + count <= kFixtureRows; ++count) {
      SCOPED_TRACE("rows " + std::to_string(first) + " + " + std::to_string(count));
      const Result<std::shared_ptr<arrow::RecordBatch>> alone = file->ReadRows(first, count);
      const Result<std::shared_ptr<arrow::RecordBatch>> side_by_side =
          file->ReadRows(first, count, true);
      ASSERT_TRUE(side_by_side.ok()) << side_by_side.error().text();
      EXPECT_TRUE((*side_by_side)->Equals(**alone));
    }
  }
}

// Damage anywhere in a file of several batches: read side by side, the file gives the same rows
// or the same error as read on one thread, which is the first damaged batch's in file order.
TEST(CandleFileTest, BatchesReadInParallelFailAsOneThreadDoes) {
  if (!CanReadInParallel()) GTEST_SKIP() << "one CPU: nothing is read in parallel";
  const std::filesystem::path damaged =
      std::filesystem::path(::testing::TempDir()) /
      ("candle_file_parallel_test_" + std::to_string(::getpid()) + ".feather");
  const std::string original = ReadBytes(kFixtures / "multi_batch.feather");
  ASSERT_FALSE(original.empty());
  int failed_reads = 0;
  for (std::size_t at = 0; at < original.size(); ++at) {
    std::string bytes = original;
    bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
    WriteBytes(damaged, bytes);
    Result<CandleFile> file = CandleFile::Open(damaged);
    if (!file.ok()) continue;
    SCOPED_TRACE("byte " + std::to_string(at));
    const std::string alone = Outcome(file->ReadRows(0, file->num_rows()));
    EXPECT_EQ(Outcome(file->ReadRows(0, file->num_rows(), true)), alone);
    if (alone.starts_with("error")) ++failed_reads;
    if (HasFailure()) break;
  }
  // Damage in the price buffers is found only when they are read: some must have been.
  EXPECT_GT(failed_reads, 0);
  std::filesystem::remove(damaged);
}

// Ctrl-C while batches are read side by side: the engine's thread asks its host at every batch,
// as the one-thread read does, however far ahead the workers are, and an interruption at any of
// those questions ends the read with the host's error and nothing asked after it.
TEST(CandleFileTest, BatchesReadInParallelStopAtAnInterruption) {
  if (!CanReadInParallel()) GTEST_SKIP() << "one CPU: nothing is read in parallel";
  Result<CandleFile> file = CandleFile::Open(kFixtures / "multi_batch.feather");
  ASSERT_TRUE(file.ok()) << file.error().text();
  constexpr int kBatches = 4;  // every row: the four batches, the empty one too
  {
    CountingHost host(0);
    HostScope scope(host);
    const Result<std::shared_ptr<arrow::RecordBatch>> rows =
        file->ReadRows(0, kFixtureRows, true);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_GE(host.checks, kBatches) << "a batch went by without a question";
  }
  for (int at = 1; at <= kBatches; ++at) {
    SCOPED_TRACE("interrupted at check " + std::to_string(at));
    CountingHost host(at);
    HostScope scope(host);
    const Result<std::shared_ptr<arrow::RecordBatch>> rows =
        file->ReadRows(0, kFixtureRows, true);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().text(), "interrupted");
    EXPECT_EQ(host.checks, at) << "nothing asked after the interruption";
  }
}

TEST(CandleFileTest, FindsTheFirstRowAtATime) {
  Result<CandleFile> file = CandleFile::Open(kFixtures / "multi_batch.feather");
  ASSERT_TRUE(file.ok()) << file.error().text();
  for (std::int64_t row = 0; row < kFixtureRows; ++row) {
    EXPECT_EQ(file->FindTime(kFirstMinuteNanos + row * kMinuteNanos), row);
  }
  EXPECT_EQ(file->FindTime(kFirstMinuteNanos - kMinuteNanos), std::nullopt);
  EXPECT_EQ(file->FindTime(kFirstMinuteNanos + 1), std::nullopt);
}

// Files of another kind, made afresh in a folder of their own for each test.
class SpecialFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "candle_file_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Only a regular file is read: a FIFO would block the open until some writer came (and then
// be read for as long as it writes), a device may never end, a directory has nothing to read.
TEST_F(SpecialFileTest, ErrorsBeforeReadingGiveTheirTextWithoutThePath) {
  const std::filesystem::path fifo = folder() / "fifo.feather";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      {folder() / "missing.feather", "No such file or directory", "no such file"},
      {folder(), "not a regular file", "a directory"},
      {fifo, "not a regular file", "a FIFO without a writer is refused, not waited for"},
      {"/dev/null", "not a regular file", "a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Result<std::shared_ptr<arrow::RecordBatch>> table = ReadCandleTable(c.path);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().kind(), Error::Kind::kMessage);
    EXPECT_EQ(table.error().text(), c.message);
    EXPECT_TRUE(table.error().causes().empty());
  }
}

// A file far larger than memory (64 GiB, sparse) is not read whole: its footer alone shows that
// it is no Arrow file.
TEST_F(SpecialFileTest, AHugeFileFailsOnItsFooter) {
  const std::filesystem::path huge = folder() / "huge.feather";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, std::uintmax_t{64} << 30);
  Result<std::shared_ptr<arrow::RecordBatch>> table = ReadCandleTable(huge);
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().text(), "Not an Arrow file");
}

// Any byte of a real file may be damaged: the reader either refuses the file or returns a table
// that keeps every promise of the schema, and never reads outside the file's buffers.
TEST(CandleFileTest, EveryCorruptedByteGivesAnErrorOrAValidTable) {
  const std::filesystem::path damaged =
      std::filesystem::path(::testing::TempDir()) /
      ("candle_file_test_" + std::to_string(::getpid()) + ".feather");
  for (const char* file : {"good_uncompressed.feather", "good_lz4.feather", "good_zstd.feather",
                           "multi_batch.feather"}) {
    SCOPED_TRACE(file);
    const std::string original = ReadBytes(kFixtures / file);
    ASSERT_FALSE(original.empty());
    int refused = 0;
    for (std::size_t at = 0; at < original.size(); ++at) {
      std::string bytes = original;
      bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
      WriteBytes(damaged, bytes);
      Result<std::shared_ptr<arrow::RecordBatch>> table = ReadCandleTable(damaged);
      if (!table.ok()) {
        ++refused;
        continue;
      }
      SCOPED_TRACE("byte " + std::to_string(at));
      ExpectCandleTable(**table);
      if (HasFailure()) break;  // one damaged table says enough
    }
    // The header, metadata and footer make up much of a small file; damage there must be seen.
    EXPECT_GT(refused, static_cast<int>(original.size() / 10));
  }
  std::filesystem::remove(damaged);
}

}  // namespace
}  // namespace quorix
