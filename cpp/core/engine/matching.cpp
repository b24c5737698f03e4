#include "core/engine/matching.h"

namespace quorix {

// Orders cannot be admitted yet (order entry answers with an internal fault), so every book is
// empty and a pass has nothing to match.
Status ProcessOrders(const Shared<BacktestData>&, std::span<const Codes>) { return {}; }

}  // namespace quorix
