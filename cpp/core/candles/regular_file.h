// Opening a data file (candles, funding rates) for Arrow's IPC reader: a regular file only, read
// with positioned reads.
#pragma once

#include <filesystem>
#include <memory>

#include <arrow/io/file.h>

#include "core/support/result.h"

namespace quorix {

// The file at `path`, opened for positioned reads. Errors name no path, so that the caller says
// what the file was for: the operating system's text (strerror) when it cannot be opened, "not a
// regular file" for a FIFO, a device, a directory or anything else that is not a regular file (a
// FIFO is refused at once, without waiting for a writer), or Arrow's status message.
Result<std::shared_ptr<arrow::io::ReadableFile>> OpenRegularFile(
    const std::filesystem::path& path);

}  // namespace quorix
