// The shared records and their arithmetic: the lock and the handle, orders and the frozen size of
// an order book, position sides and positions.
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/catalogue/codes.h"
#include "core/records/order.h"
#include "core/records/position.h"
#include "core/records/symbol.h"
#include "core/records/volume.h"
#include "core/support/rw_lock.h"
#include "core/support/shared_record.h"
#include "core/values/decimal.h"

namespace quorix {
namespace {

// Parses a decimal literal and dereferences the result unchecked, so each literal passed here has
// to be one that parses; every call site in this file uses a literal written in the test.
Decimal D(const char* text) { return *Decimal::Parse(text); }
// Looks up a pair code by its name and dereferences the result unchecked, so each name given here
// must name a known Codes value, such as "BTC_SWAP" or "PURR".
Codes Code(const char* name) { return *EnumFromName<Codes>(name); }

// --- RwLock and Shared<T> ---------------------------------------------------------------------

TEST(RwLockTest, ReadersShareAndAWriterExcludesEveryone) {
  // Every call here is a non-blocking try, so the whole sequence runs on one thread. Each
  // successful try is matched by its unlock before the test ends, which leaves the lock free.
  RwLock lock;
  ASSERT_TRUE(lock.TryLockShared());
  EXPECT_TRUE(lock.TryLockShared()) << "a second reader joins";
  EXPECT_FALSE(lock.TryLock()) << "no writer while readers hold it";
  lock.UnlockShared();
  EXPECT_FALSE(lock.TryLock()) << "one reader still holds it";
  lock.UnlockShared();
  ASSERT_TRUE(lock.TryLock()) << "free once every reader left";
  EXPECT_FALSE(lock.TryLockShared()) << "no reader while a writer holds it";
  EXPECT_FALSE(lock.TryLock()) << "no second writer";
  lock.Unlock();
  EXPECT_TRUE(lock.TryLockShared()) << "free again after the writer";
  lock.UnlockShared();
}

// The lock without atomics answers every try as the atomic one does, through the same sequence
// of readers and writers coming and going.
TEST(SerialRwLockTest, AnswersEveryTryAsRwLockDoes) {
  // Names the four operations. The two unlock steps have no outcome of their own, so apply reports
  // true for them, and the atomic lock and the serial lock then agree on those rows trivially.
  enum class Step { kTryRead, kTryWrite, kUnlockRead, kUnlockWrite };
  // Repeats the reader and writer sequence of the test above and adds one last reader after the
  // writer has left. The empty reasons mark the unlock rows, whose answer is always true.
  const std::pair<Step, const char*> steps[] = {
      {Step::kTryRead, "a first reader"},
      {Step::kTryRead, "a second reader joins"},
      {Step::kTryWrite, "no writer beside readers"},
      {Step::kUnlockRead, ""},
      {Step::kTryWrite, "one reader still holds it"},
      {Step::kUnlockRead, ""},
      {Step::kTryWrite, "free once every reader left"},
      {Step::kTryRead, "no reader beside a writer"},
      {Step::kTryWrite, "no second writer"},
      {Step::kUnlockWrite, ""},
      {Step::kTryWrite, "free again after the writer"},
      {Step::kUnlockWrite, ""},
      {Step::kTryRead, "and for a reader"},
      {Step::kUnlockRead, ""},
  };
  RwLock atomic;
  SerialRwLock serial;
  // A generic lambda whose parameter is auto& lets one body drive both RwLock and SerialRwLock.
  // The two types only need the same four member names; they need no common base type.
  auto apply = [](auto& lock, Step step) {
    switch (step) {
      case Step::kTryRead:
        return lock.TryLockShared();
      case Step::kTryWrite:
        return lock.TryLock();
      case Step::kUnlockRead:
        lock.UnlockShared();
        return true;
      case Step::kUnlockWrite:
        lock.Unlock();
        return true;
    }
    // Reached only if step holds a value outside the four enumerators. It keeps every path of the
    // lambda returning a bool.
    return false;
  };
  // The atomic lock's answer is taken first and serves as the expected one. Both locks get the
  // same steps in the same order, so their states stay alike as long as every answer matches.
  for (const auto& [step, reason] : steps) {
    const bool expected = apply(atomic, step);
    EXPECT_EQ(apply(serial, step), expected) << reason;
  }
}

// Writers on several threads keep two fields equal; readers must never see them differ, and no
// increment may be lost. A lock that let two writers in, or a reader in beside a writer, fails.
TEST(RwLockTest, SerialisesWritersAgainstReadersAcrossThreads) {
  // Both counters go up together inside one write. A reader that sees them unequal has looked at a
  // record in the middle of a write.
  struct Pair {
    long a = 0;
    long b = 0;
  };
  // The handle is const, yet Write is called on it below. So constness here applies to the handle,
  // not to the record it shares.
  const Shared<Pair> record = Shared<Pair>::Make();
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  // Keeps one tally per thread, indexed by t. Each thread writes only its own entry, so the
  // tallies need no locking of their own.
  std::vector<int> torn(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so that each thread keeps its own index. Everything else is captured
    // by reference, which holds because every thread is joined before the test reads anything or
    // returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        record.Write([](Pair& p) {
          ++p.a;
          ++p.b;
        });
        // This read takes its lock only after the write above has released its own, so other
        // threads' writes can come in between. The check still holds, because every complete write
        // leaves a equal to b.
        if (!record.Read([](const Pair& p) { return p.a == p.b; })) ++torn[t];
      }
    });
  }
  // Joining first makes every thread's writes and tallies finished before they are checked.
  // Reading them earlier could catch the run halfway.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(torn[t], 0) << "thread " << t;
  // 4 threads times 20000 rounds gives 80000 increments to each field. long{kThreads} makes the
  // product a long. A single lost update would leave the total below 80000.
  EXPECT_EQ(record.Read(&Pair::a), long{kThreads} * kRounds);
  EXPECT_EQ(record.Read(&Pair::b), long{kThreads} * kRounds);
}

