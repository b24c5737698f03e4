#include "core/engine/stop_orders.h"

#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

#include "core/records/context.h"
#include "core/records/position.h"
#include "core/records/symbol.h"

namespace quorix {
namespace {

// A purchase triggers once the price has risen to its trigger, a sale once it has fallen to it.
bool Reached(const OrderData& stop, const Decimal& last_price) {
  if (!stop.trigger) return false;
  return stop.side == Side::Buy ? last_price >= *stop.trigger : last_price <= *stop.trigger;
}

// The price a trailing stop that stays this minute follows: the open, or inside the candle the
// high for a sale and the low for a purchase.
Decimal FollowedPrice(const OrderData& stop, const Decimal& open, const CandleRange* range) {
  if (range == nullptr) return open;
  return stop.side == Side::Sell ? range->high : range->low;
}

}  // namespace

Status TriggerStopOrders(BacktestRuntime& runtime, const MatchingScope& scope,
                         std::span<const Codes> codes, std::span<const CandleRange> ranges) {
  const Timestamp now = scope.context.Read(&ContextData::time);
  std::vector<Order> reached;
  std::vector<Order> expired;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const Codes code = codes[i];
    const CandleRange* range = ranges.empty() ? nullptr : &ranges[i];
    Status followed;
    reached.clear();
    expired.clear();
    scope.symbols.Read([&](const SymbolTable& table) {
      table.Get(code)->Read([&](const SymbolData& s) {
        // Without a price yet the pair cannot trade this minute.
        const Decimal last_price = s.last_price.value();
        if (last_price.IsZero()) return;
        s.position.Read([&](const PositionData& p) {
          p.stop_orders.Read([&](const OrderTable& list) {
            for (const auto& entry : list) {
              // A stop whose expiry time has come lapses rather than trigger.
              const auto [lapsed, reaches, trails] = entry.second.Read([&](const OrderData& o) {
                return std::tuple(o.expire_at && now >= *o.expire_at, Reached(o, last_price),
                                  o.trail.has_value());
              });
              if (lapsed) {
                expired.push_back(entry.second);
              } else if (reaches) {
                reached.push_back(entry.second);
              } else if (trails && followed.ok()) {
                followed = entry.second.Write([&](OrderData& o) {
                  return FollowPrice(o, FollowedPrice(o, last_price, range));
                });
              }
            }
          });
        });
      });
    });
    QUORIX_RETURN_NOT_OK(followed);
    // Each entry calls hooks, which may cancel a stop that is still to enter: the runtime skips
    // a stop no longer in its list.
    for (const Order& stop : expired) {
      QUORIX_RETURN_NOT_OK(runtime.ExpireStop(code, stop));
    }
    for (const Order& stop : reached) {
      QUORIX_RETURN_NOT_OK(runtime.EnterTriggeredStop(code, stop));
    }
  }
  return {};
}

}  // namespace quorix
