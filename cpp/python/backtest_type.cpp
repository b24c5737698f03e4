#include "python/backtest_type.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>
#include <string>

#include "core/engine/run_tables.h"
#include "core/log/logger.h"
#include "python/arguments.h"
#include "python/arrow_export.h"
#include "python/conversions.h"
#include "python/engine_owner.h"
#include "python/enum_type.h"
#include "python/errors.h"
#include "python/record_type.h"
#include "python/reference.h"
#include "python/strategy_bridge.h"

namespace quorix::python {
namespace {

// The items of a tuple of exactly `length` elements, or nullptr with the error raised.
PyObject* TupleArgument(PyObject* object, const char* name, Py_ssize_t length) {
  if (!PyTuple_Check(object)) {
    RaiseConversionError(name, object, "PyTuple");
    return nullptr;
  }
  if (PyTuple_GET_SIZE(object) != length) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length %zd, but got tuple of length %zd",
                 length, PyTuple_GET_SIZE(object));
    return nullptr;
  }
  return object;
}

// `symbols`: a sequence (not a str) of (code, taker, maker, lever) tuples.
bool SymbolsArgument(PyObject* object, std::vector<SymbolSettings>& symbols) {
  static constexpr const char* kName = "symbols";
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "argument 'symbols': Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(object)) {
    RaiseConversionError(kName, object, "Sequence");
    return false;
  }
  const Py_ssize_t count = PySequence_Size(object);
  if (count < 0) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    OwnedRef entry = OwnedRef::Steal(PySequence_GetItem(object, i));
    if (!entry || TupleArgument(entry.get(), kName, 4) == nullptr) return false;
    const std::optional<Codes> code =
        EnumClass<Codes>::FromPython(PyTuple_GET_ITEM(entry.get(), 0), kName);
    if (!code) return false;
    SymbolSettings pair{.code = *code};
    Decimal* const amounts[] = {&pair.taker, &pair.maker, &pair.lever};
    for (Py_ssize_t item = 1; item <= 3; ++item) {
      const std::optional<Decimal> amount = DecimalFromPython(PyTuple_GET_ITEM(entry.get(), item));
      if (!amount) return false;
      *amounts[item - 1] = *amount;
    }
    symbols.push_back(pair);
  }
  return true;
}

bool LogLevelArgument(PyObject* object, BacktestSettings& settings) {
  static constexpr const char* kName = "log_level";
  if (TupleArgument(object, kName, 2) == nullptr) return false;
  const std::optional<LogLevel> engine =
      EnumClass<LogLevel>::FromPython(PyTuple_GET_ITEM(object, 0), kName);
  if (!engine) return false;
  const std::optional<LogLevel> strategy =
      EnumClass<LogLevel>::FromPython(PyTuple_GET_ITEM(object, 1), kName);
  if (!strategy) return false;
  settings.engine_log_level = *engine;
  settings.strategy_log_level = *strategy;
  return true;
}

// `data_dir`: None, or a str or os.PathLike naming the folder of spot/ and swap/.
bool DataDirArgument(PyObject* object, BacktestSettings& settings) {
  if (object == Py_None) return true;
  std::optional<std::filesystem::path> path = PathArgument(object, "data_dir");
  if (!path) return false;
  settings.data_dir = *std::move(path);
  return true;
}

// `fill_model`: "open" (the open alone) or "range" (resting orders also inside the candle).
bool FillModelArgument(PyObject* object, BacktestSettings& settings) {
  const std::optional<std::string_view> name = TextArgument(object, "fill_model");
  if (!name) return false;
  if (*name == "open") {
    settings.realism.fill_model = FillModel::kOpen;
  } else if (*name == "range") {
    settings.realism.fill_model = FillModel::kRange;
  } else {
    PyErr_Format(PyExc_ValueError, "argument 'fill_model': expected 'open' or 'range', got %R",
                 object);
    return false;
  }
  return true;
}