TEST(SharedRecordTest, HandlesShareOneRecordAndCompareByIdentity) {
  // Make creates a fresh record. Copying the handle into copy shares that record rather than
  // making a second one.
  const Volume a = Volume::Make();
  const Volume copy = a;
  const Volume other = Volume::Make();
  // Writes through the copy and reads through the original, so the 5 seen through a shows that
  // both handles reach one record.
  copy.Write([](VolumeData& v) { v.total = D("5"); });
  EXPECT_EQ(a.Read(&VolumeData::total), D("5")) << "a copied handle writes the same record";
  EXPECT_TRUE(a == copy);
  // other holds the default total too, so the contents match. The false here comes from ==
  // comparing which record each handle points to.
  EXPECT_FALSE(a == other) << "equal contents, different records";
  EXPECT_EQ(a.identity(), copy.identity());
  // A default-constructed handle points to no record, so valid() is false; a handle from Make is
  // valid.
  EXPECT_FALSE(Volume().valid());
  EXPECT_TRUE(a.valid());
}

// Each inner try runs from the same thread while the outer callback still holds the record's lock.
// A blocking Read or Write here would wait on the thread's own lock, so only the Try forms are
// used.
TEST(SharedRecordTest, TryReadAndTryWriteRefuseARecordThatIsHeld) {
  const Volume volume = Volume::Make();
  int calls = 0;
  volume.Read([&](const VolumeData&) {
    EXPECT_FALSE(volume.TryWrite([&](VolumeData&) { ++calls; })) << "held for reading";
  });
  volume.Write([&](VolumeData&) {
    EXPECT_FALSE(volume.TryRead([&](const VolumeData&) { ++calls; })) << "held for writing";
  });
  // Still 0 after both refusals, so a refused try never runs its callback.
  EXPECT_EQ(calls, 0) << "a refused attempt does not call";
  // Read and Write released their locks when they returned, so both tries now succeed and calls
  // reaches 2.
  EXPECT_TRUE(volume.TryWrite([&](VolumeData&) { ++calls; })) << "released after each use";
  EXPECT_TRUE(volume.TryRead([&](const VolumeData&) { ++calls; }));
  EXPECT_EQ(calls, 2);
}

// --- Orders and GetFronzeSize ----------------------------------------------------------------

