#include "python/order_entry.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/runtime.h"
#include "core/engine/texts.h"
#include "core/time/parse_time.h"
#include "generated/docstrings.h"
#include "python/arguments.h"
#include "python/context_type.h"
#include "python/conversions.h"
#include "python/enum_type.h"
#include "python/errors.h"
#include "python/record_classes.h"
#include "python/reference.h"

namespace quorix::python {
namespace {

// An optional text argument: omitted or None is absent. False with an exception set when it is
// neither None nor a str.
bool OptionalTextArgument(PyObject* object, std::string_view argument,
                          std::optional<std::string>& text) {
  if (object == nullptr || object == Py_None) return true;
  const std::optional<std::string_view> given = TextArgument(object, argument);
  if (!given) return false;
  text.emplace(*given);
  return true;
}

// The order's own conditions, the keyword-only arguments after the order's id and remark:
// reduce_only and post_only (bools, default False), time_in_force ("gtc", "ioc" or "fok", default
// "gtc") and expire_at (a time as Backtest's begin takes it: a text, datetime or date; default None). `values` holds
// them in that order, NULL for one that the call or the method does not have. False with an
// exception set for a value of the wrong type or an unknown time in force.
struct TermArguments {
  PyObject* reduce_only = nullptr;
  PyObject* post_only = nullptr;
  PyObject* time_in_force = nullptr;
  PyObject* expire_at = nullptr;
};

bool FlagArgument(PyObject* object, std::string_view argument, bool& flag) {
  if (object == nullptr) return true;
  if (!PyBool_Check(object)) {
    RaiseConversionError(argument, object, "bool");
    return false;
  }
  flag = object == Py_True;
  return true;
}

bool ConvertTerms(const TermArguments& given, OrderTerms& terms) {
  bool reduce_only = false;
  bool post_only = false;
  if (!FlagArgument(given.reduce_only, "reduce_only", reduce_only)) return false;
  if (!FlagArgument(given.post_only, "post_only", post_only)) return false;
  terms.flags.reduce_only = reduce_only;
  terms.flags.post_only = post_only;
  if (given.time_in_force != nullptr) {
    const std::optional<std::string_view> name = TextArgument(given.time_in_force, "time_in_force");
    if (!name) return false;
    if (*name == "gtc") {
      terms.flags.time_in_force = TimeInForce::kGtc;
    } else if (*name == "ioc") {
      terms.flags.time_in_force = TimeInForce::kIoc;
    } else if (*name == "fok") {
      terms.flags.time_in_force = TimeInForce::kFok;
    } else {
      PyErr_Format(PyExc_ValueError,
                   "argument 'time_in_force': expected 'gtc', 'ioc' or 'fok', got %R",
                   given.time_in_force);
      return false;
    }
  }
  if (given.expire_at != nullptr && given.expire_at != Py_None) {
    const std::optional<TimeInput> input = TimeInputFromPython(given.expire_at, "expire_at");
    if (!input) return false;
    Result<Timestamp> time = ReadTime(*input);
    if (!time.ok()) {
      RaiseError(time.error());
      return false;
    }
    terms.expire_at = *time;
  }
  return true;
}

// The checks of the conditions against the order and the context's time, made after the checks
// of its pair, size and price: a reduce-only order must close its direction, a post-only order
// cannot be immediate, and an expiry time must be later than now. False with RuntimeError set.
bool CheckTerms(PyObject* self, Codes code, Direction direction, Side side,
                const OrderTerms& terms) {
  if (terms.flags.reduce_only && Opens(direction, side)) {
    RaiseError(Error::Message(texts::ReduceOnlyOpens(code, direction, side)));
    return false;
  }
  if (terms.flags.post_only && terms.flags.time_in_force != TimeInForce::kGtc) {
    RaiseError(Error::Message(
        texts::PostOnlyImmediate(code, TimeInForceName(terms.flags.time_in_force))));
    return false;
  }
  if (terms.expire_at) {
    const Timestamp now = RecordClass<ContextData>::Of(self).Read(&ContextData::time);
    if (*terms.expire_at <= now) {
      RaiseError(Error::Message(texts::ExpiryNotAfterNow(code, *terms.expire_at, now)));
      return false;
    }
  }
  return true;
}

// The runtime that serves `code`: under the context's read lock, whether the pair belongs to the
// backtest, and a reference to the runtime, which is called after the lock is released (it calls
// hooks, and a hook may enter orders again). NULL with RuntimeError set for a pair outside the
// backtest.
std::shared_ptr<Runtime> RuntimeFor(const Context& context, Codes code) {
  auto [known, runtime] = context.Read([code](const ContextData& c) {
    const bool listed = c.symbols.Read([code](const SymbolTable& t) { return t.Contains(code); });
    return std::pair(listed, c.runtime.lock());
  });
  if (!known) {
    RaiseError(Error::Message(texts::UnknownPair(code)));
    return nullptr;
  }
  // The backtest sets the runtime before any Python code sees the context, and the handle's
  // EngineOwner keeps it alive: it is gone only once the collector has cleared that owner.
  if (runtime == nullptr) RaiseError(Error::Fatal("a context without a runtime"));
  return runtime;
}

// A new tuple of the values converted to Python (an absent value as None): a new reference, or
// NULL with an exception set.
template <typename... Values>
PyObject* TupleOf(const Values&... values) {
  OwnedRef items[] = {OwnedRef::Steal(ToPython(values))...};
  for (const OwnedRef& item : items) {
    if (!item) return nullptr;
  }
  PyObject* tuple = PyTuple_New(sizeof...(Values));
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < sizeof...(Values); ++i) {
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), items[i].release());
  }
  return tuple;
}

