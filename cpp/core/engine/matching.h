// Order matching: once per simulated minute, after the account recomputation, the resting orders
// of the listed pairs are compared with the minute's prices, filled, settled and reported.
#pragma once

#include <span>

#include "core/catalogue/codes.h"
#include "core/engine/backtest.h"
#include "core/support/result.h"

namespace quorix {

Status ProcessOrders(const Shared<BacktestData>& backtest, std::span<const Codes> codes);

}  // namespace quorix
