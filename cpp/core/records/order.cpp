#include "core/records/order.h"

#include <utility>

namespace quorix {

Result<Decimal> GetFronzeSize(const OrderBook& book, Direction direction) {
  return book.Read([direction](const OrderTable& orders) -> Result<Decimal> {
    Decimal total;
    for (const auto& entry : orders) {
      Status added = entry.second.Read([&](const OrderData& order) -> Status {
        if (!IsActive(order) || order.direction != direction || !Closes(order) ||
            order.flags.reduce_only) {
          return Status();
        }
        QUORIX_ASSIGN_OR_RETURN(const Decimal unfilled, Unfilled(order));
        QUORIX_ASSIGN_OR_RETURN(total, total.Add(unfilled));
        return Status();
      });
      if (!added.ok()) return std::move(added).error();
    }
    return total;
  });
}

}  // namespace quorix
