#include "core/engine/matching.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/account.h"
#include "core/engine/context_log.h"
#include "core/engine/texts.h"
#include "core/records/context.h"
#include "core/records/order.h"
#include "core/records/position.h"
#include "core/records/symbol.h"
#include "core/records/volume.h"
#include "core/time/unix_time.h"

namespace quorix {
namespace {

// Every step below copies what it needs out of a record and releases the lock before the next
// step, so that no lock is held while Flush or a hook runs: a hook may then read, place or
// cancel anything, the position it is told about included.

// What a pass needs of one pair. The handles never change, so they are copied once per pass.
struct Pair {
  Codes code;
  Decimal last_price;
  Decimal taker;
  Decimal maker;
  Decimal lever;
  OrderBook book;
  DirectionPosition long_side;
  DirectionPosition short_side;
};

// Nothing for a code that is not a pair of this backtest.
std::optional<Pair> FindPair(const SymbolMap& symbols, Codes code) {
  return symbols.Read([code](const SymbolTable& table) -> std::optional<Pair> {
    const Symbol* symbol = table.Get(code);
    if (symbol == nullptr) return std::nullopt;
    return symbol->Read([](const SymbolData& s) {
      return s.position.Read([&s](const PositionData& p) {
        return Pair{s.code,  s.last_price.value(), s.taker,       s.maker,
                    p.lever, p.orders,             p.long_side,   p.short_side};
      });
    });
  });
}

// Whether the pair's book holds an order. Read in place, without copying the handles that
// FindPair copies: in most minutes most pairs of a large backtest have no order, and matching an
// empty book does nothing.
bool HasOrders(const SymbolMap& symbols, Codes code) {
  return symbols.Read([code](const SymbolTable& table) {
    const Symbol* symbol = table.Get(code);
    return symbol != nullptr && symbol->Read([](const SymbolData& s) {
      return s.position.Read([](const PositionData& p) {
        return p.orders.Read([](const OrderTable& orders) { return !orders.empty(); });
      });
    });
  });
}

// The orders of a book at the start of a pass, in book order. The buffers are kept between
// passes so that a pass in the steady state allocates nothing: one per nesting depth on this
// thread, because a hook may start another run (its own backtest's or another's) while an outer
// pass still walks its snapshot. The unique_ptr keeps an outer pass's buffer in place when the
// list grows.
class Snapshot {
 public:
  Snapshot() {
    if (depth_ == buffers_.size()) buffers_.push_back(std::make_unique<std::vector<Order>>());
    orders_ = buffers_[depth_++].get();
  }
  ~Snapshot() {
    orders_->clear();
    --depth_;
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Replaces the content with the orders of `book`. The handles are copied rather than the ids:
  // that allocates no string, and it tells a hook's replacement of an id apart from the order
  // that was there (see Look).
  void Take(const OrderBook& book) {
    orders_->clear();
    book.Read([this](const OrderTable& table) {
      for (const auto& entry : table) orders_->push_back(entry.second);
    });
  }
  const std::vector<Order>& orders() const noexcept { return *orders_; }

 private:
  static thread_local std::vector<std::unique_ptr<std::vector<Order>>> buffers_;
  static thread_local std::size_t depth_;
  std::vector<Order>* orders_ = nullptr;
};

thread_local std::vector<std::unique_ptr<std::vector<Order>>> Snapshot::buffers_;
thread_local std::size_t Snapshot::depth_ = 0;

// The fields of an order that matching decides on.
struct Ticket {
  Codes code{};
  Direction direction = Direction::Long;
  Side side = Side::Buy;
  Decimal price;
  Decimal size;
  Decimal deal_size;
  Decimal deal_price;
  Decimal deal_fee;
  OrderStatus status = OrderStatus::New;
  OrderKind kind = OrderKind::kLimit;
};

// The order's fields while the book still holds this very order under its id. Nothing when a
// hook cancelled it earlier in the pass, or placed a new order with its id (which replaced it in
// the book, and which waits for the next minute like every order entered during the pass).
std::optional<Ticket> Look(const OrderBook& book, const Order& order) {
  return book.Read([&order](const OrderTable& table) {
    return order.Read([&table, &order](const OrderData& o) -> std::optional<Ticket> {
      const Order* held = table.Get(o.id);
      if (held == nullptr || !(*held == order)) return std::nullopt;
      return Ticket{o.code,       o.direction,  o.side,     o.price, o.size,
                    o.deal_size,  o.deal_price, o.deal_fee, o.status, o.kind};
    });
  });
}

// A limit order fills once the last price reaches its limit: a sale when the last price is at
// or above it, a purchase when it is at or below it.
bool Fills(const Ticket& ticket, const Decimal& last_price) {
  return ticket.side == Side::Sell ? ticket.price <= last_price : ticket.price >= last_price;
}

// A side's holding: size.total and the average entry price.
struct Holding {
  Decimal total;
  Decimal price;
};

Holding ReadHolding(const DirectionPosition& side) {
  return side.Read([](const DirectionPositionData& s) {
    return Holding{s.size.Read(&VolumeData::total), s.price};
  });
}

void WritePrice(const DirectionPosition& side, const Decimal& price) {
  side.Write([&price](DirectionPositionData& s) { s.price = price; });
}

void WriteTotal(const DirectionPosition& side, const Decimal& total) {
  side.Read([&total](const DirectionPositionData& s) {
    s.size.Write([&total](VolumeData& v) { v.total = total; });
  });
}

// The four kinds of fill, by market and by whether the order opens or closes its direction (a
// spot buy opens the coin holding, a spot sale closes it).
enum class FillKind { kSpotBuy, kSpotSell, kSwapOpen, kSwapClose };

FillKind KindOf(const Ticket& ticket) {
  if (IsSpot(ticket.code)) {
    return ticket.side == Side::Buy ? FillKind::kSpotBuy : FillKind::kSpotSell;
  }
  return Opens(ticket.direction, ticket.side) ? FillKind::kSwapOpen : FillKind::kSwapClose;
}

// The fill's amounts: q = size, L = last price, V = L × q, r = the fee rate.
struct Fill {
  FillKind kind;
  Direction direction;
  Decimal size;
  Decimal last_price;
  Decimal value;
  Decimal fee;
};

// The fee: a spot purchase pays it in the coins bought, every other fill in the quote currency.
Result<Decimal> FeeOf(FillKind kind, const Decimal& size, const Decimal& value,
                      const Decimal& rate) {
  return kind == FillKind::kSpotBuy ? size.Mul(rate) : value.Mul(rate);
}

// Adds the fill to the side. An opening fill averages the entry price over the old and the new
// quantity (E × T, then + V, then ÷ (T + q), all from the holding before the fill) and writes it
// before the new total; a spot purchase receives its quantity less the fee in coins. A closing
// fill takes its quantity off, and a side left empty has no entry price.
Status ChangeSide(const DirectionPosition& side, const Holding& before, const Fill& fill) {
  if (fill.kind == FillKind::kSpotBuy || fill.kind == FillKind::kSwapOpen) {
    QUORIX_ASSIGN_OR_RETURN(const Decimal cost, before.price.Mul(before.total));
    QUORIX_ASSIGN_OR_RETURN(const Decimal new_cost, cost.Add(fill.value));
    QUORIX_ASSIGN_OR_RETURN(const Decimal new_size, before.total.Add(fill.size));
    QUORIX_ASSIGN_OR_RETURN(const Decimal price, new_cost.Div(new_size));
    Decimal received = fill.size;
    if (fill.kind == FillKind::kSpotBuy) {
      QUORIX_ASSIGN_OR_RETURN(received, fill.size.Sub(fill.fee));
    }
    QUORIX_ASSIGN_OR_RETURN(const Decimal total, before.total.Add(received));
    WritePrice(side, price);
    WriteTotal(side, total);
    return {};
  }
  QUORIX_ASSIGN_OR_RETURN(const Decimal total, before.total.Sub(fill.size));
  WriteTotal(side, total);
  if (total.IsZero()) WritePrice(side, Decimal());
  return {};
}

// The profit that a swap close realises: the closed quantity's, at the fill price against the
// entry price before the fill. Every other fill realises nothing.
Result<Decimal> Realised(const Holding& before, const Fill& fill) {
  if (fill.kind != FillKind::kSwapClose) return Decimal();
  QUORIX_ASSIGN_OR_RETURN(const Decimal move, fill.direction == Direction::Long
                                                  ? fill.last_price.Sub(before.price)
                                                  : before.price.Sub(fill.last_price));
  return move.Mul(fill.size);
}

// The balance after the fill. A spot purchase pays its value and a spot sale receives it less
// the fee. A swap fill moves no value: an opening one pays the fee, a closing one books its
// realised profit less the fee, so that closing at the last price changes the equity by the
// fee alone.
Result<Decimal> NewBalance(const Decimal& balance, const Fill& fill, const Decimal& realised) {
  switch (fill.kind) {
    case FillKind::kSpotBuy:
      return balance.Sub(fill.value);
    case FillKind::kSpotSell: {
      QUORIX_ASSIGN_OR_RETURN(const Decimal proceeds, fill.value.Sub(fill.fee));
      return balance.Add(proceeds);
    }
    case FillKind::kSwapOpen:
      return balance.Sub(fill.fee);
    case FillKind::kSwapClose:
      break;
  }
  QUORIX_ASSIGN_OR_RETURN(const Decimal change, realised.Sub(fill.fee));
  return balance.Add(change);
}

// What the order's fills so far and `size` more at `price` come to: the size-weighted average
// price. The first fill's price is taken as it is.
Result<Decimal> AveragePrice(const Ticket& ticket, const Decimal& size, const Decimal& price,
                             const Decimal& dealt) {
  if (ticket.deal_size.IsZero()) return price;
  QUORIX_ASSIGN_OR_RETURN(const Decimal before, ticket.deal_price.Mul(ticket.deal_size));
  QUORIX_ASSIGN_OR_RETURN(const Decimal added, price.Mul(size));
  QUORIX_ASSIGN_OR_RETURN(const Decimal total, before.Add(added));
  return total.Div(dealt);
}

// Fills `size` of `order` at `price` (the pair's last price, or that moved by slippage) and
// settles it: the fee charged at the taker rate when `taker`, else the maker rate; the side and
// the cash (spot) or margin (swap) balance changed; the fill added to the run's record; the
// account recomputed. An order whose whole size is now dealt leaves the book completed; one
// still short of it stays there Pending, and the recomputation freezes only what is left.
// Returns the side changed. Each record is written under its own write lock alone.
Result<DirectionPosition> Settle(const Context& context, const RunRecord& record,
                                 const Pair& pair, const Order& order, const Ticket& ticket,
                                 const Decimal& size, const Decimal& price, bool taker,
                                 bool liquidation = false) {
  QUORIX_ASSIGN_OR_RETURN(const Decimal dealt, ticket.deal_size.Add(size));
  const bool complete = dealt == ticket.size;
  if (complete) {
    pair.book.Write([&order](OrderTable& table) {
      order.Read([&table](const OrderData& o) { table.Erase(o.id); });
    });
  }

  QUORIX_ASSIGN_OR_RETURN(const Decimal value, price.Mul(size));
  const FillKind kind = KindOf(ticket);
  QUORIX_ASSIGN_OR_RETURN(const Decimal fee,
                          FeeOf(kind, size, value, taker ? pair.taker : pair.maker));
  QUORIX_ASSIGN_OR_RETURN(const Decimal deal_price, AveragePrice(ticket, size, price, dealt));
  Decimal deal_fee = fee;
  if (!ticket.deal_size.IsZero()) {
    QUORIX_ASSIGN_OR_RETURN(deal_fee, ticket.deal_fee.Add(fee));
  }
  order.Write([&](OrderData& o) {
    o.status = complete ? OrderStatus::Complete : OrderStatus::Pending;
    o.deal_price = deal_price;
    o.deal_size = dealt;
    o.deal_fee = deal_fee;
    if (complete) {
      o.frozen_cash = Decimal();
      o.frozen_margin = Decimal();
    }
  });
  const Fill fill{kind, ticket.direction, size, price, value, fee};

  const DirectionPosition& side =
      ticket.direction == Direction::Long ? pair.long_side : pair.short_side;
  const Holding before = ReadHolding(side);
  // The side's quantity changes.
  PositionWillChange(context, pair.code);
  QUORIX_RETURN_NOT_OK(ChangeSide(side, before, fill));

  QUORIX_ASSIGN_OR_RETURN(const Decimal realised, Realised(before, fill));
  const bool spot = kind == FillKind::kSpotBuy || kind == FillKind::kSpotSell;
  const Volume balance = context.Read(spot ? &ContextData::cash : &ContextData::margin);
  QUORIX_RETURN_NOT_OK(balance.Write([&](VolumeData& v) -> Status {
    QUORIX_ASSIGN_OR_RETURN(v.total, NewBalance(v.total, fill, realised));
    return {};
  }));

  QUORIX_ASSIGN_OR_RETURN(const std::int64_t minute,
                          TimeToNanos(context.Read(&ContextData::time)));
  const Holding after = ReadHolding(side);
  record.Write([&](RunRecordData& r) {
    r.fills.push_back(FillRecord{
        .time = minute,
        .order = order,
        .code = pair.code,
        .direction = ticket.direction,
        .side = ticket.side,
        .maker = !taker,
        .liquidation = liquidation,
        .price = price,
        .size = size,
        .fee = fee,
        .realized_pnl = realised,
        .position_size = after.total,
        .position_price = after.price,
    });
  });

  // Only this pair changed since the last recomputation.
  QUORIX_RETURN_NOT_OK(FlushPair(context, pair.code));
  return side;
}

// Tells the strategy about a settled fill: the order, the side, then the balance moved.
Status ReportFill(Strategy& strategy, const Order& order, const DirectionPosition& side,
                  Codes code) {
  QUORIX_RETURN_NOT_OK(strategy.OnOrder(order));
  QUORIX_RETURN_NOT_OK(strategy.OnPosition(side));
  return IsSpot(code) ? strategy.OnCash() : strategy.OnMargin();
}

// Whether a resting order fills inside the minute's candle at its limit: the range fill model,
// for an order that has rested (an order at its first test keeps the open's rule).
bool FillsInRange(const Ticket& ticket, const CandleRange* range) {
  if (range == nullptr || ticket.status != OrderStatus::Pending) return false;
  return ticket.side == Side::Sell ? range->high >= ticket.price : range->low <= ticket.price;
}

// What the order fills this minute: all that is left of it, or under the volume limit no more
// than `cap` (which may be 0).
Result<Decimal> FillSize(const Ticket& ticket, const Decimal* cap) {
  // Without the volume limit nothing has dealt yet: no arithmetic in the minute's pass.
  if (ticket.deal_size.IsZero() && cap == nullptr) return ticket.size;
  QUORIX_ASSIGN_OR_RETURN(const Decimal unfilled, ticket.size.Sub(ticket.deal_size));
  if (cap == nullptr || unfilled <= *cap) return unfilled;
  return *cap;
}

// Whether the account can still carry `size` of a market order at the fill price `price`: a
// purchase of coins with the cash it has free plus what the order itself froze, an opening swap
// order with the margin likewise; a closing order gives up a size that it froze itself.
struct Carry {
  bool carried = true;
  Decimal available;
  Decimal required;
};

Result<Carry> CanCarry(const MatchingScope& scope, const Pair& pair, const Order& order,
                       const Ticket& ticket, const Decimal& size, const Decimal& price) {
  const FillKind kind = KindOf(ticket);
  if (kind != FillKind::kSpotBuy && kind != FillKind::kSwapOpen) return Carry{};
  const bool spot = kind == FillKind::kSpotBuy;
  const Volume balance = scope.context.Read(spot ? &ContextData::cash : &ContextData::margin);
  const Decimal own = order.Read([spot](const OrderData& o) {
    return spot ? o.frozen_cash : o.frozen_margin;
  });
  Carry carry;
  QUORIX_ASSIGN_OR_RETURN(carry.available, balance.Read(&VolumeData::avail).Add(own));
  QUORIX_ASSIGN_OR_RETURN(carry.required, price.Mul(size));
  if (!spot) {
    QUORIX_ASSIGN_OR_RETURN(carry.required, carry.required.Div(pair.lever));
  }
  carry.carried = carry.available >= carry.required;
  return carry;
}

// Takes a market order the account can no longer carry out of the book, cancelled, and says so.
Status CancelUncarried(const MatchingScope& scope, const Pair& pair, const Order& order,
                       const Ticket& ticket, const Decimal& size, const Decimal& price,
                       const Carry& carry) {
  const std::string id = order.Read(&OrderData::id);
  pair.book.Write([&id](OrderTable& table) { table.Erase(id); });
  order.Write([](OrderData& o) { o.status = OrderStatus::Cancel; });
  QUORIX_RETURN_NOT_OK(FlushPair(scope.context, pair.code));
  const texts::Shortage& shortage =
      IsSpot(ticket.code) ? texts::kCashShortage : texts::kMarginShortage;
  QUORIX_RETURN_NOT_OK(Log(
      scope.context, LogSource::kEngine, LogLevel::Warn,
      texts::MarketOrderCancelled(shortage, pair.code, id, size, price, carry.available,
                                  carry.required)));
  return scope.strategy->OnOrder(order);
}

// A market order fills at the last price whatever it is, moved by the slippage, always as a
// taker, unless the account can no longer carry it.
Status MatchMarketOrder(const MatchingScope& scope, const Pair& pair, const Order& order,
                        const Ticket& ticket, const Decimal& size) {
  QUORIX_ASSIGN_OR_RETURN(const Decimal price,
                          MarketFillPrice(scope.realism, pair.last_price, ticket.side));
  QUORIX_ASSIGN_OR_RETURN(const Carry carry, CanCarry(scope, pair, order, ticket, size, price));
  if (!carry.carried) return CancelUncarried(scope, pair, order, ticket, size, price, carry);
  QUORIX_ASSIGN_OR_RETURN(const DirectionPosition side,
                          Settle(scope.context, scope.record, pair, order, ticket, size, price,
                                 true));
  return ReportFill(*scope.strategy, order, side, ticket.code);
}

Status MatchPair(const MatchingScope& scope, const Pair& pair, const CandleRange* range,
                 const Decimal* cap, Snapshot& snapshot) {
  snapshot.Take(pair.book);
  for (const Order& order : snapshot.orders()) {
    const std::optional<Ticket> ticket = Look(pair.book, order);
    if (!ticket) continue;
    QUORIX_ASSIGN_OR_RETURN(const Decimal size, FillSize(*ticket, cap));
    // A minute without volume fills nothing: the order rests as if its price were not reached.
    const bool tradable = !size.IsZero();
    if (tradable && FillsAtMarket(ticket->kind)) {
      QUORIX_RETURN_NOT_OK(MatchMarketOrder(scope, pair, order, *ticket, size));
    } else if (tradable && Fills(*ticket, pair.last_price)) {
      // An order filled at its first test never rested in the book: it takes liquidity.
      const bool taker = ticket->status == OrderStatus::New;
      QUORIX_ASSIGN_OR_RETURN(const Decimal price,
                              FillPrice(scope.realism, pair.last_price, ticket->price,
                                        ticket->side, taker));
      QUORIX_ASSIGN_OR_RETURN(const DirectionPosition side,
                              Settle(scope.context, scope.record, pair, order, *ticket, size,
                                     price, taker));
      QUORIX_RETURN_NOT_OK(ReportFill(*scope.strategy, order, side, ticket->code));
    } else if (tradable && FillsInRange(*ticket, range)) {
      QUORIX_ASSIGN_OR_RETURN(const DirectionPosition side,
                              Settle(scope.context, scope.record, pair, order, *ticket, size,
                                     ticket->price, false));
      QUORIX_RETURN_NOT_OK(ReportFill(*scope.strategy, order, side, ticket->code));
    } else if (ticket->status == OrderStatus::New) {
      // Resting now; no amount changes, so no recomputation precedes the report.
      order.Write([](OrderData& o) { o.status = OrderStatus::Pending; });
      QUORIX_RETURN_NOT_OK(scope.strategy->OnOrder(order));
    }
  }
  return {};
}

}  // namespace

MatchingScope TakeMatchingScope(const Shared<BacktestData>& backtest) {
  MatchingScope scope = backtest.Read([](const BacktestData& b) {
    return MatchingScope{.context = b.context,
                         .strategy = b.strategy,
                         .record = b.record,
                         .realism = b.realism};
  });
  scope.symbols = scope.context.Read(&ContextData::symbols);
  return scope;
}

Status ProcessOrders(const MatchingScope& scope, std::span<const Codes> codes,
                     std::span<const CandleRange> ranges, std::span<const Decimal> caps) {
  // Taken at the first book that holds an order: it costs thread-local lookups, and most minutes
  // of most runs have no order to match.
  std::optional<Snapshot> snapshot;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // Looked at when its turn comes: a hook called for an earlier pair may have placed an order.
    if (!HasOrders(scope.symbols, codes[i])) continue;
    const std::optional<Pair> pair = FindPair(scope.symbols, codes[i]);
    // Without a price yet the pair cannot trade this minute: its orders wait as they are.
    if (!pair || pair->last_price.IsZero()) continue;
    const CandleRange* range = ranges.empty() ? nullptr : &ranges[i];
    const Decimal* cap = caps.empty() ? nullptr : &caps[i];
    if (!snapshot) snapshot.emplace();
    QUORIX_RETURN_NOT_OK(MatchPair(scope, *pair, range, cap, *snapshot));
  }
  return {};
}

Status FillAtLastPrice(const MatchingScope& scope, Codes code, const Order& order,
                       bool liquidation) {
  const std::optional<Pair> pair = FindPair(scope.symbols, code);
  if (!pair) return Error::Fatal("a fill on a pair outside the backtest");
  const std::optional<Ticket> ticket = Look(pair->book, order);
  if (!ticket) return Error::Fatal("a fill of an order that is not in its book");
  QUORIX_ASSIGN_OR_RETURN(const Decimal size, FillSize(*ticket, nullptr));
  QUORIX_ASSIGN_OR_RETURN(const DirectionPosition side,
                          Settle(scope.context, scope.record, *pair, order, *ticket, size,
                                 pair->last_price, ticket->status == OrderStatus::New,
                                 liquidation));
  return ReportFill(*scope.strategy, order, side, code);
}

Status ProcessOrders(const Shared<BacktestData>& backtest, std::span<const Codes> codes) {
  return ProcessOrders(TakeMatchingScope(backtest), codes);
}

}  // namespace quorix
