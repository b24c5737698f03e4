// Runtime: what the context needs from the engine that runs it. The backtest is the only
// implementation; the context holds it by a counted reference and calls it without holding any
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

  // Admits a limit order, or refuses it. `id` is generated when absent.
  virtual Result<PlaceOrderOutcome> PlaceOrder(Codes code, Direction direction, Side side,
                                               Decimal size, Decimal price,
                                               std::optional<std::string> id,
                                               std::optional<std::string> remark) = 0;

  // Cancels the active order `id` of `code`, or says why not.
  virtual Result<CancelOrderOutcome> CancelOrder(Codes code, std::string id) = 0;

  // Changing the leverage has no meaning fixed for any runtime yet; the backtest answers
  // Error::Fatal("not yet implemented").
  virtual Status SetLever() = 0;
};

}  // namespace quorix
