#include "core/engine/matching.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/account.h"
#include "core/engine/context_log.h"
#include "core/engine/runtime.h"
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
  OrderFlags flags;
  std::optional<Timestamp> expire_at;
  // It is linked, or a bracket's entry or exit (HasLinks).
  bool links = false;
};

// The order's fields while the book still holds this very order under its id. Nothing when a
// hook cancelled it earlier in the pass, or placed a new order with its id (which replaced it in
// the book, and which waits for the next minute like every order entered during the pass).
std::optional<Ticket> Look(const OrderBook& book, const Order& order) {
  return book.Read([&order](const OrderTable& table) {
    return order.Read([&table, &order](const OrderData& o) -> std::optional<Ticket> {
      const Order* held = table.Get(o.id);
      if (held == nullptr || !(*held == order)) return std::nullopt;
      return Ticket{o.code,      o.direction,  o.side,     o.price,  o.size,
                    o.deal_size, o.deal_price, o.deal_fee, o.status, o.kind,
                    o.flags,     o.expire_at,  HasLinks(o)};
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

// The runtime behind the context, for what a fill or a cancellation of a linked order sets off.
Result<std::shared_ptr<Runtime>> RuntimeOf(const MatchingScope& scope) {
  std::shared_ptr<Runtime> runtime = scope.context.Read(&ContextData::runtime).lock();
  if (runtime == nullptr) return Error::Fatal("a context without a runtime");
  return runtime;
}

// Takes the order `id` out of the book, cancelled by matching rather than by the strategy: the
// recomputation releases what it froze, the log line `text` says why, then the strategy hears.
Status Withdraw(const MatchingScope& scope, const Pair& pair, const Order& order,
                const std::string& id, LogLevel level, const std::string& text) {
  pair.book.Write([&id](OrderTable& table) { table.Erase(id); });
  const bool links = order.Write([](OrderData& o) {
    o.status = OrderStatus::Cancel;
    return HasLinks(o);
  });
  QUORIX_RETURN_NOT_OK(FlushPair(scope.context, pair.code));
  QUORIX_RETURN_NOT_OK(Log(scope.context, LogSource::kEngine, level, text));
  QUORIX_RETURN_NOT_OK(scope.strategy->OnOrder(order));
  if (!links) return {};
  QUORIX_ASSIGN_OR_RETURN(const std::shared_ptr<Runtime> runtime, RuntimeOf(scope));
  return runtime->AfterLinkedCancel(pair.code, order);
}

// Takes a market order the account can no longer carry out of the book, cancelled, and says so.
Status CancelUncarried(const MatchingScope& scope, const Pair& pair, const Order& order,
                       const Ticket& ticket, const Decimal& size, const Decimal& price,
                       const Carry& carry) {
  const std::string id = order.Read(&OrderData::id);
  const texts::Shortage& shortage =
      IsSpot(ticket.code) ? texts::kCashShortage : texts::kMarginShortage;
  return Withdraw(scope, pair, order, id, LogLevel::Warn,
                  texts::MarketOrderCancelled(shortage, pair.code, id, size, price,
                                              carry.available, carry.required));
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

// How an order trades this minute.
enum class Route : unsigned char {
  kRest,     // not at all: its price is not reached, or the minute has no volume
  kMarket,   // at the last price, as a market order
  kAtOpen,   // at the last price, its limit reached
  kInRange,  // at its limit, reached inside the candle (range fill model)
};

Route RouteOf(const Ticket& ticket, const Decimal& last_price, const CandleRange* range,
              const Decimal& size) {
  // A minute without volume fills nothing: the order rests as if its price were not reached.
  if (size.IsZero()) return Route::kRest;
  if (FillsAtMarket(ticket.kind)) return Route::kMarket;
  if (Fills(ticket, last_price)) return Route::kAtOpen;
  if (FillsInRange(ticket, range)) return Route::kInRange;
  return Route::kRest;
}

// The size that the order's side holds and that no ordinary closing order has promised: all a
// reduce-only order may trade.
Decimal Reducible(const Pair& pair, Direction direction) {
  const DirectionPosition& side = direction == Direction::Long ? pair.long_side : pair.short_side;
  return side.Read([](const DirectionPositionData& d) { return d.size.Read(&VolumeData::avail); });
}

// A reduce-only order about to trade more than `reducible` is cut: its size becomes what it has
// dealt plus `reducible`, and this minute's `size` no more than that. The cut is for good.
Status CutToSide(const MatchingScope& scope, const Order& order, Ticket& ticket, Decimal& size,
                 const Decimal& reducible) {
  QUORIX_ASSIGN_OR_RETURN(const Decimal unfilled, ticket.size.Sub(ticket.deal_size));
  if (unfilled <= reducible) return {};
  QUORIX_ASSIGN_OR_RETURN(const Decimal cut, ticket.deal_size.Add(reducible));
  const std::string id = order.Read(&OrderData::id);
  order.Write([&cut](OrderData& o) { o.size = cut; });
  const Decimal ordered = ticket.size;
  ticket.size = cut;
  if (reducible < size) size = reducible;
  return Log(scope.context, LogSource::kEngine, LogLevel::Info,
             texts::ReduceOnlyCut(ticket.code, id, ordered, cut));
}

// Whether the order's own conditions take it out of the book before it is tested: its expiry
// time has come; it is post-only and would fill at its first test; it is reduce-only and its side
// has nothing left for it. Cancels it then (and says why).
Result<bool> WithdrawnByTerms(const MatchingScope& scope, const Pair& pair, const Order& order,
                              const Ticket& ticket) {
  const bool first_test = ticket.status == OrderStatus::New;
  if (ticket.expire_at && scope.context.Read(&ContextData::time) >= *ticket.expire_at) {
    const std::string id = order.Read(&OrderData::id);
    QUORIX_RETURN_NOT_OK(Withdraw(scope, pair, order, id, LogLevel::Info,
                                  texts::OrderExpired(pair.code, id, *ticket.expire_at)));
    return true;
  }
  if (ticket.flags.post_only && first_test && Fills(ticket, pair.last_price)) {
    const std::string id = order.Read(&OrderData::id);
    QUORIX_RETURN_NOT_OK(
        Withdraw(scope, pair, order, id, LogLevel::Info,
                 texts::PostOnlyWouldTake(pair.code, id, ticket.price, pair.last_price)));
    return true;
  }
  if (ticket.flags.reduce_only && Reducible(pair, ticket.direction) <= Decimal()) {
    const std::string id = order.Read(&OrderData::id);
    QUORIX_RETURN_NOT_OK(Withdraw(scope, pair, order, id, LogLevel::Info,
                                  texts::ReduceOnlyNothingToReduce(pair.code, id)));
    return true;
  }
  return false;
}

// An immediate-or-cancel order is done after its first test: what it did not fill then is
// cancelled, unless a hook took the order out of the book meanwhile.
Status EndImmediateOrder(const MatchingScope& scope, const Pair& pair, const Order& order) {
  const std::optional<Ticket> rest = Look(pair.book, order);
  if (!rest) return {};
  QUORIX_ASSIGN_OR_RETURN(const Decimal unfilled, rest->size.Sub(rest->deal_size));
  const std::string id = order.Read(&OrderData::id);
  return Withdraw(scope, pair, order, id, LogLevel::Info,
                  texts::ImmediateRestCancelled(pair.code, id, rest->deal_size, unfilled));
}

Status MatchOrder(const MatchingScope& scope, const Pair& pair, const Order& order,
                  const CandleRange* range, const Decimal* cap) {
  std::optional<Ticket> ticket = Look(pair.book, order);
  if (!ticket) return {};
  // Orders without conditions of their own (nearly all) pass this test on one byte.
  if (ticket->flags != OrderFlags{} || ticket->expire_at) {
    QUORIX_ASSIGN_OR_RETURN(const bool withdrawn, WithdrawnByTerms(scope, pair, order, *ticket));
    if (withdrawn) return {};
  }
  const bool first_test = ticket->status == OrderStatus::New;
  const TimeInForce time_in_force = ticket->flags.time_in_force;
  QUORIX_ASSIGN_OR_RETURN(Decimal size, FillSize(*ticket, cap));
  const Route route = RouteOf(*ticket, pair.last_price, range, size);
  if (route == Route::kRest) {
    if (first_test && time_in_force != TimeInForce::kGtc) {
      QUORIX_ASSIGN_OR_RETURN(const Decimal unfilled, ticket->size.Sub(ticket->deal_size));
      const std::string id = order.Read(&OrderData::id);
      return Withdraw(scope, pair, order, id, LogLevel::Info,
                      time_in_force == TimeInForce::kIoc
                          ? texts::ImmediateRestCancelled(pair.code, id, ticket->deal_size,
                                                          unfilled)
                          : texts::FillOrKillCancelled(pair.code, id, unfilled, Decimal()));
    }
    if (first_test) {
      // Resting now; no amount changes, so no recomputation precedes the report.
      order.Write([](OrderData& o) { o.status = OrderStatus::Pending; });
      return scope.strategy->OnOrder(order);
    }
    return {};
  }
  if (ticket->flags.reduce_only) {
    QUORIX_RETURN_NOT_OK(
        CutToSide(scope, order, *ticket, size, Reducible(pair, ticket->direction)));
  }
  if (first_test && time_in_force == TimeInForce::kFok) {
    QUORIX_ASSIGN_OR_RETURN(const Decimal unfilled, ticket->size.Sub(ticket->deal_size));
    if (size < unfilled) {
      const std::string id = order.Read(&OrderData::id);
      return Withdraw(scope, pair, order, id, LogLevel::Info,
                      texts::FillOrKillCancelled(pair.code, id, unfilled, size));
    }
  }

  if (route == Route::kMarket) {
    QUORIX_RETURN_NOT_OK(MatchMarketOrder(scope, pair, order, *ticket, size));
  } else {
    // An order filled at its first test never rested in the book: it takes liquidity. Inside
    // the candle it fills at its limit, as a maker.
    const bool taker = route == Route::kAtOpen && first_test;
    Decimal price = ticket->price;
    if (route == Route::kAtOpen) {
      QUORIX_ASSIGN_OR_RETURN(price, FillPrice(scope.realism, pair.last_price, ticket->price,
                                               ticket->side, taker));
    }
    QUORIX_ASSIGN_OR_RETURN(const DirectionPosition side,
                            Settle(scope.context, scope.record, pair, order, *ticket, size, price,
                                   taker));
    QUORIX_RETURN_NOT_OK(ReportFill(*scope.strategy, order, side, ticket->code));
  }
  // A market order the account could not carry was cancelled instead of filled.
  if (ticket->links && order.Read(&OrderData::deal_size) != ticket->deal_size) {
    QUORIX_ASSIGN_OR_RETURN(const std::shared_ptr<Runtime> runtime, RuntimeOf(scope));
    QUORIX_RETURN_NOT_OK(runtime->AfterLinkedFill(pair.code, order, size));
  }
  if (first_test && time_in_force == TimeInForce::kIoc) {
    return EndImmediateOrder(scope, pair, order);
  }
  return {};
}

Status MatchPair(const MatchingScope& scope, const Pair& pair, const CandleRange* range,
                 const Decimal* cap, Snapshot& snapshot) {
  snapshot.Take(pair.book);
  for (const Order& order : snapshot.orders()) {
    QUORIX_RETURN_NOT_OK(MatchOrder(scope, pair, order, range, cap));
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
