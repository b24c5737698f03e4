// Runtime: what the context needs from the engine that runs it. The backtest is the only
// implementation; the context refers to it without owning it (the engine owns the context), and
// a caller holds it by a counted reference for the length of a call, made without holding any
// record lock, so an implementation takes the locks it needs itself.
#pragma once

#include <optional>
#include <string>

#include "core/catalogue/codes.h"
#include "core/catalogue/small_enums.h"
#include "core/records/order.h"
#include "core/support/result.h"
#include "core/values/decimal.h"

namespace quorix {

// The answer to an order request that was well-formed. A request the account cannot carry is
// refused with accepted false and a message; a malformed one is an Error instead.
struct PlaceOrderOutcome {
  bool accepted = false;
  // The admitted order, when accepted.
  std::optional<Order> order;
  std::optional<std::string> message;
};

// The answer to a bracket order: like PlaceOrderOutcome, with the entry and its exits (each
// absent when not asked for) when accepted.
struct BracketOutcome {
  bool accepted = false;
  std::optional<Order> entry;
  std::optional<Order> take_profit;
  std::optional<Order> stop;
  std::optional<std::string> message;
};

// A bracket's stop: a stop market order at `trigger`, or a trailing stop with `trail` (its best
// price is set when the stop becomes active).
struct BracketStop {
  std::optional<Decimal> trigger;
  std::optional<Trail> trail;
};

// The answer to a cancellation: whether an order was cancelled, or why not.
struct CancelOrderOutcome {
  bool done = false;
  std::optional<std::string> message;
};

// Every operation reports failure as an Error (a message, a fatal fault, or a Python exception
// raised by a hook that it called) and never throws.
class Runtime {
 public:
  virtual ~Runtime() = default;

  // Runs the whole simulation.
  virtual Status Run() = 0;

  // Admits a limit order, or refuses it. `id` is generated when absent; an id of a waiting stop
  // order is refused. `terms` are the order's own conditions (OrderTerms); a reduce-only order
  // is admitted whatever the side holds, as it never trades more than that.
  virtual Result<PlaceOrderOutcome> PlaceOrder(Codes code, Direction direction, Side side,
                                               Decimal size, Decimal price,
                                               std::optional<std::string> id,
                                               std::optional<std::string> remark,
                                               const OrderTerms& terms = OrderTerms()) = 0;

  // Admits a market order at the pair's last price as a limit order there would be, or refuses
  // it (also when the pair has no last price yet). It fills at the next matching pass at the
  // last price then, as a taker, or is cancelled when the account can no longer carry it.
  virtual Result<PlaceOrderOutcome> PlaceMarketOrder(Codes code, Direction direction, Side side,
                                                     Decimal size, std::optional<std::string> id,
                                                     std::optional<std::string> remark,
                                                     const OrderTerms& terms = OrderTerms()) = 0;

  // Places a stop order: it waits, nothing frozen, until the last price reaches `trigger` (at or
  // above it for a purchase, at or below for a sale), then enters through admission as a limit
  // order at `price`, or as a market order when `price` is absent. Refused when `id` is already
  // taken by an active order or a stop order of the pair.
  virtual Result<PlaceOrderOutcome> PlaceStopOrder(Codes code, Direction direction, Side side,
                                                   Decimal size, Decimal trigger,
                                                   std::optional<Decimal> price,
                                                   std::optional<std::string> id,
                                                   std::optional<std::string> remark,
                                                   const OrderTerms& terms = OrderTerms()) = 0;

  // Places a trailing stop: a stop market order whose trigger starts `offset` away from the
  // pair's last price (below it for a sale, above for a purchase; in price units, or as that
  // fraction of the price when `percent`) and then follows the best price, never back. Refused
  // when the pair has no last price yet, and like a stop order otherwise.
  virtual Result<PlaceOrderOutcome> PlaceTrailingStop(Codes code, Direction direction, Side side,
                                                      Decimal size, Decimal offset, bool percent,
                                                      std::optional<std::string> id,
                                                      std::optional<std::string> remark,
                                                      const OrderTerms& terms) = 0;

  // Places a bracket: a limit entry that opens, and reduce-only exits that close what it fills:
  // a take-profit limit at `take_profit` and a stop, linked one-cancels-other. The exits wait
  // outside every book until the entry first fills; each later fill of the entry adds its size
  // to them. The first fill of an exit cancels the other and what is left of the entry. An entry
  // cancelled before any fill cancels its exits; once it has filled, they stay for the filled
  // size. Refused as place_order is.
  virtual Result<BracketOutcome> PlaceBracketOrder(Codes code, Direction direction, Side side,
                                                   Decimal size, Decimal price,
                                                   std::optional<Decimal> take_profit,
                                                   std::optional<BracketStop> stop,
                                                   std::optional<std::string> remark,
                                                   const OrderTerms& terms) = 0;

  // Links the active or waiting orders `id_a` and `id_b` of `code` one-cancels-other: the first
  // fill of one cancels the other in the same minute. Cancelling one by hand leaves the other.
  // Refused when either is not there or is already linked.
  virtual Result<CancelOrderOutcome> LinkOrders(Codes code, std::string id_a,
                                                std::string id_b) = 0;

  // What follows the fill of `size` of an order with links (HasLinks), made by matching after
  // the fill is reported: a bracket's entry activates or grows its exits; the first fill of a
  // linked order cancels its partner, and that of a bracket's exit what is left of the entry.
  virtual Status AfterLinkedFill(Codes code, const Order& order, const Decimal& size) = 0;

  // What follows the cancellation of an order with links, by the strategy or by matching: a
  // bracket's entry that never filled takes its exits with it.
  virtual Status AfterLinkedCancel(Codes code, const Order& order) = 0;

  // Cancels the active order or the waiting stop order `id` of `code`, or says why not.
  virtual Result<CancelOrderOutcome> CancelOrder(Codes code, std::string id) = 0;
};

}  // namespace quorix
