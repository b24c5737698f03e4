// Order matching and settlement: the fill test, the New → Pending change, the settlement of each
// kind of fill, the hooks and their order, and hooks that change the books during a pass.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/account.h"
#include "core/engine/backtest.h"
#include "core/engine/matching.h"
#include "core/records/context.h"
#include "core/records/symbol.h"
#include "quiet_strategy.h"

namespace quorix {
namespace {

Decimal D(const char* text) { return *Decimal::Parse(text); }

const Codes kSpot = *EnumFromName<Codes>("PURR");
const Codes kSwap = *EnumFromName<Codes>("BTC_SWAP");

template <typename T>
T Copy(const Shared<T>& record) {
  return record.Read([](const T& value) { return value; });
}

// Records the hooks of the account as text ("order o1 Complete", "position Long", "cash",
// "margin"). In every such hook it first checks that the engine holds no lock of the account
// (with TryWrite, so that a held lock fails the test instead of hanging it), then runs the
// test's `action`, which may change the books as a strategy would.
class RecordingStrategy final : public test_support::QuietStrategy {
 public:
  std::vector<std::string> calls;
  std::string fail_at;
  std::shared_ptr<test_support::Marker> marker = std::make_shared<test_support::Marker>();
  std::function<void(const std::string& call)> action;
  std::vector<std::string> held_locks;

  Status OnOrder(const Order& order) override {
    const OrderData o = Copy(order);
    return Record("order " + o.id + " " + std::string(EnumName(o.status)));
  }
  Status OnPosition(const DirectionPosition& side) override {
    const Direction direction = side.Read(&DirectionPositionData::direction);
    return Record("position " + std::string(EnumName(direction)));
  }
  Status OnCash() override { return Record("cash"); }
  Status OnMargin() override { return Record("margin"); }

 private:
  Status Record(const std::string& call) {
    CheckNoLockHeld(call);
    calls.push_back(call);
    if (action) action(call);
    if (call.starts_with(fail_at) && !fail_at.empty()) return Error::Foreign(marker);
    return {};
  }

  // Every record of the account, down to each order of each book.
  void CheckNoLockHeld(const std::string& call) {
    const auto check = [&](const auto& record, const std::string& what) {
      if (!record.TryWrite([](auto&) {})) held_locks.push_back(what + " during " + call);
    };
    check(context, "context");
    const ContextData data = Copy(context);
    check(data.cash, "cash");
    check(data.margin, "margin");
    check(data.symbols, "symbol map");
    for (const auto& [code, symbol] : Copy(data.symbols)) {
      const std::string pair(EnumName(code));
      check(symbol, pair);
      const Position position = symbol.Read(&SymbolData::position);
      check(position, pair + " position");
      const PositionData p = Copy(position);
      for (const DirectionPosition& side : {p.long_side, p.short_side}) {
        check(side, pair + " side");
        check(side.Read(&DirectionPositionData::size), pair + " side size");
      }
      check(p.orders, pair + " book");
      for (const auto& [id, order] : Copy(p.orders)) check(order, pair + " order " + id);
    }
  }
};

using Factory = test_support::FactoryOf<RecordingStrategy>;

// A built backtest with a spot pair (taker 0.001, maker 0.0002) and a swap pair (taker 0.0005,
// maker 0.0002, lever 10), cash 100 and margin 1000. Orders go straight into the books, as
// admission would put them there.
class MatchingTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }

  // A new backtest with a new strategy; the table tests start each row with one.
  void Build() {
    if (context_.valid()) ExpectNoLockDuringHooks();
    factory_.strategy = std::make_shared<RecordingStrategy>();
    BacktestSettings settings;
    settings.begin = "2024-01-01";
    settings.end = "2024-01-02";
    settings.symbols = {{kSpot, D("0.001"), D("0.0002"), D("1")},
                        {kSwap, D("0.0005"), D("0.0002"), D("10")}};
    settings.cash = D("100");
    settings.margin = D("1000");
    Result<std::shared_ptr<BacktestRuntime>> built = BuildBacktest(settings, factory_);
    ASSERT_TRUE(built.ok()) << built.error().Describe();
    engine_ = *built;
    backtest_ = engine_->record();
    context_ = backtest_.Read(&BacktestData::context);
  }

