#include "python/strategy_bridge.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/engine/backtest.h"
#include "core/engine/texts.h"
#include "python/arrow_export.h"
#include "python/backtest_type.h"
#include "python/context_type.h"
#include "python/engine_owner.h"
#include "python/enum_type.h"
#include "python/errors.h"
#include "python/record_classes.h"
#include "python/record_type.h"
#include "python/reentry_guard.h"

namespace quorix::python {
namespace {

// The hook attributes, in the order in which they are looked up.
enum Hook : std::size_t {
  kInjectContext,
  kInjectBacktest,
  kInit,
  kStop,
  kHistoryCandle,
  kCandle,  // looked up, never called
  kBacktestTick,
  kTimer,
  kPosition,
  kOrder,
  kCash,
  kMargin,
  kHookCount,
};

constexpr std::array<const char*, kHookCount> kHookNames = {
    "__on_inject_context__", "__on_inject_backtest__", "__on_init__",
    "__on_stop__",           "__on_history_candle__",  "__on_candle__",
    "__on_backtest_tick__",  "__on_timer__",           "__on_position__",
    "__on_order__",          "__on_cash__",            "__on_margin__",
};

// The hooks of `hooks` that are quorix.Strategy's own no-ops: a bound method whose function is one
// of the functions in `quorix.strategy._NO_OP_HOOKS`. A function put on the instance is not a
// bound method, and one put on a class is not in the set, so both are called. When quorix.strategy
// has not been imported no object can derive from its class: nothing is skipped.
Result<std::uint32_t> NoOpHooks(const std::array<OwnedRef, kHookCount>& hooks) {
  const OwnedRef name = OwnedRef::Steal(PyUnicode_FromString("quorix.strategy"));
  if (!name) return FetchPythonError();
  // A new reference, or NULL (with an exception set only if the lookup itself failed).
  const OwnedRef module = OwnedRef::Steal(PyImport_GetModule(name.get()));
  if (!module) {
    if (PyErr_Occurred()) return FetchPythonError();
    return 0;
  }
  PyObject* found = nullptr;
  if (PyObject_GetOptionalAttrString(module.get(), "_NO_OP_HOOKS", &found) < 0) {
    return FetchPythonError();
  }
  const OwnedRef no_ops = OwnedRef::Steal(found);
  if (!no_ops || !PyAnySet_Check(no_ops.get())) return 0;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < kHookCount; ++i) {
    PyObject* hook = hooks[i].get();
    if (!PyMethod_Check(hook)) continue;
    // Any callable can be bound; a function hashes by identity, so the lookup cannot fail on it.
    PyObject* function = PyMethod_GET_FUNCTION(hook);
    if (!PyFunction_Check(function)) continue;
    const int no_op = PySet_Contains(no_ops.get(), function);
    if (no_op < 0) return FetchPythonError();
    if (no_op == 1) mask |= std::uint32_t{1} << i;
  }
  return mask;
}

// The hook table: the bound methods looked up at construction, and through them the strategy
// object. A hook that is the base class's no-op is neither called nor given its arguments; the
// table still holds it. Every call runs on the engine's thread, which holds the interpreter lock
// for the whole engine call. Hooks are called with positional arguments; what they return is
// dropped (a coroutine from an `async def` hook is dropped unawaited and has no effect).
//
// Its Python references are answered for by the backtest's EngineOwner (engine_owner.h), which
// the Context and Backtest handles handed to the strategy keep alive.
class PythonStrategy final : public Strategy, public OwnedHooks {
 public:
  PythonStrategy(std::array<OwnedRef, kHookCount> hooks, std::uint32_t no_ops, OwnedRef params)
      : hooks_(std::move(hooks)), no_ops_(no_ops), params_(std::move(params)) {}

  // The owner whose reference the injected handles take; borrowed, and used only while the
  // backtest is being built, when the factory holds the owner.
  void SetOwner(PyObject* owner) { owner_ = owner; }

