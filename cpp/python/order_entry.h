// Context.place_order, place_market_order, place_stop_order, place_trailing_stop,
// place_bracket_order, link_orders and cancel_order: the strategy's
// order entry. Each converts its arguments, refuses with RuntimeError a request that can never be
// valid, and hands the rest to the runtime behind the context. The runtime answers a request that the account cannot carry
// with a refusal, returned as a tuple, not raised.
#pragma once

#include "python/python.h"

namespace quorix::python {

// The method entries (METH_FASTCALL | METH_KEYWORDS, with their text signatures) for the Context
// class to include in its method table.
extern const PyMethodDef kPlaceOrderMethod;
extern const PyMethodDef kPlaceMarketOrderMethod;
extern const PyMethodDef kPlaceStopOrderMethod;
extern const PyMethodDef kPlaceTrailingStopMethod;
extern const PyMethodDef kPlaceBracketOrderMethod;
extern const PyMethodDef kLinkOrdersMethod;
extern const PyMethodDef kCancelOrderMethod;

}  // namespace quorix::python
