// Decimal on the values a backtest computes with every minute: prices and sizes of up to 8
// decimals, margins divided by a leverage. Each benchmark also reports the heap allocations per
// operation ("allocs"), which must be 0.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "core/values/decimal.h"
#include "allocation_counter.h"


namespace quorix {
namespace {

void ReportAllocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                benchmark::Counter::kAvgIterations);
}

Decimal Dec(std::string_view text) { return *Decimal::Parse(text); }

// Runs `op` on fresh copies of the operands every iteration, so that nothing is folded away.
template <typename Op>
void Run(benchmark::State& state, Decimal a, Decimal b, Op op) {
  const std::size_t before = allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    auto result = op(a, b);
    benchmark::DoNotOptimize(result);
  }
  ReportAllocations(state, before);
}

const Decimal kPrice = Dec("27345.12345678");
const Decimal kSize = Dec("0.01234567");
const Decimal kLimit = Dec("27345.12");
const Decimal kNotional = Dec("337.5967308704");

void BM_Add(benchmark::State& state) {
  Run(state, kPrice, kSize, [](Decimal a, Decimal b) { return a.Add(b); });
}
void BM_AddScales8And2(benchmark::State& state) {
  Run(state, kPrice, kLimit, [](Decimal a, Decimal b) { return a.Add(b); });
}
void BM_Sub(benchmark::State& state) {
  Run(state, kPrice, kSize, [](Decimal a, Decimal b) { return a.Sub(b); });
}
void BM_Compare(benchmark::State& state) {
  Run(state, kPrice, kLimit, [](Decimal a, Decimal b) { return a < b; });
}
void BM_Mul(benchmark::State& state) {
  Run(state, kLimit, kSize, [](Decimal a, Decimal b) { return a.Mul(b); });
}
void BM_DivExact(benchmark::State& state) {
  Run(state, kNotional, Dec("20"), [](Decimal a, Decimal b) { return a.Div(b); });
}
void BM_DivInexact(benchmark::State& state) {
  Run(state, kNotional, Dec("3"), [](Decimal a, Decimal b) { return a.Div(b); });
}
void BM_DivOneThird(benchmark::State& state) {
  Run(state, Dec("1"), Dec("3"), [](Decimal a, Decimal b) { return a.Div(b); });
}
void BM_DivWide(benchmark::State& state) {
  Run(state, Dec("7.9228162514264337593543950335"), Dec("1234567890123456789012.345"),
      [](Decimal a, Decimal b) { return a.Div(b); });
}
void BM_MulWide(benchmark::State& state) {
  Run(state, Dec("7.9228162514264337593543950335"), Dec("1234567890123456789012.345"),
      [](Decimal a, Decimal b) { return a.Mul(b); });
}

void BM_Parse(benchmark::State& state) {
  std::string_view text = "27345.12345678";
  const std::size_t before = allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text);
    auto result = Decimal::Parse(text);
    benchmark::DoNotOptimize(result);
  }
  ReportAllocations(state, before);
}

void BM_Format(benchmark::State& state) {
  Decimal value = kPrice;
  char buffer[Decimal::kMaxTextLength];
  const std::size_t before = allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    benchmark::DoNotOptimize(value.Format(buffer));
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}

// A minute's opens differ from the last ones in their low bits, so the conversion's branches on
// those bits cannot be learnt as they are when one price repeats: 4,096 prices of a random walk
// around 27,345 with 2 decimals, converted in turn.
void BM_FromDoubleWalk(benchmark::State& state) {
  std::vector<double> prices(4096);
  std::uint64_t seed = 42;
  std::int64_t cents = 2'734'512;
  for (double& price : prices) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    cents += static_cast<std::int64_t>(seed >> 60) - 8;
    price = static_cast<double>(cents) / 100;
  }
  const std::size_t before = allocations;
  std::size_t next = 0;
  for (auto _ : state) {
    auto result = Decimal::FromDouble(prices[next]);
    benchmark::DoNotOptimize(result);
    next = (next + 1) & 4095;
  }
  ReportAllocations(state, before);
}

void BM_FromDouble(benchmark::State& state) {
  double price = 27345.12;
  const std::size_t before = allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(price);
    auto result = Decimal::FromDouble(price);
    benchmark::DoNotOptimize(result);
  }
  ReportAllocations(state, before);
}

BENCHMARK(BM_Add);
BENCHMARK(BM_AddScales8And2);
BENCHMARK(BM_Sub);
BENCHMARK(BM_Compare);
BENCHMARK(BM_Mul);
BENCHMARK(BM_DivExact);
BENCHMARK(BM_DivInexact);
BENCHMARK(BM_DivOneThird);
BENCHMARK(BM_DivWide);
BENCHMARK(BM_MulWide);
BENCHMARK(BM_Parse);
BENCHMARK(BM_Format);
BENCHMARK(BM_FromDouble);
BENCHMARK(BM_FromDoubleWalk);

}  // namespace
}  // namespace quorix