// place_order(code, direction, side, size, price, id=None, remark=None, *, reduce_only=False,
//             post_only=False, time_in_force="gtc", expire_at=None)
//   -> (accepted, Order or None, refusal or None)
PyObject* PlaceOrderMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static constexpr Signature kSignature{"Context.place_order",
                                        {"code", "direction", "side", "size", "price", "id",
                                         "remark", "reduce_only", "post_only", "time_in_force",
                                         "expire_at"},
                                        5,
                                        4};
  PyObject* values[11];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<Codes> code = EnumClass<Codes>::FromPython(values[0], "code");
  if (!code) return nullptr;
  const std::optional<Direction> direction =
      EnumClass<Direction>::FromPython(values[1], "direction");
  if (!direction) return nullptr;
  const std::optional<Side> side = EnumClass<Side>::FromPython(values[2], "side");
  if (!side) return nullptr;
  const std::optional<Decimal> size = DecimalFromPython(values[3]);
  if (!size) return nullptr;
  const std::optional<Decimal> price = DecimalFromPython(values[4]);
  if (!price) return nullptr;
  std::optional<std::string> id;
  if (!OptionalTextArgument(values[5], "id", id)) return nullptr;
  std::optional<std::string> remark;
  if (!OptionalTextArgument(values[6], "remark", remark)) return nullptr;
  OrderTerms terms;
  if (!ConvertTerms({values[7], values[8], values[9], values[10]}, terms)) return nullptr;

  const std::shared_ptr<Runtime> runtime = RuntimeFor(RecordClass<ContextData>::Of(self), *code);
  if (runtime == nullptr) return nullptr;
  if (IsSpot(*code) && *direction == Direction::Short) {
    return RaiseError(Error::Message(texts::SpotShort(*code)));
  }
  // Compared by value, so a negative zero is zero.
  if (*size <= Decimal() || *price <= Decimal()) {
    return RaiseError(Error::Message(texts::BadOrderArguments(*code, *size, *price)));
  }
  if (!CheckTerms(self, *code, *direction, *side, terms)) return nullptr;

  const Result<PlaceOrderOutcome> outcome = runtime->PlaceOrder(
      *code, *direction, *side, *size, *price, std::move(id), std::move(remark), terms);
  if (!outcome.ok()) return RaiseError(outcome.error());
  return TupleOf(outcome->accepted, outcome->order, outcome->message);
}

// The arguments that every kind of order shares: the pair, direction and side, converted, and
// the runtime that serves the pair. Nothing with an exception set.
struct OrderTarget {
  Codes code;
  Direction direction;
  Side side;
  std::shared_ptr<Runtime> runtime;
};

