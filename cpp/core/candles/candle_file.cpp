#include "core/candles/candle_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/array/array_base.h>
#include <arrow/array/array_primitive.h>
#include <arrow/array/concatenate.h>
#include <arrow/array/util.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "core/candles/data_layout.h"
#include "core/candles/ipc_file.h"
#include "core/support/host.h"
#include "core/support/read_ahead.h"

namespace quorix {
namespace {

constexpr int kCandleColumns = 7;

// Whether `name` is `candle_name` with any letters in either case (ASCII: the candle names are).
bool SameNameIgnoringCase(std::string_view name, std::string_view candle_name) {
  return std::ranges::equal(name, candle_name, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
}

// The column of each candle name under `same`, in candle order; empty unless every name matches
// exactly one column.
std::vector<int> ColumnsNamed(std::span<const std::string> names,
                              bool (*same)(std::string_view, std::string_view)) {
  std::vector<int> found;
  found.reserve(kCandleColumns);
  for (const std::shared_ptr<arrow::Field>& field : CandleSchema()->fields()) {
    int match = -1;
    for (std::size_t column = 0; column < names.size(); ++column) {
      if (!same(names[column], field->name())) continue;
      if (match >= 0) return {};
      match = static_cast<int>(column);
    }
    if (match < 0) return {};
    found.push_back(match);
  }
  return found;
}

// Arrow's validation leaves a field's nullability to the producer; the candle schema promises
// that no field holds a null, so the table must keep that promise before anyone reads it.
Status CheckNonNullable(int column, std::int64_t nulls) {
  if (nulls == 0) return {};
  return Error::Message("Column ", column, " (", CandleSchema()->field(column)->name(),
                        ") is non-nullable but contains ", nulls, " null value(s)");
}

// The seven columns of one batch of the file, in candle order, as a batch under CandleSchema(),
// after checking the column lengths against the batch's, the types against the schema, and every
// buffer against what its column claims: the reader checks the message layout only, and joining
// or reading a batch unchecked could read past the end of a buffer.
Result<std::shared_ptr<arrow::RecordBatch>> CheckedCandleBatch(std::int64_t rows,
                                                               arrow::ArrayVector columns) {
  std::shared_ptr<arrow::RecordBatch> batch =
      arrow::RecordBatch::Make(CandleSchema(), rows, std::move(columns));
  QUORIX_RETURN_NOT_OK(FromArrow(batch->ValidateFull()));
  return batch;
}

// Each candle column of the file must have its type in the schema (the time zone included).
// The footer's schema gives the type of every batch's column, so this is known before any batch
// is read; Arrow words the refusal, as it does for a table built under the wrong types.
Status CheckCandleTypes(const arrow::Schema& file_schema, const std::vector<int>& candle_columns) {
  arrow::ArrayVector empty;
  for (const int column : candle_columns) {
    QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> array,
                            FromArrow(arrow::MakeEmptyArray(file_schema.field(column)->type())));
    empty.push_back(std::move(array));
  }
  return FromArrow(arrow::RecordBatch::Make(CandleSchema(), 0, std::move(empty))->Validate());
}

}  // namespace

std::shared_ptr<arrow::Schema> CandleSchema() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({
      arrow::field("time", TimeColumnType(), false),
      arrow::field("open", arrow::float64(), false),
      arrow::field("high", arrow::float64(), false),
      arrow::field("low", arrow::float64(), false),
      arrow::field("close", arrow::float64(), false),
      arrow::field("volume", arrow::float64(), false),
      arrow::field("finish", arrow::boolean(), false),
  });
  return schema;
}

std::vector<int> CandleColumnsOf(std::span<const std::string> names) {
  const auto exactly = [](std::string_view name, std::string_view candle_name) {
    return name == candle_name;
  };
  for (const auto same : {+exactly, &SameNameIgnoringCase}) {
    std::vector<int> by_name = ColumnsNamed(names, same);
    if (!by_name.empty()) return by_name;
  }
  std::vector<int> by_position(kCandleColumns);
  std::iota(by_position.begin(), by_position.end(), 0);
  return by_position;
}

