// The engine's rules for the values of a candle row: which opens, highs, lows and volumes it can
// run on, and which stop a run or leave a minute without a price.
//
// One definition: the minute loop and the loading apply the predicates below one value at a
// time, and CandleRowProblems applies the same ones to whole columns, for the data check and
// the import of the Python layer (quorix.data), so that a file they pass is one the engine runs
// on. Every value becomes a Decimal the way the loop converts it (Decimal::FromDouble).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/support/result.h"
#include "core/values/decimal.h"

namespace quorix {

// What a row can break, in the order the engine meets it. The open rules are exclusive: a row
// breaks the first of them that applies. The high and low rules are read under the range fill
// model only, the volume rule under the volume limit only.
enum class CandleRule : unsigned char {
  // A finite open below 0: loading refuses the window ("开盘价不能为负"), before any minute.
  kNegativeOpen,
  // An open without a Decimal (NaN, an infinity, a magnitude of about 7.9e28 or more): its
  // minute stops the run ("开盘价转换失败").
  kOpenWithoutDecimal,
  // An open whose Decimal is 0 (0, -0.0, a float too small for 28 decimal places): the pair has
  // no price that minute, so no limit order fills and a market order is refused.
  kZeroOpen,
  // A high or a low without a Decimal: its minute stops a run under the range fill model.
  kHighWithoutDecimal,
  kLowWithoutDecimal,
  // A high below the low, both with a Decimal: no price lies in such a candle, and its minute
  // stops a run under the range fill model.
  kHighBelowLow,
  // A volume without a Decimal, or below 0: its minute stops a run under the volume limit.
  kUnusableVolume,
};
inline constexpr std::size_t kCandleRuleCount = 7;

// The rule's name, as the Python layer keys it: "negative_open", "open_without_decimal",
// "zero_open", "high_without_decimal", "low_without_decimal", "high_below_low",
// "unusable_volume".
std::string_view CandleRuleName(CandleRule rule);

// An open that loading refuses. NaN and the infinities are left to the minute that reads them;
// -0.0 and 0 are no negative prices.
inline bool IsNegativeOpen(double open) { return open < 0 && std::isfinite(open); }

// A candle whose high is below its low, compared as the range fill model compares them.
inline bool IsBrokenRange(const Decimal& high, const Decimal& low) { return high < low; }

// A volume the volume limit can take a fraction of: it has a Decimal, not below 0.
inline bool IsUsableVolume(const Decimal* volume) {
  return volume != nullptr && !volume->IsNegative();
}

// The value columns of a candle table, all of one length.
struct CandleValues {
  std::span<const double> open;
  std::span<const double> high;
  std::span<const double> low;
  std::span<const double> volume;
};

// For each rule, in the order of CandleRule, the rows that break it, ascending. Fails with a
// Message error when the columns differ in length.
using CandleRowLists = std::array<std::vector<std::int64_t>, kCandleRuleCount>;
Result<CandleRowLists> CandleRowProblems(const CandleValues& values);

}  // namespace quorix
