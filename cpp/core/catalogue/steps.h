// The exchange's steps: which sizes and prices it takes for a pair, and the rounding onto them.
//
// A size is a whole number of the pair's size step, 10^-decimals (decimals as CodeDecimals
// gives them, the exchange's size decimals). A price has at most five significant digits and at
// most (6 for a swap, 8 for a spot pair) minus the size decimals fractional digits; a whole price
// is always taken, however many digits it has. The step of a price therefore depends on its
// magnitude: on BTC_SWAP (5 size decimals) 0.1 below 10 000, 1 from 10 000 on.
//
// The engine keeps amounts exact and never rounds them on its own; these functions are for the
// strategy's rounding and for the exchange_steps realism option's check.
#pragma once

#include <cstdint>

#include "core/catalogue/codes.h"
#include "core/catalogue/small_enums.h"
#include "core/values/decimal.h"

namespace quorix {

// The most significant digits of a fractional price.
inline constexpr int kPriceSignificantDigits = 5;
// The most fractional digits of a price when the pair has no size decimals; each size decimal
// takes one away.
inline constexpr int kSwapPriceDecimals = 6;
inline constexpr int kSpotPriceDecimals = 8;

// 10^-decimals: 1 for a pair without size decimals, 0.00001 for BTC_SWAP.
Decimal SizeStep(Codes code) noexcept;

// The finest price step of the pair, that of its fractional-digit limit; prices of six integer
// digits or more use a coarser one (PriceStepAt).
Decimal PriceStep(Codes code) noexcept;

// The price step at the magnitude of `price` (its leading digit): the coarser of the five
// significant digits and the fractional-digit limit, and never above 1. PriceStep(code) for a
// price of 0 or less.
Decimal PriceStepAt(Codes code, const Decimal& price) noexcept;

// `size` cut toward zero onto the size step. A size already on it comes back unchanged (its
// scale kept); a cut one has the step's scale.
Decimal RoundSize(Codes code, const Decimal& size) noexcept;

// `price` rounded onto the step at its magnitude, to the side that never worsens the order: a
// purchase down (it never pays more than asked), a sale up (it never sells for less). A price
// already on its step comes back unchanged. Expects a price of 0 or more.
Decimal RoundPrice(Codes code, const Decimal& price, Side side) noexcept;

bool IsOnSizeStep(Codes code, const Decimal& size) noexcept;
bool IsOnPriceStep(Codes code, const Decimal& price) noexcept;

}  // namespace quorix
