// Order admission and cancellation by the backtest runtime, reached through the context as order
// entry reaches it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/account.h"
#include "core/engine/backtest.h"
#include "core/records/symbol.h"
#include "quiet_strategy.h"

namespace quorix {
namespace {

// Both helpers dereference the parse result directly; every literal passed to them here is a valid
// decimal or a known pair name.
Decimal D(const char* text) { return *Decimal::Parse(text); }
Codes Code(const char* name) { return *EnumFromName<Codes>(name); }

// What __on_order__ saw: the order, its status then, and the frozen balances then (which show
// whether the recomputation ran before the hook).
struct OrderCall {
  Order order;
  // Read at hook time, because the same order record changes later; a cancellation, for one, turns
  // its status to Cancel.
  OrderStatus status;
  // Kept as text instead of Volume handles, because a handle read later shows the balance as it is
  // then, not as it was at the hook.
  std::string cash_frozen;
  std::string margin_frozen;
};

// Records the order hook; `on_order` may act inside it, and `fail` makes it fail afterwards.
class RecordingStrategy final : public test_support::QuietStrategy {
 public:
  std::vector<OrderCall> orders;
  std::function<void(const Order&)> on_order;
  bool fail = false;
  // Shared, so that the foreign error handed back can be matched by identity against this very
  // object.
  std::shared_ptr<test_support::Marker> marker = std::make_shared<test_support::Marker>();

  Status OnOrder(const Order& order) override {
    // Reads the cash and margin handles under the context, then formats their frozen values at
    // once.
    const auto [cash, margin] = context.Read([](const ContextData& c) {
      return std::pair(c.cash, c.margin);
    });
    // Recorded before on_order runs, so a nested placement or cancellation made by on_order is
    // logged after the call that caused it.
    orders.push_back(OrderCall{order, order.Read(&OrderData::status),
                               cash.Read(&VolumeData::frozen).ToString(),
                               margin.Read(&VolumeData::frozen).ToString()});
    if (on_order) on_order(order);
    // The failure comes after recording and after on_order, so a test sees both the hook's record
    // and the error.
    if (fail) return Error::Foreign(marker);
    return {};
  }
  Status OnMargin() override { return {}; }
};

using Factory = test_support::FactoryOf<RecordingStrategy>;

// A built backtest with 100 of cash and 100 of margin, the spot pair PURR and the swaps BTC_SWAP
// and ETH_SWAP at leverage 10, reached through the context's runtime. It goes with the fixture.
class Account {
 public:
  // Each Account builds its own backtest, so no two cases share balances, books or hook logs.
  Account() {
    BacktestSettings settings;
    settings.begin = "2024-01-01";
    settings.end = "2024-01-02";
    settings.cash = Decimal::FromInt(100);
    settings.margin = Decimal::FromInt(100);
    // The last value of each entry is the leverage. PURR's 1 and the swaps' 10 are the divisors in
    // the margin figures that the tests work out.
    settings.symbols = {
        {Code("PURR"), D("0.001"), D("0.0005"), Decimal::FromInt(1)},
        {Code("BTC_SWAP"), D("0.00045"), D("0.00015"), Decimal::FromInt(10)},
        {Code("ETH_SWAP"), D("0.00045"), D("0.00015"), Decimal::FromInt(10)},
    };
    Result<std::shared_ptr<BacktestRuntime>> built = BuildBacktest(settings, factory_);
    // EXPECT instead of ASSERT, because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(built.ok()) << built.error().Describe();
    engine_ = *built;
    context_ = engine_->record().Read(&BacktestData::context);
    // The context holds the runtime only weakly. Locking it here keeps a shared_ptr for the
    // Account's life and reaches the runtime the way order entry does.
    runtime_ = context_.Read(&ContextData::runtime).lock();
  }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  Runtime& runtime() { return *runtime_; }
  RecordingStrategy& strategy() { return *factory_.strategy; }
  const Context& context() const { return context_; }

