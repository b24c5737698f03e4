// The data folder as the engine reads it: where each pair's files are, and the one type of every
// time column in them and in a run's tables.
//
//     {data}/spot/PURR_USDC.feather        a spot pair's one-minute candles
//     {data}/swap/BTC_USDC_USDC.feather    a swap's one-minute candles
//     {data}/funding/BTC_USDC_USDC.feather a swap's funding rates (the funding option)
//
// The Python layers ask the module for these (quorix.__core._candle_path and the schemas) rather
// than spell them again, so a file written there is the file a launch opens.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <arrow/type_fwd.h>

#include "core/catalogue/codes.h"

namespace quorix {

// The type of every time column: nanoseconds since the Unix epoch, in the zone Asia/Shanghai
// (UTC+08:00 all year, the offset of every Timestamp the engine makes). The zone is part of the
// type: a file in another zone does not match. One shared instance, built on first use.
std::shared_ptr<arrow::DataType> TimeColumnType();

// The file name stem of a pair: its pair text with "/" and ":" replaced by "_"
// ("BTC/USDC:USDC" → "BTC_USDC_USDC").
std::string CandleFileStem(Codes code);

// The pair's candle file under `data_dir`: spot/ or swap/ by its market, then its stem with
// ".feather". An empty `data_dir` gives the path relative to the data folder.
std::filesystem::path CandleFilePath(const std::filesystem::path& data_dir, Codes code);

// A swap's funding file under `data_dir`: funding/, then its stem with ".feather". An empty
// `data_dir` gives the path relative to the data folder.
std::filesystem::path FundingFilePath(const std::filesystem::path& data_dir, Codes code);

}  // namespace quorix
