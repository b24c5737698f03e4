// A process-wide cache of candle windows, for programs that run many backtests on the same files
// in one process (a parameter sweep's workers): each window of a file is read and checked once,
// and later loads of that same window share its rows. Off by default: every load reads its file,
// as a single run expects.
//
// A window is found again by its two bounds, the file's path and the file's identity and state
// on disk (device, inode, size, modification time to the nanosecond): another window of the
// same file is read on its own, and a file rewritten or replaced is read anew. The least recently
// used windows go first once their buffers pass the cache's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <arrow/record_batch.h>

#include "core/support/result.h"

namespace quorix {

// Sets the cache's size in bytes of window buffers; 0 turns it off and empties it.
void SetCandleCacheBytes(std::uint64_t max_bytes);

// The rows of the candle file at `path` from its row at `start_key` to its row at `end_key`
// (nanoseconds since the epoch): those kept for this file as it is on disk now, or else what
// `read` returns, kept when the cache is on and it succeeded. `read` must give the rows that
// those two bounds pick out of the file, nothing that depends on anything else.
Result<std::shared_ptr<arrow::RecordBatch>> ReadCandleWindowCached(
    const std::filesystem::path& path, std::int64_t start_key, std::int64_t end_key,
    const std::function<Result<std::shared_ptr<arrow::RecordBatch>>()>& read);

}  // namespace quorix
