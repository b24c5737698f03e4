// Context.round_size, round_price and size_for: the amounts of an order made to fit the
// exchange's steps (core/catalogue/steps.h) and the account (core/engine/sizing.h). They read
// the account and change nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/values/decimal.h"
#include "python/python.h"

namespace quorix::python {

// The method entries (METH_FASTCALL | METH_KEYWORDS, with their text signatures) for the Context
// class to include in its method table.
extern const PyMethodDef kRoundSizeMethod;
extern const PyMethodDef kRoundPriceMethod;
extern const PyMethodDef kSizeForMethod;

// The text of a negative amount argument, "{function}: {argument} must be 0 or more, got
// {value}", shared with the catalogue's price_step.
std::string Negative(std::string_view function, std::string_view argument, const Decimal& value);

}  // namespace quorix::python
