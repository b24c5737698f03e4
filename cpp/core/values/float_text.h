// The text of a 64-bit float in messages: the shortest decimal digits that read back as the same
// float, written without an exponent ("0.1", "1000000000000000000000000000000", "0.00000025"),
// and "NaN", "inf" or "-inf" for the special values.
#pragma once

#include <string>

namespace quorix {

std::string ShortestFixedText(double value);

}  // namespace quorix
