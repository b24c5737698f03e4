#include "core/values/float_conversion_cache.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorix {
namespace {

// The text form shows the sign, every digit and the scale: equal texts are the same Decimal.
std::string Text(const std::optional<Decimal>& value) {
  return value ? value->ToString() : std::string("(none)");
}

// The floats a candle file holds (prices on a tick grid, wandering a few ticks a minute), with
// the ones that convert specially mixed in.
std::vector<double> Floats() {
  std::vector<double> floats = {0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.3, 1e-300, 5e-324, 7.9e28,
                                8e28, 1e300, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), 42000.12, 0.00020};
  std::mt19937_64 random(20240101);
  std::uniform_int_distribution<int> step(-3, 3);
  for (const double tick : {0.01, 0.00001, 0.5, 1e-8}) {
    std::int64_t level = 400'000;
    for (int minute = 0; minute < 20'000; ++minute) {
      level += step(random);
      floats.push_back(static_cast<double>(level) * tick);
    }
  }
  std::uniform_real_distribution<double> anywhere(-1e6, 1e6);
  for (int i = 0; i < 20'000; ++i) floats.push_back(anywhere(random));
  return floats;
}

TEST(FloatConversionCache, GivesExactlyWhatTheConversionGivesHitOrMiss) {
  const auto cache = std::make_unique<FloatConversionCache>();
  const std::vector<double> floats = Floats();
  // Twice over: the second pass meets every value again, after slots were reused in between.
  for (int pass = 0; pass < 2; ++pass) {
    for (const double value : floats) {
      ASSERT_EQ(Text(cache->Convert(value)), Text(Decimal::FromDouble(value))) << value;
    }
  }
}

TEST(FloatConversionCache, NeverKeepsAFailedConversion) {
  const auto cache = std::make_unique<FloatConversionCache>();
  for (const double value : {std::numeric_limits<double>::quiet_NaN(), 1e300, 1e300}) {
    EXPECT_FALSE(cache->Convert(value).has_value());
  }
  // The empty slots stand for +0.0, which converts to the default Decimal.
  EXPECT_EQ(Text(cache->Convert(0.0)), "0");
  EXPECT_EQ(Text(cache->Convert(-0.0)), "0");
}

}  // namespace
}  // namespace quorix
