// Funding-rate files: the funding times and rates of one perpetual swap in the Arrow IPC file
// format (Feather v2), read into plain columns.
//
// The columns are taken by name wherever they stand: "time" timestamp[ns, tz=Asia/Shanghai] (the
// type of the candle files' time column) and "rate" float64, both without nulls, and optionally
// "min" and "max" float64, the bounds the exchange published with each rate. Every other column
// is dropped. A file may hold any number of record batches, with uncompressed, LZ4-frame or zstd
// buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/support/result.h"

namespace quorix {

// The rows of a funding file, in file order, one entry per row in every column.
struct FundingTable {
  std::vector<std::int64_t> times;  // nanoseconds since the Unix epoch
  std::vector<double> rates;
  // NaN where the file has no such column or a null in it.
  std::vector<double> mins;
  std::vector<double> maxs;
};

// The funding file's columns, each found by name: "time" (TimeColumnType()) and "rate" float64,
// which a file must have, then "min" and "max" float64, which it may. The files quorix.data
// writes hold these four, in this order, none nullable; the module publishes the schema for them.
// One shared instance, built on first use.
std::shared_ptr<arrow::Schema> FundingFileSchema();

// Reads the funding file at `path` (a regular file only). Every error is a message error that
// names no path: the operating system's text, "not a regular file", Arrow's status message for a
// file that is no Arrow IPC file or is broken, "funding file has no column {name}", "funding
// file column {name} has type {type}, expected {type}", or "funding file column {name} holds a
// null". The order of the rows and their values are not checked here.
Result<FundingTable> ReadFundingTable(const std::filesystem::path& path);

}  // namespace quorix
