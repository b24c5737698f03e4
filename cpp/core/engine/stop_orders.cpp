#include "core/engine/stop_orders.h"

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

}  // namespace

Status TriggerStopOrders(BacktestRuntime& runtime, const MatchingScope& scope,
                         std::span<const Codes> codes) {
  const Timestamp now = scope.context.Read(&ContextData::time);
  std::vector<Order> reached;
  std::vector<Order> expired;
  for (const Codes code : codes) {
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
              const auto [lapsed, reaches] = entry.second.Read([&](const OrderData& o) {
                return std::pair(o.expire_at && now >= *o.expire_at, Reached(o, last_price));
              });
              if (lapsed) {
                expired.push_back(entry.second);
              } else if (reaches) {
                reached.push_back(entry.second);
              }
            }
          });
        });
      });
    });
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
