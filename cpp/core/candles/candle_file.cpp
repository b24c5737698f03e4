#include "core/candles/candle_file.h"

#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <arrow/array/array_base.h>
#include <arrow/array/concatenate.h>
#include <arrow/array/util.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "core/candles/ipc_file.h"
#include "core/support/host.h"

namespace quorix {
namespace {

constexpr int kCandleColumns = 7;

// The file's columns that make the candle table, in candle order. When the file names each of
// the seven columns exactly once, they are taken by name wherever they stand, so a file written
// in another column order still gives each price its own column; otherwise (other names, or a
// name twice) they are the first seven, as files without the usual names have always been read.
std::vector<int> CandleColumnsOf(const arrow::Schema& file_schema) {
  std::vector<int> by_name;
  by_name.reserve(kCandleColumns);
  for (const std::shared_ptr<arrow::Field>& field : CandleSchema()->fields()) {
    const std::vector<int> found = file_schema.GetAllFieldIndices(field->name());
    if (found.size() != 1) break;
    by_name.push_back(found.front());
  }
  if (by_name.size() == kCandleColumns) return by_name;
  std::vector<int> by_position(kCandleColumns);
  std::iota(by_position.begin(), by_position.end(), 0);
  return by_position;
}

// Arrow's validation leaves a field's nullability to the producer; the candle schema promises
// that no field holds a null, so the table must keep that promise before anyone reads it.
Status CheckNonNullable(const arrow::RecordBatch& table) {
  for (int column = 0; column < table.num_columns(); ++column) {
    const arrow::Field& field = *table.schema()->field(column);
    const std::int64_t nulls = table.column(column)->null_count();
    if (!field.nullable() && nulls > 0) {
      return Error::Message("Column " + std::to_string(column) + " (" + field.name() +
                            ") is non-nullable but contains " + std::to_string(nulls) +
                            " null value(s)");
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<arrow::Schema> CandleSchema() {
  static const std::shared_ptr<arrow::Schema> schema = arrow::schema({
      arrow::field("time", arrow::timestamp(arrow::TimeUnit::NANO, "Asia/Shanghai"), false),
      arrow::field("open", arrow::float64(), false),
      arrow::field("high", arrow::float64(), false),
      arrow::field("low", arrow::float64(), false),
      arrow::field("close", arrow::float64(), false),
      arrow::field("volume", arrow::float64(), false),
      arrow::field("finish", arrow::boolean(), false),
  });
  return schema;
}

Result<std::shared_ptr<arrow::RecordBatch>> ReadCandleTable(const std::filesystem::path& path) {
  QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::ipc::RecordBatchFileReader> reader,
                          OpenIpcFile(path));
  const std::shared_ptr<arrow::Schema>& file_schema = reader->schema();
  if (file_schema->num_fields() < kCandleColumns) {
    return Error::Message("candle file has " + std::to_string(file_schema->num_fields()) +
                          " columns, expected at least " + std::to_string(kCandleColumns));
  }

  // The other columns are dropped before anything looks at them, so that even a broken one plays
  // no part.
  const std::vector<int> candle_columns = CandleColumnsOf(*file_schema);
  std::vector<arrow::ArrayVector> pieces(kCandleColumns);
  // One batch at a time, each read from the file only when its turn comes: a file of many
  // batches can take seconds to read, and Ctrl-C is answered between two of them.
  for (int index = 0; index < reader->num_record_batches(); ++index) {
    QUORIX_RETURN_NOT_OK(CurrentHost().CheckInterrupts());
    QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch,
                            FromArrow(reader->ReadRecordBatch(index)));
    QUORIX_ASSIGN_OR_RETURN(batch, FromArrow(batch->SelectColumns(candle_columns)));
    // The reader checks the message layout, not that each buffer holds as many values as its
    // column claims; concatenating a batch unchecked could read past the end of a buffer.
    QUORIX_RETURN_NOT_OK(FromArrow(batch->ValidateFull()));
    for (int column = 0; column < kCandleColumns; ++column) {
      pieces[column].push_back(batch->column(column));
    }
  }

  arrow::ArrayVector columns;
  columns.reserve(kCandleColumns);
  for (int column = 0; column < kCandleColumns; ++column) {
    std::shared_ptr<arrow::Array> joined;
    if (pieces[column].empty()) {
      // The file's own type, not the schema's, so that an empty file in the wrong zone or of
      // the wrong type still fails the check below.
      QUORIX_ASSIGN_OR_RETURN(joined, FromArrow(arrow::MakeEmptyArray(
                                          file_schema->field(candle_columns[column])->type())));
    } else if (pieces[column].size() == 1) {
      // Concatenate would copy a lone piece; the common one-batch file shares its buffers.
      joined = std::move(pieces[column].front());
    } else {
      QUORIX_ASSIGN_OR_RETURN(joined, FromArrow(arrow::Concatenate(pieces[column])));
    }
    columns.push_back(std::move(joined));
  }

  const std::int64_t rows = columns.front()->length();
  std::shared_ptr<arrow::RecordBatch> table =
      arrow::RecordBatch::Make(CandleSchema(), rows, std::move(columns));
  // Checks each column's type against the schema (time zone included) and the common length.
  // Every piece was fully validated above, so the structural check suffices.
  QUORIX_RETURN_NOT_OK(FromArrow(table->Validate()));
  QUORIX_RETURN_NOT_OK(CheckNonNullable(*table));
  return table;
}

}  // namespace quorix
