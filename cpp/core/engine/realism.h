// The market-realism options of a backtest. Each is off by default, and off means the engine's
// own rules exactly: every order fills whole at the minute's open.
#pragma once

#include <optional>

#include "core/catalogue/small_enums.h"
#include "core/support/result.h"
#include "core/values/decimal.h"

namespace quorix {

// Which candle prices a resting order fills at.
enum class FillModel : unsigned char {
  // The minute's open only: a resting order fills once the open reaches its limit.
  kOpen,
  // Also inside the candle: a resting (Pending) order whose limit the minute's low (a purchase)
  // or high (a sale) reaches fills at its limit, as a maker, even when the open does not.
  kRange,
};

struct RealismOptions {
  FillModel fill_model = FillModel::kOpen;
  // Cross-margin liquidation of the swaps (liquidation.h), and swap leverage held to each pair's
  // maximum.
  bool liquidation = false;
  // The funding payments of the perpetual swaps, at the funding times of each swap's funding
  // file (funding.h).
  bool funding = false;
  // A taker fill is made this fraction worse than the open: higher for a purchase, lower for a
  // sale, but never beyond the order's limit. 0 <= slippage < 1.
  Decimal slippage;
  // The most one order fills in one minute, as this fraction of the minute's candle volume;
  // what is left rests for the next minutes. Absent: orders fill whole. 0 < volume_limit <= 1.
  std::optional<Decimal> volume_limit;
  // Orders whose size, limit or trigger is off the pair's steps (steps.h) are refused at entry,
  // as the exchange refuses them; without it the engine takes any exact amount.
  bool exchange_steps = false;
};

// Refuses options that no market has: a slippage below 0 or of 1 and more, a volume limit of 0
// or less or above 1.
Status CheckRealismOptions(const RealismOptions& options);

// The price a fill is made at: the open, or for a taker fill with slippage the open moved
// against the order, held at its limit.
Result<Decimal> FillPrice(const RealismOptions& options, const Decimal& open, const Decimal& limit,
                          Side side, bool taker);

// The price a market order fills at: the open, moved against the order by the slippage, with
// no limit to hold it.
Result<Decimal> MarketFillPrice(const RealismOptions& options, const Decimal& open, Side side);

// The most one order fills in a minute of candle volume `volume` under the volume limit.
Result<Decimal> VolumeCap(const RealismOptions& options, const Decimal& volume);

}  // namespace quorix
