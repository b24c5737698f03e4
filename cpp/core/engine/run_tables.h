// The tables of a run's result, built from its record (run_record.h) as Arrow record batches:
//
// - fills: time, code, order_id, remark, direction, side, price, size, fee, fee_asset,
//   liquidity, realized_pnl, position_size, position_price, liquidation (a close forced by the
//   liquidation option): one row per fill, in fill order;
// - orders: order_id, code, direction, side, size, price, deal_size, status, create_time,
//   update_time, remark, kind ("limit", "market" or "stop"), trigger (a stop order's trigger
//   price, null for the other kinds): one row per order of the run, in admission order (a stop
//   order at its placement), in its final state;
// - equity: time, equity, cash, margin, pnl: one row per minute, the account as that minute's
//   hooks saw it;
// - funding: time, code, direction, rate, size, price, amount (the change to margin.total): one
//   row per funding payment of a side, in payment order.
//
// Times are timestamp[ns, tz=Asia/Shanghai], as in the candle files; pairs, directions, sides and
// statuses are their names. Amounts of fills, orders and funding payments are exact: each decimal
// column takes the largest scale among its values, as decimal128(38, s), or decimal256(76, s)
// when a value needs more than 38 digits at that scale. The equity curve is float64 (the nearest double of each
// exact amount), for statistics and plots.
#pragma once

#include <memory>

#include <arrow/record_batch.h>

#include "core/engine/run_record.h"
#include "core/support/result.h"
#include "core/values/decimal.h"

namespace quorix {

struct RunTables {
  std::shared_ptr<arrow::RecordBatch> fills;
  std::shared_ptr<arrow::RecordBatch> orders;
  std::shared_ptr<arrow::RecordBatch> equity;
  std::shared_ptr<arrow::RecordBatch> funding;
  Decimal initial_equity;
};

// The tables of `record` as it stands: a run under way gives what it has done so far. The
// record's lock is held only while its columns are copied.
Result<RunTables> BuildRunTables(const RunRecord& record);

// The schema of the funding table of a run that paid no funding: the columns above, each decimal
// column at scale 0 (decimal128(38, 0)), having no value to take a scale from. The module
// publishes it for a result without the funding option, whose funding table has no rows.
Result<std::shared_ptr<arrow::Schema>> EmptyFundingSchema();

}  // namespace quorix
