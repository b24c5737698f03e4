// The account recomputation and the account queries of the context.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/catalogue/codes.h"
#include "core/engine/account.h"
#include "core/records/context.h"
#include "core/records/order.h"
#include "core/records/position.h"
#include "core/records/symbol.h"
#include "core/records/volume.h"
#include "core/values/decimal.h"

namespace quorix {
namespace {

// Parses test text and assumes it is valid. The scale is kept as written, which matters because
// results are compared through ToString: "12.50" and "12.5" are different texts.
Decimal D(const char* text) { return *Decimal::Parse(text); }

template <typename T>
T Copy(const Shared<T>& record) {
  // Returns the value read under the record's read lock. Assertions then work on this snapshot,
  // and later writes to the record do not show in it.
  return record.Read([](const T& value) { return value; });
}

// A context as the backtest builds it: funds in total and avail, then one symbol per pair.
class Account {
 public:
  // Total and avail start equal and frozen keeps its default. This matches a funded account before
  // any recomputation.
  explicit Account(const char* cash = "1000", const char* margin = "1000")
      : context_(NewContext()) {
    Cash().Write([&](VolumeData& v) { v.total = v.avail = D(cash); });
    Margin().Write([&](VolumeData& v) { v.total = v.avail = D(margin); });
  }

  const Context& context() const { return context_; }
  Volume Cash() const { return context_.Read(&ContextData::cash); }
  Volume Margin() const { return context_.Read(&ContextData::margin); }
  Decimal Pnl() const { return context_.Read(&ContextData::pnl); }

  // Registers the symbol in the context's table and also in the local list. SetLastPrice and the
  // lock check walk that list. Adding the same name twice replaces the table entry but lists the
  // symbol twice.
  Position AddPair(const char* name, const char* lever) {
    const Codes code = *EnumFromName<Codes>(name);
    const Symbol symbol = NewSymbol(code, D("0.0007"), D("0.0002"), D(lever));
    // Only the table is write-locked here; the context itself is only read.
    context_.Read(&ContextData::symbols).Write([&](SymbolTable& t) {
      t.InsertOrAssign(code, symbol);
    });
    symbols_.push_back(symbol);
    return symbol.Read(&SymbolData::position);
  }

  // Finds the symbol by comparing its position handle with the given one. If no symbol matches,
  // nothing changes.
  void SetLastPrice(const Position& position, const char* price) {
    for (const Symbol& symbol : symbols_) {
      if (symbol.Read(&SymbolData::position) == position) {
        symbol.Write([&](SymbolData& s) { s.last_price = D(price); });
      }
    }
  }

  const std::vector<Symbol>& symbols() const { return symbols_; }