std::optional<OrderTarget> TargetArguments(PyObject* const* values) {
  const std::optional<Codes> code = EnumClass<Codes>::FromPython(values[0], "code");
  if (!code) return std::nullopt;
  const std::optional<Direction> direction =
      EnumClass<Direction>::FromPython(values[1], "direction");
  if (!direction) return std::nullopt;
  const std::optional<Side> side = EnumClass<Side>::FromPython(values[2], "side");
  if (!side) return std::nullopt;
  return OrderTarget{*code, *direction, *side, nullptr};
}

// The runtime for the target's pair, after the checks place_order makes: the pair belongs to the
// backtest and a spot pair is not shorted. False with an exception set.
bool ReachRuntime(PyObject* self, OrderTarget& target) {
  target.runtime = RuntimeFor(RecordClass<ContextData>::Of(self), target.code);
  if (target.runtime == nullptr) return false;
  if (IsSpot(target.code) && target.direction == Direction::Short) {
    RaiseError(Error::Message(texts::SpotShort(target.code)));
    return false;
  }
  return true;
}

// place_market_order(code, direction, side, size, id=None, remark=None, *, reduce_only=False,
//                    time_in_force="gtc", expire_at=None)
//   -> (accepted, Order or None, refusal or None)
PyObject* PlaceMarketOrderMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static constexpr Signature kSignature{"Context.place_market_order",
                                        {"code", "direction", "side", "size", "id", "remark",
                                         "reduce_only", "time_in_force", "expire_at"},
                                        4,
                                        3};
  PyObject* values[9];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  std::optional<OrderTarget> target = TargetArguments(values);
  if (!target) return nullptr;
  const std::optional<Decimal> size = DecimalFromPython(values[3]);
  if (!size) return nullptr;
  std::optional<std::string> id;
  if (!OptionalTextArgument(values[4], "id", id)) return nullptr;
  std::optional<std::string> remark;
  if (!OptionalTextArgument(values[5], "remark", remark)) return nullptr;
  OrderTerms terms;
  if (!ConvertTerms({.reduce_only = values[6], .time_in_force = values[7], .expire_at = values[8]},
                    terms)) {
    return nullptr;
  }

  if (!ReachRuntime(self, *target)) return nullptr;
  if (*size <= Decimal()) {
    return RaiseError(Error::Message(texts::BadOrderArguments(target->code, *size)));
  }
  if (!CheckTerms(self, target->code, target->direction, target->side, terms)) return nullptr;
  const Result<PlaceOrderOutcome> outcome = target->runtime->PlaceMarketOrder(
      target->code, target->direction, target->side, *size, std::move(id), std::move(remark),
      terms);
  if (!outcome.ok()) return RaiseError(outcome.error());
  return TupleOf(outcome->accepted, outcome->order, outcome->message);
}

// place_stop_order(code, direction, side, size, trigger, price=None, id=None, remark=None, *,
//                  reduce_only=False, time_in_force="gtc", expire_at=None)
//   -> (accepted, Order or None, refusal or None)
PyObject* PlaceStopOrderMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static constexpr Signature kSignature{
      "Context.place_stop_order",
      {"code", "direction", "side", "size", "trigger", "price", "id", "remark", "reduce_only",
       "time_in_force", "expire_at"},
      5,
      3};
  PyObject* values[11];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  std::optional<OrderTarget> target = TargetArguments(values);
  if (!target) return nullptr;
  const std::optional<Decimal> size = DecimalFromPython(values[3]);
  if (!size) return nullptr;
  const std::optional<Decimal> trigger = DecimalFromPython(values[4]);
  if (!trigger) return nullptr;
  std::optional<Decimal> price;
  if (values[5] != nullptr && values[5] != Py_None) {
    price = DecimalFromPython(values[5]);
    if (!price) return nullptr;
  }
  std::optional<std::string> id;
  if (!OptionalTextArgument(values[6], "id", id)) return nullptr;
  std::optional<std::string> remark;
  if (!OptionalTextArgument(values[7], "remark", remark)) return nullptr;
  OrderTerms terms;
  if (!ConvertTerms({.reduce_only = values[8], .time_in_force = values[9], .expire_at = values[10]},
                    terms)) {
    return nullptr;
  }

  if (!ReachRuntime(self, *target)) return nullptr;
  if (*size <= Decimal() || *trigger <= Decimal() || (price && *price <= Decimal())) {
    return RaiseError(Error::Message(texts::BadOrderArguments(
        target->code, *size, price ? price->ToString() : std::string("None"), *trigger)));
  }
  if (!CheckTerms(self, target->code, target->direction, target->side, terms)) return nullptr;
  const Result<PlaceOrderOutcome> outcome = target->runtime->PlaceStopOrder(
      target->code, target->direction, target->side, *size, *trigger, price, std::move(id),
      std::move(remark), terms);
  if (!outcome.ok()) return RaiseError(outcome.error());
  return TupleOf(outcome->accepted, outcome->order, outcome->message);
}