// Backtest(strategy, params, begin, end, symbols, cash=1000, margin=1000, history_size=5000,
//          log_level=(LogLevel.Info, LogLevel.Info), data_dir=None, slippage=0, fill_model="open",
//          liquidation=False, funding=False, volume_limit=None, exchange_steps=False)
// The arguments are converted in the order begin, end, symbols, cash, margin, history_size,
// log_level, data_dir, slippage, fill_model, liquidation, funding, volume_limit, exchange_steps;
// the first that fails is raised and nothing is built.
PyObject* BacktestNew(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Signature kSignature{
      "Backtest.__new__",
      {"strategy", "params", "begin", "end", "symbols", "cash", "margin", "history_size",
       "log_level", "data_dir", "slippage", "fill_model", "liquidation", "funding",
       "volume_limit", "exchange_steps"},
      5};
  PyObject* values[16];
  if (!BindArguments(kSignature, args, kwargs, values)) return nullptr;
  auto [strategy, params, begin, end, symbols, cash, margin, history_size, log_level, data_dir,
        slippage, fill_model, liquidation, funding, volume_limit, exchange_steps] = values;

  BacktestSettings settings;
  std::optional<TimeInput> time = TimeInputFromPython(begin, "begin");
  if (!time) return nullptr;
  settings.begin = *std::move(time);
  time = TimeInputFromPython(end, "end");
  if (!time) return nullptr;
  settings.end = *std::move(time);
  if (!SymbolsArgument(symbols, settings.symbols)) return nullptr;
  if (cash != nullptr) {
    const std::optional<Decimal> amount = DecimalFromPython(cash);
    if (!amount) return nullptr;
    settings.cash = *amount;
  }
  if (margin != nullptr) {
    const std::optional<Decimal> amount = DecimalFromPython(margin);
    if (!amount) return nullptr;
    settings.margin = *amount;
  }
  if (history_size != nullptr) {
    // A non-negative integer of 64 bits, through the integer-index protocol.
    const std::optional<std::uint64_t> minutes = UInt64Argument(history_size, "history_size");
    if (!minutes) return nullptr;
    settings.history_size = *minutes;
  }
  if (log_level != nullptr && !LogLevelArgument(log_level, settings)) return nullptr;
  if (data_dir != nullptr && !DataDirArgument(data_dir, settings)) return nullptr;
  if (slippage != nullptr) {
    const std::optional<Decimal> fraction = DecimalFromPython(slippage);
    if (!fraction) return nullptr;
    settings.realism.slippage = *fraction;
  }
  if (fill_model != nullptr && !FillModelArgument(fill_model, settings)) return nullptr;
  if (liquidation != nullptr) {
    if (!PyBool_Check(liquidation)) return RaiseConversionError("liquidation", liquidation, "bool");
    settings.realism.liquidation = liquidation == Py_True;
  }
  if (funding != nullptr) {
    if (!PyBool_Check(funding)) return RaiseConversionError("funding", funding, "bool");
    settings.realism.funding = funding == Py_True;
  }
  if (volume_limit != nullptr && volume_limit != Py_None) {
    const std::optional<Decimal> fraction = DecimalFromPython(volume_limit);
    if (!fraction) return nullptr;
    settings.realism.volume_limit = *fraction;
  }
  if (exchange_steps != nullptr) {
    if (!PyBool_Check(exchange_steps)) {
      return RaiseConversionError("exchange_steps", exchange_steps, "bool");
    }
    settings.realism.exchange_steps = exchange_steps == Py_True;
  }

  CollectDroppedEngines();
  PythonStrategyFactory factory(strategy, params);
  Result<std::shared_ptr<BacktestRuntime>> engine = BuildBacktest(settings, factory);
  if (!engine.ok()) return RaiseError(engine.error());
  return RecordClass<BacktestData>::Wrap((*engine)->record(), factory.owner());
}

// A run's progress handed to a Python callable as progress(minutes_done, minutes_total); what it
// raises ends the run, as a hook's exception does.
class PythonProgress final : public Progress {
 public:
  explicit PythonProgress(PyObject* callable) : callable_(callable) {}

  Status Report(std::uint64_t done, std::uint64_t total) override {
    OwnedRef result = OwnedRef::Steal(PyObject_CallFunction(callable_, "KK",
                                                            static_cast<unsigned long long>(done),
                                                            static_cast<unsigned long long>(total)));
    if (!result) return FetchPythonError();
    return {};
  }

 private:
  PyObject* callable_;  // borrowed: the argument of the launche() call that runs
};

// launche(progress=None): runs the backtest. The logger starts with the first run of the
// process; after a successful run every line it queued is on standard output before launche()
// returns. A failed run raises at once, so lines queued before the failure may still be on their
// way.
PyObject* LauncheMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static constexpr Signature kSignature{"Backtest.launche", {"progress"}, 0};
  PyObject* values[1];
  if (!BindArguments(kSignature, args, nargs, kwnames, values)) return nullptr;
  PyObject* callable = values[0] == Py_None ? nullptr : values[0];
  if (callable != nullptr && !PyCallable_Check(callable)) {
    return RaiseConversionError("progress", callable, "Callable");
  }

  if (Status started = StartLogger(); !started.ok()) return RaiseError(started.error());
  std::optional<PythonProgress> progress;
  if (callable != nullptr) progress.emplace(callable);
  BacktestRuntime runtime(RecordClass<BacktestData>::Of(self));
  if (Status run = runtime.Run(progress ? &*progress : nullptr); !run.ok()) {
    return RaiseError(run.error());
  }
  if (Status flushed = FlushLogger(); !flushed.ok()) return RaiseError(flushed.error());
  Py_RETURN_NONE;
}