 private:
  Context context_;
  std::vector<Symbol> symbols_;
};

// With four braced fields, a spec gives an unfilled New order, because deal_size defaults to "0"
// and status to New.
struct OrderSpec {
  Direction direction;
  Side side;
  const char* size;
  const char* price;
  const char* deal_size = "0";
  OrderStatus status = OrderStatus::New;
};

// Builds the order from the spec, inserts it into the position's book and returns the handle. The
// handle refers to the same record the book holds, so the test can later overwrite its frozen
// fields.
Order AddOrder(const Position& position, const OrderSpec& spec) {
  OrderData order;
  order.code = position.Read(&PositionData::code);
  order.direction = spec.direction;
  order.side = spec.side;
  order.size = D(spec.size);
  order.price = D(spec.price);
  order.deal_size = D(spec.deal_size);
  order.status = spec.status;
  const OrderBook book = position.Read(&PositionData::orders);
  // The id comes from the book's size before insertion: "o0", "o1" and so on. These stay distinct
  // only while no order is removed.
  order.id = "o" + std::to_string(book.Read([](const OrderTable& t) { return t.size(); }));
  const Order handle = Order::Make(order);
  book.Write([&](OrderTable& t) { t.InsertOrAssign(order.id, handle); });
  return handle;
}

DirectionPosition SideOf(const Position& position, Direction direction) {
  return direction == Direction::Long ? position.Read(&PositionData::long_side)
                                      : position.Read(&PositionData::short_side);
}

// Writes only the side's total and entry price. Avail and frozen are left for Flush to derive.
void Hold(const Position& position, Direction direction, const char* total, const char* price) {
  SideOf(position, direction).Write([&](DirectionPositionData& s) {
    s.size.Write([&](VolumeData& v) { v.total = D(total); });
    s.price = D(price);
  });
}

VolumeData SideSize(const Position& position, Direction direction) {
  return Copy(SideOf(position, direction).Read(&DirectionPositionData::size));
}

// Every record that Flush locks must be free again: each can be write-locked without waiting.
void ExpectEveryLockFree(const Account& account, const std::vector<Position>& positions) {
  // TryWrite with an empty body succeeds only if the write lock can be taken at once. A lock that
  // stays held makes the expectation fail instead of blocking the test.
  const auto free = [](const auto& record) { return record.TryWrite([](auto&) {}); };
  EXPECT_TRUE(free(account.context()));
  EXPECT_TRUE(free(account.context().Read(&ContextData::symbols)));
  EXPECT_TRUE(free(account.Cash()));
  EXPECT_TRUE(free(account.Margin()));
  for (const Symbol& symbol : account.symbols()) EXPECT_TRUE(free(symbol));
  for (const Position& position : positions) {
    EXPECT_TRUE(free(position));
    const OrderBook book = position.Read(&PositionData::orders);
    EXPECT_TRUE(free(book));
    // Iterates a copy of the book, so the book's own lock is not held while each order's lock is
    // tried.
    for (const auto& entry : Copy(book)) EXPECT_TRUE(free(entry.second)) << entry.first;
    for (Direction d : {Direction::Long, Direction::Short}) {
      EXPECT_TRUE(free(SideOf(position, d)));
      EXPECT_TRUE(free(SideOf(position, d).Read(&DirectionPositionData::size)));
    }
  }
}

TEST(ContextTest, NewContextHasItsInitialValues) {
  const Context context = NewContext();
  const ContextData data = Copy(context);
  EXPECT_EQ(data.histories.size(), 0u);
  EXPECT_EQ(data.time, Timestamp());
  EXPECT_EQ(data.time.offset(), 0);
  EXPECT_EQ(data.pnl.ToString(), "0");
  EXPECT_EQ(data.history_size, 5000u);
  // No runtime is attached to a fresh context, so the weak reference is already expired.
  EXPECT_TRUE(data.runtime.expired());
  EXPECT_EQ(data.engine_log_level, LogLevel::Info);
  EXPECT_EQ(data.strategy_log_level, LogLevel::Info);
  EXPECT_EQ(data.mode, Mode::Backtest);
  ASSERT_TRUE(data.cash.valid() && data.margin.valid() && data.symbols.valid());
  EXPECT_FALSE(data.cash == data.margin) << "cash and margin are two records";
  EXPECT_EQ(data.symbols.Read([](const SymbolTable& t) { return t.size(); }), 0u);
}

TEST(FlushTest, FreshAccountKeepsItsFunds) {
  // Unequal cash and margin make the equity of 1500 show that both balances are counted.
  Account account("1000", "500");
  account.AddPair("PURR", "1");
  account.AddPair("BTC_SWAP", "20");
  ASSERT_TRUE(Flush(account.context()).ok());
  EXPECT_EQ(account.Pnl().ToString(), "0");
  for (const auto& [volume, amount] : {std::pair(account.Cash(), "1000"),
                                       std::pair(account.Margin(), "500")}) {
    const VolumeData v = Copy(volume);
    EXPECT_EQ(v.total.ToString(), amount);
    EXPECT_EQ(v.avail.ToString(), amount);
    EXPECT_TRUE(v.frozen.IsZero());
  }
  EXPECT_EQ(GetEquity(account.context())->ToString(), "1500");
}

// With nothing held back, the available balance is what the general rule makes of
// total − 0 (+ 0 for the margin), which the settlement takes without computing it; a negative
// zero margin is where the two additions differ (−0 − 0 stays −0, −0 + 0 turns positive).
TEST(FlushTest, FreeBalancesKeepWhatTheGeneralRuleGivesForEveryTotal) {
  // The "-0" and "-0.00" totals cover negative zero with and without a scale. Expected values come
  // from the same Sub and Add calls, so sign and scale must match exactly.
  for (const char* total : {"1000", "12.50", "0.000", "-0", "-0.00"}) {
    Account account(total, total);
    account.AddPair("BTC_SWAP", "20");
    const Decimal amount = D(total);
    const Decimal cash = *amount.Sub(Decimal());
    const Decimal margin = *cash.Add(Decimal());
    // Both variants run on the same account, so FlushPrices is checked on balances a full Flush
    // has already settled.
    for (const bool prices_only : {false, true}) {
      ASSERT_TRUE((prices_only ? FlushPrices(account.context()) : Flush(account.context())).ok());
      EXPECT_EQ(Copy(account.Cash()).avail.ToString(), cash.ToString()) << total;
      EXPECT_EQ(Copy(account.Margin()).avail.ToString(), margin.ToString()) << total;
    }
  }
}

// One order (and perhaps a held long side) on one pair: what the order, the position, the sides
// and the balances hold back afterwards. An order's frozen fields start at `prior` so that the
// rows show which orders the recomputation leaves alone.
TEST(FlushTest, OneOrderFreezesWhatItTiesUp) {
  struct Case {
    const char* pair;
    const char* lever;
    OrderSpec order;
    // Empty when "0", so the long side holds nothing.
    const char* held_long;  // size held on the long side, at price 100
    const char* prior;
    // Expected afterwards:
    const char* order_cash;
    const char* order_margin;
    const char* position_cash;
    const char* position_margin;
    const char* long_frozen;
    const char* short_frozen;
    const char* reason;
  };
  // Worked rows: a pending buy filled 0.5 of 2 at 10 freezes (2 − 0.5) × 10 = 15.0, and the scale
  // of 1.5 carries into the text. A swap buy of 2 at 100 with lever 10 freezes 2 × 100 ÷ 10 = 20.
  // A held long of 1 at 100 adds 1 × 100 ÷ 10 = 10, giving 30 on the position.
  const Case cases[] = {
      {"PURR", "1", {Direction::Long, Side::Buy, "2", "10"}, "0", "0",
       "20", "0", "20", "0", "0", "0", "a spot buy freezes its cost"},
      {"PURR", "1", {Direction::Long, Side::Buy, "2", "10", "0.5", OrderStatus::Pending}, "0", "0",
       "15.0", "0", "15.0", "0", "0", "0", "only the unfilled part, also when pending"},
      {"PURR", "1", {Direction::Long, Side::Sell, "1", "10"}, "3", "0",
       "0", "0", "0", "0", "1", "0", "a spot sell freezes coins, not cash"},
      {"BTC_SWAP", "10", {Direction::Long, Side::Buy, "2", "100"}, "0", "0",
       "0", "20", "0", "20", "0", "0", "an opening swap order freezes notional over lever"},
      {"BTC_SWAP", "10", {Direction::Long, Side::Buy, "2", "100"}, "1", "0",
       "0", "20", "0", "30", "0", "0", "plus the margin of the held long side"},
      {"BTC_SWAP", "10", {Direction::Short, Side::Sell, "1", "100"}, "0", "0",
       "0", "10", "0", "10", "0", "0", "opening short freezes margin"},
      {"BTC_SWAP", "10", {Direction::Long, Side::Sell, "1", "100"}, "2", "7",
       "7", "7", "0", "20", "1", "0", "closing long freezes size; margin is the held side's"},
      {"BTC_SWAP", "10", {Direction::Short, Side::Buy, "1", "100"}, "0", "0",
       "0", "0", "0", "0", "0", "1", "closing short freezes the short size"},
      {"PURR", "1", {Direction::Long, Side::Buy, "2", "10", "2", OrderStatus::Complete}, "0", "7",
       "7", "7", "0", "0", "0", "0", "a filled order freezes nothing and is left alone"},
      {"PURR", "1", {Direction::Long, Side::Buy, "2", "10", "0", OrderStatus::Cancel}, "0", "7",
       "7", "7", "0", "0", "0", "0", "a cancelled order keeps its last value"},
      {"BTC_SWAP", "10", {Direction::Long, Side::Buy, "2", "100", "0", OrderStatus::Cancel}, "0",
       "7", "7", "7", "0", "0", "0", "0", "a cancelled swap order freezes no margin"},
  };
  for (const Case& c : cases) {
    Account account;
    const Position position = account.AddPair(c.pair, c.lever);
    Hold(position, Direction::Long, c.held_long, "100");
    const Order order = AddOrder(position, c.order);
    // Setting prior after the order is built makes every row whose expected order fields are "7"
    // prove that Flush left that order unwritten.
    order.Write([&](OrderData& o) { o.frozen_cash = o.frozen_margin = D(c.prior); });

    ASSERT_TRUE(Flush(account.context()).ok()) << c.reason;
    const OrderData o = Copy(order);
    EXPECT_EQ(o.frozen_cash.ToString(), c.order_cash) << c.reason;
    EXPECT_EQ(o.frozen_margin.ToString(), c.order_margin) << c.reason;
    const PositionData p = Copy(position);
    EXPECT_EQ(p.frozen_cash.ToString(), c.position_cash) << c.reason;
    EXPECT_EQ(p.frozen_margin.ToString(), c.position_margin) << c.reason;
    const VolumeData long_size = SideSize(position, Direction::Long);
    const VolumeData short_size = SideSize(position, Direction::Short);
    EXPECT_EQ(long_size.frozen.ToString(), c.long_frozen) << c.reason;
    // Avail on the long side is what is held minus what resting closing orders freeze.
    EXPECT_EQ(long_size.avail, *D(c.held_long).Sub(D(c.long_frozen))) << c.reason;
    EXPECT_EQ(short_size.frozen.ToString(), c.short_frozen) << c.reason;
    // The short side holds nothing. A closing short order therefore drives its avail negative, to
    // −1 in the closing-short row.
    EXPECT_EQ(short_size.avail, *Decimal().Sub(D(c.short_frozen))) << c.reason;
    const VolumeData cash = Copy(account.Cash());
    EXPECT_EQ(cash.frozen.ToString(), c.position_cash) << c.reason;
    EXPECT_EQ(cash.avail, *D("1000").Sub(D(c.position_cash))) << c.reason;
    const VolumeData margin = Copy(account.Margin());
    EXPECT_EQ(margin.frozen.ToString(), c.position_margin) << c.reason;
    // No last price is set, so there is no profit, and margin avail is simply 1000 minus the
    // position's frozen margin.
    EXPECT_EQ(margin.avail, *D("1000").Sub(D(c.position_margin))) << c.reason << " (no pnl)";
  }
}

TEST(FlushTest, SpotProfitCountsInEquityButNotInCash) {
  Account account;
  const Position spot = account.AddPair("PURR", "1");
  Hold(spot, Direction::Long, "2", "10");
  account.SetLastPrice(spot, "12");
  // Read before any Flush, while the profit is still zero, so the later comparison isolates the 2
  // × (12 − 10) = 4 gain.
  const Decimal equity_before = *GetEquity(account.context());

  ASSERT_TRUE(Flush(account.context()).ok());
  EXPECT_EQ(account.Pnl().ToString(), "4");
  EXPECT_EQ(Copy(spot).pnl.ToString(), "4");
  EXPECT_EQ(Copy(account.Cash()).avail.ToString(), "1000");
  EXPECT_EQ(Copy(account.Margin()).avail.ToString(), "1000");
  EXPECT_EQ(*GetEquity(account.context()), *equity_before.Add(D("4")));
}

TEST(FlushTest, SwapProfitIsCreditedToAvailableMargin) {
  Account account;
  const Position swap = account.AddPair("BTC_SWAP", "10");
  // Short 1 at 100 with the last price at 90: the profit is 1 × (100 − 90) = 10, and the frozen
  // margin is 1 × 100 ÷ 10 = 10.
  Hold(swap, Direction::Short, "1", "100");
  account.SetLastPrice(swap, "90");

  ASSERT_TRUE(Flush(account.context()).ok());
  EXPECT_EQ(account.Pnl().ToString(), "10");
  const VolumeData margin = Copy(account.Margin());
  EXPECT_EQ(margin.frozen.ToString(), "10") << "the held short: 1 × 100 ÷ 10";
  EXPECT_EQ(margin.avail.ToString(), "1000") << "1000 − 10 + 10";
  // Equity is 1000 cash + 1000 margin + 10 profit.
  EXPECT_EQ(GetEquity(account.context())->ToString(), "2010");

  // A zero last price gives no profit. The held side's margin stays frozen, so avail falls to 1000
  // − 10.
  account.SetLastPrice(swap, "0");
  ASSERT_TRUE(Flush(account.context()).ok());
  EXPECT_EQ(account.Pnl().ToString(), "0") << "no price, no profit";
  EXPECT_EQ(Copy(account.Margin()).avail.ToString(), "990");
}

// The equity counts the balances, the profit of the last recomputation and the cost basis of the
// coins held, so that buying coins (cash.total falls by their cost) changes it only by their
// later move; a swap side moves no value into or out of margin and counts by its profit alone.
TEST(EquityTest, CountsBalancesProfitAndTheCostOfSpotCoins) {
  struct Held {
    const char* pair;
    const char* lever;
    Direction direction;
    const char* size;
    const char* price;
    const char* last;
  };
  struct Case {
    std::vector<Held> held;
    // For the two-pair row: 1000 − 2 × 10 − 3 × 20.5 = 918.5. Equity adds back the 81.5 cost
    // basis, the 1000 margin and the profit 4 − 1.5, giving 2002.5.
    const char* cash;  // what is left of 1000 after paying for the coins held
    const char* equity;
    const char* reason;
  };
  const Case cases[] = {
      {{}, "1000", "2000", "the balances alone"},
      {{{"PURR", "1", Direction::Long, "2", "10", "12"}}, "980", "2004",
       "2 coins bought at 10 that rose to 12 add 4 to what they were bought with"},
      {{{"PURR", "1", Direction::Long, "2", "10", "10"}}, "980", "2000",
       "a purchase at the last price leaves the equity as it was"},
      {{{"PURR", "1", Direction::Long, "2", "10", "0"}}, "980", "2000",
       "without a last price the coins count at their cost"},
      {{{"PURR", "1", Direction::Long, "2", "10", "12"},
        {"HYPE", "1", Direction::Long, "3", "20.5", "20"}},
       "918.5", "2002.5", "several spot pairs: 4 − 1.5"},
      {{{"BTC_SWAP", "10", Direction::Long, "1", "100", "110"}}, "1000", "2010",
       "a swap long counts by its profit alone"},
      {{{"BTC_SWAP", "10", Direction::Short, "2", "100", "110"}}, "1000", "1980",
       "a swap short counts by its profit alone"},
  };
  for (const Case& c : cases) {
    Account account(c.cash, "1000");
    std::vector<Position> positions;
    for (const Held& h : c.held) {
      positions.push_back(account.AddPair(h.pair, h.lever));
      Hold(positions.back(), h.direction, h.size, h.price);
      // A last of "0" counts as no price: profit is zero, and the coins count at their cost of 20,
      // so 980 + 20 + 1000 = 2000.
      account.SetLastPrice(positions.back(), h.last);
    }
    ASSERT_TRUE(Flush(account.context()).ok()) << c.reason;
    const Result<Decimal> equity = GetEquity(account.context());
    ASSERT_TRUE(equity.ok()) << c.reason;
    EXPECT_EQ(*equity, D(c.equity)) << c.reason;
    // Also checks that GetEquity released every lock it took.
    ExpectEveryLockFree(account, positions);
  }
}

// Several pairs of both markets with resting orders, held sides and prices: the balances agree
// with the positions, and the positions with their sides and orders.
TEST(FlushTest, BalancesAgreeWithPositionsAcrossPairs) {
  Account account("5000", "3000");
  const Position purr = account.AddPair("PURR", "1");
  const Position hype = account.AddPair("HYPE", "1");
  const Position btc = account.AddPair("BTC_SWAP", "20");
  const Position eth = account.AddPair("ETH_SWAP", "5");
  Hold(purr, Direction::Long, "30", "0.2");
  Hold(btc, Direction::Long, "0.5", "60000");
  Hold(btc, Direction::Short, "0.1", "61000");
  Hold(eth, Direction::Short, "2", "3000");
  AddOrder(purr, {Direction::Long, Side::Buy, "100", "0.19"});
  AddOrder(purr, {Direction::Long, Side::Sell, "10", "0.25"});
  // Pending with 1 of 3 filled, so only the remaining 2 × 21.5 is frozen.
  AddOrder(hype, {Direction::Long, Side::Buy, "3", "21.5", "1", OrderStatus::Pending});
  AddOrder(btc, {Direction::Long, Side::Buy, "0.01", "59000"});
  AddOrder(btc, {Direction::Short, Side::Buy, "0.1", "58000"});
  AddOrder(eth, {Direction::Short, Side::Sell, "1", "3100"});
  // A cancelled order freezes nothing, so the eth margin below comes only from the resting sell
  // and the held short.
  AddOrder(eth, {Direction::Long, Side::Buy, "1", "2900", "0", OrderStatus::Cancel});
  account.SetLastPrice(purr, "0.21");
  account.SetLastPrice(hype, "22");
  account.SetLastPrice(btc, "60500");
  account.SetLastPrice(eth, "2950");

  ASSERT_TRUE(Flush(account.context()).ok());

  // The accumulators start at the default Decimal, which is zero.
  Decimal frozen_cash, frozen_margin, pnl, swap_pnl;
  for (const Symbol& symbol : account.symbols()) {
    const Position position = symbol.Read(&SymbolData::position);
    const PositionData p = Copy(position);
    frozen_cash = *frozen_cash.Add(p.frozen_cash);
    frozen_margin = *frozen_margin.Add(p.frozen_margin);
    pnl = *pnl.Add(p.pnl);
    // Only swap profit reaches margin avail; spot profit stays out of cash, as the rule at the
    // margin check shows.
    if (IsSwap(p.code)) swap_pnl = *swap_pnl.Add(p.pnl);
    for (Direction d : {Direction::Long, Direction::Short}) {
      const VolumeData size = SideSize(position, d);
      EXPECT_EQ(size.avail, *size.total.Sub(size.frozen)) << EnumName(p.code) << EnumName(d);
    }
  }
  const VolumeData cash = Copy(account.Cash());
  const VolumeData margin = Copy(account.Margin());
  EXPECT_EQ(cash.frozen, frozen_cash);
  EXPECT_EQ(cash.avail, *cash.total.Sub(cash.frozen));
  EXPECT_EQ(margin.frozen, frozen_margin);
  // Margin avail is total minus frozen, plus the swap profit. Cash has no such term.
  EXPECT_EQ(margin.avail, *margin.total.Sub(margin.frozen)->Add(swap_pnl));
  EXPECT_EQ(account.Pnl(), pnl);

  // A few of the figures, worked by hand.
  EXPECT_EQ(cash.frozen.ToString(), "62.00") << "100 × 0.19 + (3 − 1) × 21.5";
  EXPECT_EQ(SideSize(purr, Direction::Long).frozen.ToString(), "10") << "the resting spot sell";
  EXPECT_EQ(SideSize(btc, Direction::Short).frozen.ToString(), "0.1") << "the closing buy";
  EXPECT_EQ(Copy(btc).pnl.ToString(), "300.0") << "0.5 × 500 + 0.1 × 500";
  EXPECT_EQ(Copy(eth).pnl.ToString(), "100") << "2 × 50";
  EXPECT_EQ(Copy(purr).pnl.ToString(), "0.30") << "30 × 0.01";
  EXPECT_EQ(Copy(btc).frozen_margin, D("1834.5")) << "590/20 + 30000/20 + 6100/20";
  EXPECT_EQ(Copy(eth).frozen_margin, D("1820")) << "3100/5 + 6000/5";
  // The 3654.5 is btc's 1834.5 plus eth's 1820 frozen margin, and the 400 is btc's 300 plus eth's
  // 100 profit.
  EXPECT_EQ(margin.avail, D("-254.5")) << "3000 − 3654.5 + 400";

  ExpectEveryLockFree(account, {purr, hype, btc, eth});
}

// A swap pair with a zero lever cannot divide: the recomputation stops in its last stage with
// the Decimal error, the earlier stages' values stay written, and no lock stays taken.
TEST(FlushTest, ZeroLeverStopsWithDivisionByZeroAndReleasesEveryLock) {
  Account account;
  const Position spot = account.AddPair("PURR", "1");
  // The zero lever makes every swap margin division fail, while the spot pair still computes.
  const Position swap = account.AddPair("BTC_SWAP", "0");
  Hold(spot, Direction::Long, "2", "10");
  Hold(swap, Direction::Long, "1", "100");
  account.SetLastPrice(spot, "12");
  account.SetLastPrice(swap, "110");
  AddOrder(spot, {Direction::Long, Side::Buy, "1", "10"});
  AddOrder(spot, {Direction::Long, Side::Sell, "1", "12"});
  AddOrder(swap, {Direction::Long, Side::Buy, "1", "100"});

  const Status flushed = Flush(account.context());
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error().kind(), Error::Kind::kFatal);
  // The error is fatal and carries the Decimal library's text.
  EXPECT_EQ(flushed.error().text(), "Division by zero");

  // The resting spot sell of 1 froze one coin on the long side.
  EXPECT_EQ(SideSize(spot, Direction::Long).frozen.ToString(), "1") << "stage 1 written";
  // The 14 is spot 2 × (12 − 10) plus swap 1 × (110 − 100); profit needs no division by the lever.
  EXPECT_EQ(account.Pnl().ToString(), "14") << "stage 2 written: 4 + 10";
  // The spot buy of 1 at 10 froze 10 of cash before the swap margin division failed.
  EXPECT_EQ(Copy(account.Cash()).frozen.ToString(), "10") << "stage 3 written";
  EXPECT_TRUE(Copy(account.Margin()).frozen.IsZero()) << "stage 4 never reached the balance";

  // Even after the failure, every record Flush touched can be locked again.
  ExpectEveryLockFree(account, {spot, swap});
}

}  // namespace
}  // namespace quorix
