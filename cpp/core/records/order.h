// Orders and the order book of a position.
//
// An order is the record of one order of the strategy: a limit order, a market order, or a stop
// order that waits for its trigger. The order book of a position holds its active orders by id,
// in insertion order; matching removes an order when it fills and cancellation when it is
// cancelled, and the record stays readable through any handle kept elsewhere (Python objects,
// hook arguments). A stop order waits in its position's list of stop orders, outside the book,
// until the last price reaches its trigger; it then enters the book through admission.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalogue/codes.h"
#include "core/catalogue/small_enums.h"
#include "core/support/ordered_map.h"
#include "core/support/result.h"
#include "core/support/shared_record.h"
#include "core/values/decimal.h"
#include "core/values/timestamp.h"

namespace quorix {

// How an order trades.
enum class OrderKind : unsigned char {
  kLimit,       // at its limit price or better
  kMarket,      // at whatever the last price is, as a taker
  kStopLimit,   // once the last price reaches its trigger, as a limit order
  kStopMarket,  // once the last price reaches its trigger, as a market order
  // A stop market order whose trigger follows the best price since placement at a fixed distance
  // or fraction, and never moves back.
  kTrailingStop,
};

// The kind's name as the strategy and the run's result see it; both stop kinds are "stop".
constexpr std::string_view KindName(OrderKind kind) noexcept {
  switch (kind) {
    case OrderKind::kLimit:
      return "limit";
    case OrderKind::kMarket:
      return "market";
    case OrderKind::kStopLimit:
    case OrderKind::kStopMarket:
      break;
    case OrderKind::kTrailingStop:
      return "trailing_stop";
  }
  return "stop";
}

// Whether the order, once in the book, fills at the last price whatever it is.
constexpr bool FillsAtMarket(OrderKind kind) noexcept {
  return kind == OrderKind::kMarket || kind == OrderKind::kStopMarket ||
         kind == OrderKind::kTrailingStop;
}

// How long an order stays in the book: until filled or cancelled ("gtc"), or only its first test
// in matching, where it fills what it can and the rest is cancelled ("ioc"), or fills whole or
// not at all ("fok").
enum class TimeInForce : unsigned char { kGtc, kIoc, kFok };

// The names the strategy passes and the run's result shows.
constexpr std::string_view TimeInForceName(TimeInForce time_in_force) noexcept {
  switch (time_in_force) {
    case TimeInForce::kGtc:
      break;
    case TimeInForce::kIoc:
      return "ioc";
    case TimeInForce::kFok:
      return "fok";
  }
  return "gtc";
}

// The order's own conditions, packed in one byte: every order carries them, and the run keeps
// every order it saw. Without them (all false, gtc) an order trades as it always has.
struct OrderFlags {
  // It only shrinks the side it names: it freezes nothing, is cut to the side's available size
  // when it fills, and is cancelled when that size is 0.
  bool reduce_only : 1 = false;
  // It only rests: one that would fill at its first test is cancelled instead.
  bool post_only : 1 = false;
  TimeInForce time_in_force : 2 = TimeInForce::kGtc;