// _set_targets(targets, price_offset): a signal strategy's targets, {code: float64 buffer} with
// one value per minute of the run (NaN for no change), and the limit offset (None for market
// orders). Private: quorix.signals checks the values and calls it once per run, from the history
// hooks, before the first minute; the next run's call replaces them.
PyObject* SetTargetsMethod(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyDict_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "_set_targets(targets: dict, price_offset)");
    return nullptr;
  }
  auto orders = std::make_shared<SignalOrders>();
  if (args[1] != Py_None) {
    orders->price_offset = DecimalFromPython(args[1]);
    if (!orders->price_offset) return nullptr;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(args[0], &position, &key, &value)) {
    const std::optional<Codes> code = EnumClass<Codes>::FromPython(key, "targets");
    if (!code) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return nullptr;
    const bool doubles = view.itemsize == sizeof(double) && view.format != nullptr &&
                         std::string_view(view.format) == "d";
    if (doubles) {
      const auto* begin = static_cast<const double*>(view.buf);
      orders->pairs.push_back(PairTargets{
          .code = *code,
          .values = std::vector<double>(begin, begin + view.len / sizeof(double))});
    }
    PyBuffer_Release(&view);
    if (!doubles) {
      PyErr_SetString(PyExc_TypeError, "_set_targets: a target column must be float64");
      return nullptr;
    }
  }
  RecordClass<BacktestData>::Of(self).Write(
      [&orders](BacktestData& b) { b.signals = std::move(orders); });
  Py_RETURN_NONE;
}

// A new pyarrow.Table holding `batch`: a new reference, or NULL with an exception set.
PyObject* TableOf(PyObject* table_class, const std::shared_ptr<arrow::RecordBatch>& batch) {
  OwnedRef batch_object = OwnedRef::Steal(RecordBatchToPython(batch));
  if (!batch_object) return nullptr;
  OwnedRef batches = OwnedRef::Steal(PyList_New(1));
  if (!batches) return nullptr;
  PyList_SET_ITEM(batches.get(), 0, batch_object.release());
  return PyObject_CallMethod(table_class, "from_batches", "O", batches.get());
}

// The minutes a signal strategy's run could not trade toward its targets, as the table that
// quorix._signals.unreached_table makes of their columns: a new reference, or NULL.
PyObject* TargetMissesToPython(const std::vector<TargetMiss>& misses) {
  const auto size = static_cast<Py_ssize_t>(misses.size());
  OwnedRef columns[] = {OwnedRef::Steal(PyList_New(size)), OwnedRef::Steal(PyList_New(size)),
                        OwnedRef::Steal(PyList_New(size)), OwnedRef::Steal(PyList_New(size))};
  for (const OwnedRef& column : columns) {
    if (!column) return nullptr;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    const TargetMiss& miss = misses[static_cast<std::size_t>(i)];
    // Each value goes into its list as it is made, so that a failure leaves nothing to free.
    for (std::size_t c = 0; c < 4; ++c) {
      PyObject* value = c == 0   ? ToPython(miss.time)
                        : c == 1 ? EnumClass<Codes>::ToPython(miss.code)
                        : c == 2 ? ToPython(miss.target)
                                 : ToPython(miss.reason);
      if (value == nullptr) return nullptr;
      PyList_SET_ITEM(columns[c].get(), i, value);
    }
  }
  OwnedRef module = OwnedRef::Steal(PyImport_ImportModule("quorix._signals"));
  if (!module) return nullptr;
  return PyObject_CallMethod(module.get(), "unreached_table", "OOOO", columns[0].get(),
                             columns[1].get(), columns[2].get(), columns[3].get());
}