  Result<PlaceOrderOutcome> Place(const char* code, Direction direction, Side side,
                                  const char* size, const char* price,
                                  std::optional<std::string> id = std::nullopt,
                                  std::optional<std::string> remark = std::nullopt) {
    // With no id, the runtime makes one itself, as GeneratesVersionSevenIdsInCreationOrder checks.
    return runtime_->PlaceOrder(Code(code), direction, side, D(size), D(price), std::move(id),
                                std::move(remark));
  }
  // An order that must be admitted.
  Order Admit(const char* code, Direction direction, Side side, const char* size,
              const char* price, std::optional<std::string> id = std::nullopt) {
    Result<PlaceOrderOutcome> placed = Place(code, direction, side, size, price, std::move(id));
    EXPECT_TRUE(placed.ok() && placed->accepted && placed->order);
    return *placed->order;
  }

  Position PositionOf(const char* code) const {
    const SymbolMap symbols = context_.Read(&ContextData::symbols);
    // Every code passed here is one of the backtest's pairs, so the pointer from Get is
    // dereferenced directly.
    const Symbol symbol = symbols.Read([&](const SymbolTable& t) { return *t.Get(Code(code)); });
    return symbol.Read(&SymbolData::position);
  }
  DirectionPosition SideOf(const char* code, Direction direction) const {
    return PositionOf(code).Read([&](const PositionData& p) {
      // The long and short sides are separate records, so a request on one side never counts what
      // the other holds; the last admission case depends on this.
      return direction == Direction::Long ? p.long_side : p.short_side;
    });
  }
  Volume SideSize(const char* code, Direction direction) const {
    return SideOf(code, direction).Read(&DirectionPositionData::size);
  }
  // Holdings as a fill leaves them, followed by the recomputation that works out what is free.
  void Hold(const char* code, Direction direction, const char* size) {
    // Only the total is set, as a fill leaves it. The flush then works out frozen and available
    // from it and from the orders in the book.
    SideSize(code, direction).Write([&](VolumeData& v) { v.total = D(size); });
    ASSERT_TRUE(Flush(context_).ok());
  }
  std::vector<std::string> BookIds(const char* code) const {
    const OrderBook book = PositionOf(code).Read(&PositionData::orders);
    return book.Read([](const OrderTable& table) {
      std::vector<std::string> ids;
      // Ids come out in the table's own order, which the tests pin down: insertion order, with a
      // removed slot filled by the last entry.
      for (const auto& entry : table) ids.push_back(entry.first);
      return ids;
    });
  }
  std::optional<Order> InBook(const char* code, const std::string& id) const {
    const OrderBook book = PositionOf(code).Read(&PositionData::orders);
    return book.Read([&](const OrderTable& table) -> std::optional<Order> {
      // Get gives null for an unknown id. The Order is copied out of the lambda so the caller can
      // use it after the read.
      const Order* order = table.Get(id);
      return order == nullptr ? std::nullopt : std::optional<Order>(*order);
    });
  }
  // A member pointer lets one helper serve both cash and margin. The result is text so that checks
  // compare the exact scale.
  std::string Frozen(Volume ContextData::*balance) const {
    return context_.Read(balance).Read(&VolumeData::frozen).ToString();
  }