Order MakeOrder(const std::string& id, Direction direction, Side side, OrderStatus status,
                const char* size, const char* deal_size, bool reduce_only = false) {
  // Every order built here is a BTC_SWAP order at a price of 100. Only the id, the direction, the
  // side, the status, the size, the deal size and reduce_only vary, which are the fields the tests
  // below set.
  OrderData order;
  order.flags.reduce_only = reduce_only;
  order.id = id;
  order.code = Code("BTC_SWAP");
  order.direction = direction;
  order.side = side;
  order.status = status;
  order.size = D(size);
  order.price = D("100");
  order.deal_size = D(deal_size);
  // Moves the data into a new shared record, so each call gives a distinct order handle.
  return Order::Make(std::move(order));
}

TEST(OrderTest, ActiveAndClosingFollowStatusAndCodes) {
  struct Case {
    Direction direction;
    Side side;
    bool closes;
  };
  // An order closes when its side is against its direction: a sell on a long, or a buy on a short.
  // The loop also checks that Opens is exactly the opposite of Closes for all four pairs.
  const Case cases[] = {
      {Direction::Long, Side::Buy, false},
      {Direction::Long, Side::Sell, true},
      {Direction::Short, Side::Buy, true},
      {Direction::Short, Side::Sell, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Closes(c.direction, c.side), c.closes) << EnumName(c.direction) << EnumName(c.side);
    EXPECT_EQ(Opens(c.direction, c.side), !c.closes) << EnumName(c.direction) << EnumName(c.side);
  }
  // New and Pending count as active; Complete and Cancel do not.
  EXPECT_TRUE(IsActive(OrderStatus::New));
  EXPECT_TRUE(IsActive(OrderStatus::Pending));
  EXPECT_FALSE(IsActive(OrderStatus::Complete));
  EXPECT_FALSE(IsActive(OrderStatus::Cancel));
}

TEST(OrderBookTest, FronzeSizeCountsActiveClosingOrdersOnly) {
  struct Case {
    Direction direction;
    Side side;
    OrderStatus status;
    const char* size;
    const char* deal_size;
    const char* frozen_long;
    const char* frozen_short;
    const char* reason;
    bool reduce_only = false;
  };
  // For an active order that closes, the frozen size is its size less its dealt size, and it lands
  // on the direction it closes: 2 - 0.5 = 1.5 on the long side. Orders that open, orders that are
  // filled or cancelled, and reduce-only orders freeze 0. The last two rows set the reduce_only
  // field, which defaults to false for the earlier rows.
  const Case cases[] = {
      {Direction::Long, Side::Sell, OrderStatus::New, "2", "0", "2", "0", "closes long"},
      {Direction::Long, Side::Sell, OrderStatus::Pending, "2", "0.5", "1.5", "0",
       "pending counts, less what is dealt"},
      {Direction::Short, Side::Buy, OrderStatus::New, "3", "0", "0", "3", "closes short"},
      {Direction::Long, Side::Buy, OrderStatus::New, "4", "0", "0", "0", "opens long"},
      {Direction::Short, Side::Sell, OrderStatus::New, "4", "0", "0", "0", "opens short"},
      {Direction::Long, Side::Sell, OrderStatus::Complete, "5", "5", "0", "0", "filled"},
      {Direction::Long, Side::Sell, OrderStatus::Cancel, "5", "0", "0", "0", "cancelled"},
      {Direction::Short, Side::Buy, OrderStatus::Cancel, "5", "0", "0", "0", "cancelled"},
      {Direction::Long, Side::Sell, OrderStatus::New, "6", "0", "0", "0",
       "a reduce-only close promises none of its side", true},
      {Direction::Short, Side::Buy, OrderStatus::Pending, "6", "1", "0", "0",
       "a reduce-only close promises none of its side", true},
  };
  // all collects every order, while each pass builds a fresh single book. So each row is checked
  // on its own, and the sum is then checked against the whole book.
  const OrderBook all = OrderBook::Make();
  Decimal expected_long;
  Decimal expected_short;
  // The ids run o0, o1, and so on, so InsertOrAssign always adds a new entry to all and never
  // replaces an earlier one.
  int next_id = 0;
  for (const Case& c : cases) {
    const std::string id = "o" + std::to_string(next_id++);
    const Order order =
        MakeOrder(id, c.direction, c.side, c.status, c.size, c.deal_size, c.reduce_only);
    const OrderBook single = OrderBook::Make();
    // The same order handle goes into both books, so they share one record.
    single.Write([&](OrderTable& t) { t.InsertOrAssign(id, order); });
    all.Write([&](OrderTable& t) { t.InsertOrAssign(id, order); });
    const Result<Decimal> frozen_long = GetFronzeSize(single, Direction::Long);
    const Result<Decimal> frozen_short = GetFronzeSize(single, Direction::Short);
    ASSERT_TRUE(frozen_long.ok() && frozen_short.ok()) << c.reason;
    // Comparing the printed text also checks the scale: the expected text is "1.5", not "1.50".
    EXPECT_EQ(frozen_long->ToString(), c.frozen_long) << c.reason;
    EXPECT_EQ(frozen_short->ToString(), c.frozen_short) << c.reason;
    // Sums the expected frozen sizes from the table: 2 + 1.5 on the long side and 3 on the short
    // side. These small sums cannot overflow, which is why the Add result is dereferenced
    // unchecked.
    expected_long = *expected_long.Add(D(c.frozen_long));
    expected_short = *expected_short.Add(D(c.frozen_short));
  }
  EXPECT_EQ(*GetFronzeSize(all, Direction::Long), expected_long) << "a whole book sums its orders";
  EXPECT_EQ(*GetFronzeSize(all, Direction::Short), expected_short);
  // A book with no orders freezes nothing, printed as "0".
  EXPECT_EQ(GetFronzeSize(OrderBook::Make(), Direction::Long)->ToString(), "0") << "empty book";
}