Result<CandleFile> CandleFile::Open(const std::filesystem::path& path) {
  QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::io::ReadableFile> opened, OpenRegularFile(path));
  QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::ipc::RecordBatchFileReader> whole,
                          OpenIpcReader(opened, {}));
  const std::shared_ptr<arrow::Schema>& file_schema = whole->schema();
  if (file_schema->num_fields() < kCandleColumns) {
    return Error::Message("candle file has ", file_schema->num_fields(),
                          " columns, expected at least ", kCandleColumns);
  }
  const std::vector<int> candle_columns = CandleColumnsOf(file_schema->field_names());
  QUORIX_RETURN_NOT_OK(CheckCandleTypes(*file_schema, candle_columns));

  CandleFile file;
  if (whole->num_record_batches() == 1) {
    // A window found in the file's one batch needs all of it: one read of the whole batch costs
    // less than opening two more readers (about 0.1 ms each) to read its times apart.
    QUORIX_RETURN_NOT_OK(CurrentHost().CheckInterrupts());
    QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch,
                            FromArrow(whole->ReadRecordBatch(0)));
    // The other columns are dropped before anything looks at them, so that even a broken one
    // plays no part.
    QUORIX_ASSIGN_OR_RETURN(batch, FromArrow(batch->SelectColumns(candle_columns)));
    QUORIX_ASSIGN_OR_RETURN(file.single_batch_,
                            CheckedCandleBatch(batch->num_rows(), batch->columns()));
    file.batch_starts_.push_back(batch->num_rows());
    file.times_.push_back(file.single_batch_->column(0));
    QUORIX_RETURN_NOT_OK(CheckNonNullable(0, file.times_.front()->null_count()));
    return file;
  }

  // Of several batches, only the times of each are read here; the other columns of a batch when
  // ReadRows needs it. The columns that are no candle column are never read.
  std::vector<int> price_columns(candle_columns.begin() + 1, candle_columns.end());
  std::sort(price_columns.begin(), price_columns.end());
  for (int column = 1; column < kCandleColumns; ++column) {
    file.price_positions_.push_back(static_cast<int>(
        std::find(price_columns.begin(), price_columns.end(), candle_columns[column]) -
        price_columns.begin()));
  }
  file.file_ = opened;
  file.price_columns_ = price_columns;
  QUORIX_ASSIGN_OR_RETURN(file.price_reader_, OpenIpcReader(opened, std::move(price_columns)));
  QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::ipc::RecordBatchFileReader> time_reader,
                          OpenIpcReader(std::move(opened), {candle_columns.front()}));

  // One batch at a time, each read from the file only when its turn comes: a file of many
  // batches can take seconds to read, and Ctrl-C is answered between two of them.
  const int batches = time_reader->num_record_batches();
  file.times_.reserve(static_cast<std::size_t>(batches));
  file.batch_starts_.reserve(static_cast<std::size_t>(batches) + 1);
  std::int64_t nulls = 0;
  for (int index = 0; index < batches; ++index) {
    QUORIX_RETURN_NOT_OK(CurrentHost().CheckInterrupts());
    QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch,
                            FromArrow(time_reader->ReadRecordBatch(index)));
    // The reader checks the message layout, not that each buffer holds as many values as its
    // column claims; the times are searched in place, so they must be all there.
    QUORIX_RETURN_NOT_OK(FromArrow(batch->ValidateFull()));
    nulls += batch->column(0)->null_count();
    file.batch_starts_.push_back(file.batch_starts_.back() + batch->num_rows());
    file.times_.push_back(batch->column(0));
  }
  // A null's slot holds some value that could pass for a minute, so no batch may have one.
  QUORIX_RETURN_NOT_OK(CheckNonNullable(0, nulls));
  return file;
}

std::int64_t CandleFile::TimeAt(std::int64_t row) const {
  const auto after = std::upper_bound(batch_starts_.begin(), batch_starts_.end(), row);
  const auto batch = static_cast<std::size_t>(after - batch_starts_.begin() - 1);
  return static_cast<const arrow::TimestampArray&>(*times_[batch])
      .Value(row - batch_starts_[batch]);
}

std::optional<std::int64_t> CandleFile::FindTime(std::int64_t nanos) const {
  for (std::size_t batch = 0; batch < times_.size(); ++batch) {
    const auto& array = static_cast<const arrow::TimestampArray&>(*times_[batch]);
    const std::int64_t* values = array.raw_values();
    const std::int64_t* found = std::find(values, values + array.length(), nanos);
    if (found != values + array.length()) return batch_starts_[batch] + (found - values);
  }
  return std::nullopt;
}