 private:
  // Keeps the strategy it made, which strategy() returns and whose hook log the tests inspect.
  Factory factory_;
  // The engine that BuildBacktest made, which owns the backtest; the context refers to it.
  std::shared_ptr<BacktestRuntime> engine_;
  Context context_;
  // Held for the Account's life so the runtime stays reachable while tests call it; engine_ keeps
  // the backtest itself.
  std::shared_ptr<Runtime> runtime_;
};

struct AdmissionCase {
  const char* reason;
  const char* code;
  Direction direction;
  Side side;
  // Holdings before the request: the long and the short side's size.
  const char* long_held;
  const char* short_held;
  // Decimal text whose scale shows up unchanged in the refusal message.
  const char* size;
  const char* price;
  // Empty when the request is admitted.
  const char* refusal;
};

// Cash and margin are 100; the swaps' leverage is 10.
const AdmissionCase kAdmissionCases[] = {
    {"spot buy of exactly the free cash", "PURR", Direction::Long, Side::Buy, "0", "0", "1",
     "100", ""},
    {"spot buy one cent beyond it", "PURR", Direction::Long, Side::Buy, "0", "0", "1", "100.01",
     "资金不足. 交易对: PURR, 数量: 1, 可用资金: 100, 所需资金: 100.01"},
    {"the requirement keeps the product's scale", "PURR", Direction::Long, Side::Buy, "0", "0",
     "10", "10.5", "资金不足. 交易对: PURR, 数量: 10, 可用资金: 100, 所需资金: 105.0"},
    {"spot sell of the whole holding", "PURR", Direction::Long, Side::Sell, "3", "0", "3", "7",
     ""},
    {"spot sell beyond the holding", "PURR", Direction::Long, Side::Sell, "3", "0", "3.1", "7",
     "持仓不足. 交易对: PURR, 数量: 3.1, 可用持仓: 3"},
    {"spot sell with no coins", "PURR", Direction::Long, Side::Sell, "0", "0", "1", "7",
     "持仓不足. 交易对: PURR, 数量: 1, 可用持仓: 0"},
    {"open long needing exactly the free margin", "BTC_SWAP", Direction::Long, Side::Buy, "0",
     "0", "10", "100", ""},
    {"open long needing one cent more", "BTC_SWAP", Direction::Long, Side::Buy, "0", "0", "1",
     "1000.1", "保证金不足. 交易对: BTC_SWAP, 数量: 1, 可用保证金: 100, 所需保证金: 100.01"},
    {"the margin keeps the quotient's scale", "BTC_SWAP", Direction::Long, Side::Buy, "0", "0",
     "2", "600.5", "保证金不足. 交易对: BTC_SWAP, 数量: 2, 可用保证金: 100, 所需保证金: 120.1"},
    {"open short needing exactly the free margin", "BTC_SWAP", Direction::Short, Side::Sell, "0",
     "0", "10", "100", ""},
    {"open short needing one cent more", "BTC_SWAP", Direction::Short, Side::Sell, "0", "0", "1",
     "1000.1", "保证金不足. 交易对: BTC_SWAP, 数量: 1, 可用保证金: 100, 所需保证金: 100.01"},
    {"close long of the whole side", "BTC_SWAP", Direction::Long, Side::Sell, "2", "0", "2",
     "100", ""},
    {"close long beyond the side", "BTC_SWAP", Direction::Long, Side::Sell, "2", "0", "2.01",
     "100", "持仓不足. 交易对: BTC_SWAP, 数量: 2.01, 可用持仓: 2"},
    {"close short of the whole side", "BTC_SWAP", Direction::Short, Side::Buy, "0", "2", "2",
     "100", ""},
    {"close short beyond the short side, whatever the long side holds", "BTC_SWAP",
     Direction::Short, Side::Buy, "5", "2", "2.01", "100",
     "持仓不足. 交易对: BTC_SWAP, 数量: 2.01, 可用持仓: 2"},
};

// A spot buy needs size × price of free cash, so 10 × 10.5 = 105.0 against 100 is refused. An
// opening swap order needs size × price ÷ 10 of free margin: 10 × 100 ÷ 10 = 100 is just admitted,
// and 2 × 600.5 ÷ 10 = 120.1 is refused. Spot sells and closes are checked against the free size
// of the side they reduce.
TEST(AdmissionTest, ChecksEachKindOfOrderAgainstWhatIsFree) {
  for (const AdmissionCase& c : kAdmissionCases) {
    SCOPED_TRACE(c.reason);
    Account account;
    account.Hold(c.code, Direction::Long, c.long_held);
    account.Hold(c.code, Direction::Short, c.short_held);
    Result<PlaceOrderOutcome> placed =
        account.Place(c.code, c.direction, c.side, c.size, c.price, "id");
    // A refusal is still an ok Result with accepted false; only faults make the Result itself
    // fail, as FaultsChangeNothing shows.
    ASSERT_TRUE(placed.ok()) << placed.error().Describe();
    // An empty refusal text marks a case that must be admitted.
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(placed->accepted);
      EXPECT_TRUE(placed->order.has_value());
      EXPECT_FALSE(placed->message.has_value());
      EXPECT_EQ(account.BookIds(c.code), std::vector<std::string>{"id"});
      EXPECT_EQ(account.strategy().orders.size(), 1u);
    } else {
      EXPECT_FALSE(placed->accepted);
      EXPECT_FALSE(placed->order.has_value());
      EXPECT_EQ(placed->message, c.refusal);
      // A refusal changes nothing and tells the strategy nothing.
      EXPECT_TRUE(account.BookIds(c.code).empty());
      EXPECT_TRUE(account.strategy().orders.empty());
      // Both frozen balances stay at 0, because the refused request was never counted.
      EXPECT_EQ(account.Frozen(&ContextData::cash), "0");
      EXPECT_EQ(account.Frozen(&ContextData::margin), "0");
    }
  }
}

TEST(AdmissionTest, ASecondRequestSeesWhatTheFirstTiesUp) {
  Account account;
  account.Admit("PURR", Direction::Long, Side::Buy, "1", "60");
  // The first buy freezes 1 × 60 of cash, which leaves 40 free, so an identical second buy needing
  // 60 is refused although 100 was deposited.
  Result<PlaceOrderOutcome> second =
      account.Place("PURR", Direction::Long, Side::Buy, "1", "60");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->accepted);
  EXPECT_EQ(second->message, "资金不足. 交易对: PURR, 数量: 1, 可用资金: 40, 所需资金: 60");
}

