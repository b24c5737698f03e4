#include "core/candles/candle_rules.h"

#include <cmath>
#include <optional>
#include <string>

#include "core/records/last_price.h"

namespace quorix {

std::string_view CandleRuleName(CandleRule rule) {
  static constexpr std::string_view kNames[kCandleRuleCount] = {
      "negative_open",        "open_without_decimal", "zero_open",      "high_without_decimal",
      "low_without_decimal",  "high_below_low",       "unusable_volume"};
  return kNames[static_cast<std::size_t>(rule)];
}

Result<CandleRowLists> CandleRowProblems(const CandleValues& values) {
  const std::size_t rows = values.open.size();
  if (values.high.size() != rows || values.low.size() != rows || values.volume.size() != rows) {
    return Error::Message("candle columns of different lengths: open ", rows, ", high ",
                          values.high.size(), ", low ", values.low.size(), ", volume ",
                          values.volume.size());
  }
  CandleRowLists found;
  const auto add = [&found](CandleRule rule, std::size_t row) {
    found[static_cast<std::size_t>(rule)].push_back(static_cast<std::int64_t>(row));
  };
  // A year of minutes is half a million rows of four values: the Decimal is made only where the
  // answer depends on it. Whether a float has one at all is LastPrice::Converts, the loop's own
  // test; a Decimal of 0 needs a float below 1 in magnitude; a volume of 0 or more that converts
  // is never below 0; and Decimal::FromDouble keeps the order of floats (it rounds to nearest),
  // so a high above its low as floats is not below it as Decimals.
  for (std::size_t row = 0; row < rows; ++row) {
    const double open = values.open[row];
    if (IsNegativeOpen(open)) {
      add(CandleRule::kNegativeOpen, row);
    } else if (!LastPrice::Converts(open)) {
      add(CandleRule::kOpenWithoutDecimal, row);
    } else if (std::fabs(open) < 1 && Decimal::FromDouble(open)->IsZero()) {
      add(CandleRule::kZeroOpen, row);
    }

    const double high = values.high[row];
    const double low = values.low[row];
    const bool high_converts = LastPrice::Converts(high);
    const bool low_converts = LastPrice::Converts(low);
    if (!high_converts) add(CandleRule::kHighWithoutDecimal, row);
    if (!low_converts) add(CandleRule::kLowWithoutDecimal, row);
    if (high_converts && low_converts && high < low &&
        IsBrokenRange(*Decimal::FromDouble(high), *Decimal::FromDouble(low))) {
      add(CandleRule::kHighBelowLow, row);
    }

    const double volume = values.volume[row];
    if (!LastPrice::Converts(volume)) {
      add(CandleRule::kUnusableVolume, row);
    } else if (volume < 0) {
      const std::optional<Decimal> amount = Decimal::FromDouble(volume);
      if (!IsUsableVolume(&*amount)) add(CandleRule::kUnusableVolume, row);
    }
  }
  return found;
}

}  // namespace quorix