// Whether a trail's value is allowed: a distance above 0, a percent above 0 and below 1.
bool TrailInRange(const Decimal& offset, bool percent) {
  return offset > Decimal() && (!percent || offset < Decimal::FromInt(1));
}

// place_trailing_stop(code, direction, side, size, *, distance=None, percent=None, id=None,
//                     remark=None, reduce_only=True, expire_at=None)
//   -> (accepted, Order or None, refusal or None)
PyObject* PlaceTrailingStopMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static constexpr Signature kSignature{
      "Context.place_trailing_stop",
      {"code", "direction", "side", "size", "distance", "percent", "id", "remark", "reduce_only",
       "expire_at"},
      4,
      6};
  PyObject* values[10];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  std::optional<OrderTarget> target = TargetArguments(values);
  if (!target) return nullptr;
  const std::optional<Decimal> size = DecimalFromPython(values[3]);
  if (!size) return nullptr;
  const bool has_distance = values[4] != nullptr && values[4] != Py_None;
  const bool has_percent = values[5] != nullptr && values[5] != Py_None;
  std::optional<Decimal> offset;
  if (has_distance || has_percent) {
    offset = DecimalFromPython(has_distance ? values[4] : values[5]);
    if (!offset) return nullptr;
  }
  std::optional<std::string> id;
  if (!OptionalTextArgument(values[6], "id", id)) return nullptr;
  std::optional<std::string> remark;
  if (!OptionalTextArgument(values[7], "remark", remark)) return nullptr;
  OrderTerms terms;
  // Reduce-only unless the strategy says otherwise: a trailing stop protects a position.
  terms.flags.reduce_only = true;
  if (!ConvertTerms({.reduce_only = values[8], .expire_at = values[9]}, terms)) return nullptr;
  if (values[8] == nullptr) terms.flags.reduce_only = true;

  if (!ReachRuntime(self, *target)) return nullptr;
  if (has_distance == has_percent) {
    return RaiseError(Error::Message(texts::TrailNotOne(target->code)));
  }
  if (*size <= Decimal() || !TrailInRange(*offset, has_percent)) {
    return RaiseError(Error::Message(texts::BadTrail(
        target->code, *size, has_distance ? "distance" : "percent", *offset)));
  }
  if (!CheckTerms(self, target->code, target->direction, target->side, terms)) return nullptr;
  const Result<PlaceOrderOutcome> outcome = target->runtime->PlaceTrailingStop(
      target->code, target->direction, target->side, *size, *offset, has_percent, std::move(id),
      std::move(remark), terms);
  if (!outcome.ok()) return RaiseError(outcome.error());
  return TupleOf(outcome->accepted, outcome->order, outcome->message);
}

// A bracket's trailing stop, given as {"distance": x} or {"percent": p}: the trail, its best price
// set when the stop becomes active. Nothing with an exception set for another shape; the range of
// the value is checked with the other arguments.
std::optional<Trail> TrailArgument(PyObject* object) {
  static constexpr const char* kExpected =
      "argument 'trailing': expected {'distance': x} or {'percent': p}, got %R";
  if (!PyDict_Check(object)) {
    PyErr_Format(PyExc_TypeError, kExpected, object);
    return std::nullopt;
  }
  PyObject* distance = PyDict_GetItemString(object, "distance");
  PyObject* percent = PyDict_GetItemString(object, "percent");
  if (PyDict_Size(object) != 1 || (distance == nullptr && percent == nullptr)) {
    PyErr_Format(PyExc_ValueError, kExpected, object);
    return std::nullopt;
  }
  const std::optional<Decimal> offset = DecimalFromPython(distance != nullptr ? distance : percent);
  if (!offset) return std::nullopt;
  return Trail{.offset = *offset, .percent = percent != nullptr, .best = Decimal()};
}