  Status OnInjectContext(const Context& context) override {
    // The context refers to its engine without owning it; the owner keeps it alive for as long
    // as the strategy may reach the context (a build that fails after this call included).
    SetOwnedEngine(owner_, context.Read(&ContextData::runtime).lock());
    if (Skips(kInjectContext)) return {};
    return CallWith(kInjectContext, RecordClass<ContextData>::Wrap(context, owner_));
  }
  Status OnInjectBacktest(const Shared<BacktestData>& backtest) override {
    if (Skips(kInjectBacktest)) return {};
    return CallWith(kInjectBacktest, RecordClass<BacktestData>::Wrap(backtest, owner_));
  }
  Status OnInit() override {
    // The parameters are handed over once and not kept.
    OwnedRef params = std::move(params_);
    if (Skips(kInit)) return {};
    return CallWith(kInit, params.release());
  }
  // The batch is built before the call; a failure to build it (pyarrow cannot be imported) is
  // the error and the hook is not called.
  Status OnHistoryCandle(Codes code, const std::shared_ptr<arrow::RecordBatch>& batch) override {
    if (Skips(kHistoryCandle)) return {};
    OwnedRef code_object = OwnedRef::Steal(ToPython(code));
    if (!code_object) return FetchPythonError();
    OwnedRef batch_object = OwnedRef::Steal(RecordBatchToPython(batch));
    if (!batch_object) return FetchPythonError();
    PyObject* args[] = {nullptr, code_object.get(), batch_object.get()};
    return Invoke(kHistoryCandle, args, 2);
  }
  Status OnBacktestTick() override { return Call(kBacktestTick); }
  // The hook gets the class attribute (`Timer.Minutely`) rather than a new object every minute.
  Status OnTimer(Timer timer) override {
    if (Skips(kTimer)) return {};
    PyObject* member = EnumClass<Timer>::Member(timer);
    if (member == nullptr) return FetchPythonError();
    PyObject* args[] = {nullptr, member};
    return Invoke(kTimer, args, 1);
  }
  Status OnStop() override { return Call(kStop); }
  Status OnOrder(const Order& order) override {
    if (Skips(kOrder)) return {};
    return CallWith(kOrder, ToPython(order));
  }
  Status OnPosition(const DirectionPosition& side) override {
    if (Skips(kPosition)) return {};
    return CallWith(kPosition, ToPython(side));
  }
  Status OnCash() override { return Call(kCash); }
  Status OnMargin() override { return Call(kMargin); }

 private:
  // Whether the hook is the base class's no-op. Asked before anything is built for the call: a
  // skipped hook makes no Python object, enters no hook guard and cannot fail.
  bool Skips(Hook hook) const { return (no_ops_ >> hook) & 1U; }

  // `args` holds a free slot before the `count` arguments: a bound method's call puts its
  // object there for the function instead of copying the arguments to a new array behind it.
  Status Invoke(Hook hook, PyObject** args, std::size_t count) {
    // Only a finaliser that runs while the collector frees this backtest can get here.
    if (!hooks_[hook]) {
      return Error::Message(texts::StrategyCollected(kHookNames[hook]));
    }
    // Deep re-entry (a hook placing an order whose report calls the hook again ...) must end
    // in a RecursionError, not in a stack overflow.
    const HookEntry entry = EnterHook();
    if (!entry.allowed) return FetchPythonError();
    OwnedRef result = OwnedRef::Steal(PyObject_Vectorcall(
        hooks_[hook].get(), args + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    LeaveHook(entry);
    if (!result) return FetchPythonError();
    return {};
  }
  Status Call(Hook hook) {
    if (Skips(hook)) return {};
    PyObject* args[] = {nullptr};
    return Invoke(hook, args, 0);
  }
  // Takes over `argument` (a new reference); NULL means building it failed, which is then the
  // error and the hook is not called.
  Status CallWith(Hook hook, PyObject* argument) {
    OwnedRef owned = OwnedRef::Steal(argument);
    if (!owned) return FetchPythonError();
    PyObject* args[] = {nullptr, owned.get()};
    return Invoke(hook, args, 1);
  }

  int Traverse(visitproc visit, void* arg) const override {
    for (const OwnedRef& hook : hooks_) Py_VISIT(hook.get());
    Py_VISIT(params_.get());
    return 0;
  }
  void Release() override {
    // Moved out first: dropping the last reference to a hook may run code that calls hooks.
    std::array<OwnedRef, kHookCount> hooks = std::move(hooks_);
    // What is called after this meets the missing table, as any hook would.
    no_ops_ = 0;
    OwnedRef params = std::move(params_);
  }

  std::array<OwnedRef, kHookCount> hooks_;
  // Bit i set: hook i is quorix.Strategy's own no-op (NoOpHooks), decided once at construction.
  std::uint32_t no_ops_;
  OwnedRef params_;
  PyObject* owner_ = nullptr;
};

}  // namespace

std::span<const char* const> HookNames() { return kHookNames; }

Result<std::shared_ptr<Strategy>> PythonStrategyFactory::Create() {
  OwnedRef object = OwnedRef::Steal(PyObject_CallNoArgs(strategy_.get()));
  if (!object) return FetchPythonError();
  std::array<OwnedRef, kHookCount> hooks;
  for (std::size_t i = 0; i < kHookCount; ++i) {
    hooks[i] = OwnedRef::Steal(PyObject_GetAttrString(object.get(), kHookNames[i]));
    if (!hooks[i]) return FetchPythonError();
  }
  QUORIX_ASSIGN_OR_RETURN(const std::uint32_t no_ops, NoOpHooks(hooks));
  auto bridge = std::make_shared<PythonStrategy>(std::move(hooks), no_ops, std::move(params_));
  owner_ = OwnedRef::Steal(NewEngineOwner(bridge));
  if (!owner_) return FetchPythonError();
  bridge->SetOwner(owner_.get());
  return std::shared_ptr<Strategy>(std::move(bridge));
}

}  // namespace quorix::python
