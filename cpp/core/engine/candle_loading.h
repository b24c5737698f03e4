// Candle loading: at the start of every run, each pair's one-minute candles are read from
// data/spot or data/swap under the current directory, checked to cover the history window and the
// backtest range, cut to that window, stored in the context and handed to the strategy.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/catalogue/codes.h"
#include "core/engine/backtest.h"
#include "core/support/result.h"

namespace quorix {

// The folder of the backtest's data files: its data_dir, or `data` under the current directory
// when it has none.
Result<std::filesystem::path> DataFolder(const Shared<BacktestData>& backtest);

// A data file of the pair that cannot be read: "{failure}. 交易对: {code}, 文件: {path}", with
// the reader's text, which names neither, as its cause. An interruption (Ctrl-C while reading) is
// no fault of the file and goes on unchanged.
Error DataFileError(std::string_view failure, Codes code, const std::filesystem::path& path,
                    const Error& cause);

// Loads the window of every pair of `codes`, in order: history start = begin − offset minutes,
// window end = end. Stops at the first error; pairs already loaded stay stored and have had their
// hook called. The files of several pairs may be read ahead on worker threads while the calling
// thread waits with the host's lock released (ReadAhead); the log lines, the storing and the
// hooks stay on the calling thread in the pairs' order, and the error is the first failing pair's.
Status LoadCandles(const Shared<BacktestData>& backtest, std::span<const Codes> codes);

}  // namespace quorix
