// Date-time text: every log line carries two (the simulated minute the engine writes, the wall
// clock the worker prefixes), and every error about a time shows a Timestamp. Each benchmark also
// reports the heap allocations per operation ("allocs"): the log's two must be 0 once their
// buffer has grown.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/log/log_queue.h"
#include "core/time/format_time.h"
#include "core/values/timestamp.h"
#include "allocation_counter.h"

namespace quorix {
namespace {

void ReportAllocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations - before),
                                                benchmark::Counter::kAvgIterations);
}

constexpr std::int32_t kChina = 8 * 3600;
// 2025-06-01 10:00:00 at +08:00, with a fraction that keeps all nine digits.
constexpr WallTime kWallTime{1'748'743'200, 123'456'789};

// The worker's prefix of a log line: wall clock, fraction, padding, tag, the line itself.
void BM_LogPrintedForm(benchmark::State& state) {
  std::string printed;
  printed.reserve(256);
  WallTime time = kWallTime;
  const std::size_t before = allocations;
  for (auto _ : state) {
    printed.clear();
    benchmark::DoNotOptimize(time);
    AppendPrintedForm(printed, time, kChina, "2025-06-01 10:00:00 📊🐲📝 - 回测完成\n");
    benchmark::DoNotOptimize(printed.data());
    ++time.seconds;
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_LogPrintedForm);

// The engine's part of a log line: the simulated minute as "YYYY-MM-DD HH:MM:SS".
void BM_LogDateTime(benchmark::State& state) {
  std::string line;
  line.reserve(64);
  Timestamp time = *Timestamp::FromUnix(1'748'743'200, 0, kChina);
  const std::size_t before = allocations;
  for (auto _ : state) {
    line.clear();
    benchmark::DoNotOptimize(time);
    AppendDateTime(line, time.Local());
    benchmark::DoNotOptimize(line.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_LogDateTime);

// Runs `text()`, which builds a new string, every iteration.
template <typename MakeText>
void RunText(benchmark::State& state, MakeText text) {
  const std::size_t before = allocations;
  for (auto _ : state) {
    auto made = text();
    benchmark::DoNotOptimize(made);
  }
  ReportAllocations(state, before);
}

const Timestamp kTime = *Timestamp::FromUnix(1'748'743'200, 123'000'000, kChina);

// A Timestamp's own text, as errors and reprs show it: one string per call.
void BM_TimestampToString(benchmark::State& state) {
  RunText(state, [] { return kTime.ToString(); });
}
BENCHMARK(BM_TimestampToString);

// The time helper with the pattern strategies use most.
void BM_FormatTime(benchmark::State& state) {
  RunText(state, [] { return FormatTime(kTime, "%Y-%m-%d %H:%M:%S%.f %:z"); });
}
BENCHMARK(BM_FormatTime);

}  // namespace
}  // namespace quorix
