// The engine's texts for the user: its errors, its refusals and its log lines, and those the
// binding raises on its behalf when an order or a pair is refused before it reaches the engine.
// Each is pinned word for word by the Python tests; its wording lives here once, and the code
// that raises it passes only the values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/catalogue/codes.h"
#include "core/support/text.h"
#include "core/values/decimal.h"
#include "core/values/duration.h"
#include "core/values/timestamp.h"

namespace quorix::texts {

// ---- The backtest's settings ----

inline std::string DuplicatePair(Codes code) { return Text("重复交易对: ", code); }

inline std::string LeverWithFraction(Codes code, const Decimal& lever) {
  return Text("杠杆倍数不能有小数. 交易对: ", code, ", 杠杆倍数: ", lever);
}
inline std::string SpotLeverNotOne(Codes code, const Decimal& lever) {
  return Text("现货杠杆倍数只能为1. 交易对: ", code, ", 杠杆倍数: ", lever);
}
inline std::string LeverNotPositive(Codes code, const Decimal& lever) {
  return Text("杠杆倍数必须大于0. 交易对: ", code, ", 杠杆倍数: ", lever);
}
inline std::string LeverAboveMaximum(Codes code, const Decimal& lever, int maximum) {
  return Text("杠杆倍数超过交易对上限. 交易对: ", code, ", 杠杆倍数: ", lever,
              ", 最大杠杆倍数: ", maximum);
}

// The names of a pair's two fee rates, which the text of a rate out of range shows twice.
inline constexpr std::string_view kTakerRate = "吃单费率";
inline constexpr std::string_view kMakerRate = "挂单费率";
inline std::string FeeRateTooLarge(std::string_view rate_name, Codes code, const Decimal& rate) {
  return Text(rate_name, "绝对值必须小于1. 交易对: ", code, ", ", rate_name, ": ", rate);
}

inline constexpr std::string_view kNoFunds = "现货资金与合约保证金不能同时为空";
inline constexpr std::string_view kNegativeCash = "现货资金不能小于0";
inline constexpr std::string_view kNegativeMargin = "合约保证金不能小于0";

inline std::string BeginNotBeforeEnd(const Timestamp& begin, const Timestamp& end) {
  return Text("开始时间不能大于结束时间: ", begin, " - ", end);
}

inline std::string InvalidDataFolder(const std::filesystem::path& folder) {
  return Text("数据目录无效: ", folder);
}

inline std::string SlippageOutOfRange(const Decimal& slippage) {
  return Text("滑点必须大于等于0且小于1. 滑点: ", slippage);
}
inline std::string VolumeLimitOutOfRange(const Decimal& limit) {
  return Text("成交量比例必须大于0且小于等于1. 成交量比例: ", limit);
}

// ---- Candle and funding files ----

// What failed with a data file; the file's own error follows as the cause.
inline constexpr std::string_view kCandleFileUnreadable = "K线文件读取失败";
inline constexpr std::string_view kFundingFileUnreadable = "资金费率文件读取失败";
inline std::string DataFileFailure(std::string_view failure, Codes code,
                                   const std::filesystem::path& path) {
  return Text(failure, ". 交易对: ", code, ", 文件: ", path);
}

inline std::string HistoryStartOutOfRange(const Timestamp& begin, std::uint64_t minutes) {
  return Text("历史数据起始时间超出范围. 开始时间: ", begin, ", 历史分钟数: ", minutes);
}

// The first line of the text of a file that does not cover the run's window; the row counts
// follow when both ends of the window were found in it.
inline std::string IncompleteData(Codes code) { return Text("数据不完整. 交易对: ", code); }
inline std::string IncompleteData(Codes code, std::int64_t rows, std::int64_t minutes) {
  return Text("数据不完整. 交易对: ", code, ", 数据大小: ", rows, ", 回测大小: ", minutes);
}
// The lines after it: the file, what it holds (`held`: FileSpan or kEmptyFile) and what the run
// needed.
inline constexpr std::string_view kEmptyFile = "无";
inline std::string FileSpan(const Timestamp& first, const Timestamp& last) {
  return Text(first, " - ", last);
}
inline std::string IncompleteDataDetail(std::string_view first_line,
                                        const std::filesystem::path& path, std::string_view held,
                                        const Timestamp& history_start, const Timestamp& end,
                                        const Timestamp& begin, std::uint64_t history_minutes) {
  return Text(first_line, "\n文件: ", path, "\n文件数据: ", held, "\n需要数据: ", history_start,
              " - ", end, " (含开始时间 ", begin, " 之前 ", history_minutes, " 分钟历史数据)");
}

inline std::string RowsNotContinuous(Codes code, const std::filesystem::path& path,
                                     const Timestamp& time, const Timestamp& expected) {
  return Text("数据不连续. 交易对: ", code, ", 文件: ", path, ", 时间: ", time, ", 应为: ",
              expected);
}
inline std::string NegativeOpen(Codes code, const Timestamp& time, std::string_view open) {
  return Text("开盘价不能为负. 交易对: ", code, ", 时间: ", time, ", 开盘价: ", open);
}

inline std::string FundingTimesNotIncreasing(Codes code, const std::filesystem::path& path,
                                             const Timestamp& time, const Timestamp& previous) {
  return Text("资金费率时间必须递增. 交易对: ", code, ", 文件: ", path, ", 时间: ", time,
              ", 上一时间: ", previous);
}
inline std::string InvalidFundingRate(Codes code, const std::filesystem::path& path,
                                      const Timestamp& time, std::string_view rate) {
  return Text("资金费率无效. 交易对: ", code, ", 文件: ", path, ", 时间: ", time, ", 资金费率: ",
              rate);
}

// ---- The minutes of a run ----

inline constexpr std::string_view kAlreadyRunning = "回测正在运行, 不能重复启动";

inline std::string NoOpen(Codes code) { return Text("开盘价获取失败. 交易对: ", code); }
inline std::string OpenNotConvertible(Codes code, std::string_view open) {
  return Text("开盘价转换失败. 交易对: ", code, ", 开盘价: ", open);
}
// The names of the two bounds of a candle's range, which the text of one that has no Decimal
// shows twice.
inline constexpr std::string_view kHigh = "最高价";
inline constexpr std::string_view kLow = "最低价";
inline std::string PriceNotConvertible(std::string_view column, Codes code,
                                       std::string_view price) {
  return Text(column, "转换失败. 交易对: ", code, ", ", column, ": ", price);
}
inline std::string HighBelowLow(Codes code, std::string_view high, std::string_view low) {
  return Text("最高价低于最低价. 交易对: ", code, ", 最高价: ", high, ", 最低价: ", low);
}
inline std::string VolumeNotConvertible(Codes code, std::string_view volume) {
  return Text("成交量转换失败. 交易对: ", code, ", 成交量: ", volume);
}

inline std::string OrderTimeOutOfRange(std::string_view id) {
  return Text("订单时间超出范围: ", id);
}

// ---- Orders ----

inline std::string UnknownPair(Codes code) { return Text("交易对不存在: ", code); }
inline std::string SpotShort(Codes code) { return Text("现货不支持做空. 交易对: ", code); }

// Order arguments that are not all positive; `price` is "None" for a stop order without one.
inline std::string BadOrderArguments(Codes code, const Decimal& size) {
  return Text("参数错误. 交易对: ", code, ", 数量: ", size);
}
inline std::string BadOrderArguments(Codes code, const Decimal& size, const Decimal& price) {
  return Text("参数错误. 交易对: ", code, ", 数量: ", size, ", 价格: ", price);
}
inline std::string BadOrderArguments(Codes code, const Decimal& size, std::string_view price,
                                     const Decimal& trigger) {
  return Text("参数错误. 交易对: ", code, ", 数量: ", size, ", 价格: ", price, ", 触发价: ",
              trigger);
}
// A trailing stop's trail: exactly one of a distance (above 0) and a percent (a fraction between 0
// and 1, both excluded).
inline std::string TrailNotOne(Codes code) {
  return Text("跟踪止损单需要 distance 或 percent 其中之一. 交易对: ", code);
}
inline std::string BadTrail(Codes code, const Decimal& size, std::string_view trail,
                            const Decimal& value) {
  return Text("参数错误. 交易对: ", code, ", 数量: ", size, ", ", trail, ": ", value);
}
// Brackets and one-cancels-other links.
inline std::string BracketWithoutExit(Codes code) {
  return Text("括号订单需要 take_profit, stop_loss 或 trailing 至少之一. 交易对: ", code);
}
inline std::string BracketStopAndTrail(Codes code) {
  return Text("括号订单的 stop_loss 和 trailing 只能给出其一. 交易对: ", code);
}
inline std::string BracketEntryCloses(Codes code, Direction direction, Side side) {
  return Text("括号订单的入场单必须开仓. 交易对: ", code, ", 方向: ", direction, ", 买卖: ", side);
}
inline std::string BadBracketPrice(Codes code, std::string_view name, const Decimal& value) {
  return Text("参数错误. 交易对: ", code, ", ", name, ": ", value);
}
inline std::string LinkToItself(Codes code, std::string_view id) {
  return Text("订单不能与自己关联. 交易对: ", code, ", 订单id: ", id);
}
inline std::string AlreadyLinked(Codes code, std::string_view id) {
  return Text("订单已有关联订单. 交易对: ", code, ", 订单id: ", id);
}
// Engine log lines: an order cancelled because its partner filled; the rest of a bracket's entry
// cancelled because an exit filled; an exit cancelled with an entry that never filled.
inline std::string PartnerFilled(Codes code, std::string_view id, std::string_view filled) {
  return Text("关联订单已成交, 已撤单. 交易对: ", code, ", 订单id: ", id, ", 成交订单id: ",
              filled);
}
inline std::string ExitFilled(Codes code, std::string_view entry, std::string_view exit) {
  return Text("止盈止损单已成交, 入场单剩余部分已撤单. 交易对: ", code, ", 订单id: ", entry,
              ", 成交订单id: ", exit);
}
inline std::string EntryCancelled(Codes code, std::string_view exit, std::string_view entry) {
  return Text("入场单未成交已撤单, 止盈止损单已撤单. 交易对: ", code, ", 订单id: ", exit,
              ", 入场单id: ", entry);
}

// The wording of an order the account cannot carry: what is short, and the names of the amount
// available and of the amount required (none when the order's size is that amount, which the
// text shows already).
struct Shortage {
  std::string_view what;
  std::string_view available;
  std::string_view required;
};
inline constexpr Shortage kCashShortage{"资金不足", "可用资金", "所需资金"};
inline constexpr Shortage kMarginShortage{"保证金不足", "可用保证金", "所需保证金"};
inline constexpr Shortage kSizeShortage{"持仓不足", "可用持仓", ""};

inline std::string OrderRefused(const Shortage& shortage, Codes code, const Decimal& size,
                                const Decimal& available, const Decimal& required) {
  std::string text = Text(shortage.what, ". 交易对: ", code, ", 数量: ", size, ", ",
                          shortage.available, ": ", available);
  if (!shortage.required.empty()) AppendText(text, ", ", shortage.required, ": ", required);
  return text;
}

// A signal target the engine could not trade toward this minute: the pair, the target and the
// refusal; the pairs of one minute share one log line.
inline void AppendTargetRefused(std::string& line, Codes code, const Decimal& target,
                                std::string_view refusal) {
  AppendText(line, line.empty() ? "目标持仓未能达到. " : "; ", "交易对: ", code, ", 目标持仓: ",
             target, ", 原因: ", refusal);
}
inline std::string TargetPriceNotPositive(Codes code, const Decimal& price) {
  return Text("限价不大于0. 交易对: ", code, ", 价格: ", price);
}
inline std::string TargetNotConvertible(Codes code, std::string_view value) {
  return Text("目标持仓无法转换为Decimal. 交易对: ", code, ", 目标持仓: ", value);
}

inline std::string DuplicateId(Codes code, std::string_view id) {
  return Text("订单id重复. 交易对: ", code, ", 订单id: ", id);
}
inline std::string UnknownOrder(Codes code, std::string_view id) {
  return Text("订单不存在. 交易对: ", code, ", 订单id: ", id);
}
// An amount off the pair's steps under the exchange_steps option: what it is (kSizeAmount, ...),
// its value and the step it misses.
inline constexpr std::string_view kSizeAmount = "数量";
inline constexpr std::string_view kPriceAmount = "价格";
inline constexpr std::string_view kTriggerAmount = "触发价";
inline std::string OffStep(std::string_view amount, Codes code, const Decimal& value,
                           const Decimal& step) {
  return Text(amount, "不符合交易所步长. 交易对: ", code, ", ", amount, ": ", value, ", 步长: ",
              step);
}
inline std::string NoPriceForMarketOrder(Codes code) {
  return Text("没有最新价格, 不能下市价单. 交易对: ", code);
}
inline std::string NoPriceForTrailingStop(Codes code) {
  return Text("没有最新价格, 不能下跟踪止损单. 交易对: ", code);
}

// An order's own conditions that cannot hold together or cannot be met.
inline std::string ReduceOnlyOpens(Codes code, Direction direction, Side side) {
  return Text("只减仓订单只能平仓. 交易对: ", code, ", 方向: ", direction, ", 买卖: ", side);
}
inline std::string PostOnlyImmediate(Codes code, std::string_view time_in_force) {
  return Text("只挂单订单不能立即成交. 交易对: ", code, ", 有效期: ", time_in_force);
}
inline std::string ExpiryNotAfterNow(Codes code, const Timestamp& expire_at,
                                     const Timestamp& now) {
  return Text("过期时间必须晚于当前时间. 交易对: ", code, ", 过期时间: ", expire_at,
              ", 当前时间: ", now);
}

// A hook called while the collector frees the backtest that holds the strategy.
inline std::string StrategyCollected(std::string_view hook) {
  return Text("策略已被回收, 无法调用: ", hook);
}

// ---- Log lines ----

inline std::string RunFinished(const Duration& elapsed) { return Text("回测完成. 耗时: ", elapsed); }

inline std::string CandlesLoaded(Codes code, const Duration& elapsed, std::string_view rows) {
  return Text("加载数据完成. 交易对: ", code, ", 耗时: ", elapsed, ", 数据: ", rows);
}

inline std::string TriggeredStopRefused(Codes code, std::string_view id, std::string_view reason) {
  return Text("条件单触发后下单被拒绝, 已撤单. 交易对: ", code, ", 订单id: ", id, ", 原因: ",
              reason);
}

// The orders that their own conditions cancel in matching, before or instead of a fill.
inline std::string OrderExpired(Codes code, std::string_view id, const Timestamp& expire_at) {
  return Text("订单已过期, 已撤单. 交易对: ", code, ", 订单id: ", id, ", 过期时间: ", expire_at);
}
inline std::string PostOnlyWouldTake(Codes code, std::string_view id, const Decimal& price,
                                     const Decimal& last_price) {
  return Text("只挂单订单将立即成交, 已撤单. 交易对: ", code, ", 订单id: ", id, ", 价格: ", price,
              ", 最新价: ", last_price);
}
inline std::string ReduceOnlyNothingToReduce(Codes code, std::string_view id) {
  return Text("只减仓订单无可减持仓, 已撤单. 交易对: ", code, ", 订单id: ", id);
}
inline std::string ReduceOnlyCut(Codes code, std::string_view id, const Decimal& size,
                                 const Decimal& cut) {
  return Text("只减仓订单数量超过可减持仓, 已减少. 交易对: ", code, ", 订单id: ", id,
              ", 数量: ", size, ", 减少后数量: ", cut);
}
inline std::string ImmediateRestCancelled(Codes code, std::string_view id, const Decimal& dealt,
                                          const Decimal& rest) {
  return Text("ioc订单未成交部分已撤单. 交易对: ", code, ", 订单id: ", id, ", 成交数量: ", dealt,
              ", 撤单数量: ", rest);
}
inline std::string FillOrKillCancelled(Codes code, std::string_view id, const Decimal& size,
                                       const Decimal& fillable) {
  return Text("fok订单不能全部成交, 已撤单. 交易对: ", code, ", 订单id: ", id, ", 数量: ", size,
              ", 可成交数量: ", fillable);
}

// A market order whose fill the account could not carry: cash for a spot pair, margin for a swap.
inline std::string MarketOrderCancelled(const Shortage& shortage, Codes code, std::string_view id,
                                        const Decimal& size, const Decimal& price,
                                        const Decimal& available, const Decimal& required) {
  return Text("市价单", shortage.what, ", 已撤单. 交易对: ", code, ", 订单id: ", id,
              ", 数量: ", size, ", 成交价: ", price, ", ", shortage.available, ": ", available,
              ", ", shortage.required, ": ", required);
}

inline std::string FundingPaid(Codes code, Direction direction, const Decimal& rate,
                               const Decimal& size, const Decimal& price, const Decimal& amount) {
  return Text("资金费用结算. 交易对: ", code, ", 方向: ", direction, ", 资金费率: ", rate,
              ", 持仓数量: ", size, ", 价格: ", price, ", 资金费用: ", amount);
}

inline std::string Liquidating(const Decimal& equity, const Decimal& maintenance) {
  return Text("保证金不足, 强制平仓. 保证金: ", equity, ", 维持保证金: ", maintenance);
}

}  // namespace quorix::texts
