#include "core/engine/account.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/records/order.h"
#include "core/records/position.h"
#include "core/records/symbol.h"
#include "core/records/volume.h"

namespace quorix {
namespace {

// The walks below run every minute over every pair and every resting order: they pass records
// by reference under the locks of their containers, so that no handle is copied (no reference
// count touched) and nothing is allocated.

// sum + value into sum. Adding a plain zero (what a position that holds and ties up nothing
// stores) gives the sum back bit for bit unless the sum is a negative zero, which turns
// positive; such an addition skips the call. The sums below add that zero for nearly every pair
// of a large backtest on every fill.
[[gnu::always_inline]] inline Status Accumulate(Decimal& sum, const Decimal& value) {
  if (value.IsPlainZero() && !(sum.IsZero() && sum.IsSignNegative())) return Status();
  QUORIX_ASSIGN_OR_RETURN(sum, sum.Add(value));
  return Status();
}

// Calls visit(const SymbolData&) for each symbol in map order, under the context's and the map's
// read locks and the symbol's read lock; stops at the first error.
template <typename Visit>
Status ForEachSymbol(const Context& context, Visit&& visit) {
  return context.Read([&](const ContextData& data) -> Status {
    return data.symbols.Read([&](const SymbolTable& symbols) -> Status {
      for (const auto& entry : symbols) QUORIX_RETURN_NOT_OK(entry.second.Read(visit));
      return Status();
    });
  });
}

// ForEachSymbol over the symbols of positions_in_sums alone, in map order.
template <typename Visit>
Status ForEachListedSymbol(const Context& context, Visit&& visit) {
  return context.Read([&](const ContextData& data) -> Status {
    return data.symbols.Read([&](const SymbolTable& symbols) -> Status {
      for (const std::uint32_t index : data.positions_in_sums) {
        QUORIX_RETURN_NOT_OK(symbols.At(index).second.Read(visit));
      }
      return Status();
    });
  });
}

// Calls visit(OrderData&) for each order of `book` in book order, under the book's read lock and
// the order's write lock; stops at the first error.
template <typename Visit>
Status ForEachOrderToWrite(const OrderBook& book, Visit&& visit) {
  return book.Read([&](const OrderTable& orders) -> Status {
    for (const auto& entry : orders) QUORIX_RETURN_NOT_OK(entry.second.Write(visit));
    return Status();
  });
}

// Stage 1 for one side: its size's frozen quantity is what the active closing orders still
// want to sell (Long) or buy back (Short).
Status FreezeSideSize(const PositionData& position, const DirectionPosition& side,
                      Direction direction) {
  QUORIX_ASSIGN_OR_RETURN(const Decimal frozen, GetFronzeSize(position.orders, direction));
  return side.Read([&](const DirectionPositionData& data) -> Status {
    return data.size.Write([&](VolumeData& size) -> Status {
      size.frozen = frozen;
      QUORIX_ASSIGN_OR_RETURN(size.avail, size.total.Sub(frozen));
      return Status();
    });
  });
}

Status FreezeSideSizes(const Context& context) {
  return ForEachSymbol(context, [](const SymbolData& symbol) -> Status {
    return symbol.position.Read([](const PositionData& position) -> Status {
      QUORIX_RETURN_NOT_OK(FreezeSideSize(position, position.long_side, Direction::Long));
      return FreezeSideSize(position, position.short_side, Direction::Short);
    });
  });
}

// Stage 2 for one market: flushes the pnl of the positions of that market at their symbols'
// last prices and returns the sum.
Result<Decimal> FlushMarketPnl(const Context& context, Market market) {
  Decimal sum;
  Status flushed = ForEachSymbol(context, [&](const SymbolData& symbol) -> Status {
    if (CodeMarket(symbol.code) != market) return Status();
    QUORIX_ASSIGN_OR_RETURN(const Decimal pnl,
                            FlushPnl(symbol.position, symbol.last_price.value()));
    QUORIX_ASSIGN_OR_RETURN(sum, sum.Add(pnl));
    return Status();
  });
  if (!flushed.ok()) return std::move(flushed).error();
  return sum;
}

// Stage 3 for one position: an active spot buy order holds back the cash it would pay.
Result<Decimal> FreezePositionCash(PositionData& position) {
  Decimal frozen;
  if (IsSpot(position.code)) {
    QUORIX_RETURN_NOT_OK(ForEachOrderToWrite(position.orders, [&](OrderData& order) -> Status {
      if (!IsSpot(order.code) || !IsActive(order) || order.side != Side::Buy) return Status();
      QUORIX_ASSIGN_OR_RETURN(const Decimal unfilled, Unfilled(order));
      QUORIX_ASSIGN_OR_RETURN(order.frozen_cash, unfilled.Mul(order.price));
      QUORIX_ASSIGN_OR_RETURN(frozen, frozen.Add(order.frozen_cash));
      return Status();
    }));
  }
  position.frozen_cash = frozen;
  return frozen;
}

// Stage 4 for one position: an active opening swap order holds back its notional over the
// leverage, and so does each held side.
Result<Decimal> FreezePositionMargin(PositionData& position) {
  Decimal frozen;
  if (IsSwap(position.code)) {
    const Decimal lever = position.lever;
    Decimal orders_margin;
    QUORIX_RETURN_NOT_OK(ForEachOrderToWrite(position.orders, [&](OrderData& order) -> Status {
      if (!IsSwap(order.code) || !IsActive(order) || !Opens(order)) return Status();
      QUORIX_ASSIGN_OR_RETURN(const Decimal unfilled, Unfilled(order));
      QUORIX_ASSIGN_OR_RETURN(const Decimal notional, unfilled.Mul(order.price));
      QUORIX_ASSIGN_OR_RETURN(order.frozen_margin, notional.Div(lever));
      QUORIX_ASSIGN_OR_RETURN(orders_margin, orders_margin.Add(order.frozen_margin));
      return Status();
    }));
    QUORIX_ASSIGN_OR_RETURN(const Decimal long_margin,
                            FlushFrozenMargin(position.long_side, lever));
    QUORIX_ASSIGN_OR_RETURN(const Decimal short_margin,
                            FlushFrozenMargin(position.short_side, lever));
    QUORIX_ASSIGN_OR_RETURN(const Decimal sides, orders_margin.Add(long_margin));
    QUORIX_ASSIGN_OR_RETURN(frozen, sides.Add(short_margin));
  }
  position.frozen_margin = frozen;
  return frozen;
}

// Stages 3 and 4 over all positions: `freeze` stores each position's share and returns it;
// the shares are summed in map order.
template <typename Freeze>
Result<Decimal> FreezeAll(const Context& context, Freeze freeze) {
  Decimal sum;
  Status frozen = ForEachSymbol(context, [&](const SymbolData& symbol) -> Status {
    return symbol.position.Write([&](PositionData& position) -> Status {
      QUORIX_ASSIGN_OR_RETURN(const Decimal share, freeze(position));
      QUORIX_ASSIGN_OR_RETURN(sum, sum.Add(share));
      return Status();
    });
  });
  if (!frozen.ok()) return std::move(frozen).error();
  return sum;
}

// The balances: frozen as summed, avail = total − frozen (margin: plus the swap profit). They
// are locked only after the context's lock is released. The handles never change once the
// context is made, so they are used in place rather than copied out (a copy is two atomic
// reference-count changes, every minute).
const Volume& CashOf(const Context& context) {
  return *context.Read([](const ContextData& data) { return &data.cash; });
}
const Volume& MarginOf(const Context& context) {
  return *context.Read([](const ContextData& data) { return &data.margin; });
}

// total − frozen. Taking the plain zero away gives the total back bit for bit, whatever its
// sign and scale, so that case (an account with no order, every minute) skips the call.
Result<Decimal> Unheld(const Decimal& total, const Decimal& frozen) {
  if (frozen.IsPlainZero()) return total;
  return total.Sub(frozen);
}

Status SettleCash(const Context& context, const Decimal& frozen_cash) {
  return CashOf(context).Write([&](VolumeData& data) -> Status {
    data.frozen = frozen_cash;
    QUORIX_ASSIGN_OR_RETURN(data.avail, Unheld(data.total, frozen_cash));
    return Status();
  });
}

Status SettleMargin(const Context& context, const Decimal& frozen_margin,
                    const Decimal& swap_pnl) {
  return MarginOf(context).Write([&](VolumeData& data) -> Status {
    data.frozen = frozen_margin;
    QUORIX_ASSIGN_OR_RETURN(Decimal avail, Unheld(data.total, frozen_margin));
    QUORIX_RETURN_NOT_OK(Accumulate(avail, swap_pnl));
    data.avail = avail;
    return Status();
  });
}

Status SettleBalances(const Context& context, const Decimal& frozen_cash,
                      const Decimal& frozen_margin, const Decimal& swap_pnl) {
  QUORIX_RETURN_NOT_OK(SettleCash(context, frozen_cash));
  return SettleMargin(context, frozen_margin, swap_pnl);
}

// A position whose stored shares, and the quantity and price of its long side (the spot cost
// basis), are all the plain zero (see positions_in_sums). A side emptied by a fill keeps a zero
// of its quantity's scale, so a pair that traded stays listed: its zero cost would still set a
// sum's scale.
bool AddsNothing(const PositionData& position) {
  return position.flat && position.frozen_cash.IsPlainZero() &&
         position.frozen_margin.IsPlainZero() &&
         position.long_side.Read([](const DirectionPositionData& side) {
           return side.price.IsPlainZero() && side.size.Read(&VolumeData::total).IsPlainZero();
         });
}

// positions_in_sums anew: every position when `every`, else those whose shares are not all
// plain zeros. A recomputation lists every position before it starts, so that one that fails
// halfway, with some shares changed, still leaves a list that holds them.
void ListPositionsInSums(const Context& context, bool every) {
  std::vector<std::uint32_t> listed;
  std::uint32_t index = 0;
  const Status walked = ForEachSymbol(context, [&](const SymbolData& symbol) -> Status {
    if (every || !symbol.position.Read(AddsNothing)) listed.push_back(index);
    ++index;
    return Status();
  });
  if (!walked.ok()) return;  // the walk itself never fails
  context.Write([&listed](ContextData& data) { data.positions_in_sums = std::move(listed); });
}

// The symbol of `code` and its index in the symbol map; an empty handle when the backtest has no
// such pair.
std::pair<Symbol, std::uint32_t> SymbolAndIndex(const Context& context, Codes code) {
  return context.Read([code](const ContextData& data) {
    return data.symbols.Read([code](const SymbolTable& table) {
      const std::size_t found = table.Find(code);
      return found != SymbolTable::npos
                 ? std::pair(table.At(found).second, static_cast<std::uint32_t>(found))
                 : std::pair(Symbol(), std::uint32_t{0});
    });
  });
}

// Puts the position at `index` in positions_in_sums, or takes it out, as its shares now are.
void UpdatePositionInSums(const Context& context, std::uint32_t index, bool adds_nothing) {
  context.Write([index, adds_nothing](ContextData& data) {
    std::vector<std::uint32_t>& listed = data.positions_in_sums;
    const auto place = std::lower_bound(listed.begin(), listed.end(), index);
    const bool present = place != listed.end() && *place == index;
    if (adds_nothing && present) listed.erase(place);
    if (!adds_nothing && !present) listed.insert(place, index);
  });
}

}  // namespace

Status Flush(const Context& context) {
  ListPositionsInSums(context, true);
  QUORIX_RETURN_NOT_OK(FreezeSideSizes(context));

  QUORIX_ASSIGN_OR_RETURN(const Decimal spot_pnl, FlushMarketPnl(context, Market::Spot));
  QUORIX_ASSIGN_OR_RETURN(const Decimal swap_pnl, FlushMarketPnl(context, Market::Swap));
  QUORIX_ASSIGN_OR_RETURN(const Decimal pnl, spot_pnl.Add(swap_pnl));
  context.Write([pnl](ContextData& data) { data.pnl = pnl; });

  QUORIX_ASSIGN_OR_RETURN(const Decimal frozen_cash, FreezeAll(context, FreezePositionCash));
  QUORIX_RETURN_NOT_OK(SettleCash(context, frozen_cash));
  QUORIX_ASSIGN_OR_RETURN(const Decimal frozen_margin, FreezeAll(context, FreezePositionMargin));
  ListPositionsInSums(context, false);
  return SettleMargin(context, frozen_margin, swap_pnl);
}

namespace {

// The account's sums over the positions' stored shares, in map order, as Flush adds them up.
struct Shares {
  Decimal spot_pnl;
  Decimal swap_pnl;
  Decimal frozen_cash;
  Decimal frozen_margin;
};

// Over positions_in_sums alone: each sum starts at the plain zero and so is never a negative
// zero, and adding a plain zero to any other sum gives it back bit for bit, so the positions left
// out change nothing.
Result<Shares> SumStoredShares(const Context& context) {
  Shares sums;
  Status summed = ForEachListedSymbol(context, [&sums](const SymbolData& symbol) -> Status {
    return symbol.position.Read([&](const PositionData& position) -> Status {
      QUORIX_RETURN_NOT_OK(
          Accumulate(IsSpot(symbol.code) ? sums.spot_pnl : sums.swap_pnl, position.pnl));
      QUORIX_RETURN_NOT_OK(Accumulate(sums.frozen_cash, position.frozen_cash));
      return Accumulate(sums.frozen_margin, position.frozen_margin);
    });
  });
  if (!summed.ok()) return std::move(summed).error();
  return sums;
}

}  // namespace

Status FlushPair(const Context& context, Codes code) {
  const auto [symbol, index] = SymbolAndIndex(context, code);
  if (!symbol) return Flush(context);
  const auto [position, last_price] = symbol.Read([](const SymbolData& data) {
    return std::pair(data.position, data.last_price.value());
  });

  // Listed first, for the same reason as in Flush.
  UpdatePositionInSums(context, index, false);
  // The pair's four stages, each as Flush runs it for the pair.
  QUORIX_RETURN_NOT_OK(position.Read([](const PositionData& data) -> Status {
    QUORIX_RETURN_NOT_OK(FreezeSideSize(data, data.long_side, Direction::Long));
    return FreezeSideSize(data, data.short_side, Direction::Short);
  }));
  QUORIX_RETURN_NOT_OK(FlushPnl(position, last_price));
  QUORIX_RETURN_NOT_OK(position.Write([](PositionData& data) -> Status {
    QUORIX_RETURN_NOT_OK(FreezePositionCash(data));
    QUORIX_RETURN_NOT_OK(FreezePositionMargin(data));
    return Status();
  }));
  if (position.Read(AddsNothing)) UpdatePositionInSums(context, index, true);

  // Every other position's shares are as the last recomputation stored them.
  QUORIX_ASSIGN_OR_RETURN(const Shares sums, SumStoredShares(context));
  QUORIX_ASSIGN_OR_RETURN(const Decimal pnl, sums.spot_pnl.Add(sums.swap_pnl));
  context.Write([pnl](ContextData& data) { data.pnl = pnl; });
  return SettleBalances(context, sums.frozen_cash, sums.frozen_margin, sums.swap_pnl);
}

void PositionWillChange(const Context& context, Codes code) {
  const auto [symbol, index] = SymbolAndIndex(context, code);
  if (!symbol) return;
  symbol.Read(&SymbolData::position).Write([](PositionData& p) { p.flat = false; });
  UpdatePositionInSums(context, index, false);
}

// Over positions_in_sums alone. A position left out is flat and stores plain zeros for every
// share (see AddsNothing): its profit stays the plain zero at any price, and adding its shares
// changes no sum, for the reason given at SumStoredShares. A position stops being flat only
// through a fill or a recomputation of its pair, and both list it first.
Status FlushPrices(const Context& context) {
  Shares sums;
  Status walked = ForEachListedSymbol(context, [&sums](const SymbolData& symbol) -> Status {
    // One read for the flag and the frozen shares, which FlushPnl leaves as they are.
    struct Stored {
      bool flat;
      Decimal frozen_cash;
      Decimal frozen_margin;
    };
    const Stored stored = symbol.position.Read([](const PositionData& position) {
      return Stored{position.flat, position.frozen_cash, position.frozen_margin};
    });
    // A flat position's profit is the plain zero at any price, and it is stored already: adding
    // it changes no sum either. Most pairs of a large backtest are flat in most minutes, and
    // their price is then never converted.
    if (!stored.flat) {
      QUORIX_ASSIGN_OR_RETURN(const Decimal pnl,
                              FlushPnl(symbol.position, symbol.last_price.value()));
      Decimal& market_pnl = IsSpot(symbol.code) ? sums.spot_pnl : sums.swap_pnl;
      QUORIX_ASSIGN_OR_RETURN(market_pnl, market_pnl.Add(pnl));
    }
    QUORIX_RETURN_NOT_OK(Accumulate(sums.frozen_cash, stored.frozen_cash));
    return Accumulate(sums.frozen_margin, stored.frozen_margin);
  });
  if (!walked.ok()) return std::move(walked).error();
  QUORIX_ASSIGN_OR_RETURN(const Decimal pnl, sums.spot_pnl.Add(sums.swap_pnl));
  context.Write([pnl](ContextData& data) { data.pnl = pnl; });
  return SettleBalances(context, sums.frozen_cash, sums.frozen_margin, sums.swap_pnl);
}

namespace {

// The cost basis of the coins held on the spot pairs that `for_each` visits.
template <typename ForEach>
Result<Decimal> SumSpotHoldings(const Context& context, ForEach for_each) {
  Decimal sum;
  Status summed = for_each(context, [&sum](const SymbolData& symbol) -> Status {
    if (!IsSpot(symbol.code)) return Status();
    return symbol.position.Read([&sum](const PositionData& position) -> Status {
      return position.long_side.Read([&sum](const DirectionPositionData& side) -> Status {
        const Decimal total = side.size.Read(&VolumeData::total);
        // A coin never held costs the plain zero: its product is one too.
        if (total.IsPlainZero() && side.price.IsPlainZero()) return Accumulate(sum, Decimal());
        QUORIX_ASSIGN_OR_RETURN(const Decimal cost, total.Mul(side.price));
        return Accumulate(sum, cost);
      });
    });
  });
  if (!summed.ok()) return std::move(summed).error();
  return sum;
}

}  // namespace

Result<Decimal> SpotHoldings(const Context& context) {
  return SumSpotHoldings(context, [](const Context& c, auto&& visit) {
    return ForEachSymbol(c, visit);
  });
}

// Over positions_in_sums alone, for the reason given at SumStoredShares.
Result<Decimal> ListedSpotHoldings(const Context& context) {
  return SumSpotHoldings(context, [](const Context& c, auto&& visit) {
    return ForEachListedSymbol(c, visit);
  });
}

Result<Decimal> GetEquity(const Context& context) {
  struct Copy {
    Volume cash;
    Volume margin;
    Decimal pnl;
  };
  const Copy copy =
      context.Read([](const ContextData& data) { return Copy{data.cash, data.margin, data.pnl}; });
  const Decimal cash = copy.cash.Read(&VolumeData::total);
  const Decimal margin = copy.margin.Read(&VolumeData::total);
  QUORIX_ASSIGN_OR_RETURN(const Decimal balances, cash.Add(margin));
  QUORIX_ASSIGN_OR_RETURN(const Decimal marked, balances.Add(copy.pnl));
  QUORIX_ASSIGN_OR_RETURN(const Decimal holdings, SpotHoldings(context));
  return marked.Add(holdings);
}

}  // namespace quorix