TEST(OrderBookTest, FronzeSizeOverflowIsFatal) {
  // The two entries hold one order whose size is the value named max. Each entry is accepted
  // alone, but adding the two overflows.
  const OrderBook book = OrderBook::Make();
  const char* max = "79228162514264337593543950335";
  const Order order = MakeOrder("big", Direction::Long, Side::Sell, OrderStatus::New, max, "0");
  book.Write([&](OrderTable& t) {
    t.InsertOrAssign("a", order);
    t.InsertOrAssign("b", order);
  });
  // The overflow comes back as a Result holding an error of kind kFatal, not as a wrapped or
  // clipped number.
  const Result<Decimal> frozen = GetFronzeSize(book, Direction::Long);
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.error().kind(), Error::Kind::kFatal);
  EXPECT_EQ(frozen.error().text(), "Addition overflowed");
  // Both the book and the order can be locked for writing again after the failure. This shows the
  // error path let go of every lock taken while summing.
  EXPECT_TRUE(book.TryWrite([](OrderTable&) {})) << "the book's lock is released";
  EXPECT_TRUE(order.TryWrite([](OrderData&) {})) << "the order's lock is released";
}

// --- Positions ---------------------------------------------------------------------------------

void Hold(const DirectionPosition& side, const char* total, const char* price) {
  // Sets the size's total and the entry price. The side's lock is held while the inner Write locks
  // the volume, which is a separate record with its own lock.
  side.Write([&](DirectionPositionData& s) {
    s.size.Write([&](VolumeData& v) { v.total = D(total); });
    s.price = D(price);
  });
}

