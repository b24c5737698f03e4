/*
 * Checks ShortestFixedText against a table of doubles and their expected texts. The expected form
 * is the shortest digits written in plain fixed notation with no exponent, padded with zeros on
 * either side, with the sign kept and NaN and the infinities spelled out.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/values/float_text.h"

namespace quorix {
namespace {

// One row of the table: the input, the exact text it must give, and a reason that is printed with
// any failure so the failing row is named.
struct FloatTextCase {
  double value;
  std::string text;
  const char* why;
};

TEST(FloatTextTest, ShortestDigitsWithoutExponent) {
  const FloatTextCase cases[] = {
      {0.1, "0.1", "shortest digits, not the binary expansion"},
      {12345.678, "12345.678", "a fraction"},
      {1e30, "1000000000000000000000000000000", "large: zeros after the shortest digits"},
      {-2.5e-7, "-0.00000025", "small: zeros before the digits, sign kept"},
      {100.0, "100", "a whole number has no point"},
      {8e28, "80000000000000000000000000000", "just beyond the decimal range"},
      {5e-324, "0." + std::string(323, '0') + "5", "the smallest subnormal"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "not a number"},
      {std::numeric_limits<double>::infinity(), "inf", "infinity"},
      {-std::numeric_limits<double>::infinity(), "-inf", "negative infinity"},
  };
  for (const FloatTextCase& c : cases) EXPECT_EQ(ShortestFixedText(c.value), c.text) << c.why;
}

}  // namespace
}  // namespace quorix
