// Funding files written by pyarrow (tests/cpp/make_fixtures.py) read through the core.
#include "core/candles/funding_file.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <arrow/array/builder_primitive.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

namespace quorix {
namespace {

// Set from the QUORIX_FIXTURE_DIR macro at compile time, so the fixtures are read from the
// directory given to the build.
const std::filesystem::path kFixtures = QUORIX_FIXTURE_DIR;

// 2024-01-01 00:00:00 +08:00, the first funding time of every good fixture; rows are eight hours
// apart with rate (i + 1) / 1024 * (-1)^i.
constexpr std::int64_t kFirstNanos = 1'704'038'400'000'000'000;
// Eight hours in nanoseconds, the spacing between fixture rows.
constexpr std::int64_t kEightHoursNanos = 8LL * 3600 * 1'000'000'000;
constexpr std::size_t kRows = 4;

// Checks that all four columns have the fixture's row count and that times and rates follow the
// pattern above. Bounds differ between fixtures and are checked separately.
void ExpectFixtureRows(const FundingTable& table) {
  ASSERT_EQ(table.times.size(), kRows);
  ASSERT_EQ(table.rates.size(), kRows);
  ASSERT_EQ(table.mins.size(), kRows);
  ASSERT_EQ(table.maxs.size(), kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(table.times[i], kFirstNanos + static_cast<std::int64_t>(i) * kEightHoursNanos);
    // Exact equality holds because (i + 1) / 1024 is exactly representable in binary. The sign
    // alternates: row 0 is positive, row 1 negative.
    EXPECT_EQ(table.rates[i], static_cast<double>(i + 1) / 1024 * (i % 2 == 0 ? 1 : -1));
  }
}

// Files with the rows in other shapes: compressed, among other columns in another order, in
// several batches (an empty one among them).
TEST(FundingFileTest, EveryGoodFileGivesTheSameRows) {
  // Each fixture holds the same rows in a different layout, so any layout the reader mishandles
  // shows up as a difference here.
  for (const char* name : {"funding_plain", "funding_bounds", "funding_batches"}) {
    SCOPED_TRACE(name);
    Result<FundingTable> table = ReadFundingTable(kFixtures / (std::string(name) + ".feather"));
    ASSERT_TRUE(table.ok()) << table.error().text();
    ExpectFixtureRows(*table);
  }
}

TEST(FundingFileTest, BoundsAreReadAndNaNWhereAbsentOrNull) {
  Result<FundingTable> bounded = ReadFundingTable(kFixtures / "funding_bounds.feather");
  ASSERT_TRUE(bounded.ok()) << bounded.error().text();
  for (std::size_t i = 0; i < kRows; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(bounded->maxs[i], 0.0078125);
    // The bounds fixture has a null in min at row 2; the reader gives NaN there rather than
    // refusing the file.
    if (i == 2) {
      EXPECT_TRUE(std::isnan(bounded->mins[i])) << "a null bound";
    } else {
      EXPECT_EQ(bounded->mins[i], -0.0078125);
    }
  }
  // A file with no min or max columns still reads, with NaN in every bound.
  Result<FundingTable> plain = ReadFundingTable(kFixtures / "funding_plain.feather");
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  for (std::size_t i = 0; i < kRows; ++i) {
    EXPECT_TRUE(std::isnan(plain->mins[i]) && std::isnan(plain->maxs[i])) << "row " << i;
  }
}

TEST(FundingFileTest, EachBrokenRuleIsRefusedWithItsReason) {
  struct Case {
    const char* file;
    const char* text;
  };
  // Each fixture breaks one rule: a missing column, another time zone, a wrong column type, a null
  // rate, or bytes that are not Arrow.
  const Case cases[] = {
      {"funding_no_rate", "funding file has no column rate"},
      {"funding_zone_utc",
       "funding file column time has type timestamp[ns, tz=UTC], expected "
       "timestamp[ns, tz=Asia/Shanghai]"},
      {"funding_rate_float32", "funding file column rate has type float, expected double"},
      {"funding_min_int64", "funding file column min has type int64, expected double"},
      {"funding_rate_null", "funding file column rate holds a null"},
      {"not_arrow", "Not an Arrow file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<FundingTable> table = ReadFundingTable(kFixtures / (std::string(c.file) + ".feather"));
    ASSERT_FALSE(table.ok());
    // Every refusal is a plain message error, not a fatal one.
    EXPECT_EQ(table.error().kind(), Error::Kind::kMessage);
    EXPECT_EQ(table.error().text(), c.text);
  }
}

// The schema quorix.data writes funding files under: the columns the reader takes, of its types,
// bounds included.
TEST(FundingFileTest, AFileOfTheWritersSchemaIsReadWithItsBounds) {
  const std::shared_ptr<arrow::Schema> schema = FundingFileSchema();
  EXPECT_EQ(schema->ToString(),
            "time: timestamp[ns, tz=Asia/Shanghai] not null\nrate: double not null\n"
            "min: double not null\nmax: double not null");
  // The builder takes the schema's own time type, so the column carries the zone the reader
  // expects.
  arrow::TimestampBuilder times(schema->field(0)->type(), arrow::default_memory_pool());
  ASSERT_TRUE(times.AppendValues({kFirstNanos, kFirstNanos + kEightHoursNanos}).ok());
  // Columns follow the schema's order: time, rate, min, max. Each double column holds a value and
  // twice that value.
  arrow::ArrayVector columns{times.Finish().ValueOrDie()};
  for (const double value : {0.0001, -0.001, 0.001}) {
    arrow::DoubleBuilder doubles;
    ASSERT_TRUE(doubles.AppendValues({value, value * 2}).ok());
    columns.push_back(doubles.Finish().ValueOrDie());
  }
  // The process id in the name keeps concurrent runs from writing the same temporary file.
  const std::filesystem::path path =
      std::filesystem::path(::testing::TempDir()) /
      ("funding_schema_test_" + std::to_string(::getpid()) + ".feather");
  {
    // The stream and writer live only inside this block, so the file is closed before it is read
    // back.
    auto file = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
    auto writer = arrow::ipc::MakeFileWriter(file, schema).ValueOrDie();
    ASSERT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, 2, columns)).ok());
    ASSERT_TRUE(writer->Close().ok());
  }
  Result<FundingTable> table = ReadFundingTable(path);
  // The file is removed before any assertion, so a failing assertion does not leave it behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(table.ok()) << table.error().text();
  EXPECT_EQ(table->times, (std::vector<std::int64_t>{kFirstNanos, kFirstNanos + kEightHoursNanos}));
  EXPECT_EQ(table->rates, (std::vector<double>{0.0001, 0.0002}));
  EXPECT_EQ(table->mins, (std::vector<double>{-0.001, -0.002}));
  EXPECT_EQ(table->maxs, (std::vector<double>{0.001, 0.002}));
}

TEST(FundingFileTest, OnlyAnExistingRegularFileIsRead) {
  Result<FundingTable> missing = ReadFundingTable(kFixtures / "no_such_funding.feather");
  ASSERT_FALSE(missing.ok());
  // The missing file yields the system's error text.
  EXPECT_EQ(missing.error().text(), "No such file or directory");
  // The fixture directory exists but is refused because it is not a regular file.
  Result<FundingTable> folder = ReadFundingTable(kFixtures);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text(), "not a regular file");
}

}  // namespace
}  // namespace quorix