TEST(PositionTest, NewPositionStartsEmpty) {
  const Codes code = Code("ETH_SWAP");
  const Position position = NewPosition(code, D("20"));
  // Returning p from the callback copies the PositionData out. The handles inside the copy still
  // share their records with the position.
  const PositionData data = position.Read([](const PositionData& p) { return p; });
  EXPECT_EQ(data.code, code);
  EXPECT_EQ(data.lever.ToString(), "20");
  for (const Decimal& amount : {data.frozen_cash, data.frozen_margin, data.pnl}) {
    EXPECT_TRUE(amount.IsZero());
  }
  EXPECT_EQ(data.orders.Read([](const OrderTable& t) { return t.size(); }), 0u);
  // The two handles compare by identity, so this checks that the long side and the short side are
  // two separate records.
  EXPECT_FALSE(data.long_side == data.short_side);
  // Holds references to the handles inside data, which outlives this array. This lets both sides
  // be checked by one loop.
  const struct {
    const DirectionPosition& side;
    Direction direction;
  } sides[] = {{data.long_side, Direction::Long}, {data.short_side, Direction::Short}};
  for (const auto& [side, direction] : sides) {
    const DirectionPositionData s = side.Read([](const DirectionPositionData& d) { return d; });
    EXPECT_EQ(s.direction, direction);
    EXPECT_EQ(s.code, code);
    EXPECT_TRUE(s.price.IsZero() && s.frozen_margin.IsZero() && s.pnl.IsZero());
    const VolumeData v = s.size.Read([](const VolumeData& d) { return d; });
    EXPECT_TRUE(v.total.IsZero() && v.avail.IsZero() && v.frozen.IsZero());
  }
  // Read on a member pointer returns the size field, which is a Volume handle. The handles
  // differing shows that the two sides do not share one volume.
  EXPECT_FALSE(data.long_side.Read(&DirectionPositionData::size) ==
               data.short_side.Read(&DirectionPositionData::size))
      << "each side has its own volume";
}

TEST(PositionTest, SidePnlIsSignedMoveTimesSize) {
  struct Case {
    Direction direction;
    const char* total;
    const char* price;
    const char* last;
    const char* pnl;
    const char* reason;
  };
  // pnl is (last - price) times total, with the sign flipped for a short. (110 - 100) × 2 = 20 for
  // a long and -20 for a short. (90 - 100) × 1 flipped gives 10. 0.25 × 0.5 = 0.125, whose scale
  // is 2 + 1 = 3. A zero total of any scale, or a zero or negative-zero last price, gives "0".
  const Case cases[] = {
      {Direction::Long, "2", "100", "110", "20", "long gains when the price rises"},
      {Direction::Short, "2", "100", "110", "-20", "short loses when the price rises"},
      {Direction::Short, "1", "100", "90", "10", "short gains when the price falls"},
      {Direction::Long, "0.5", "10.25", "10.5", "0.125", "exact fractions, scales add up"},
      {Direction::Long, "0", "100", "110", "0", "nothing held"},
      {Direction::Long, "0.000", "100", "110", "0", "a zero total of any scale"},
      {Direction::Long, "2", "100", "0", "0", "no price yet"},
      {Direction::Long, "2", "100", "-0.00", "0", "a negative zero price is zero"},
  };
  for (const Case& c : cases) {
    const DirectionPosition side = NewDirectionPosition(Code("BTC_SWAP"), c.direction);
    Hold(side, c.total, c.price);
    // Seeding 999 first shows that FlushPnl replaces the stored pnl rather than keeping it or
    // adding to it.
    side.Write([](DirectionPositionData& s) { s.pnl = D("999"); });
    const Result<Decimal> pnl = FlushPnl(side, D(c.last));
    ASSERT_TRUE(pnl.ok()) << c.reason;
    EXPECT_EQ(pnl->ToString(), c.pnl) << c.reason;
    // The result is checked twice: once as returned, and once as stored on the side.
    EXPECT_EQ(side.Read(&DirectionPositionData::pnl).ToString(), c.pnl) << c.reason << " (stored)";
  }
}

TEST(PositionTest, SideFrozenMarginIsNotionalOverLeverForHeldSwaps) {
  struct Case {
    const char* code;
    const char* total;
    const char* price;
    const char* lever;
    const char* margin;
    const char* reason;
  };
  // For a swap, the margin is total × price / lever: 3 × 50 / 10 = 15. The spot pair PURR ties up
  // 0. A zero total gives 0, even with a zero lever. 1 × 100 / 3 gives a quotient that ends after
  // 27 decimals.
  const Case cases[] = {
      {"BTC_SWAP", "3", "50", "10", "15", "swap side holding 3 at 50"},
      {"PURR", "3", "50", "1", "0", "spot sides tie up no margin"},
      {"BTC_SWAP", "0", "50", "10", "0", "nothing held, whatever the price"},
      {"BTC_SWAP", "0", "50", "0", "0", "a zero lever is not divided by when nothing is held"},
      {"BTC_SWAP", "1", "100", "3", "33.333333333333333333333333333", "inexact division"},
  };
  for (const Case& c : cases) {
    const DirectionPosition side = NewDirectionPosition(Code(c.code), Direction::Long);
    Hold(side, c.total, c.price);
    // Seeding 999 shows that FlushFrozenMargin overwrites the stored margin, including the rows
    // where the margin comes out as 0.
    side.Write([](DirectionPositionData& s) { s.frozen_margin = D("999"); });
    const Result<Decimal> margin = FlushFrozenMargin(side, D(c.lever));
    ASSERT_TRUE(margin.ok()) << c.reason;
    EXPECT_EQ(margin->ToString(), c.margin) << c.reason;
    EXPECT_EQ(side.Read(&DirectionPositionData::frozen_margin).ToString(), c.margin)
        << c.reason << " (stored)";
  }
}

