// The tables of a run's result: exact decimal columns whatever the values, the equity curve from
// the sparse balances and the minute's profit, and the orders in their final state.
#include <memory>
#include <string>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <gtest/gtest.h>

#include "core/engine/run_tables.h"
#include "core/time/parse_time.h"

namespace quorix {
namespace {

// Dereferences the parse result unchecked, so each literal given to it has to parse.
Decimal Dec(const char* text) { return *Decimal::Parse(text); }

// The texts of a column's values as Arrow prints them (times in UTC, small decimals with an
// exponent).
std::vector<std::string> Texts(const std::shared_ptr<arrow::Array>& column) {
  // Prints each row through an Arrow scalar. GetScalar's result is dereferenced unchecked, which
  // rests on i staying below length().
  std::vector<std::string> texts;
  for (std::int64_t i = 0; i < column->length(); ++i) {
    texts.push_back((*column->GetScalar(i))->ToString());
  }
  return texts;
}

// Builds a fill whose order id is "order-" followed by the minute. The fee is fixed at 0.01, and
// the position's size and price simply repeat the fill's own.
FillRecord FillAt(std::int64_t minute, const char* price, const char* size) {
  OrderData data;
  data.id = "order-" + std::to_string(minute);
  return FillRecord{.time = minute,
                    .order = Order::Make(std::move(data)),
                    .code = *EnumFromName<Codes>("BTC_SWAP"),
                    .price = Dec(price),
                    .size = Dec(size),
                    .fee = Dec("0.01"),
                    .realized_pnl = Dec("0"),
                    .position_size = Dec(size),
                    .position_price = Dec(price)};
}

TEST(RunTablesTest, DecimalColumnsTakeTheLargestScaleAndWidenWhenNeeded) {
  struct Case {
    const char* why;
    std::vector<const char*> prices;
    std::string type;
    std::vector<std::string> texts;
  };
  // A decimal column takes the largest scale among its values, and smaller scales are padded: 7
  // becomes 7.000 at scale 3. In the second row, 29 integer digits plus 28 decimals make 57
  // digits, more than precision 38 holds, so the column widens to decimal256(76, 28). In the third
  // row, 11 plus 18 digits fit within 38.
  const Case cases[] = {
      {"the largest scale of the column", {"105.25", "7", "0.125"}, "decimal128(38, 3)",
       {"105.250", "7.000", "0.125"}},
      {"the largest mantissa at the largest scale needs 57 digits",
       {"79228162514264337593543950335", "0.0000000000000000000000000001"},
       "decimal256(76, 28)",
       {"79228162514264337593543950335.0000000000000000000000000000",
        "1E-28"}},
      {"negative values keep their sign", {"-0.5", "-79228162514.264337593543950335"},
       "decimal128(38, 18)", {"-0.500000000000000000", "-79228162514.264337593543950335"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RunRecordData data;
    for (std::size_t i = 0; i < c.prices.size(); ++i) {
      // Adds one fill per price, each with time equal to its index and size 1.
      data.fills.push_back(FillAt(static_cast<std::int64_t>(i), c.prices[i], "1"));
    }
    const Result<RunTables> tables = BuildRunTables(RunRecord::Make(std::move(data)));
    ASSERT_TRUE(tables.ok()) << tables.error().Describe();
    const std::shared_ptr<arrow::Array> prices = tables->fills->GetColumnByName("price");
    EXPECT_EQ(prices->type()->ToString(), c.type);
    EXPECT_EQ(Texts(prices), c.texts);
    // The second row's order id is "order-1", so the fills keep their order in the table.
    EXPECT_EQ(tables->fills->GetColumnByName("order_id")->GetScalar(1).ValueOrDie()->ToString(),
              "order-1");
  }
}

TEST(RunTablesTest, EquityHoldsEachBalanceEntryUntilTheNextAndAddsTheMinutesProfit) {
  RunRecordData data;
  // Midnight as parsed here prints as 16:00 UTC on the day before, eight hours earlier.
  data.begin = *StrToTime("2024-01-01 00:00");
  // One pnl value per minute, which makes four rows in the equity table.
  data.pnl = {Dec("0"), Dec("1.5"), Dec("-2.25"), Dec("0.1")};
  // The balances are sparse: minute 1 reuses the entry from minute 0, and minute 3 reuses the
  // entry from minute 2.
  data.balances = {{.minute = 0, .cash = Dec("1000"), .margin = Dec("500"), .holdings = Dec("0")},
                   {.minute = 2, .cash = Dec("900"), .margin = Dec("499.9"),
                    .holdings = Dec("100.05")}};
  const Result<RunTables> tables = BuildRunTables(RunRecord::Make(std::move(data)));
  ASSERT_TRUE(tables.ok()) << tables.error().Describe();
  const arrow::RecordBatch& equity = *tables->equity;
  // Equity is cash + margin + holdings + that minute's pnl. 1000 + 500 + 0 + 0 = 1500, then
  // 1501.5. 900 + 499.9 + 100.05 - 2.25 = 1497.7, then 1499.95 + 0.1 = 1500.05.
  EXPECT_EQ(Texts(equity.GetColumnByName("equity")),
            (std::vector<std::string>{"1500", "1501.5", "1497.7", "1500.05"}));
  EXPECT_EQ(Texts(equity.GetColumnByName("cash")),
            (std::vector<std::string>{"1000", "1000", "900", "900"}));
  EXPECT_EQ(Texts(equity.GetColumnByName("pnl")),
            (std::vector<std::string>{"0", "1.5", "-2.25", "0.1"}));
  // The rows are one minute apart, starting at begin.
  EXPECT_EQ(Texts(equity.GetColumnByName("time")),
            (std::vector<std::string>{"2023-12-31 16:00:00.000000000Z",
                                      "2023-12-31 16:01:00.000000000Z",
                                      "2023-12-31 16:02:00.000000000Z",
                                      "2023-12-31 16:03:00.000000000Z"}));
}

TEST(RunTablesTest, OrdersShowTheirStateWhenTheTablesAreBuilt) {
  OrderData data;
  data.id = "a";
  data.remark = "entry";
  data.size = Dec("2");
  data.price = Dec("10.5");
  const Order order = Order::Make(std::move(data));
  // The record takes the order handle before the Write below. A status of Cancel in the table
  // therefore shows that the tables read each order's state at build time.
  const RunRecord record = RunRecord::Make(RunRecordData{.orders = {order}});
  order.Write([](OrderData& o) {
    o.status = OrderStatus::Cancel;
    o.deal_size = Dec("0");
  });
  const Result<RunTables> tables = BuildRunTables(record);
  ASSERT_TRUE(tables.ok()) << tables.error().Describe();
  const arrow::RecordBatch& orders = *tables->orders;
  ASSERT_EQ(orders.num_rows(), 1);
  EXPECT_EQ(Texts(orders.GetColumnByName("status")), std::vector<std::string>{"Cancel"});
  EXPECT_EQ(Texts(orders.GetColumnByName("remark")), std::vector<std::string>{"entry"});
  EXPECT_EQ(Texts(orders.GetColumnByName("price")), std::vector<std::string>{"10.5"});
}

TEST(RunTablesTest, OrdersEndWithTheirKindAndAStopOrdersTrigger) {
  struct Case {
    const char* why;
    OrderKind kind;
    const char* trigger;  // nullptr: none
  };
  // The trigger column takes the largest trigger scale, 2, so 99 prints as 99.00. Both stop kinds
  // print as "stop", and orders whose trigger is left unset give nulls.
  const Case cases[] = {
      {"a limit order has no trigger", OrderKind::kLimit, nullptr},
      {"a market order neither", OrderKind::kMarket, nullptr},
      {"a stop limit order keeps its trigger's scale", OrderKind::kStopLimit, "101.50"},
      {"a stop market order is a stop too", OrderKind::kStopMarket, "99"},
  };
  RunRecordData run;
  for (const Case& c : cases) {
    OrderData data;
    data.id = c.why;
    data.kind = c.kind;
    if (c.trigger != nullptr) data.trigger = Dec(c.trigger);
    run.orders.push_back(Order::Make(std::move(data)));
  }
  const Result<RunTables> tables = BuildRunTables(RunRecord::Make(std::move(run)));
  ASSERT_TRUE(tables.ok()) << tables.error().Describe();
  const arrow::RecordBatch& orders = *tables->orders;
  // The order's conditions follow them.
  const int kind = orders.schema()->GetFieldIndex("kind");
  // The kind column sits at index 11, with trigger right after it.
  EXPECT_EQ(kind, 11);
  EXPECT_EQ(orders.schema()->field(kind + 1)->name(), "trigger");
  EXPECT_EQ(Texts(orders.column(kind)),
            (std::vector<std::string>{"limit", "market", "stop", "stop"}));
  const std::shared_ptr<arrow::Array> triggers = orders.column(kind + 1);
  EXPECT_EQ(triggers->type()->ToString(), "decimal128(38, 2)");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    EXPECT_EQ(triggers->IsNull(static_cast<std::int64_t>(i)), cases[i].trigger == nullptr);
  }
  EXPECT_EQ(Texts(triggers)[2], "101.50");
  EXPECT_EQ(Texts(triggers)[3], "99.00");
}

TEST(RunTablesTest, OrdersEndWithTheirConditions) {
  struct Case {
    const char* why;
    bool reduce_only;
    bool post_only;
    TimeInForce time_in_force;
    const char* time_in_force_name;
    bool expires;
  };
  const Case cases[] = {
      {"an order without conditions", false, false, TimeInForce::kGtc, "gtc", false},
      {"reduce-only, immediate or cancel", true, false, TimeInForce::kIoc, "ioc", false},
      {"post-only with an expiry time", false, true, TimeInForce::kGtc, "gtc", true},
      {"fill or kill", false, false, TimeInForce::kFok, "fok", false},
  };
  // Builds the expiry from nanoseconds and an offset of 8 × 3600 seconds. The column keeps the
  // same nanosecond count, as the check in the loop shows.
  const Timestamp expiry = *Timestamp::FromUnixNanos(1'704'038'400'000'000'000, 8 * 3600);
  RunRecordData run;
  for (const Case& c : cases) {
    OrderData data;
    data.id = c.why;
    data.flags.reduce_only = c.reduce_only;
    data.flags.post_only = c.post_only;
    data.flags.time_in_force = c.time_in_force;
    if (c.expires) data.expire_at = expiry;
    run.orders.push_back(Order::Make(std::move(data)));
  }
  const Result<RunTables> tables = BuildRunTables(RunRecord::Make(std::move(run)));
  ASSERT_TRUE(tables.ok()) << tables.error().Describe();
  const arrow::RecordBatch& orders = *tables->orders;
  // The conditions end at expire_at; the trail's and the links' columns follow.
  const int columns = orders.schema()->GetFieldIndex("expire_at") + 1;
  const char* const names[] = {"reduce_only", "post_only", "time_in_force", "expire_at"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(orders.schema()->field(columns - 4 + i)->name(), names[i]);
  }
  // These casts rest on the column types the schema gives, so a change of type here needs matching
  // changes in this test.
  const auto& reduce_only = static_cast<const arrow::BooleanArray&>(*orders.column(columns - 4));
  const auto& post_only = static_cast<const arrow::BooleanArray&>(*orders.column(columns - 3));
  const std::vector<std::string> time_in_force = Texts(orders.column(columns - 2));
  const auto& expire_at = static_cast<const arrow::TimestampArray&>(*orders.column(columns - 1));
  EXPECT_TRUE(orders.schema()->field(columns - 1)->nullable());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    const auto row = static_cast<std::int64_t>(i);
    EXPECT_EQ(reduce_only.Value(row), cases[i].reduce_only);
    EXPECT_EQ(post_only.Value(row), cases[i].post_only);
    EXPECT_EQ(time_in_force[i], cases[i].time_in_force_name);
    // Only the row with expires set has a value; every other row is null in this nullable column.
    EXPECT_EQ(expire_at.IsNull(row), !cases[i].expires);
    if (cases[i].expires) EXPECT_EQ(expire_at.Value(row), 1'704'038'400'000'000'000);
  }
}

// A result without the funding option shows EmptyFundingSchema: the funding table of a run that
// paid nothing, whose decimal columns have no value to take a scale from.
TEST(RunTablesTest, TheEmptyFundingSchemaIsThatOfARunWithoutPayments) {
  const Result<std::shared_ptr<arrow::Schema>> empty = EmptyFundingSchema();
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  // With no payments, each decimal column has no value to take a scale from, so each one gets
  // scale 0. Every field is not null, and time carries the Asia/Shanghai zone.
  EXPECT_EQ((*empty)->ToString(),
            "time: timestamp[ns, tz=Asia/Shanghai] not null\ncode: string not null\n"
            "direction: string not null\nrate: decimal128(38, 0) not null\n"
            "size: decimal128(38, 0) not null\nprice: decimal128(38, 0) not null\n"
            "amount: decimal128(38, 0) not null");
  // A run built from an empty RunRecordData yields a funding table with exactly this schema.
  const Result<RunTables> tables = BuildRunTables(RunRecord::Make(RunRecordData{}));
  ASSERT_TRUE(tables.ok()) << tables.error().text();
  EXPECT_TRUE(tables->funding->schema()->Equals(**empty));
}

}  // namespace
}  // namespace quorix