// The id of an order that may be absent, as a str or None.
std::optional<std::string> IdOf(const std::optional<Order>& order) {
  if (!order) return std::nullopt;
  return order->Read(&OrderData::id);
}

// place_bracket_order(code, direction, side, size, price, *, take_profit=None, stop_loss=None,
//                     trailing=None, remark=None, expire_at=None)
//   -> (accepted, (entry id, take-profit id or None, stop id or None) or None, refusal or None)
PyObject* PlaceBracketOrderMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static constexpr Signature kSignature{
      "Context.place_bracket_order",
      {"code", "direction", "side", "size", "price", "take_profit", "stop_loss", "trailing",
       "remark", "expire_at"},
      5,
      5};
  PyObject* values[10];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  std::optional<OrderTarget> target = TargetArguments(values);
  if (!target) return nullptr;
  const std::optional<Decimal> size = DecimalFromPython(values[3]);
  if (!size) return nullptr;
  const std::optional<Decimal> price = DecimalFromPython(values[4]);
  if (!price) return nullptr;
  const auto given = [](PyObject* value) { return value != nullptr && value != Py_None; };
  std::optional<Decimal> take_profit;
  if (given(values[5]) && !(take_profit = DecimalFromPython(values[5]))) return nullptr;
  std::optional<Decimal> stop_loss;
  if (given(values[6]) && !(stop_loss = DecimalFromPython(values[6]))) return nullptr;
  std::optional<Trail> trail;
  if (given(values[7]) && !(trail = TrailArgument(values[7]))) return nullptr;
  std::optional<std::string> remark;
  if (!OptionalTextArgument(values[8], "remark", remark)) return nullptr;
  OrderTerms terms;
  if (!ConvertTerms({.expire_at = values[9]}, terms)) return nullptr;

  if (!ReachRuntime(self, *target)) return nullptr;
  const Codes code = target->code;
  if (*size <= Decimal() || *price <= Decimal()) {
    return RaiseError(Error::Message(texts::BadOrderArguments(code, *size, *price)));
  }
  if (!take_profit && !stop_loss && !trail) {
    return RaiseError(Error::Message(texts::BracketWithoutExit(code)));
  }
  if (stop_loss && trail) return RaiseError(Error::Message(texts::BracketStopAndTrail(code)));
  if (take_profit && *take_profit <= Decimal()) {
    return RaiseError(Error::Message(texts::BadBracketPrice(code, "take_profit", *take_profit)));
  }
  if (stop_loss && *stop_loss <= Decimal()) {
    return RaiseError(Error::Message(texts::BadBracketPrice(code, "stop_loss", *stop_loss)));
  }
  if (trail && !TrailInRange(trail->offset, trail->percent)) {
    return RaiseError(Error::Message(
        texts::BadTrail(code, *size, trail->percent ? "percent" : "distance", trail->offset)));
  }
  if (Closes(target->direction, target->side)) {
    return RaiseError(
        Error::Message(texts::BracketEntryCloses(code, target->direction, target->side)));
  }
  if (!CheckTerms(self, code, target->direction, target->side, terms)) return nullptr;
  std::optional<BracketStop> stop;
  if (stop_loss || trail) stop = BracketStop{.trigger = stop_loss, .trail = trail};
  const Result<BracketOutcome> outcome =
      target->runtime->PlaceBracketOrder(code, target->direction, target->side, *size, *price,
                                         take_profit, stop, std::move(remark), terms);
  if (!outcome.ok()) return RaiseError(outcome.error());
  if (!outcome->accepted) return TupleOf(false, std::optional<bool>(), outcome->message);
  OwnedRef ids = OwnedRef::Steal(
      TupleOf(IdOf(outcome->entry), IdOf(outcome->take_profit), IdOf(outcome->stop)));
  if (!ids) return nullptr;
  PyObject* answer = PyTuple_New(3);
  if (answer == nullptr) return nullptr;
  PyTuple_SET_ITEM(answer, 0, Py_NewRef(Py_True));
  PyTuple_SET_ITEM(answer, 1, ids.release());
  PyTuple_SET_ITEM(answer, 2, Py_NewRef(Py_None));
  return answer;
}

