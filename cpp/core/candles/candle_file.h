// Candle files: one-minute candles of one trading pair in the Arrow IPC file format (Feather v2),
// read, whole or only the batches that hold the rows wanted, into one record batch under a fixed
// schema.
//
// A file may hold any number of record batches, with uncompressed, LZ4-frame or zstd buffers. Its
// seven candle columns are chosen by CandleColumnsOf; every other column is dropped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include "core/support/result.h"

namespace quorix {

// The schema of every candle table, by position: "time" timestamp[ns, tz=Asia/Shanghai]
// (TimeColumnType()), "open", "high", "low", "close", "volume" float64, "finish" bool; every
// field non-nullable, no metadata. The time zone is part of the type: a file in any other zone
// does not match. The module publishes it to the Python layers that write candle files.
// One shared instance, built on first use.
std::shared_ptr<arrow::Schema> CandleSchema();

// The columns of a file with these column names that hold the candle columns, in the schema's
// order ("time", "open", "high", "low", "close", "volume", "finish"): by name when each of the
// seven names is the name of exactly one column, else when each is that of exactly one column
// ignoring case ("Time", "OPEN"), so that a file written with other capitals still gives each
// price its own column wherever it stands; otherwise the first seven, by position, as files
// without the usual names have always been read. The Python reader of quorix.data applies this
// same choice. Fewer than seven names give the first seven positions all the same.
std::vector<int> CandleColumnsOf(std::span<const std::string> names);

// A candle file opened to read some of its rows. Open reads the footer and the time column of
// every batch; ReadRows reads the other candle columns of the batches that hold the rows asked
// for, and of no other batch, so a run over a month of a year's file decompresses about a month.
// (A file of one batch is read whole by Open: any rows asked of it are in that batch.)
//
// What is checked, and when: Open checks the column count and every candle column's type
// against CandleSchema() (from the footer, before any batch is read), validates every batch's
// time column fully and refuses a null time anywhere in the file; ReadRows validates each batch
// it reads fully, all seven columns, and refuses a null in them. A batch that no ReadRows needs
// is checked no further than its time column: its prices may be damaged without harm, since no
// run ever sees them. The errors are those of ReadCandleTable below.
class CandleFile {
 public:
  static Result<CandleFile> Open(const std::filesystem::path& path);

  // Rows of all batches together; file row r is the r-th row in file order.
  std::int64_t num_rows() const { return batch_starts_.back(); }
  // The time of file row `row` in nanoseconds; 0 <= row < num_rows().
  std::int64_t TimeAt(std::int64_t row) const;
  // The first file row whose time is `nanos`, if any.
  std::optional<std::int64_t> FindTime(std::int64_t nanos) const;

  // The file rows from `first` on, `count` of them (0 <= first, 0 <= count, first + count <=
  // num_rows()), under CandleSchema(). Rows of one batch are a slice sharing that batch's
  // buffers; rows of several batches are a slice of those batches joined. Ctrl-C (the host's
  // interruption) is answered between two batches. With `in_parallel`, rows of several batches
  // are decompressed on worker threads when the process may use more than one CPU; the result
  // and the error (that of the first failing batch in file order) are the same either way.
  Result<std::shared_ptr<arrow::RecordBatch>> ReadRows(std::int64_t first, std::int64_t count,
                                                       bool in_parallel = false) const;

 private:
  CandleFile() = default;

  // Batch `index` of a file of several batches, all seven columns, fully validated, its prices
  // read by `reader` (price_reader_ or one like it).
  Result<std::shared_ptr<arrow::RecordBatch>> BatchAt(
      int index, arrow::ipc::RecordBatchFileReader& reader) const;
  // Batches `first` to `last` by BatchAt, on worker threads, each with a reader of its own.
  Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> BatchesInParallel(
      int first, int last, std::size_t workers) const;

  // The file's batch when it has only one, read whole when the file was opened; then none of
  // the members below but times_ and batch_starts_ is used.
  std::shared_ptr<arrow::RecordBatch> single_batch_;
  // The open file, and the file's columns that price_reader_ reads, to open more such readers.
  std::shared_ptr<arrow::io::ReadableFile> file_;
  std::vector<int> price_columns_;
  // Reads the six candle columns other than time, in file order.
  std::shared_ptr<arrow::ipc::RecordBatchFileReader> price_reader_;
  // For the candle columns 1 to 6, the column of price_reader_'s batches that holds it.
  std::vector<int> price_positions_;
  // Each batch's time column, validated and without nulls, empty batches included.
  std::vector<std::shared_ptr<arrow::Array>> times_;
  // The file row of each batch's first row, then num_rows().
  std::vector<std::int64_t> batch_starts_{0};
};

// Reads the candle file at `path` and joins its record batches in file order into one table under
// CandleSchema(): CandleFile::Open, then ReadRows of every row. Only a regular file is read; its
// footer and each batch are read when needed, so a large file that is no candle file fails on its
// footer without being read. Every error is a message error, none names the path:
// - the file cannot be opened: the operating system's text (strerror);
// - a FIFO, a device, a directory or anything else that is not a regular file: "not a regular
//   file" (a FIFO is refused at once, without waiting for a writer);
// - not an Arrow IPC file, a corrupt or truncated one, a failed read, or a column whose type
//   differs from the schema, that holds a null, or whose length differs from the others: Arrow's
//   status message (arrow::Status::message(), without the status code name);
// - fewer than seven columns: "candle file has {n} columns, expected at least 7".
// A file without record batches gives a table with no rows.
Result<std::shared_ptr<arrow::RecordBatch>> ReadCandleTable(const std::filesystem::path& path);

}  // namespace quorix
