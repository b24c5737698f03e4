// The strategy bridge: the user's strategy object seen through the engine's Strategy interface.
#pragma once

#include <memory>
#include <span>

#include "core/engine/strategy.h"
#include "python/python.h"
#include "python/reference.h"

namespace quorix::python {

// The twelve hook attributes a strategy object must have ("__on_inject_context__" ...
// "__on_margin__"), in the order in which PythonStrategyFactory looks them up.
std::span<const char* const> HookNames();

// Calls `strategy()` to make the strategy object and looks up its twelve hooks, in order; the
// first missing one is the interpreter's AttributeError. `params` is handed to __on_init__ once
// and then dropped.
class PythonStrategyFactory final : public StrategyFactory {
 public:
  PythonStrategyFactory(PyObject* strategy, PyObject* params)
      : strategy_(OwnedRef::Borrow(strategy)), params_(OwnedRef::Borrow(params)) {}

  Result<std::shared_ptr<Strategy>> Create() override;

  // The backtest's EngineOwner (engine_owner.h), made by Create(); null before. Borrowed.
  PyObject* owner() const { return owner_.get(); }

 private:
  OwnedRef strategy_;
  OwnedRef params_;
  OwnedRef owner_;
};

}  // namespace quorix::python
