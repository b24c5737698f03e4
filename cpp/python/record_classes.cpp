#include "python/record_classes.h"

namespace quorix::python {
namespace {

// Order.kind: "limit", "market" or "stop", as a str.
PyObject* OrderKindGetter(PyObject* self, void*) {
  const std::string_view name = KindName(RecordClass<OrderData>::Of(self).Read(&OrderData::kind));
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

}  // namespace

// Properties in the order in which the classes show them.

const PyGetSetDef RecordTraits<VolumeData>::kProperties[] = {
    Property<&VolumeData::total>("total"),
    Property<&VolumeData::avail>("avail"),
    Property<&VolumeData::frozen>("frozen"),
    {},
};

const PyGetSetDef RecordTraits<OrderData>::kProperties[] = {
    Property<&OrderData::id>("id"),
    Property<&OrderData::code>("code"),
    Property<&OrderData::side>("side"),
    Property<&OrderData::direction>("direction"),
    Property<&OrderData::status>("status"),
    Property<&OrderData::size>("size"),
    Property<&OrderData::price>("price"),
    Property<&OrderData::deal_size>("deal_size"),
    Property<&OrderData::deal_price>("deal_price"),
    Property<&OrderData::deal_fee>("deal_fee"),
    Property<&OrderData::frozen_cash>("frozen_cash"),
    Property<&OrderData::frozen_margin>("frozen_margin"),
    Property<&OrderData::remark>("remark"),
    Property<&OrderData::create_time>("create_time"),
    Property<&OrderData::update_time>("update_time"),
    {"kind", OrderKindGetter, nullptr, nullptr, nullptr},
    Property<&OrderData::trigger>("trigger"),
    {},
};

const PyGetSetDef RecordTraits<DirectionPositionData>::kProperties[] = {
    Property<&DirectionPositionData::size>("size"),
    Property<&DirectionPositionData::price>("price"),
    Property<&DirectionPositionData::frozen_margin>("frozen_margin"),
    Property<&DirectionPositionData::pnl>("pnl"),
    Property<&DirectionPositionData::code>("code"),
    Property<&DirectionPositionData::direction>("direction"),
    {},
};

// The sides are `long` and `short` in Python; those are C++ keywords, hence the longer fields.
const PyGetSetDef RecordTraits<PositionData>::kProperties[] = {
    Property<&PositionData::long_side>("long"),
    Property<&PositionData::short_side>("short"),
    Property<&PositionData::orders>("orders"),
    Property<&PositionData::frozen_cash>("frozen_cash"),
    Property<&PositionData::frozen_margin>("frozen_margin"),
    Property<&PositionData::pnl>("pnl"),
    Property<&PositionData::lever>("lever"),
    Property<&PositionData::code>("code"),
    Property<&PositionData::stop_orders>("stop_orders"),
    {},
};

const PyGetSetDef RecordTraits<CandleData>::kProperties[] = {
    Property<&CandleData::time>("time"),
    Property<&CandleData::open>("open"),
    Property<&CandleData::high>("high"),
    Property<&CandleData::low>("low"),
    Property<&CandleData::close>("close"),
    Property<&CandleData::volume>("volume"),
    Property<&CandleData::finish>("finish"),
    {},
};

const PyGetSetDef RecordTraits<FundingRateData>::kProperties[] = {
    Property<&FundingRateData::code>("code"),
    Property<&FundingRateData::time>("time"),
    Property<&FundingRateData::next_time>("next_time"),
    Property<&FundingRateData::update_time>("update_time"),
    Property<&FundingRateData::rate>("rate"),
    Property<&FundingRateData::min>("min"),
    Property<&FundingRateData::max>("max"),
    {},
};

const PyGetSetDef RecordTraits<SymbolData>::kProperties[] = {
    Property<&SymbolData::code>("code"),
    Property<&SymbolData::position>("position"),
    Property<&SymbolData::taker>("taker"),
    Property<&SymbolData::maker>("maker"),
    Property<&SymbolData::last_price>("last_price"),
    {},
};

}  // namespace quorix::python
