#include "core/engine/signal_targets.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/catalogue/steps.h"
#include "core/engine/backtest.h"
#include "core/engine/context_log.h"
#include "core/engine/texts.h"
#include "core/records/symbol.h"
#include "core/values/float_text.h"

namespace quorix {
namespace {

// One order toward a target: which side of the position it moves, and by how much.
struct Leg {
  Direction direction;
  Side side;
  Decimal size;
};

// The ids of the orders toward a target, one per kind of leg. A limit may rest unfilled, and a
// market order under the volume limit may leave a part resting; each minute with a target takes
// the pair's resting ones out before it places new ones, so that orders left from earlier
// minutes never add to the difference.
constexpr std::string_view kLegIds[] = {"signal-close-long", "signal-close-short",
                                        "signal-open-long", "signal-open-short"};

std::string_view LegId(const Leg& leg) {
  const bool closing = (leg.direction == Direction::Long) == (leg.side == Side::Sell);
  const bool on_long = leg.direction == Direction::Long;
  return kLegIds[(closing ? 0 : 2) + (on_long ? 0 : 1)];
}

// The legs from `held_long`/`held_short` to `target`: the closing legs first, then the opening
// ones, so that going from long to short closes the long before it opens the short (both fill at
// the next open, in that order). Sizes are cut toward zero onto the pair's size step; a leg that
// is then 0 is left out. At most four, kept in place: a minute with a target allocates nothing.
struct Legs {
  std::array<Leg, 4> items;
  std::size_t count = 0;

  std::span<const Leg> view() const { return std::span(items).first(count); }
};

Result<Legs> LegsTo(Codes code, const Decimal& target, const Decimal& held_long,
                    const Decimal& held_short) {
  const Decimal zero;
  const Decimal want_long = target.IsNegative() ? zero : target;
  const Decimal want_short = target.IsNegative() ? target.Negated() : zero;
  Legs legs;
  // From `from` down or up to `to`, when they differ.
  const auto add = [&](Direction direction, Side side, const Decimal& from,
                       const Decimal& to) -> Status {
    if (!(from > to)) return {};
    QUORIX_ASSIGN_OR_RETURN(const Decimal difference, from.Sub(to));
    const Decimal size = RoundSize(code, difference);
    if (!size.IsZero()) legs.items[legs.count++] = Leg{direction, side, size};
    return {};
  };
  QUORIX_RETURN_NOT_OK(add(Direction::Long, Side::Sell, held_long, want_long));
  QUORIX_RETURN_NOT_OK(add(Direction::Short, Side::Buy, held_short, want_short));
  QUORIX_RETURN_NOT_OK(add(Direction::Long, Side::Buy, want_long, held_long));
  QUORIX_RETURN_NOT_OK(add(Direction::Short, Side::Sell, want_short, held_short));
  return legs;
}

Decimal HeldSize(const DirectionPosition& side) {
  const Volume size = side.Read(&DirectionPositionData::size);
  return size.Read(&VolumeData::total);
}

}  // namespace

Result<SignalStep> SignalStep::Open(BacktestRuntime& runtime) {
  SignalStep step;
  const auto [orders, context, volume_limit] = runtime.record().Read([](const BacktestData& b) {
    return std::tuple(b.signals, b.context, b.realism.volume_limit.has_value());
  });
  // What the last run missed goes with it, as its record does.
  runtime.record().Write([](BacktestData& b) { b.target_misses.clear(); });
  if (orders == nullptr) return step;
  const SymbolMap symbols = context.Read(&ContextData::symbols);
  for (const PairTargets& pair : orders->pairs) {
    const std::optional<Symbol> found = symbols.Read([&pair](const SymbolTable& table) {
      const Symbol* s = table.Get(pair.code);
      return s == nullptr ? std::optional<Symbol>() : std::optional<Symbol>(*s);
    });
    if (!found) return Error::Message(texts::UnknownPair(pair.code));
    step.pairs_.push_back(Pair{.code = pair.code,
                               .symbol = *found,
                               .position = found->Read(&SymbolData::position),
                               .values = &pair.values});
  }
  step.price_offset_ = orders->price_offset;
  // Without the volume limit a market order fills whole, or is cancelled, in the next matching:
  // nothing of it is left to take out.
  step.orders_may_rest_ = orders->price_offset.has_value() || volume_limit;
  step.orders_ = orders;
  return step;
}

Status SignalStep::Run(BacktestRuntime& runtime, std::uint64_t minute) {
  std::string refused;
  std::vector<TargetMiss> misses;
  for (Pair& pair : pairs_) {
    if (minute >= pair.values->size()) continue;
    const double raw = (*pair.values)[minute];
    if (std::isnan(raw)) continue;
    if (!pair.last || raw != pair.last_raw) {
      const std::optional<Decimal> converted = Decimal::FromDouble(raw);
      if (!converted) {
        return Error::Message(texts::TargetNotConvertible(pair.code, ShortestFixedText(raw)));
      }
      pair.last = converted;
      pair.last_raw = raw;
    }
    if (orders_may_rest_) {
      for (const std::string_view id : kLegIds) {
        // Nothing resting under the id is the usual answer, not a fault.
        QUORIX_ASSIGN_OR_RETURN(const CancelOrderOutcome cancelled,
                                runtime.CancelOrder(pair.code, std::string(id)));
        static_cast<void>(cancelled);
      }
    }
    const auto [long_side, short_side] = pair.position.Read([](const PositionData& p) {
      return std::pair(p.long_side, p.short_side);
    });
    QUORIX_ASSIGN_OR_RETURN(
        const Legs legs, LegsTo(pair.code, *pair.last, HeldSize(long_side), HeldSize(short_side)));
    for (const Leg& leg : legs.view()) {
      PlaceOrderOutcome outcome;
      if (price_offset_) {
        const Decimal open = pair.symbol.Read(&SymbolData::last_price).value();
        QUORIX_ASSIGN_OR_RETURN(const Decimal price, leg.side == Side::Buy
                                                         ? open.Sub(*price_offset_)
                                                         : open.Add(*price_offset_));
        if (price.IsNegative() || price.IsZero()) {
          outcome.message = texts::TargetPriceNotPositive(pair.code, price);
        } else {
          QUORIX_ASSIGN_OR_RETURN(outcome, runtime.PlaceOrder(pair.code, leg.direction, leg.side,
                                                              leg.size, price,
                                                              std::string(LegId(leg)),
                                                              std::nullopt));
        }
      } else {
        QUORIX_ASSIGN_OR_RETURN(outcome, runtime.PlaceMarketOrder(pair.code, leg.direction,
                                                                  leg.side, leg.size,
                                                                  std::string(LegId(leg)),
                                                                  std::nullopt));
      }
      if (!outcome.accepted) {
        std::string reason = outcome.message.value_or(std::string());
        texts::AppendTargetRefused(refused, pair.code, *pair.last, reason);
        misses.push_back(TargetMiss{.code = pair.code, .target = *pair.last,
                                    .reason = std::move(reason)});
        // The later legs of the pair build on this one: going short after a close that failed
        // would hold both sides.
        break;
      }
    }
  }
  if (refused.empty()) return {};
  const Context context = runtime.record().Read(&BacktestData::context);
  const Timestamp now = context.Read(&ContextData::time);
  runtime.record().Write([&misses, &now](BacktestData& b) {
    for (TargetMiss& miss : misses) {
      miss.time = now;
      b.target_misses.push_back(std::move(miss));
    }
  });
  return Log(context, LogSource::kEngine, LogLevel::Warn, refused);
}

}  // namespace quorix