TEST(AdmissionTest, BuildsTheOrderAsANewOrderAtTheContextsTime) {
  Account account;
  // The order's times follow the context's clock. One hour past the begin, which shows as
  // 2024-01-01 00:00 at +08:00, is 01:00.
  account.context().Write([](ContextData& c) { c.time = *c.time.PlusSeconds(3600); });
  Result<PlaceOrderOutcome> placed = account.Place("BTC_SWAP", Direction::Short, Side::Sell,
                                                   "0.50", "1.5", "mine", "why not");
  ASSERT_TRUE(placed.ok() && placed->accepted);
  const OrderData order = placed->order->Read([](const OrderData& o) { return o; });
  EXPECT_EQ(order.id, "mine");
  EXPECT_EQ(order.remark, "why not");
  EXPECT_EQ(order.create_time.ToString(), "2024-01-01 01:00:00 +08:00");
  EXPECT_EQ(order.update_time.ToString(), "2024-01-01 01:00:00 +08:00");
  // Size and price keep the request's scale: 0.50 stays 0.50.
  EXPECT_EQ(order.size.ToString(), "0.50");
  EXPECT_EQ(order.price.ToString(), "1.5");
  EXPECT_EQ(order.deal_size.ToString(), "0");
  EXPECT_EQ(order.deal_price.ToString(), "0");
  EXPECT_EQ(order.deal_fee.ToString(), "0");
  EXPECT_EQ(order.code, Code("BTC_SWAP"));
  EXPECT_EQ(order.direction, Direction::Short);
  EXPECT_EQ(order.side, Side::Sell);
  EXPECT_EQ(order.status, OrderStatus::New);
  // The recomputation after admission froze its margin: (0.50 × 1.5) ÷ 10 = 0.750 ÷ 10.
  EXPECT_EQ(order.frozen_margin.ToString(), "0.075");
  EXPECT_EQ(order.frozen_cash.ToString(), "0");
  // The book, the hook and the answer share one record.
  EXPECT_TRUE(account.InBook("BTC_SWAP", "mine") == *placed->order);
  ASSERT_EQ(account.strategy().orders.size(), 1u);
  EXPECT_TRUE(account.strategy().orders[0].order == *placed->order);
}

