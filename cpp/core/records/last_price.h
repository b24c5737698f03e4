// A pair's last price: the open of the current minute's candle, which the main loop sets for
// every pair every minute.
//
// Why not a plain Decimal: turning the float into a Decimal (Decimal::FromDouble) costs more
// than everything else a minute does for a pair that holds nothing and has no order, and in most
// minutes nothing reads such a pair's price. So the loop stores the float alone for those pairs
// and the Decimal is made when something asks for it; a pair that the engine works with this
// minute gets its Decimal at once. Either way value() is Decimal::FromDouble of the open, bit
// for bit, so no reader can tell the two apart.
#pragma once

#include <optional>

#include "core/values/decimal.h"

namespace quorix {

class LastPrice {
 public:
  // 0, the price of a pair before its first minute.
  LastPrice() = default;
  // A price known as a Decimal already: an open the loop converted at once (tests and
  // benchmarks also set prices this way).
  LastPrice(Decimal value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)

  // Whether Decimal::FromDouble gives `open` a value: a price may only be made of one that does.
  static bool Converts(double open) noexcept;
  // The price of `open`, converted when it is first read. `open` converts (Converts).
  static LastPrice Deferred(double open) noexcept { return LastPrice(open, Decimal(), false); }

  Decimal value() const noexcept {
    return converted_ ? value_ : Decimal::FromDouble(open_).value_or(Decimal());
  }

 private:
  LastPrice(double open, Decimal value, bool converted) noexcept
      : open_(open), value_(value), converted_(converted) {}

  double open_ = 0;  // read only while !converted_
  Decimal value_;
  bool converted_ = true;
};

inline bool LastPrice::Converts(double open) noexcept {
  // Every finite float below 2^53 in magnitude has a Decimal: only a whole number of more than
  // 96 bits fails, and those are all above 2^53.
  constexpr double kAlwaysConverts = 9007199254740992.0;  // 2^53
  if (open < kAlwaysConverts && open > -kAlwaysConverts) return true;
  return Decimal::FromDouble(open).has_value();
}

}  // namespace quorix
