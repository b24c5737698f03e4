#include "python/order_entry.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/runtime.h"
#include "core/engine/texts.h"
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

// place_order(code, direction, side, size, price, id=None, remark=None)
//   -> (accepted, Order or None, refusal or None)
PyObject* PlaceOrderMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static constexpr Signature kSignature{
      "Context.place_order", {"code", "direction", "side", "size", "price", "id", "remark"}, 5};
  PyObject* values[7];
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

  const std::shared_ptr<Runtime> runtime = RuntimeFor(RecordClass<ContextData>::Of(self), *code);
  if (runtime == nullptr) return nullptr;
  if (IsSpot(*code) && *direction == Direction::Short) {
    return RaiseError(Error::Message(texts::SpotShort(*code)));
  }
  // Compared by value, so a negative zero is zero.
  if (*size <= Decimal() || *price <= Decimal()) {
    return RaiseError(Error::Message(texts::BadOrderArguments(*code, *size, *price)));
  }

  const Result<PlaceOrderOutcome> outcome = runtime->PlaceOrder(
      *code, *direction, *side, *size, *price, std::move(id), std::move(remark));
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

// place_market_order(code, direction, side, size, id=None, remark=None)
//   -> (accepted, Order or None, refusal or None)
PyObject* PlaceMarketOrderMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static constexpr Signature kSignature{
      "Context.place_market_order", {"code", "direction", "side", "size", "id", "remark"}, 4};
  PyObject* values[6];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  std::optional<OrderTarget> target = TargetArguments(values);
  if (!target) return nullptr;
  const std::optional<Decimal> size = DecimalFromPython(values[3]);
  if (!size) return nullptr;
  std::optional<std::string> id;
  if (!OptionalTextArgument(values[4], "id", id)) return nullptr;
  std::optional<std::string> remark;
  if (!OptionalTextArgument(values[5], "remark", remark)) return nullptr;

  if (!ReachRuntime(self, *target)) return nullptr;
  if (*size <= Decimal()) {
    return RaiseError(Error::Message(texts::BadOrderArguments(target->code, *size)));
  }
  const Result<PlaceOrderOutcome> outcome = target->runtime->PlaceMarketOrder(
      target->code, target->direction, target->side, *size, std::move(id), std::move(remark));
  if (!outcome.ok()) return RaiseError(outcome.error());
  return TupleOf(outcome->accepted, outcome->order, outcome->message);
}

// place_stop_order(code, direction, side, size, trigger, price=None, id=None, remark=None)
//   -> (accepted, Order or None, refusal or None)
PyObject* PlaceStopOrderMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static constexpr Signature kSignature{
      "Context.place_stop_order",
      {"code", "direction", "side", "size", "trigger", "price", "id", "remark"},
      5};
  PyObject* values[8];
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

  if (!ReachRuntime(self, *target)) return nullptr;
  if (*size <= Decimal() || *trigger <= Decimal() || (price && *price <= Decimal())) {
    return RaiseError(Error::Message(texts::BadOrderArguments(
        target->code, *size, price ? price->ToString() : std::string("None"), *trigger)));
  }
  const Result<PlaceOrderOutcome> outcome = target->runtime->PlaceStopOrder(
      target->code, target->direction, target->side, *size, *trigger, price, std::move(id),
      std::move(remark));
  if (!outcome.ok()) return RaiseError(outcome.error());
  return TupleOf(outcome->accepted, outcome->order, outcome->message);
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

const PyMethodDef kCancelOrderMethod = {
    "cancel_order",
    AsCFunction<CancelOrderMethod>(),
    METH_FASTCALL | METH_KEYWORDS,
    docs::kContext_cancel_order,
};

}  // namespace quorix::python
