/*
 * Builds a backtest runtime from its settings. It creates the context with the log levels and
 * history size, makes the strategy, parses begin and end and sets the clock to begin, then checks
 * and registers each pair. It then checks and deposits the funds and resolves the data folder.
 * Last it wraps everything in the shared backtest record and its runtime, points the context at
 * the runtime, and runs the strategy's injection and init hooks in that order.
 */
#include "core/engine/backtest.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/engine/liquidation.h"
#include "core/engine/texts.h"
#include "core/records/symbol.h"
#include "core/time/parse_time.h"

namespace quorix {
namespace {

// A pair's leverage: a whole number, 1 for a spot pair, above 0 for a swap (it divides every
// margin computation of the pair).
Status CheckLever(const SymbolSettings& pair) {
  // Checked before the spot and swap rules, so a fractional leverage such as 2.5 is refused for
  // every kind of pair.
  if (pair.lever.HasFraction()) {
    return Error::Message(texts::LeverWithFraction(pair.code, pair.lever));
  }
  if (IsSpot(pair.code) && pair.lever != Decimal::FromInt(1)) {
    return Error::Message(texts::SpotLeverNotOne(pair.code, pair.lever));
  }
  if (IsSwap(pair.code) && pair.lever <= Decimal()) {
    return Error::Message(texts::LeverNotPositive(pair.code, pair.lever));
  }
  return {};
}

// A pair's fee rates: either sign (a negative rate is a rebate), but less than the whole
// notional either way; a rate of 1 or more is a typing error, not a fee, and would drive the
// account far past any balance.
Status CheckFees(const SymbolSettings& pair) {
  const Decimal one = Decimal::FromInt(1);
  // Name and pointer pairs let one bound check and one message cover both rates without copying
  // the Decimals.
  const std::pair<std::string_view, const Decimal*> rates[] = {{texts::kTakerRate, &pair.taker},
                                                               {texts::kMakerRate, &pair.maker}};
  for (const auto& [name, rate] : rates) {
    // Both bounds are exclusive: 0.9999 and −0.9999 pass, while 1 and −1 are refused.
    if (*rate >= one || *rate <= one.Negated()) {
      return Error::Message(texts::FeeRateTooLarge(name, pair.code, *rate));
    }
  }
  return {};
}

// Adds one pair to the symbol map, after checking it.
Status AddSymbol(const Context& context, const SymbolSettings& pair) {
  // The duplicate check runs under the table's read lock and the insert under a separate write
  // lock; the lever and fee checks run between them.
  const SymbolMap symbols = context.Read(&ContextData::symbols);
  const bool duplicate = symbols.Read([&](const SymbolTable& table) {
    return table.Contains(pair.code);
  });
  // Duplicates are tested first, so a repeated code is reported as a duplicate even when its
  // leverage is also wrong.
  if (duplicate) {
    return Error::Message(texts::DuplicatePair(pair.code));
  }
  QUORIX_RETURN_NOT_OK(CheckLever(pair));
  QUORIX_RETURN_NOT_OK(CheckFees(pair));
  Symbol symbol = NewSymbol(pair.code, pair.taker, pair.maker, pair.lever);
  symbols.Write([&](SymbolTable& table) { table.InsertOrAssign(pair.code, std::move(symbol)); });
  return {};
}

// Only both funds at zero is refused: cash 0 with margin 500 passes, and a negative value in
// either is refused.
Status CheckFunds(const Decimal& cash, const Decimal& margin) {
  if (cash.IsZero() && margin.IsZero()) return Error::Message(texts::kNoFunds);
  if (cash.IsNegative()) return Error::Message(texts::kNegativeCash);
  if (margin.IsNegative()) return Error::Message(texts::kNegativeMargin);
  return {};
}

// Overwrites the volume with total and avail both equal to the amount, so nothing is frozen at the
// start.
void Fund(const Volume& volume, const Decimal& amount) {
  volume.Write([&](VolumeData& v) {
    v.total = amount;
    v.avail = amount;
  });
}

}  // namespace

Result<std::shared_ptr<BacktestRuntime>> BuildBacktest(const BacktestSettings& settings,
                                                       StrategyFactory& factory) {
  const Context context = NewContext();
  context.Write([&](ContextData& c) {
    c.engine_log_level = settings.engine_log_level;
    c.strategy_log_level = settings.strategy_log_level;
    c.history_size = settings.history_size;
  });

  // Made before the times are parsed, so a bad begin or end still leaves a constructed strategy
  // behind.
  QUORIX_ASSIGN_OR_RETURN(std::shared_ptr<Strategy> strategy, factory.Create());

  QUORIX_ASSIGN_OR_RETURN(const Timestamp begin, ReadTime(settings.begin));
  QUORIX_ASSIGN_OR_RETURN(const Timestamp end, ReadTime(settings.end));
  // Equal times are refused as well as reversed ones.
  if (!(begin < end)) {
    return Error::Message(texts::BeginNotBeforeEnd(begin, end));
  }
  context.Write([&](ContextData& c) { c.time = begin; });

  for (const SymbolSettings& pair : settings.symbols) {
    // The maximum-leverage check applies only with liquidation realism. It runs before AddSymbol,
    // so its error comes before a duplicate or fee error for the same pair.
    if (settings.realism.liquidation) {
      QUORIX_RETURN_NOT_OK(CheckLeverWithinMaximum(pair.code, pair.lever));
    }
    QUORIX_RETURN_NOT_OK(AddSymbol(context, pair));
  }

  // Runs after every pair is registered, so a funds error leaves all the pairs in the map.
  QUORIX_RETURN_NOT_OK(CheckFunds(settings.cash, settings.margin));
  QUORIX_RETURN_NOT_OK(CheckRealismOptions(settings.realism));
  const auto [cash, margin] = context.Read([](const ContextData& c) {
    return std::pair(c.cash, c.margin);
  });
  Fund(cash, settings.cash);
  Fund(margin, settings.margin);

  // Resolved now: a later change of directory must not move the data.
  std::filesystem::path data_dir;
  if (!settings.data_dir.empty()) {
    std::error_code error;
    // The error_code overload reports failure instead of throwing; the system message becomes the
    // error's cause.
    data_dir = std::filesystem::absolute(settings.data_dir, error);
    if (error) {
      return Error::Message(texts::InvalidDataFolder(settings.data_dir), {error.message()});
    }
  }

  const Shared<BacktestData> backtest = Shared<BacktestData>::Make(BacktestData{
      .begin = begin,
      .end = end,
      .context = context,
      .strategy = strategy,
      .offset = settings.history_size,
      .record = RunRecord::Make(RunRecordData{.begin = begin}),
      .data_dir = std::move(data_dir),
      .realism = settings.realism,
  });
  auto runtime = std::make_shared<BacktestRuntime>(backtest);
  // Set before the hooks, so the strategy can reach the runtime through the context while they
  // run.
  context.Write([&](ContextData& c) { c.runtime = runtime; });

  // Any hook's error returns at once, and the runtime made here is dropped with the failed build.
  QUORIX_RETURN_NOT_OK(strategy->OnInjectContext(context));
  QUORIX_RETURN_NOT_OK(strategy->OnInjectBacktest(backtest));
  QUORIX_RETURN_NOT_OK(strategy->OnInit());
  return runtime;
}

}  // namespace quorix
