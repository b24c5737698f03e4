#include "python/context_type.h"

#include <vector>

#include "python/map_types.h"
#include "python/order_entry.h"
#include "python/record_classes.h"
#include "python/show_log.h"
#include "python/time_methods.h"

namespace quorix::python {
namespace {

// get_equity(): the equity as of the last recomputation.
PyObject* GetEquityMethod(PyObject* self, PyObject*) {
  Result<Decimal> equity = GetEquity(RecordClass<ContextData>::Of(self));
  if (!equity.ok()) return RaiseError(equity.error());
  return DecimalToPython(*equity);
}

}  // namespace

const char* const RecordTraits<ContextData>::kClassName = "Context";

const PyGetSetDef RecordTraits<ContextData>::kProperties[] = {
    Property<&ContextData::pnl>("pnl"),
    Property<&ContextData::cash>("cash"),
    Property<&ContextData::margin>("margin"),
    Property<&ContextData::mode>("mode"),
    Property<&ContextData::time>("time"),
    Property<&ContextData::symbols>("symbols"),
    Property<&ContextData::history_size>("history_size"),
    {},
};

// The account methods, then the static time helpers.
const PyMethodDef* RecordTraits<ContextData>::Methods() {
  static const std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> table = {
        {"get_equity", GetEquityMethod, METH_NOARGS, "get_equity($self)\n--\n\n"},
        kShowLogMethod,
        kPlaceOrderMethod,
        kPlaceMarketOrderMethod,
        kPlaceStopOrderMethod,
        kCancelOrderMethod,
    };
    for (const PyMethodDef* m = kContextTimeMethods; m->ml_name != nullptr; ++m) {
      table.push_back(*m);
    }
    table.push_back(PyMethodDef{});
    return table;
  }();
  return methods.data();
}

}  // namespace quorix::python
