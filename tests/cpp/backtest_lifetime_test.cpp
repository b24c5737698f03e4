// A backtest goes, with every record it made, when the last reference to it goes: nothing in it
// keeps itself alive, so no test and no host has to cut anything by hand. Checked by counting
// the heap blocks alive, through this program's own operator new and delete below.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/backtest.h"
#include "quiet_strategy.h"

namespace {

// Blocks from operator new not yet given back. Atomic: other tests of this program allocate from
// several threads.
std::atomic<std::ptrdiff_t> live_blocks{0};

void* Allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  void* block = alignment <= alignof(std::max_align_t)
                    ? std::malloc(size)
                    : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (block == nullptr) throw std::bad_alloc();
  live_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

// The library's other forms (arrays, nothrow) call these.
void* operator new(std::size_t size) { return Allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
// GCC takes these frees for frees of memory from operator new; they are the matching half.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, std::align_val_t) noexcept { Free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { Free(block); }
#pragma GCC diagnostic pop

namespace quorix {
namespace {

Decimal D(const char* text) { return *Decimal::Parse(text); }
Codes Code(const char* name) { return *EnumFromName<Codes>(name); }

BacktestSettings Settings() {
  BacktestSettings settings;
  settings.begin = "2024-01-01";
  settings.end = "2024-01-02";
  settings.symbols = {{Code("PURR"), D("0.001"), D("0.0005"), Decimal::FromInt(1)},
                      {Code("BTC_SWAP"), D("0.00045"), D("0.00015"), Decimal::FromInt(10)}};
  return settings;
}

// The strategy keeps the context, as strategies do; its init hook may fail.
class KeepingStrategy final : public test_support::QuietStrategy {
 public:
  bool fail_init = false;
  Status OnInit() override {
    if (fail_init) return Error::Message("init failed");
    return {};
  }
};

// Builds a backtest, enters orders through the context's runtime as order entry does (an
// admission, a cancellation, a refusal), and drops everything.
void BuildUseAndDrop() {
  test_support::FactoryOf<KeepingStrategy> factory;
  Result<std::shared_ptr<BacktestRuntime>> built = BuildBacktest(Settings(), factory);
  ASSERT_TRUE(built.ok()) << built.error().Describe();
  const std::shared_ptr<Runtime> runtime =
      factory.strategy->context.Read(&ContextData::runtime).lock();
  ASSERT_NE(runtime, nullptr);
  Result<PlaceOrderOutcome> placed = runtime->PlaceOrder(
      Code("BTC_SWAP"), Direction::Long, Side::Buy, D("0.01"), D("40000"), "a", std::nullopt);
  ASSERT_TRUE(placed.ok() && placed->accepted);
  ASSERT_TRUE(runtime->PlaceOrder(Code("PURR"), Direction::Long, Side::Buy, D("1"), D("10"),
                                  "b", "kept")
                  .ok());
  Result<CancelOrderOutcome> cancelled = runtime->CancelOrder(Code("PURR"), "b");
  ASSERT_TRUE(cancelled.ok() && cancelled->done);
  placed = runtime->PlaceOrder(Code("PURR"), Direction::Long, Side::Buy, D("1000"), D("10"),
                               std::nullopt, std::nullopt);
  ASSERT_TRUE(placed.ok() && !placed->accepted);
}

// A build that fails after the context was injected.
void FailAndDrop() {
  test_support::FactoryOf<KeepingStrategy> factory;
  factory.strategy->fail_init = true;
  ASSERT_FALSE(BuildBacktest(Settings(), factory).ok());
}

TEST(BacktestLifetime, EverythingABacktestMadeGoesWithIt) {
  const struct {
    void (*run)();
    const char* why;
  } cases[] = {
      {BuildUseAndDrop, "a built backtest that took orders"},
      {FailAndDrop, "a build that failed after injecting the context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The first round also makes what lives as long as the process (tables built on first use,
    // the uuid generator's state): only the second one is counted.
    c.run();
    const std::ptrdiff_t before = live_blocks.load();
    c.run();
    EXPECT_EQ(live_blocks.load() - before, 0) << "blocks left alive";
  }
}

// The context refers to its runtime without keeping it: a strategy that holds on to the context
// alone finds the engine gone once the last reference to the engine went.
TEST(BacktestLifetime, TheContextDoesNotKeepTheEngine) {
  test_support::FactoryOf<KeepingStrategy> factory;
  std::weak_ptr<BacktestRuntime> engine;
  {
    Result<std::shared_ptr<BacktestRuntime>> built = BuildBacktest(Settings(), factory);
    ASSERT_TRUE(built.ok()) << built.error().Describe();
    engine = *built;
  }
  EXPECT_TRUE(engine.expired());
  EXPECT_TRUE(factory.strategy->context.Read(&ContextData::runtime).expired());
}

}  // namespace
}  // namespace quorix
