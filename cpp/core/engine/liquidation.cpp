#include "core/engine/liquidation.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/context_log.h"
#include "core/engine/texts.h"
#include "core/records/position.h"
#include "core/records/symbol.h"

namespace quorix {
namespace {

// The last price of the minute, converted only for a pair that holds something.
LastPrice LastPriceOf(const SwapPair& pair) {
  return pair.symbol.Read(&SymbolData::last_price);
}

DirectionPosition SideOf(const Position& position, Direction direction) {
  return position.Read([direction](const PositionData& p) {
    return direction == Direction::Long ? p.long_side : p.short_side;
  });
}

Decimal HeldSize(const DirectionPosition& side) {
  return side.Read([](const DirectionPositionData& s) { return s.size.Read(&VolumeData::total); });
}

// margin.total + the swaps' profit, and the maintenance margin of the open swap sides.
struct Standing {
  Decimal equity;
  Decimal maintenance;
};

Result<Standing> StandingOf(const Context& context, std::span<const SwapPair> pairs) {
  Standing standing;
  standing.equity = context.Read(&ContextData::margin).Read(&VolumeData::total);
  for (const SwapPair& pair : pairs) {
    const Decimal pnl = pair.position.Read(&PositionData::pnl);
    QUORIX_ASSIGN_OR_RETURN(standing.equity, standing.equity.Add(pnl));
    const Decimal divisor = Decimal::FromInt(2 * CodeMaxLever(pair.code));
    for (const Direction direction : {Direction::Long, Direction::Short}) {
      const Decimal size = HeldSize(SideOf(pair.position, direction));
      if (size.IsZero()) continue;
      QUORIX_ASSIGN_OR_RETURN(const Decimal value, size.Mul(LastPriceOf(pair).value()));
      QUORIX_ASSIGN_OR_RETURN(const Decimal margin, value.Div(divisor));
      QUORIX_ASSIGN_OR_RETURN(standing.maintenance, standing.maintenance.Add(margin));
    }
  }
  return standing;
}

// The ids of the active orders in `list` (the book, or the stops that wait for their trigger).
std::vector<std::string> ActiveOrderIds(const Position& position,
                                        OrderBook PositionData::* list) {
  const OrderBook book = position.Read(list);
  return book.Read([](const OrderTable& table) {
    std::vector<std::string> ids;
    for (const auto& [id, order] : table) {
      if (order.Read([](const OrderData& o) { return IsActive(o); })) ids.push_back(id);
    }
    return ids;
  });
}

}  // namespace

Status CheckLeverWithinMaximum(Codes code, const Decimal& lever) {
  const int maximum = CodeMaxLever(code);
  if (IsSwap(code) && lever > Decimal::FromInt(maximum)) {
    return Error::Message(texts::LeverAboveMaximum(code, lever, maximum));
  }
  return {};
}

LiquidationCheck::LiquidationCheck(const SymbolMap& symbols, std::span<const Codes> codes) {
  symbols.Read([&](const SymbolTable& table) {
    for (const Codes code : codes) {
      if (!IsSwap(code)) continue;
      const Symbol& symbol = *table.Get(code);
      pairs_.push_back(SwapPair{code, symbol, symbol.Read(&SymbolData::position)});
    }
  });
}

Status LiquidationCheck::Run(BacktestRuntime& runtime, const MatchingScope& scope) const {
  if (pairs_.empty()) return {};
  QUORIX_ASSIGN_OR_RETURN(const Standing standing, StandingOf(scope.context, pairs_));
  if (standing.equity >= standing.maintenance) return {};

  QUORIX_RETURN_NOT_OK(Log(scope.context, LogSource::kEngine, LogLevel::Warn,
                           texts::Liquidating(standing.equity, standing.maintenance)));
  // First every stop order, which would otherwise reopen what is closed, and every resting
  // order, so that each side's whole size is free to close.
  for (const SwapPair& pair : pairs_) {
    for (OrderBook PositionData::* list : {&PositionData::stop_orders, &PositionData::orders}) {
      for (std::string& id : ActiveOrderIds(pair.position, list)) {
        QUORIX_RETURN_NOT_OK(runtime.CancelOrder(pair.code, std::move(id)));
      }
    }
  }
  for (const SwapPair& pair : pairs_) {
    for (const Direction direction : {Direction::Long, Direction::Short}) {
      const Decimal size = HeldSize(SideOf(pair.position, direction));
      if (size.IsZero()) continue;
      const Side closing = direction == Direction::Long ? Side::Sell : Side::Buy;
      QUORIX_ASSIGN_OR_RETURN(
          const PlaceOrderOutcome placed,
          runtime.PlaceOrder(pair.code, direction, closing, size, LastPriceOf(pair).value(),
                             std::nullopt,
                             std::string("liquidation")));
      // A hook may have closed or frozen the side meanwhile; what it left is closed next time.
      if (!placed.accepted || !placed.order) continue;
      QUORIX_RETURN_NOT_OK(FillAtLastPrice(scope, pair.code, *placed.order, true));
    }
  }
  return {};
}

Status LiquidateIfUnderwater(BacktestRuntime& runtime, const MatchingScope& scope,
                             std::span<const Codes> codes) {
  return LiquidationCheck(scope.symbols, codes).Run(runtime, scope);
}

}  // namespace quorix
