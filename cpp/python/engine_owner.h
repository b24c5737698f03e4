// EngineOwner: the one Python object through which the cycle collector sees a backtest.
//
// A backtest is a cycle that no single reference count can free: the strategy keeps Context and
// Backtest handles, the handles keep the engine's records (C++ references), and the engine keeps
// the strategy's hooks (bound methods, which keep the strategy). Each backtest therefore has one
// owner, which holds the hooks, and every Context and Backtest handle holds the owner by a Python
// reference and shows it to the collector. Once nothing reachable refers to the owner, the
// collector clears it: the hooks go, and with them the strategy and all it kept (its history
// batches); and the owner drops the engine (the runtime, which owns the backtest's records), so
// that the records go with their last handles.
//
// While any handle is alive, so is its owner, and so is the engine it holds: a Context that a
// strategy still holds keeps reaching a live engine, although the context itself only refers to
// the engine and the strategy may have dropped every Backtest handle.
#pragma once

#include <memory>

#include "core/engine/runtime.h"
#include "python/python.h"

namespace quorix::python {

// What the owner needs of the strategy whose Python references it answers for.
class OwnedHooks {
 public:
  virtual ~OwnedHooks() = default;
  // Visits every Python reference that the strategy holds (tp_traverse rules).
  virtual int Traverse(visitproc visit, void* arg) const = 0;
  // Drops them all; a hook called afterwards fails instead of running.
  virtual void Release() = 0;
};

// Runs a full cycle collection when backtests may have been dropped since the last one; called
// before a new backtest is built. The collector counts Python objects, not the candles and
// batches a dropped backtest pins (hundreds of megabytes for a year of a few pairs), and a
// backtest allocates few Python objects: left alone, a parameter sweep would pile up dropped
// backtests long before the collector ran. It runs when the number of live owners has doubled
// since the last collection (a sweep that drops each backtest collects before every build; one
// that keeps them all collects geometrically rarely), and at most a tenth of the time: never
// sooner after the last collection than ten times what that collection took. Does nothing while
// the collector is disabled (gc.disable()).
void CollectDroppedEngines();

// A new owner of `hooks`: a new reference, or NULL with an exception set.
PyObject* NewEngineOwner(std::shared_ptr<OwnedHooks> hooks);

// The engine that the owner keeps alive until it is cleared; set once the engine exists, before
// any handle reaches Python code. `owner` is an object made by NewEngineOwner.
void SetOwnedEngine(PyObject* owner, std::shared_ptr<Runtime> engine);

}  // namespace quorix::python