// With no id given, the runtime makes UUID version 7 ids: 32 lower-case hex digits, the version
// nibble at index 12 and the variant at index 16. These ids sort in creation order, which
// EXPECT_LT checks and the book order repeats.
TEST(AdmissionTest, GeneratesVersionSevenIdsInCreationOrder) {
  Account account;
  const Order first = account.Admit("BTC_SWAP", Direction::Long, Side::Buy, "1", "1");
  const Order second = account.Admit("BTC_SWAP", Direction::Long, Side::Buy, "1", "1");
  const std::string a = first.Read(&OrderData::id);
  const std::string b = second.Read(&OrderData::id);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '7') << id;  // the version nibble
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // the variant
  }
  EXPECT_LT(a, b);
  EXPECT_EQ(account.BookIds("BTC_SWAP"), (std::vector<std::string>{a, b}));
}

TEST(AdmissionTest, AnIdInTheBookIsReplacedInPlace) {
  Account account;
  const Order replaced = account.Admit("BTC_SWAP", Direction::Long, Side::Buy, "1", "10", "a");
  account.Admit("BTC_SWAP", Direction::Long, Side::Buy, "1", "10", "b");
  const Order replacement = account.Admit("BTC_SWAP", Direction::Long, Side::Buy, "3", "10", "a");
  EXPECT_EQ(account.BookIds("BTC_SWAP"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(account.InBook("BTC_SWAP", "a") == replacement);
  // The replaced order leaves the book untouched; only the orders in the book tie up margin.
  EXPECT_EQ(replaced.Read(&OrderData::status), OrderStatus::New);
  // 3 × 10 ÷ 10 = 3 for the new a plus 1 × 10 ÷ 10 = 1 for b; the replaced a's 1 is not added.
  EXPECT_EQ(account.Frozen(&ContextData::margin), "4");

  // The same id on another pair is an entry of that pair's own book.
  const Order other = account.Admit("ETH_SWAP", Direction::Long, Side::Buy, "1", "10", "a");
  EXPECT_EQ(account.BookIds("ETH_SWAP"), std::vector<std::string>{"a"});
  EXPECT_TRUE(account.InBook("BTC_SWAP", "a") == replacement);
  EXPECT_FALSE(other == replacement);
}

TEST(AdmissionTest, CancellationTakesTheOrderOutAndMarksItCancelled) {
  Account account;
  // Each order freezes 1 × 10 ÷ 10 = 1 of margin, the value the cancelled order keeps afterwards.
  const Order first = account.Admit("BTC_SWAP", Direction::Long, Side::Buy, "1", "10", "1st");
  account.Admit("BTC_SWAP", Direction::Long, Side::Buy, "1", "10", "2nd");
  account.Admit("BTC_SWAP", Direction::Long, Side::Buy, "1", "10", "3rd");
  // Cleared so that only the cancellation's hook call is counted below.
  account.strategy().orders.clear();

  Result<CancelOrderOutcome> cancelled = account.runtime().CancelOrder(Code("BTC_SWAP"), "1st");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->done);
  EXPECT_FALSE(cancelled->message.has_value());
  // The last entry moved into the freed place.
  EXPECT_EQ(account.BookIds("BTC_SWAP"), (std::vector<std::string>{"3rd", "2nd"}));
  const OrderData order = first.Read([](const OrderData& o) { return o; });
  EXPECT_EQ(order.status, OrderStatus::Cancel);
  EXPECT_EQ(order.frozen_margin.ToString(), "1");  // the last value, kept
  EXPECT_EQ(order.deal_size.ToString(), "0");
  ASSERT_EQ(account.strategy().orders.size(), 1u);
  EXPECT_TRUE(account.strategy().orders[0].order == first);
  EXPECT_EQ(account.strategy().orders[0].status, OrderStatus::Cancel);

  // A cancelled order is no longer found, nor is an id never given, nor one of another pair.
  for (const char* code : {"BTC_SWAP", "ETH_SWAP"}) {
    // 1st has left BTC_SWAP and was never in ETH_SWAP, and nope was never given. Each gives an ok
    // Result with done false and a message naming the pair and the id. None of them reaches the
    // hook or the book, as the checks after the loop show.
    for (const char* id : {"1st", "nope"}) {
      Result<CancelOrderOutcome> missing = account.runtime().CancelOrder(Code(code), id);
      ASSERT_TRUE(missing.ok());
      EXPECT_FALSE(missing->done);
      EXPECT_EQ(missing->message,
                "订单不存在. 交易对: " + std::string(code) + ", 订单id: " + id);
    }
  }
  EXPECT_EQ(account.BookIds("BTC_SWAP"), (std::vector<std::string>{"3rd", "2nd"}));
  EXPECT_EQ(account.strategy().orders.size(), 1u);
}

// What each kind of order ties up is recomputed before the hook hears of the admission, and again
// before it hears of the cancellation.
TEST(AdmissionTest, RecomputesTheAccountBeforeEachReport) {
  Account account;
  account.Hold("ETH_SWAP", Direction::Long, "3");
  // The PURR buy freezes 2 × 10 = 20 of cash. The BTC open freezes 2 × 100 ÷ 10 = 20 of margin.
  // The ETH close freezes 1 of the 3 held, which leaves 2 available.
  const Order buy = account.Admit("PURR", Direction::Long, Side::Buy, "2", "10");
  const Order open = account.Admit("BTC_SWAP", Direction::Long, Side::Buy, "2", "100");
  const Order close = account.Admit("ETH_SWAP", Direction::Long, Side::Sell, "1", "100");
  // A reference, so it also sees the calls that the cancellations add below.
  const std::vector<OrderCall>& calls = account.strategy().orders;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].cash_frozen, "20");
  EXPECT_EQ(calls[1].margin_frozen, "20");
  const Volume held = account.SideSize("ETH_SWAP", Direction::Long);
  EXPECT_EQ(held.Read(&VolumeData::frozen).ToString(), "1");
  EXPECT_EQ(held.Read(&VolumeData::avail).ToString(), "2");
  EXPECT_EQ(buy.Read(&OrderData::frozen_cash).ToString(), "20");

  // Cancels in admission order, so calls[3] reports the PURR buy's cancellation and calls[4] the
  // BTC open's.
  for (const Order& order : {buy, open, close}) {
    const auto [code, id] = order.Read([](const OrderData& o) { return std::pair(o.code, o.id); });
    ASSERT_TRUE(account.runtime().CancelOrder(code, id).ok());
  }
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3].cash_frozen, "0");
  EXPECT_EQ(calls[4].margin_frozen, "0");
  EXPECT_EQ(held.Read(&VolumeData::frozen).ToString(), "0");
  EXPECT_EQ(held.Read(&VolumeData::avail).ToString(), "3");
  // The cancelled order keeps its last frozen cash, though the account's frozen cash is back to 0.
  EXPECT_EQ(buy.Read(&OrderData::frozen_cash).ToString(), "20");
}