// result(): the record of the current or last run as a quorix.result.Result (fills, orders and
// equity as pyarrow Tables over the engine's buffers, and the equity before the run; the funding
// payments too when the backtest has the funding option).
PyObject* ResultMethod(PyObject* self, PyObject*) {
  const auto [record, with_funding, data_dir, fill_model, signals, misses] =
      RecordClass<BacktestData>::Of(self).Read([](const BacktestData& b) {
        return std::tuple(b.record, b.realism.funding, b.data_dir, b.realism.fill_model,
                          b.signals != nullptr, b.target_misses);
      });
  Result<RunTables> tables = BuildRunTables(record);
  if (!tables.ok()) return RaiseError(tables.error());

  OwnedRef pyarrow = OwnedRef::Steal(PyImport_ImportModule("pyarrow"));
  if (!pyarrow) return nullptr;
  OwnedRef table_class = OwnedRef::Steal(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!table_class) return nullptr;
  OwnedRef result_module = OwnedRef::Steal(PyImport_ImportModule("quorix.result"));
  if (!result_module) return nullptr;
  OwnedRef result_class = OwnedRef::Steal(PyObject_GetAttrString(result_module.get(), "Result"));
  if (!result_class) return nullptr;

  OwnedRef kwargs = OwnedRef::Steal(PyDict_New());
  if (!kwargs) return nullptr;
  const std::pair<const char*, const std::shared_ptr<arrow::RecordBatch>*> named[] = {
      {"fills", &tables->fills}, {"orders", &tables->orders}, {"equity", &tables->equity}};
  for (const auto& [name, batch] : named) {
    OwnedRef table = OwnedRef::Steal(TableOf(table_class.get(), *batch));
    if (!table || PyDict_SetItemString(kwargs.get(), name, table.get()) < 0) return nullptr;
  }
  // Without the option the result has no funding figures at all, rather than a zero.
  if (with_funding) {
    OwnedRef table = OwnedRef::Steal(TableOf(table_class.get(), tables->funding));
    if (!table || PyDict_SetItemString(kwargs.get(), "funding", table.get()) < 0) return nullptr;
  }
  OwnedRef initial = OwnedRef::Steal(DecimalToPython(tables->initial_equity));
  if (!initial || PyDict_SetItemString(kwargs.get(), "initial_equity", initial.get()) < 0) {
    return nullptr;
  }
  // A signal strategy's run says which minutes it could not trade toward its targets.
  if (signals) {
    OwnedRef unreached = OwnedRef::Steal(TargetMissesToPython(misses));
    if (!unreached || PyDict_SetItemString(kwargs.get(), "unreached", unreached.get()) < 0) {
      return nullptr;
    }
  }
  // The prices a resting order could fill at, which bound a trade's worst and best moments.
  if (fill_model == FillModel::kRange) {
    OwnedRef model = OwnedRef::Steal(PyUnicode_FromString("range"));
    if (!model || PyDict_SetItemString(kwargs.get(), "fill_model", model.get()) < 0) {
      return nullptr;
    }
  }
  // Where the run read its candles, so that its report can draw their prices; none for the
  // `data` folder under the working directory, which the result takes by default.
  if (!data_dir.empty()) {
    const std::string text = data_dir.string();
    OwnedRef path = OwnedRef::Steal(
        PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!path || PyDict_SetItemString(kwargs.get(), "data_dir", path.get()) < 0) return nullptr;
  }
  OwnedRef no_args = OwnedRef::Steal(PyTuple_New(0));
  if (!no_args) return nullptr;
  return PyObject_Call(result_class.get(), no_args.get(), kwargs.get());
}

// Backtest.__signature__(), which inspect.signature(Backtest) calls. The class's text signature
// cannot carry log_level's default (a tuple of LogLevel members: inspect only evaluates plain
// constants there), so quorix._signature evaluates the same text with the module's names.
PyObject* SignatureMethod(PyObject*, PyObject*) {
  OwnedRef module = OwnedRef::Steal(PyImport_ImportModule("quorix._signature"));
  if (!module) return nullptr;
  PyTypeObject* type = RecordClass<BacktestData>::Type();
  if (type == nullptr) return nullptr;
  return PyObject_CallMethod(module.get(), "signature_of", "O", type);
}

const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&BacktestNew)},
    {0, nullptr},
};

}  // namespace

const char* const RecordTraits<BacktestData>::kClassName = "Backtest";

const PyGetSetDef RecordTraits<BacktestData>::kProperties[] = {
    Property<&BacktestData::begin>("begin", docs::kBacktest_begin),
    Property<&BacktestData::end>("end", docs::kBacktest_end),
    Property<&BacktestData::offset>("offset", docs::kBacktest_offset),
    {},
};

const PyMethodDef RecordTraits<BacktestData>::kMethods[] = {
    {"launche", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&LauncheMethod)),
     METH_FASTCALL | METH_KEYWORDS, docs::kBacktest_launche},
    {"result", ResultMethod, METH_NOARGS, docs::kBacktest_result},
    {"_set_targets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&SetTargetsMethod)),
     METH_FASTCALL, nullptr},
    {"__signature__", SignatureMethod, METH_NOARGS | METH_STATIC, nullptr},
    {},
};

const PyType_Slot* RecordTraits<BacktestData>::Slots() { return kSlots; }

}  // namespace quorix::python