  void TearDown() override { ExpectNoLockDuringHooks(); }
  void ExpectNoLockDuringHooks() {
    EXPECT_EQ(strategy().held_locks, std::vector<std::string>{}) << "no lock during a hook";
  }

  RecordingStrategy& strategy() { return *factory_.strategy; }
  const Context& context() const { return context_; }

  Symbol SymbolOf(Codes code) const {
    return context_.Read(&ContextData::symbols).Read([code](const SymbolTable& t) {
      return *t.Get(code);
    });
  }
  Position PositionOf(Codes code) const { return SymbolOf(code).Read(&SymbolData::position); }
  OrderBook BookOf(Codes code) const { return PositionOf(code).Read(&PositionData::orders); }
  DirectionPosition SideOf(Codes code, Direction direction) const {
    const PositionData p = Copy(PositionOf(code));
    return direction == Direction::Long ? p.long_side : p.short_side;
  }
  Volume Cash() const { return context_.Read(&ContextData::cash); }
  Volume Margin() const { return context_.Read(&ContextData::margin); }

  void SetLast(Codes code, const char* price) const {
    SymbolOf(code).Write([&](SymbolData& s) { s.last_price = D(price); });
  }

  Order Place(Codes code, const std::string& id, Direction direction, Side side, const char* size,
              const char* price) const {
    OrderData data;
    data.id = id;
    data.code = code;
    data.direction = direction;
    data.side = side;
    data.size = D(size);
    data.price = D(price);
    const Order order = Order::Make(std::move(data));
    BookOf(code).Write([&](OrderTable& t) { t.InsertOrAssign(id, order); });
    return order;
  }

  // What a cancellation does to the records: out of the book, status Cancel.
  void Cancel(Codes code, const std::string& id) const {
    Order order;
    BookOf(code).Write([&](OrderTable& t) {
      order = *t.Get(id);
      t.Erase(id);
    });
    order.Write([](OrderData& o) { o.status = OrderStatus::Cancel; });
  }

  std::vector<std::string> BookIds(Codes code) const {
    std::vector<std::string> ids;
    for (const auto& entry : Copy(BookOf(code))) ids.push_back(entry.first);
    return ids;
  }

  // The holding of a side as "total @ price".
  std::string Holding(Codes code, Direction direction) const {
    const DirectionPositionData side = Copy(SideOf(code, direction));
    return side.size.Read(&VolumeData::total).ToString() + " @ " + side.price.ToString();
  }

  Status Match() const {
    const Codes codes[] = {kSpot, kSwap};
    return ProcessOrders(backtest_, codes);
  }

  // Matches, then drops the calls made so far so that the next pass's calls stand alone.
  void MatchAndForget() {
    ASSERT_TRUE(Match().ok());
    strategy().calls.clear();
  }

  Factory factory_;
  std::shared_ptr<BacktestRuntime> engine_;  // owns the backtest
  Shared<BacktestData> backtest_;
  Context context_;
};

using Calls = std::vector<std::string>;