TEST(AdmissionTest, AFailingHookIsReturnedWithTheChangeInEffect) {
  Account account;
  account.strategy().fail = true;
  Result<PlaceOrderOutcome> placed =
      account.Place("BTC_SWAP", Direction::Long, Side::Buy, "1", "10", "x");
  // The hook fails after the order is in the book. The caller gets the strategy's own foreign
  // error, but the admission stays in effect.
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error().kind(), Error::Kind::kForeign);
  EXPECT_EQ(placed.error().foreign(), account.strategy().marker);
  const std::optional<Order> order = account.InBook("BTC_SWAP", "x");
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(order->Read(&OrderData::status), OrderStatus::New);

  Result<CancelOrderOutcome> cancelled = account.runtime().CancelOrder(Code("BTC_SWAP"), "x");
  // The cancellation likewise completes: the order leaves the book and its margin is released
  // before the hook's error is returned.
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().foreign(), account.strategy().marker);
  EXPECT_TRUE(account.BookIds("BTC_SWAP").empty());
  // order still refers to the same record, so reading it now shows the status the cancellation
  // set.
  EXPECT_EQ(order->Read(&OrderData::status), OrderStatus::Cancel);
  EXPECT_EQ(account.Frozen(&ContextData::margin), "0");
}

// The hook runs with no engine lock held: it may enter and cancel orders itself, each nested
// call completing before the outer one returns.
TEST(AdmissionTest, TheHookMayEnterAndCancelOrders) {
  Account account;
  std::vector<std::string> nested;
  account.strategy().on_order = [&](const Order& order) {
    const auto [id, status] =
        order.Read([](const OrderData& o) { return std::pair(o.id, o.status); });
    // Only the outer order's admission acts. The nested admission and the cancellation call this
    // hook again, and acting on them too would recurse.
    if (id != "outer" || status != OrderStatus::New) return;
    // Outer's 1 × 10 ÷ 10 = 1 of margin is already frozen at this point, which leaves 99 free,
    // enough for the inner order's 1.
    Result<PlaceOrderOutcome> inner =
        account.Place("BTC_SWAP", Direction::Long, Side::Buy, "1", "10", "inner");
    nested.push_back(inner.ok() && inner->accepted ? "placed" : "refused");
    Result<CancelOrderOutcome> cancelled =
        account.runtime().CancelOrder(Code("BTC_SWAP"), "outer");
    nested.push_back(cancelled.ok() && cancelled->done ? "cancelled" : "not cancelled");
  };
  const Order outer = account.Admit("BTC_SWAP", Direction::Long, Side::Buy, "1", "10", "outer");
  EXPECT_EQ(nested, (std::vector<std::string>{"placed", "cancelled"}));
  EXPECT_EQ(account.BookIds("BTC_SWAP"), std::vector<std::string>{"inner"});
  EXPECT_EQ(outer.Read(&OrderData::status), OrderStatus::Cancel);
  std::vector<std::string> reported;
  for (const OrderCall& call : account.strategy().orders) {
    reported.push_back(call.order.Read(&OrderData::id));
  }
  // Outer's admission, then inner's admission, then outer's cancellation: each nested report came
  // before the outer Admit returned.
  EXPECT_EQ(reported, (std::vector<std::string>{"outer", "inner", "outer"}));
}

