// Market records: the symbol of each trading pair (fee rates, last price, position), the symbol
// map that the context holds, the candle records, which are published to Python with their
// properties but which nothing in the engine creates, and the funding-rate records, which a run
// with the funding option keeps up to date.
#pragma once

#include "core/catalogue/codes.h"
#include "core/records/last_price.h"
#include "core/records/position.h"
#include "core/support/ordered_map.h"
#include "core/support/shared_record.h"
#include "core/values/decimal.h"
#include "core/values/timestamp.h"

namespace quorix {

// The live state of one trading pair. Locking: the symbol's lock guards the fields below; only
// last_price changes after construction (the main loop writes it every minute under the write
// lock). The position has its own lock, taken after the symbol's. A symbol is locked after the
// symbol map's lock.
struct SymbolData {
  Codes code{};
  // The pair's single position, shared with the engine. The handle never changes.
  Position position;
  // Fee rates exactly as the user gave them, scale included.
  Decimal taker;
  Decimal maker;
  // 0 until the main loop sets it.
  LastPrice last_price;
};

using Symbol = Shared<SymbolData>;

// A symbol with last_price 0 and a new position (NewPosition) of `lever`.
Symbol NewSymbol(Codes code, Decimal taker, Decimal maker, Decimal lever);

// The symbols of a backtest by code, in the order of the backtest's `symbols` argument. Entries
// are never removed or replaced once the backtest is built.
using SymbolTable = OrderedMap<Codes, Symbol>;

// The symbol map (Python: SymbolMap). Locking: its lock guards the table, not the symbols; it is
// locked after the context's lock and before any symbol's.
using SymbolMap = Shared<SymbolTable>;

// One price bar, a row of a candle table.
struct CandleData {
  Timestamp time;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
  bool finish = false;
};

// Locking: the candle's own lock guards every field.
using Candle = Shared<CandleData>;

// One funding-rate observation: a row of the pair's funding file.
struct FundingRateData {
  Codes code{};
  // The row's funding time, and the next row's (the same for the last row).
  Timestamp time;
  Timestamp next_time;
  // The step at which the engine took the row.
  Timestamp update_time;
  // min and max are NaN when the file has none.
  double rate = 0;
  double min = 0;
  double max = 0;
};

// Locking: the record's own lock guards every field.
using FundingRate = Shared<FundingRateData>;

}  // namespace quorix