// link_orders(code, id_a, id_b) -> (linked, refusal or None)
PyObject* LinkOrdersMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static constexpr Signature kSignature{"Context.link_orders", {"code", "id_a", "id_b"}, 3};
  PyObject* values[3];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<Codes> code = EnumClass<Codes>::FromPython(values[0], "code");
  if (!code) return nullptr;
  const std::optional<std::string_view> id_a = TextArgument(values[1], "id_a");
  if (!id_a) return nullptr;
  const std::optional<std::string_view> id_b = TextArgument(values[2], "id_b");
  if (!id_b) return nullptr;

  const std::shared_ptr<Runtime> runtime = RuntimeFor(RecordClass<ContextData>::Of(self), *code);
  if (runtime == nullptr) return nullptr;
  if (*id_a == *id_b) return RaiseError(Error::Message(texts::LinkToItself(*code, *id_a)));
  const Result<CancelOrderOutcome> outcome =
      runtime->LinkOrders(*code, std::string(*id_a), std::string(*id_b));
  if (!outcome.ok()) return RaiseError(outcome.error());
  return TupleOf(outcome->done, outcome->message);
}

// cancel_order(code, id) -> (cancelled, refusal or None)
PyObject* CancelOrderMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static constexpr Signature kSignature{"Context.cancel_order", {"code", "id"}, 2};
  PyObject* values[2];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  const std::optional<Codes> code = EnumClass<Codes>::FromPython(values[0], "code");
  if (!code) return nullptr;
  const std::optional<std::string_view> id = TextArgument(values[1], "id");
  if (!id) return nullptr;

  const std::shared_ptr<Runtime> runtime = RuntimeFor(RecordClass<ContextData>::Of(self), *code);
  if (runtime == nullptr) return nullptr;
  const Result<CancelOrderOutcome> outcome = runtime->CancelOrder(*code, std::string(*id));
  if (!outcome.ok()) return RaiseError(outcome.error());
  return TupleOf(outcome->done, outcome->message);
}

}  // namespace

const PyMethodDef kPlaceOrderMethod = {
    "place_order",
    AsCFunction<PlaceOrderMethod>(),
    METH_FASTCALL | METH_KEYWORDS,
    docs::kContext_place_order,
};

const PyMethodDef kPlaceMarketOrderMethod = {
    "place_market_order",
    AsCFunction<PlaceMarketOrderMethod>(),
    METH_FASTCALL | METH_KEYWORDS,
    docs::kContext_place_market_order,
};

const PyMethodDef kPlaceStopOrderMethod = {
    "place_stop_order",
    AsCFunction<PlaceStopOrderMethod>(),
    METH_FASTCALL | METH_KEYWORDS,
    docs::kContext_place_stop_order,
};

const PyMethodDef kPlaceTrailingStopMethod = {
    "place_trailing_stop",
    AsCFunction<PlaceTrailingStopMethod>(),
    METH_FASTCALL | METH_KEYWORDS,
    docs::kContext_place_trailing_stop,
};

const PyMethodDef kPlaceBracketOrderMethod = {
    "place_bracket_order",
    AsCFunction<PlaceBracketOrderMethod>(),
    METH_FASTCALL | METH_KEYWORDS,
    docs::kContext_place_bracket_order,
};

const PyMethodDef kLinkOrdersMethod = {
    "link_orders",
    AsCFunction<LinkOrdersMethod>(),
    METH_FASTCALL | METH_KEYWORDS,
    docs::kContext_link_orders,
};

const PyMethodDef kCancelOrderMethod = {
    "cancel_order",
    AsCFunction<CancelOrderMethod>(),
    METH_FASTCALL | METH_KEYWORDS,
    docs::kContext_cancel_order,
};

}  // namespace quorix::python