// Broken arithmetic and broken preconditions are internal faults, raised before anything changes.
TEST(AdmissionTest, FaultsChangeNothing) {
  struct Fault {
    const char* reason;
    const char* code;
    Direction direction;
    const char* size;
    const char* text;
  };
  // Each fault is a kFatal error, not a refusal with a message.
  const Fault faults[] = {
      {"price × size overflows", "BTC_SWAP", Direction::Long, "79228162514264337593543950335",
       "Multiplication overflowed"},
      {"a pair outside the backtest", "SOL_SWAP", Direction::Long, "1",
       "order request for a pair outside the backtest"},
      {"a spot short", "PURR", Direction::Short, "1", "order request to short a spot pair"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.reason);
    Account account;
    // Every request is a buy at price 2, so only the pair, the direction and the size differ
    // between cases.
    Result<PlaceOrderOutcome> placed = account.Place(f.code, f.direction, Side::Buy, f.size, "2");
    ASSERT_FALSE(placed.ok());
    EXPECT_EQ(placed.error().kind(), Error::Kind::kFatal);
    EXPECT_EQ(placed.error().text(), f.text);
    // Only BTC_SWAP and PURR are checked, because SOL_SWAP has no book in this backtest.
    EXPECT_TRUE(account.BookIds("BTC_SWAP").empty());
    EXPECT_TRUE(account.BookIds("PURR").empty());
    EXPECT_TRUE(account.strategy().orders.empty());
  }
}

}  // namespace
}  // namespace quorix
