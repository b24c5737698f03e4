// The account recomputation, which runs at every simulated minute and after every admission,
// cancellation and fill: with 1, 20 and all 395 pairs of the catalogue, each with resting
// orders, held sides and a last price. Reports the time per call, the time per pair ("per_pair")
// and the heap allocations per call ("allocs": the full recomputation makes its list of the
// positions that hold something anew, the one-pair recomputation after a fill allocates nothing).
// Since much of that time is record locks, the uncontended cost of a lock is measured beside it,
// against std::shared_mutex.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <shared_mutex>
#include <string>

#include "core/catalogue/codes.h"
#include "core/engine/account.h"
#include "core/records/context.h"
#include "core/records/order.h"
#include "core/records/position.h"
#include "core/records/symbol.h"
#include "core/support/rw_lock.h"
#include "core/values/decimal.h"
#include "allocation_counter.h"


namespace quorix {
namespace {

Decimal Dec(const char* text) { return *Decimal::Parse(text); }

struct OrderSpec {
  Direction direction;
  Side side;
  const char* size;
  const char* price;
  const char* deal_size;
  OrderStatus status;
};

// Per pair: what a strategy that trades both ways typically leaves resting. Every order kind
// that the recomputation treats differently appears: opening and closing, New and Pending.
constexpr OrderSpec kSpotOrders[] = {
    {Direction::Long, Side::Buy, "12.5", "0.2101", "0", OrderStatus::New},
    {Direction::Long, Side::Buy, "30", "0.2050", "10", OrderStatus::Pending},
    {Direction::Long, Side::Sell, "5", "0.2300", "0", OrderStatus::Pending},
};
constexpr OrderSpec kSwapOrders[] = {
    {Direction::Long, Side::Buy, "0.015", "61234.5", "0", OrderStatus::New},
    {Direction::Short, Side::Sell, "0.01", "62500", "0", OrderStatus::Pending},
    {Direction::Long, Side::Sell, "0.02", "63000", "0", OrderStatus::Pending},
};

void AddOrder(const Position& position, Codes code, const OrderSpec& spec, int number) {
  OrderData order;
  order.id = "order-" + std::to_string(number);
  order.code = code;
  order.direction = spec.direction;
  order.side = spec.side;
  order.size = Dec(spec.size);
  order.price = Dec(spec.price);
  order.deal_size = Dec(spec.deal_size);
  order.status = spec.status;
  const Order handle = Order::Make(order);
  position.Read(&PositionData::orders).Write([&](OrderTable& t) {
    t.InsertOrAssign(order.id, handle);
  });
}

void Hold(const DirectionPosition& side, const char* total, const char* price) {
  side.Write([&](DirectionPositionData& s) {
    s.size.Write([&](VolumeData& v) { v.total = Dec(total); });
    s.price = Dec(price);
  });
}

// `pairs` codes spread over the whole catalogue, starting from its last swap, so that every
// size mixes spot pairs and swaps (1 pair: a swap; 20: 10 swaps; 395: all).
Context BuildAccount(std::size_t pairs) {
  const Context context = NewContext();
  for (const Volume& volume :
       {context.Read(&ContextData::cash), context.Read(&ContextData::margin)}) {
    volume.Write([](VolumeData& v) { v.total = v.avail = Dec("100000"); });
  }
  const SymbolMap symbols = context.Read(&ContextData::symbols);
  int number = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto code = static_cast<Codes>(kCodeCount - 1 - i * kCodeCount / pairs);
    const bool swap = IsSwap(code);
    const Symbol symbol = NewSymbol(code, Dec("0.00045"), Dec("0.00015"), Dec(swap ? "20" : "1"));
    const Position position = symbol.Read(&SymbolData::position);
    symbol.Write([&](SymbolData& s) { s.last_price = Dec(swap ? "61876.25" : "0.2187"); });
    if (swap) {
      Hold(position.Read(&PositionData::long_side), "0.05", "60010.5");
      Hold(position.Read(&PositionData::short_side), "0.03", "62000");
      for (const OrderSpec& spec : kSwapOrders) AddOrder(position, code, spec, number++);
    } else {
      Hold(position.Read(&PositionData::long_side), "140", "0.2034");
      for (const OrderSpec& spec : kSpotOrders) AddOrder(position, code, spec, number++);
    }
    symbols.Write([&](SymbolTable& t) { t.InsertOrAssign(code, symbol); });
  }
  return context;
}

void BM_Flush(benchmark::State& state) {
  const auto pairs = static_cast<std::size_t>(state.range(0));
  const Context context = BuildAccount(pairs);
  if (!Flush(context).ok()) state.SkipWithError("flush failed");
  const std::size_t before = allocations;
  for (auto _ : state) {
    Status status = Flush(context);
    benchmark::DoNotOptimize(status);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                benchmark::Counter::kAvgIterations);
  state.counters["per_pair"] = benchmark::Counter(
      static_cast<double>(pairs),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The recomputation after an admission, a cancellation or a fill: one pair's stages, then the
// sums over the positions that hold something. With 1 and 395 pairs configured, all of them
// holding sides and orders (the worst case for the sums).
void BM_FlushPair(benchmark::State& state) {
  const auto pairs = static_cast<std::size_t>(state.range(0));
  const Context context = BuildAccount(pairs);
  if (!Flush(context).ok()) state.SkipWithError("flush failed");
  const auto code = static_cast<Codes>(kCodeCount - 1);
  const std::size_t before = allocations;
  for (auto _ : state) {
    Status status = FlushPair(context, code);
    benchmark::DoNotOptimize(status);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                benchmark::Counter::kAvgIterations);
}

// The same for the pair of a strategy that trades one swap: one side held, no order resting.
void BM_FlushPairHeldSide(benchmark::State& state) {
  const Context context = NewContext();
  for (const Volume& volume :
       {context.Read(&ContextData::cash), context.Read(&ContextData::margin)}) {
    volume.Write([](VolumeData& v) { v.total = v.avail = Dec("100000"); });
  }
  const auto code = static_cast<Codes>(kCodeCount - 1);
  const Symbol symbol = NewSymbol(code, Dec("0.00045"), Dec("0.00015"), Dec("10"));
  symbol.Write([&](SymbolData& s) { s.last_price = Dec("61876.25"); });
  Hold(symbol.Read(&SymbolData::position).Read(&PositionData::long_side), "0.001", "61870.5");
  context.Read(&ContextData::symbols).Write([&](SymbolTable& t) {
    t.InsertOrAssign(code, symbol);
  });
  if (!Flush(context).ok()) state.SkipWithError("flush failed");
  for (auto _ : state) {
    Status status = FlushPair(context, code);
    benchmark::DoNotOptimize(status);
  }
}

// One lock and its release, uncontended, as every record access pays it.
template <typename Lock, typename Take, typename Release>
void RunLockPair(benchmark::State& state, Take take, Release release) {
  Lock lock;
  for (auto _ : state) {
    take(lock);
    benchmark::ClobberMemory();
    release(lock);
  }
}

void BM_RwLockRead(benchmark::State& state) {
  RunLockPair<RwLock>(state, [](RwLock& l) { l.LockShared(); },
                      [](RwLock& l) { l.UnlockShared(); });
}
void BM_RwLockWrite(benchmark::State& state) {
  RunLockPair<RwLock>(state, [](RwLock& l) { l.Lock(); }, [](RwLock& l) { l.Unlock(); });
}
void BM_SerialRwLockRead(benchmark::State& state) {
  RunLockPair<SerialRwLock>(state, [](SerialRwLock& l) { l.LockShared(); },
                            [](SerialRwLock& l) { l.UnlockShared(); });
}
void BM_SerialRwLockWrite(benchmark::State& state) {
  RunLockPair<SerialRwLock>(state, [](SerialRwLock& l) { l.Lock(); },
                            [](SerialRwLock& l) { l.Unlock(); });
}
void BM_SharedMutexRead(benchmark::State& state) {
  RunLockPair<std::shared_mutex>(state, [](std::shared_mutex& l) { l.lock_shared(); },
                                 [](std::shared_mutex& l) { l.unlock_shared(); });
}
void BM_SharedMutexWrite(benchmark::State& state) {
  RunLockPair<std::shared_mutex>(state, [](std::shared_mutex& l) { l.lock(); },
                                 [](std::shared_mutex& l) { l.unlock(); });
}

}  // namespace
}  // namespace quorix

BENCHMARK(quorix::BM_Flush)->Arg(1)->Arg(20)->Arg(395);
BENCHMARK(quorix::BM_FlushPair)->Arg(1)->Arg(395);
BENCHMARK(quorix::BM_FlushPairHeldSide);
BENCHMARK(quorix::BM_RwLockRead);
BENCHMARK(quorix::BM_RwLockWrite);
BENCHMARK(quorix::BM_SerialRwLockRead);
BENCHMARK(quorix::BM_SerialRwLockWrite);
BENCHMARK(quorix::BM_SharedMutexRead);
BENCHMARK(quorix::BM_SharedMutexWrite);
