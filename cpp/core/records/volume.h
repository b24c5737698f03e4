// Volume: a quantity or an amount split into what is free and what active orders hold back. It is
// the size of every position side (coins) and the context's cash and margin balances (USDC).
#pragma once

#include "core/support/shared_record.h"
#include "core/values/decimal.h"

namespace quorix {

// Locking: the volume's own lock guards all three fields. A position side's volume is locked
// after the side's lock; the context's cash and margin volumes are never locked while the
// context's own lock is held (copy the handle out first).
struct VolumeData {
  // Changed by fills and set at construction.
  Decimal total;
  // total - frozen (for margin: plus the swap profit), as of the last account recomputation.
  Decimal avail;
  // Held back by active orders (for margin: also by open swap positions), as of the last
  // account recomputation.
  Decimal frozen;
};

using Volume = Shared<VolumeData>;

}  // namespace quorix
