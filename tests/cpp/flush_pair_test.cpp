// FlushPair must give exactly what Flush gives after a change confined to one pair, and
// FlushPrices after a change of the prices alone: two accounts built alike take the same random
// changes, one recomputed in full every time, the other pair by pair or price by price, and every
// stored amount (text form, so the scale counts) must agree after every change, and so must the
// spot cost basis summed over the positions that the pair-by-pair recomputations listed.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/account.h"
#include "core/records/context.h"
#include "core/records/symbol.h"

namespace quorix {
namespace {

const char* const kPairs[] = {"PURR", "HFUN", "BTC_SWAP", "ETH_SWAP", "UBTC", "SOL_SWAP"};

Context MakeAccount() {
  Context context = NewContext();
  const auto [cash, margin, symbols] = context.Read([](const ContextData& c) {
    return std::tuple(c.cash, c.margin, c.symbols);
  });
  cash.Write([](VolumeData& v) { v.total = v.avail = Decimal::FromInt(100000); });
  margin.Write([](VolumeData& v) { v.total = v.avail = Decimal::FromInt(50000); });
  for (const char* name : kPairs) {
    const Codes code = *EnumFromName<Codes>(name);
    const Decimal lever = IsSpot(code) ? Decimal::FromInt(1) : Decimal::FromInt(7);
    symbols.Write([&](SymbolTable& t) {
      t.InsertOrAssign(code, NewSymbol(code, *Decimal::Parse("0.0005"), *Decimal::Parse("0.0002"),
                                       lever));
    });
  }
  return context;
}

// One random change of one pair, drawn from `random` so that both accounts take the same one.
struct Change {
  Codes code{};
  int kind = 0;  // 0: add an order, 1: drop an order, 2: move a side's holding
  Direction direction = Direction::Long;
  Side side = Side::Buy;
  OrderStatus status = OrderStatus::New;
  Decimal size;
  Decimal price;
  std::size_t pick = 0;
  // A reduce-only closing order freezes none of its side.
  bool reduce_only = false;
};

Decimal RandomAmount(std::mt19937_64& random, int scale) {
  const auto mantissa = static_cast<std::int64_t>(random() % 5000 + 1);
  return *Decimal::FromParts(static_cast<uint128_t>(mantissa), static_cast<std::uint32_t>(scale),
                             false);
}

Change Draw(std::mt19937_64& random) {
  Change change;
  change.code = *EnumFromName<Codes>(kPairs[random() % std::size(kPairs)]);
  change.kind = static_cast<int>(random() % 3);
  change.direction =
      IsSpot(change.code) ? Direction::Long : static_cast<Direction>(random() % 2);
  change.side = static_cast<Side>(random() % 2);
  change.status = static_cast<OrderStatus>(random() % 4);
  change.size = RandomAmount(random, static_cast<int>(random() % 4));
  change.price = RandomAmount(random, static_cast<int>(random() % 3));
  change.pick = random();
  change.reduce_only = random() % 4 == 0;
  return change;
}

void Apply(const Context& context, const Change& change, int serial) {
  const Symbol symbol = context.Read(&ContextData::symbols).Read([&](const SymbolTable& t) {
    return *t.Get(change.code);
  });
  const Position position = symbol.Read(&SymbolData::position);
  const auto [book, long_side, short_side] = position.Read([](const PositionData& p) {
    return std::tuple(p.orders, p.long_side, p.short_side);
  });
  if (change.kind == 0) {
    OrderData order;
    order.id = "o" + std::to_string(serial);
    order.code = change.code;
    order.direction = change.direction;
    order.side = change.side;
    order.status = change.status;
    order.size = change.size;
    order.price = change.price;
    order.flags.reduce_only = change.reduce_only;
    book.Write([&](OrderTable& t) { t.InsertOrAssign(order.id, Order::Make(std::move(order))); });
  } else if (change.kind == 1) {
    book.Write([&](OrderTable& t) {
      if (!t.empty()) t.Erase(std::string(t.At(change.pick % t.size()).first));
    });
  } else {
    const DirectionPosition& side =
        change.direction == Direction::Long ? long_side : short_side;
    // Emptied in one of two ways: to the plain zero, or as a closing fill leaves a side, a zero
    // of the quantity's scale and no entry price.
    const bool emptied = change.pick % 4 == 0;
    const bool closed = change.pick % 8 == 4;
    side.Write([&](DirectionPositionData& d) {
      d.price = closed ? Decimal() : change.price;
      d.size.Write([&](VolumeData& v) {
        v.total = !emptied ? change.size
                  : closed ? *Decimal::FromParts(0, change.size.scale(), false)
                           : Decimal();
      });
    });
  }
}

void SetPrices(const Context& context, std::mt19937_64& random) {
  context.Read(&ContextData::symbols).Read([&](const SymbolTable& t) {
    for (const auto& [code, symbol] : t) {
      const Decimal price = random() % 5 == 0 ? Decimal() : RandomAmount(random, 2);
      symbol.Write([&](SymbolData& s) { s.last_price = price; });
    }
  });
}

std::string Snapshot(const Context& context) {
  std::string out;
  auto add = [&out](const Decimal& d) { out += d.ToString() + " "; };
  auto volume = [&](const Volume& v) {
    v.Read([&](const VolumeData& d) { add(d.total); add(d.avail); add(d.frozen); });
  };
  const auto [cash, margin, symbols, pnl] = context.Read([](const ContextData& c) {
    return std::tuple(c.cash, c.margin, c.symbols, c.pnl);
  });
  add(pnl);
  volume(cash);
  volume(margin);
  symbols.Read([&](const SymbolTable& t) {
    for (const auto& [code, symbol] : t) {
      symbol.Read(&SymbolData::position).Read([&](const PositionData& p) {
        add(p.frozen_cash); add(p.frozen_margin); add(p.pnl);
        for (const DirectionPosition* side : {&p.long_side, &p.short_side}) {
          side->Read([&](const DirectionPositionData& d) {
            add(d.price); add(d.frozen_margin); add(d.pnl); volume(d.size);
          });
        }
        p.orders.Read([&](const OrderTable& orders) {
          for (const auto& [id, order] : orders) {
            order.Read([&](const OrderData& o) { add(o.frozen_cash); add(o.frozen_margin); });
          }
        });
      });
    }
  });
  return out;
}

TEST(FlushPairTest, AgreesWithAFullRecomputationAfterEveryChange) {
  const Context full = MakeAccount();
  const Context by_pair = MakeAccount();
  std::mt19937_64 prices_a(7), prices_b(7), changes(11);
  for (int round = 0; round < 3000; ++round) {
    if (round % 25 == 0) {
      // A new minute: every price moves, and only the profit needs recomputing.
      SetPrices(full, prices_a);
      SetPrices(by_pair, prices_b);
      ASSERT_TRUE(Flush(full).ok());
      ASSERT_TRUE(FlushPrices(by_pair).ok());
      ASSERT_EQ(Snapshot(by_pair), Snapshot(full)) << "after the prices of change " << round;
    }
    const Change change = Draw(changes);
    Apply(full, change, round);
    Apply(by_pair, change, round);
    ASSERT_TRUE(Flush(full).ok());
    ASSERT_TRUE(FlushPair(by_pair, change.code).ok());
    ASSERT_EQ(Snapshot(by_pair), Snapshot(full)) << "after change " << round;
    // The run record's cost basis walks only the positions the recomputations listed.
    ASSERT_EQ(ListedSpotHoldings(by_pair)->ToString(), SpotHoldings(full)->ToString())
        << "after change " << round;
  }
}

TEST(FlushPairTest, BeforeAnyFullRecomputationTheUntouchedPairsAreZero) {
  // Orders placed while the backtest is being built come before the first minute's recomputation.
  const Context full = MakeAccount();
  const Context by_pair = MakeAccount();
  Change change;
  change.code = *EnumFromName<Codes>("BTC_SWAP");
  change.size = Decimal::FromInt(2);
  change.price = Decimal::FromInt(100);
  Apply(full, change, 1);
  Apply(by_pair, change, 1);
  ASSERT_TRUE(Flush(full).ok());
  ASSERT_TRUE(FlushPair(by_pair, change.code).ok());
  EXPECT_EQ(Snapshot(by_pair), Snapshot(full));
}

}  // namespace
}  // namespace quorix