// With 1 held at 100, a zero lever is divided by. The result is a kFatal error with the text
// "Division by zero", and the side's lock is free again afterwards.
TEST(PositionTest, SideFrozenMarginWithZeroLeverIsFatal) {
  const DirectionPosition side = NewDirectionPosition(Code("BTC_SWAP"), Direction::Short);
  Hold(side, "1", "100");
  const Result<Decimal> margin = FlushFrozenMargin(side, D("0"));
  ASSERT_FALSE(margin.ok());
  EXPECT_EQ(margin.error().kind(), Error::Kind::kFatal);
  EXPECT_EQ(margin.error().text(), "Division by zero");
  EXPECT_TRUE(side.TryWrite([](DirectionPositionData&) {})) << "the side's lock is released";
}

TEST(PositionTest, PositionPnlSumsSidesAndIgnoresAZeroPrice) {
  const Position position = NewPosition(Code("BTC_SWAP"), D("10"));
  // Copies the two side handles out of the position. Writes made through them below reach the
  // sides the position itself holds.
  const auto [long_side, short_side] = position.Read([](const PositionData& p) {
    return std::pair(p.long_side, p.short_side);
  });
  Hold(long_side, "2", "100");
  Hold(short_side, "1", "120");

  // (110 - 100) * 2 = 20 and (110 - 120) * -1 * 1 = 10.
  ASSERT_EQ(FlushPnl(position, D("110"))->ToString(), "30");
  EXPECT_EQ(position.Read(&PositionData::pnl).ToString(), "30");
  EXPECT_EQ(long_side.Read(&DirectionPositionData::pnl).ToString(), "20");
  EXPECT_EQ(short_side.Read(&DirectionPositionData::pnl).ToString(), "10");

  // At a last price of 0, the position's pnl becomes 0. The sides are not flushed, so they keep
  // the 20 and the 10 from the flush before.
  ASSERT_EQ(FlushPnl(position, D("0"))->ToString(), "0");
  EXPECT_EQ(position.Read(&PositionData::pnl).ToString(), "0") << "no price, no profit";
  EXPECT_EQ(long_side.Read(&DirectionPositionData::pnl).ToString(), "20")
      << "the sides keep their earlier pnl";
  EXPECT_EQ(short_side.Read(&DirectionPositionData::pnl).ToString(), "10");
}

TEST(SymbolTest, NewSymbolHoldsItsRatesAndANewPosition) {
  const Codes code = Code("BTC_SWAP");
  // The assertions below show the order of the arguments: the taker rate, then the maker rate,
  // then the lever handed to the new position.
  const Symbol symbol = NewSymbol(code, D("0.00045"), D("0.00020"), D("20"));
  const SymbolData data = symbol.Read([](const SymbolData& s) { return s; });
  EXPECT_EQ(data.code, code);
  EXPECT_EQ(data.taker.ToString(), "0.00045");
  EXPECT_EQ(data.maker.ToString(), "0.00020") << "the scale is kept";
  // last_price already holds a value right after NewSymbol, and that value prints as "0".
  EXPECT_EQ(data.last_price.value().ToString(), "0");
  EXPECT_EQ(data.position.Read(&PositionData::code), code);
  EXPECT_EQ(data.position.Read(&PositionData::lever).ToString(), "20");
}

}  // namespace
}  // namespace quorix