  friend bool operator==(const OrderFlags&, const OrderFlags&) = default;
};
static_assert(sizeof(OrderFlags) == 1);

// What the strategy asks of an order beyond its pair, side, size and price.
struct OrderTerms {
  OrderFlags flags;
  // The order is cancelled at the first minute at or after this time, before it is tested.
  std::optional<Timestamp> expire_at;
};

// How a trailing stop's trigger follows the price: `best` is the best price since placement (the
// highest for a sale, the lowest for a purchase), and the trigger lies `offset` away from it, in
// price units, or as the fraction `offset` of it when `percent`.
struct Trail {
  Decimal offset;
  bool percent = false;
  Decimal best;
};

struct BracketExits;

// Locking: the order's own lock guards every field. It is taken alone, or after the lock of the
// order book that holds the order. Writers: admission, matching, cancellation and the account
// recomputation (which writes frozen_cash and frozen_margin only).
struct OrderData {
  // Unique within its order book; the book's key is a copy of it.
  std::string id;
  // The strategy's free text; absent when it gave none.
  std::optional<std::string> remark;
  // The context's time at admission; update_time is set equal to it and never changed.
  Timestamp create_time;
  Timestamp update_time;
  // Ordered quantity (base coin) and limit price (quote currency), both above 0. A market
  // order's price is the last price at its admission; a stop market order's is 0 until it
  // triggers, and then that.
  Decimal size;
  Decimal price;
  // The quantity filled so far, 0 until the first fill; deal_size == size once complete. Without
  // the volume limit an order fills whole at once.
  Decimal deal_size;
  // The size-weighted average price of the fills.
  Decimal deal_price;
  // The sum of the fills' fees: in base-coin units for a spot buy, in the quote currency
  // otherwise.
  Decimal deal_fee;
  // While active: price × (size − deal_size) for a spot buy, else untouched (0). 0 once complete;
  // a cancelled order keeps its last value.
  Decimal frozen_cash;
  // While active: (price × (size − deal_size)) ÷ lever for an opening swap order, else untouched
  // (0). 0 once complete; a cancelled order keeps its last value.
  Decimal frozen_margin;
  Codes code{};
  Direction direction = Direction::Long;
  Side side = Side::Buy;
  OrderStatus status = OrderStatus::New;
  OrderKind kind = OrderKind::kLimit;
  OrderFlags flags;
  // A stop order's trigger price, above 0; absent for the other kinds.
  std::optional<Decimal> trigger;
  // When the order lapses, if the strategy set a time; a waiting stop order lapses too.
  std::optional<Timestamp> expire_at;
  // A trailing stop's trail; absent for the other kinds.
  std::optional<Trail> trail;
  // One-cancels-other: the id of the order of the same pair whose first fill cancels this one,
  // and the reverse; absent for an order not linked.
  std::optional<std::string> linked_id;
  // A bracket's exit: the id of its entry.
  std::optional<std::string> parent_id;
  // A bracket's entry: its exits, which wait outside every book and list until it first fills.
  std::shared_ptr<const BracketExits> exits;
};

using Order = Shared<OrderData>;

// The exits of a bracket's entry: a take-profit limit order and a stop (a stop market order or a
// trailing stop), each absent when the strategy gave none. Both are reduce-only and linked with
// each other.
struct BracketExits {
  std::optional<Order> take_profit;
  std::optional<Order> stop;
};

// Whether a fill or a cancellation of the order concerns other orders: it is linked, or a
// bracket's entry or exit.
inline bool HasLinks(const OrderData& order) noexcept {
  return order.linked_id || order.parent_id || order.exits != nullptr;
}

// An order is active while it is New or Pending; only active orders are in a book.
constexpr bool IsActive(OrderStatus status) noexcept {
  return status == OrderStatus::New || status == OrderStatus::Pending;
}
constexpr bool IsActive(const OrderData& order) noexcept { return IsActive(order.status); }

// An order closes its direction when its side is the opposite one (Sell for Long, Buy for
// Short): the side's code differs from the direction's. Otherwise it opens it.
constexpr bool Closes(Direction direction, Side side) noexcept {
  return static_cast<unsigned>(direction) != static_cast<unsigned>(side);
}
constexpr bool Opens(Direction direction, Side side) noexcept { return !Closes(direction, side); }
constexpr bool Closes(const OrderData& order) noexcept {
  return Closes(order.direction, order.side);
}
constexpr bool Opens(const OrderData& order) noexcept { return Opens(order.direction, order.side); }

// size − deal_size: the quantity still to fill.
inline Result<Decimal> Unfilled(const OrderData& order) noexcept {
  return order.size.Sub(order.deal_size);
}

// Hash of order ids that also accepts a std::string_view, so that a lookup needs no std::string.
struct TextHash {
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// The orders of one position by id, in insertion order.
using OrderTable = OrderedMap<std::string, Order, TextHash>;

// A trailing stop's trigger for its trail: below the best price for a sale, above it for a
// purchase. Fails only on Decimal overflow (Fatal).
Result<Decimal> TrailTrigger(const Trail& trail, Side side);

// Moves the trail of a trailing stop on to `price` when that is better than its best (higher for
// a sale, lower for a purchase), with the trigger; never back. Fails only on Decimal overflow.
Status FollowPrice(OrderData& stop, const Decimal& price);

// The order book of a position (Python: OrderMap). Locking: the book's lock guards the table
// (which orders it holds and in what order), not the orders: an order is read or written under
// its own lock, taken after the book's. The book is locked after its position's lock.
using OrderBook = Shared<OrderTable>;

// The total unfilled quantity (size − deal_size) of the active orders of `book` that close
// `direction` (Long: Sell orders; Short: Buy orders), reduce-only orders left out (they are cut
// to what the side holds when they fill, so they promise none of it), summed in book order from 0. Takes the
// book's read lock and each order's read lock in turn. Fails only on Decimal overflow (Fatal).
// The name keeps the system's own spelling.
Result<Decimal> GetFronzeSize(const OrderBook& book, Direction direction);

}  // namespace quorix