Result<std::shared_ptr<arrow::RecordBatch>> CandleFile::ReadRows(std::int64_t first,
                                                                  std::int64_t count,
                                                                  bool in_parallel) const {
  if (count == 0) {
    arrow::ArrayVector empty;
    for (const std::shared_ptr<arrow::Field>& field : CandleSchema()->fields()) {
      QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> array,
                              FromArrow(arrow::MakeEmptyArray(field->type())));
      empty.push_back(std::move(array));
    }
    return arrow::RecordBatch::Make(CandleSchema(), 0, std::move(empty));
  }
  // The batches that hold the first and the last row; empty batches between them add nothing.
  const auto batch_of = [&](std::int64_t row) {
    return static_cast<int>(
        std::upper_bound(batch_starts_.begin(), batch_starts_.end(), row) -
        batch_starts_.begin() - 1);
  };
  const int first_batch = batch_of(first);
  const int last_batch = batch_of(first + count - 1);

  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  const std::size_t workers =
      in_parallel ? ReadAheadWorkers(static_cast<std::size_t>(last_batch - first_batch + 1)) : 0;
  if (single_batch_) {
    batches.push_back(single_batch_);
  } else if (workers > 0) {
    QUORIX_ASSIGN_OR_RETURN(batches, BatchesInParallel(first_batch, last_batch, workers));
  } else {
    for (int index = first_batch; index <= last_batch; ++index) {
      QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch,
                              BatchAt(index, *price_reader_));
      batches.push_back(std::move(batch));
    }
  }

  std::vector<arrow::ArrayVector> pieces(kCandleColumns);
  std::int64_t nulls[kCandleColumns] = {};
  for (const std::shared_ptr<arrow::RecordBatch>& batch : batches) {
    for (int column = 0; column < kCandleColumns; ++column) {
      nulls[column] += batch->column(column)->null_count();
      pieces[column].push_back(batch->column(column));
    }
  }
  for (int column = 0; column < kCandleColumns; ++column) {
    QUORIX_RETURN_NOT_OK(CheckNonNullable(column, nulls[column]));
  }

  arrow::ArrayVector columns;
  columns.reserve(kCandleColumns);
  for (arrow::ArrayVector& column : pieces) {
    if (column.size() == 1) {
      // Concatenate would copy a lone piece; rows of one batch share its buffers.
      columns.push_back(std::move(column.front()));
    } else {
      QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> joined,
                              FromArrow(arrow::Concatenate(column)));
      columns.push_back(std::move(joined));
    }
  }
  const std::int64_t rows = columns.front()->length();
  return arrow::RecordBatch::Make(CandleSchema(), rows, std::move(columns))
      ->Slice(first - batch_starts_[static_cast<std::size_t>(first_batch)], count);
}

Result<std::shared_ptr<arrow::RecordBatch>> CandleFile::BatchAt(
    int index, arrow::ipc::RecordBatchFileReader& reader) const {
  QUORIX_RETURN_NOT_OK(CurrentHost().CheckInterrupts());
  QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> prices,
                          FromArrow(reader.ReadRecordBatch(index)));
  arrow::ArrayVector columns{times_[static_cast<std::size_t>(index)]};
  for (const int position : price_positions_) columns.push_back(prices->column(position));
  return CheckedCandleBatch(prices->num_rows(), std::move(columns));
}

// A year's file is mostly its zstd buffers; decompressing its batches on two cores takes about
// half the time. Arrow's file reader does not promise that one reader may read batches on
// several threads at once, so each worker borrows a reader of its own over the same file
// (positioned reads are safe to share): at most one per worker is ever opened, about 0.1 ms each.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> CandleFile::BatchesInParallel(
    int first, int last, std::size_t workers) const {
  std::mutex readers_mutex;  // guards `idle`
  std::vector<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> idle{price_reader_};
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches(
      static_cast<std::size_t>(last - first + 1));
  // Declared after what its reads use, so that its workers are joined before any of it goes.
  ReadAhead ahead(batches.size(), workers, [&](std::size_t item) -> Status {
    std::shared_ptr<arrow::ipc::RecordBatchFileReader> reader;
    {
      std::lock_guard lock(readers_mutex);
      if (!idle.empty()) {
        reader = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!reader) {
      QUORIX_ASSIGN_OR_RETURN(reader, OpenIpcReader(file_, price_columns_));
    }
    Result<std::shared_ptr<arrow::RecordBatch>> batch =
        BatchAt(first + static_cast<int>(item), *reader);
    {
      std::lock_guard lock(readers_mutex);
      idle.push_back(std::move(reader));
    }
    if (!batch.ok()) return std::move(batch).error();
    batches[item] = *std::move(batch);
    return {};
  });
  for (std::size_t item = 0; item < batches.size(); ++item) {
    // Asked at every batch, as the one-thread read asks: workers that keep ahead of this thread
    // would otherwise leave Ctrl-C unanswered until the last batch of a file of many.
    QUORIX_RETURN_NOT_OK(CurrentHost().CheckInterrupts());
    QUORIX_RETURN_NOT_OK(ahead.Wait(item));
  }
  return batches;
}

Result<std::shared_ptr<arrow::RecordBatch>> ReadCandleTable(const std::filesystem::path& path) {
  QUORIX_ASSIGN_OR_RETURN(const CandleFile file, CandleFile::Open(path));
  return file.ReadRows(0, file.num_rows());
}

}  // namespace quorix