// A limit order fills once the last price reaches its limit, and always at the last price.
TEST_F(MatchingTest, FillsWhenTheLastPriceReachesTheLimitAtTheLastPrice) {
  struct Case {
    Direction direction;
    Side side;
    const char* price;
    const char* last;
    bool fills;
    const char* reason;
  };
  const Case cases[] = {
      {Direction::Long, Side::Buy, "100", "95", true, "a buy fills below its limit, at the last"},
      {Direction::Long, Side::Buy, "100", "100", true, "a buy fills at its limit"},
      {Direction::Long, Side::Buy, "100", "100.01", false, "a buy never pays above its limit"},
      {Direction::Short, Side::Sell, "100", "100", true, "a sell fills at its limit"},
      {Direction::Short, Side::Sell, "100", "104.5", true, "a sell fills above, at the last"},
      {Direction::Short, Side::Sell, "100", "99.99", false, "a sell never sells below its limit"},
      {Direction::Short, Side::Sell, "100.0", "100", true, "compared by value, not by text"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "o" + std::to_string(n++);
    SetLast(kSwap, c.last);
    const Order order = Place(kSwap, id, c.direction, c.side, "2", c.price);
    strategy().calls.clear();
    ASSERT_TRUE(Match().ok()) << c.reason;
    const OrderData o = Copy(order);
    if (c.fills) {
      EXPECT_EQ(o.status, OrderStatus::Complete) << c.reason;
      EXPECT_EQ(o.deal_price, D(c.last)) << c.reason;
      EXPECT_EQ(o.deal_size, D("2")) << c.reason;
      EXPECT_EQ(o.deal_fee, *D(c.last).Mul(D("2"))->Mul(D("0.0005"))) << c.reason << ": taker";
      EXPECT_EQ(strategy().calls, (Calls{"order " + id + " Complete",
                                         std::string("position ") +
                                             (c.direction == Direction::Long ? "Long" : "Short"),
                                         "margin"}))
          << c.reason;
    } else {
      EXPECT_EQ(o.status, OrderStatus::Pending) << c.reason;
      EXPECT_TRUE(o.deal_price.IsZero() && o.deal_size.IsZero()) << c.reason;
      EXPECT_EQ(strategy().calls, (Calls{"order " + id + " Pending"})) << c.reason;
      Cancel(kSwap, id);
    }
    EXPECT_TRUE(BookIds(kSwap).empty()) << c.reason;
  }
}

// An order that cannot fill at its first test rests: it becomes Pending, reported alone and
// without a recomputation; when it fills later it pays the maker rate. An order that fills at
// its first test pays the taker rate.
TEST_F(MatchingTest, RestingOrdersBecomePendingAndLaterPayTheMakerRate) {
  SetLast(kSwap, "105");
  const Order resting = Place(kSwap, "rest", Direction::Long, Side::Buy, "2", "100");
  // A stale available margin: only a recomputation would correct it.
  Margin().Write([](VolumeData& v) { v.avail = D("-1"); });
  strategy().action = [&](const std::string&) {
    EXPECT_EQ(Copy(Margin()).avail, D("-1")) << "no recomputation before the Pending report";
  };
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(strategy().calls, (Calls{"order rest Pending"}));
  EXPECT_EQ(Copy(resting).status, OrderStatus::Pending);
  EXPECT_EQ(BookIds(kSwap), (std::vector<std::string>{"rest"}));

  strategy().calls.clear();
  strategy().action = nullptr;
  SetLast(kSwap, "104");
  ASSERT_TRUE(Match().ok());
  EXPECT_TRUE(strategy().calls.empty()) << "a Pending order that stays unfilled is not reported";
  EXPECT_EQ(Copy(resting).status, OrderStatus::Pending);

  Margin().Write([](VolumeData& v) { v.avail = D("-1"); });
  strategy().action = [&](const std::string& call) {
    if (call.starts_with("order")) {
      EXPECT_NE(Copy(Margin()).avail, D("-1")) << "a fill is recomputed before its report";
    }
  };
  const Order taker = Place(kSwap, "take", Direction::Long, Side::Buy, "1", "100");
  SetLast(kSwap, "100");
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(Copy(resting).deal_fee, D("0.04")) << "200 × maker 0.0002";
  EXPECT_EQ(Copy(taker).deal_fee, D("0.05")) << "100 × taker 0.0005";
  EXPECT_EQ(strategy().calls, (Calls{"order rest Complete", "position Long", "margin",
                                     "order take Complete", "position Long", "margin"}));
}

TEST_F(MatchingTest, SpotBuyPaysTheFeeInCoinsAndSellingEverythingEmptiesTheSide) {
  SetLast(kSpot, "10");
  const Order buy = Place(kSpot, "buy", Direction::Long, Side::Buy, "2", "10");
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(strategy().calls, (Calls{"order buy Complete", "position Long", "cash"}));
  const OrderData b = Copy(buy);
  EXPECT_EQ(b.deal_fee.ToString(), "0.002") << "2 coins × 0.001";
  EXPECT_EQ(b.deal_price, D("10"));
  EXPECT_TRUE(b.frozen_cash.IsZero()) << "a filled order holds nothing back";
  EXPECT_EQ(Holding(kSpot, Direction::Long), "1.998 @ 10") << "2 − 0.002 coins, priced over 2";
  EXPECT_EQ(Copy(Cash()).total, D("80")) << "100 − 2 × 10";
  EXPECT_EQ(Copy(Cash()).avail, D("80")) << "recomputed";

  strategy().calls.clear();
  SetLast(kSpot, "12");
  const Order sell = Place(kSpot, "sell", Direction::Long, Side::Sell, "1.998", "11");
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(strategy().calls, (Calls{"order sell Complete", "position Long", "cash"}));
  EXPECT_EQ(Copy(sell).deal_fee, D("0.023976")) << "1.998 × 12 × 0.001, in cash";
  EXPECT_EQ(Holding(kSpot, Direction::Long), "0.000 @ 0") << "an empty side has no price";
  EXPECT_EQ(Copy(Cash()).total, D("103.952024")) << "80 + 23.976 − 0.023976";
}

TEST_F(MatchingTest, SwapOpensAverageTheEntryPriceAndPayOnlyTheFees) {
  SetLast(kSwap, "100");
  const Order first = Place(kSwap, "a", Direction::Long, Side::Buy, "2", "100");
  MatchAndForget();
  SetLast(kSwap, "110");
  const Order second = Place(kSwap, "b", Direction::Long, Side::Buy, "2", "110");
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(strategy().calls, (Calls{"order b Complete", "position Long", "margin"}));
  EXPECT_EQ(Holding(kSwap, Direction::Long), "4 @ 105") << "(2 × 100 + 2 × 110) ÷ 4";
  EXPECT_EQ(Copy(first).deal_fee, D("0.1"));
  EXPECT_EQ(Copy(second).deal_fee, D("0.11"));
  EXPECT_EQ(Copy(Margin()).total, D("999.79")) << "1000 − 0.1 − 0.11: no value moves";
  EXPECT_EQ(Copy(SideOf(kSwap, Direction::Long)).frozen_margin, D("42")) << "4 × 105 ÷ 10";

  // The same on the short side.
  strategy().calls.clear();
  Place(kSwap, "s", Direction::Short, Side::Sell, "1", "100");
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(strategy().calls, (Calls{"order s Complete", "position Short", "margin"}));
  EXPECT_EQ(Holding(kSwap, Direction::Short), "1 @ 110");
}

// Closing at the last price turns the closed quantity's unrealised profit into margin: the
// equity changes by the fee alone, whether the close is whole or partial, a profit or a loss.
TEST_F(MatchingTest, ClosingASwapChangesTheEquityByTheFeeAlone) {
  struct Case {
    Direction direction;
    const char* open_at;
    const char* close_at;
    const char* limit;  // of the closing order
    const char* close_size;
    const char* realised;  // (close − open) × size for a long, (open − close) × size for a short
    const char* left;
    const char* reason;
  };
  const Case cases[] = {
      {Direction::Long, "100", "110", "110", "2", "20", "0 @ 0", "a long closed at a profit"},
      {Direction::Long, "100", "95", "95", "2", "-10", "0 @ 0", "a long closed at a loss"},
      {Direction::Short, "100", "90", "90", "2", "20", "0 @ 0", "a short closed at a profit"},
      {Direction::Short, "100", "104", "104", "2", "-8", "0 @ 0", "a short closed at a loss"},
      {Direction::Long, "100", "110", "110", "0.5", "5.0", "1.5 @ 100",
       "a partial close keeps the entry price"},
      {Direction::Long, "100", "110", "105", "2", "20", "0 @ 0",
       "a long sold below the last price realises at the fill price"},
      {Direction::Short, "100", "90", "95", "2", "20", "0 @ 0",
       "a short bought back above the last price realises at the fill price"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Build();
    const Side open_side = c.direction == Direction::Long ? Side::Buy : Side::Sell;
    const Side close_side = c.direction == Direction::Long ? Side::Sell : Side::Buy;
    SetLast(kSwap, c.open_at);
    Place(kSwap, "open" + std::to_string(n), c.direction, open_side, "2", c.open_at);
    MatchAndForget();
    SetLast(kSwap, c.close_at);
    ASSERT_TRUE(Flush(context()).ok());
    const Decimal equity_before = *GetEquity(context());
    const Decimal margin_before = Copy(Margin()).total;

    const Order close =
        Place(kSwap, "close" + std::to_string(n++), c.direction, close_side, c.close_size,
              c.limit);
    ASSERT_TRUE(Match().ok()) << c.reason;
    const Decimal fee = Copy(close).deal_fee;
    EXPECT_EQ(fee, *D(c.close_at).Mul(D(c.close_size))->Mul(D("0.0005"))) << c.reason;
    EXPECT_EQ(Copy(Margin()).total, *margin_before.Add(D(c.realised))->Sub(fee)) << c.reason;
    EXPECT_EQ(*GetEquity(context()), *equity_before.Sub(fee)) << c.reason;
    EXPECT_EQ(Holding(kSwap, c.direction), c.left) << c.reason;
  }
}

// Fills of one pair are settled and reported one by one in book order, a later order being
// tested only after the earlier one's hooks; a removal moves the last entry into the hole.
TEST_F(MatchingTest, OrdersAreTestedInBookOrderEachFillReportedBeforeTheNext) {
  SetLast(kSwap, "100");
  Place(kSwap, "a", Direction::Long, Side::Buy, "1", "101");
  const Order b = Place(kSwap, "b", Direction::Long, Side::Buy, "1", "99");
  const Order c = Place(kSwap, "c", Direction::Short, Side::Sell, "1", "100");
  strategy().action = [&](const std::string& call) {
    if (call == "order a Complete") {
      EXPECT_EQ(Copy(b).status, OrderStatus::New) << "b is not tested yet";
      EXPECT_EQ(BookIds(kSwap), (std::vector<std::string>{"c", "b"}));
    }
    if (call == "order b Pending") {
      EXPECT_EQ(Copy(c).status, OrderStatus::New);
    }
  };
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(strategy().calls,
            (Calls{"order a Complete", "position Long", "margin", "order b Pending",
                   "order c Complete", "position Short", "margin"}));
  EXPECT_EQ(BookIds(kSwap), (std::vector<std::string>{"b"}));
}

// Without a last price a pair does not trade: its orders stay as they are, New ones included,
// and nothing is reported; the other pairs are matched as usual.
TEST_F(MatchingTest, PairWithoutALastPriceIsLeftAlone) {
  const Order spot = Place(kSpot, "s", Direction::Long, Side::Buy, "1", "10");
  const Order swap = Place(kSwap, "w", Direction::Long, Side::Buy, "1", "100");
  SetLast(kSwap, "200");
  const VolumeData cash = Copy(Cash());
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(strategy().calls, (Calls{"order w Pending"}));
  EXPECT_EQ(Copy(spot).status, OrderStatus::New);
  EXPECT_EQ(BookIds(kSpot), (std::vector<std::string>{"s"}));
  EXPECT_EQ(Copy(Cash()).total, cash.total);
  EXPECT_EQ(Copy(swap).status, OrderStatus::Pending);
}

// The first hook that fails ends the pass with its error: the fill that it reports stays
// settled, the hooks after it are not called and the next order is not tested.
TEST_F(MatchingTest, FailingHookEndsThePassAfterTheSettledFill) {
  struct Case {
    const char* fail_at;
    Calls calls;
  };
  const Case cases[] = {
      {"order a", {"order a Complete"}},
      {"position", {"order a Complete", "position Long"}},
      {"margin", {"order a Complete", "position Long", "margin"}},
  };
  for (const Case& c : cases) {
    Build();
    strategy().fail_at = c.fail_at;
    SetLast(kSwap, "100");
    const Order a = Place(kSwap, "a", Direction::Long, Side::Buy, "2", "100");
    const Order b = Place(kSwap, "b", Direction::Long, Side::Buy, "1", "100");
    const Status matched = Match();
    ASSERT_FALSE(matched.ok()) << c.fail_at;
    EXPECT_EQ(matched.error().kind(), Error::Kind::kForeign) << c.fail_at;
    EXPECT_EQ(matched.error().foreign(), strategy().marker) << c.fail_at;
    EXPECT_EQ(strategy().calls, c.calls) << c.fail_at;
    EXPECT_EQ(Copy(a).status, OrderStatus::Complete) << c.fail_at;
    EXPECT_EQ(Holding(kSwap, Direction::Long), "2 @ 100") << c.fail_at;
    EXPECT_EQ(Copy(Margin()).total, D("999.9")) << c.fail_at << ": 1000 − 0.1";
    EXPECT_EQ(Copy(b).status, OrderStatus::New) << c.fail_at;
    EXPECT_EQ(BookIds(kSwap), (std::vector<std::string>{"b"})) << c.fail_at;
  }
}

// A hook may cancel or place orders during the pass: a cancelled order of the snapshot is
// skipped, and an order entered during the pass (even one that replaces an id of the snapshot)
// waits for the next minute.
TEST_F(MatchingTest, OrdersChangedByHooksDuringThePass) {
  SetLast(kSwap, "100");
  Place(kSwap, "a", Direction::Long, Side::Buy, "1", "100");
  const Order cancelled = Place(kSwap, "b", Direction::Long, Side::Buy, "1", "100");
  const Order replaced = Place(kSwap, "c", Direction::Long, Side::Buy, "1", "100");
  Place(kSwap, "d", Direction::Long, Side::Buy, "1", "90");
  Order replacement, added;
  strategy().action = [&](const std::string& call) {
    if (call != "order a Complete") return;
    Cancel(kSwap, "b");
    replacement = Place(kSwap, "c", Direction::Long, Side::Buy, "1", "100");
    added = Place(kSwap, "e", Direction::Long, Side::Buy, "1", "100");
  };
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(strategy().calls,
            (Calls{"order a Complete", "position Long", "margin", "order d Pending"}));
  EXPECT_EQ(Copy(cancelled).status, OrderStatus::Cancel);
  EXPECT_EQ(Copy(replaced).status, OrderStatus::New) << "out of the book, never matched";
  EXPECT_EQ(Copy(replacement).status, OrderStatus::New) << "entered during the pass";
  EXPECT_EQ(Copy(added).status, OrderStatus::New) << "entered during the pass";

  strategy().action = nullptr;
  strategy().calls.clear();
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(Copy(replacement).status, OrderStatus::Complete) << "matched at the next minute";
  EXPECT_EQ(Copy(added).status, OrderStatus::Complete);
}

// No lock is held while a hook runs (RecordingStrategy checks every record in every hook), so a
// hook may change the very position it is told about, place orders and recompute the account
// without waiting on the engine.
TEST_F(MatchingTest, HooksMayWriteThePositionTheyAreToldAbout) {
  SetLast(kSpot, "10");
  SetLast(kSwap, "100");
  Place(kSpot, "s", Direction::Long, Side::Buy, "1", "10");
  Place(kSwap, "w", Direction::Long, Side::Buy, "1", "100");
  const Codes filled_in_order[] = {kSpot, kSwap};
  int positions = 0;
  strategy().action = [&](const std::string& call) {
    if (!call.starts_with("position")) return;
    ASSERT_EQ(strategy().held_locks, std::vector<std::string>{}) << "writing would hang";
    const Codes code = filled_in_order[positions++];
    PositionOf(code).Write([](PositionData&) {});
    SideOf(code, Direction::Long).Write([](DirectionPositionData& s) {
      s.size.Write([](VolumeData&) {});
    });
    Place(code, "placed", Direction::Long, Side::Buy, "1", "5");
    ASSERT_TRUE(Flush(context()).ok());
  };
  ASSERT_TRUE(Match().ok());
  EXPECT_EQ(strategy().calls,
            (Calls{"order s Complete", "position Long", "cash", "order w Complete",
                   "position Long", "margin"}));
  EXPECT_EQ(BookIds(kSpot), (std::vector<std::string>{"placed"})) << "waits for the next minute";
  EXPECT_EQ(BookIds(kSwap), (std::vector<std::string>{"placed"}));
  EXPECT_EQ(Copy(Cash()).frozen, D("5")) << "the spot order placed from the hook";
  EXPECT_EQ(Copy(Margin()).frozen, D("10.5")) << "the swap order's 0.5 and the held long's 10";
}

// A hook may even start another pass (a run launched from a hook): each pass walks its own
// snapshot, however large the inner one, and the outer one skips what the inner one settled.
TEST_F(MatchingTest, PassStartedFromAHookKeepsTheOuterSnapshot) {
  SetLast(kSwap, "100");
  Place(kSwap, "a", Direction::Long, Side::Buy, "1", "100");
  const Order z = Place(kSwap, "z", Direction::Long, Side::Buy, "1", "90");
  std::vector<Order> inner;
  strategy().action = [&](const std::string& call) {
    if (call != "order a Complete") return;
    for (int i = 0; i < 50; ++i) {
      inner.push_back(Place(kSwap, "n" + std::to_string(i), Direction::Long, Side::Buy, "1",
                            "100"));
    }
    ASSERT_TRUE(Match().ok());
  };
  ASSERT_TRUE(Match().ok());
  const Calls& calls = strategy().calls;
  ASSERT_EQ(calls.size(), 1 + 1 + 50 * 3 + 2);
  EXPECT_EQ(calls[1], "order z Pending") << "the inner pass tests z first";
  EXPECT_EQ(calls[2], "order n0 Complete");
  EXPECT_EQ((Calls{calls.end() - 2, calls.end()}), (Calls{"position Long", "margin"}))
      << "the outer pass reports a, then finds nothing more to do";
  for (const Order& order : inner) EXPECT_EQ(Copy(order).status, OrderStatus::Complete);
  EXPECT_EQ(Copy(z).status, OrderStatus::Pending);
  EXPECT_EQ(Holding(kSwap, Direction::Long), "51 @ 100") << "each order filled once";
}

// A Decimal fault during the settlement is a fatal error: the pass stops before any hook.
TEST_F(MatchingTest, OverflowInASettlementIsFatal) {
  SetLast(kSwap, "10000000000000000000");
  Place(kSwap, "huge", Direction::Long, Side::Buy, "10000000000000000000", "10000000000000000000");
  const Status matched = Match();
  ASSERT_FALSE(matched.ok());
  EXPECT_EQ(matched.error().kind(), Error::Kind::kFatal);
  EXPECT_EQ(matched.error().text(), "Multiplication overflowed");
  EXPECT_TRUE(strategy().calls.empty());
}

}  // namespace
}  // namespace quorix
