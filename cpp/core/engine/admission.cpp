// Order admission: the backtest's answer to order entry and cancellation. Neither moves money or
// positions; they change a book, let the account recomputation work out what the change ties up,
// and tell the strategy.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/catalogue/steps.h"
#include "core/engine/account.h"
#include "core/engine/backtest.h"
#include "core/engine/context_log.h"
#include "core/engine/texts.h"
#include "core/records/symbol.h"
#include "core/support/uuid7.h"

namespace quorix {
namespace {

// Where the amount that an order is checked against lives.
enum class Holding : unsigned char {
  kCash,       // the context's spot cash
  kMargin,     // the context's swap margin
  kLongSize,   // the pair's long side
  kShortSize,  // the pair's short side
};

// What the order needs of that amount.
enum class Need : unsigned char {
  kNotional,        // price × size
  kNotionalMargin,  // (price × size) ÷ lever
  kSize,            // size
};

// One kind of order: how it is checked and the refusal's wording.
struct AdmissionRule {
  Market market;
  Direction direction;
  Side side;
  Holding holding;
  Need need;
  texts::Shortage shortage;
};

// A spot pair is never shorted, so its short rows are absent; the context refuses such requests
// before they reach the runtime.
constexpr AdmissionRule kRules[] = {
    // buy coins: pays with cash
    {Market::Spot, Direction::Long, Side::Buy, Holding::kCash, Need::kNotional,
     texts::kCashShortage},
    // sell coins: gives up coins held
    {Market::Spot, Direction::Long, Side::Sell, Holding::kLongSize, Need::kSize,
     texts::kSizeShortage},
    // open long, open short: tie up margin
    {Market::Swap, Direction::Long, Side::Buy, Holding::kMargin, Need::kNotionalMargin,
     texts::kMarginShortage},
    {Market::Swap, Direction::Short, Side::Sell, Holding::kMargin, Need::kNotionalMargin,
     texts::kMarginShortage},
    // close long, close short: give up the side held
    {Market::Swap, Direction::Long, Side::Sell, Holding::kLongSize, Need::kSize,
     texts::kSizeShortage},
    {Market::Swap, Direction::Short, Side::Buy, Holding::kShortSize, Need::kSize,
     texts::kSizeShortage},
};

const AdmissionRule* FindRule(Codes code, Direction direction, Side side) noexcept {
  for (const AdmissionRule& rule : kRules) {
    if (rule.market == CodeMarket(code) && rule.direction == direction && rule.side == side) {
      return &rule;
    }
  }
  return nullptr;
}

// The records an admission or a cancellation works with, and the context's time, copied out at
// its start so that no lock of the engine record or the context is held afterwards.
struct Handles {
  Context context;
  std::shared_ptr<Strategy> strategy;
  RunRecord record;
  SymbolMap symbols;
  Timestamp time;
  // Stop orders waiting over all pairs: with none, no id can clash with one.
  std::size_t waiting_stops = 0;
  bool exchange_steps = false;
};

Handles TakeHandles(const Shared<BacktestData>& backtest) {
  Handles handles;
  backtest.Read([&](const BacktestData& b) {
    handles.context = b.context;
    handles.strategy = b.strategy;
    handles.record = b.record;
    handles.waiting_stops = b.waiting_stops;
    handles.exchange_steps = b.realism.exchange_steps;
  });
  handles.context.Read([&](const ContextData& c) {
    handles.symbols = c.symbols;
    handles.time = c.time;
  });
  return handles;
}

// The context checks the pair before it calls the runtime; a pair outside the backtest here is
// a broken precondition, not a refusal.
Result<Symbol> FindSymbol(const SymbolMap& symbols, Codes code) {
  std::optional<Symbol> symbol = symbols.Read([code](const SymbolTable& table) {
    const Symbol* found = table.Get(code);
    return found == nullptr ? std::nullopt : std::optional<Symbol>(*found);
  });
  if (!symbol) return Error::Fatal("order request for a pair outside the backtest");
  return *std::move(symbol);
}

// Calls f(const PositionData&) under the read locks of the path to the position: the symbol
// map, the symbol (found in it before: the map's entries never change once the backtest is
// built) and the position.
template <typename F>
auto ReadPosition(const SymbolMap& symbols, const Symbol& symbol, F&& f) {
  return symbols.Read([&](const SymbolTable&) {
    return symbol.Read([&](const SymbolData& s) { return s.position.Read(std::forward<F>(f)); });
  });
}

Decimal AvailableSize(const DirectionPosition& side) {
  return side.Read([](const DirectionPositionData& d) { return d.size.Read(&VolumeData::avail); });
}

// The amount available for the rule, as of the last recomputation.
Decimal Available(const Handles& handles, const Symbol& symbol, Holding holding) {
  switch (holding) {
    case Holding::kCash:
      return handles.context.Read(&ContextData::cash).Read(&VolumeData::avail);
    case Holding::kMargin:
      return handles.context.Read(&ContextData::margin).Read(&VolumeData::avail);
    case Holding::kLongSize:
      return ReadPosition(handles.symbols, symbol,
                          [](const PositionData& p) { return AvailableSize(p.long_side); });
    case Holding::kShortSize:
      return ReadPosition(handles.symbols, symbol,
                          [](const PositionData& p) { return AvailableSize(p.short_side); });
  }
  return Decimal();
}

// The amount the order needs. The Decimal operations keep their scales (10.5 × 2 is 21.0), which
// the refusal shows as they are.
Result<Decimal> Required(const Handles& handles, const Symbol& symbol, Need need,
                         const Decimal& size, const Decimal& price) {
  if (need == Need::kSize) return size;
  QUORIX_ASSIGN_OR_RETURN(const Decimal notional, price.Mul(size));
  if (need == Need::kNotional) return notional;
  const Decimal lever =
      ReadPosition(handles.symbols, symbol, [](const PositionData& p) { return p.lever; });
  return notional.Div(lever);
}

PlaceOrderOutcome Refused(std::string message) {
  return PlaceOrderOutcome{.accepted = false, .order = std::nullopt, .message = std::move(message)};
}

// The amounts of a new order that the exchange checks before it looks at the account: the size,
// and the limit and trigger when the order has them (a market order has neither).
struct RequestedAmounts {
  Decimal size;
  std::optional<Decimal> price;
  std::optional<Decimal> trigger;
};

// What the exchange refuses in a request before any account check, or nothing: with the
// exchange_steps option, an amount off the pair's steps.
std::optional<std::string> RequestRefusal(const Handles& handles, Codes code,
                                          const RequestedAmounts& amounts) {
  if (!handles.exchange_steps) return std::nullopt;
  if (!IsOnSizeStep(code, amounts.size)) {
    return texts::OffStep(texts::kSizeAmount, code, amounts.size, SizeStep(code));
  }
  const std::pair<std::string_view, const std::optional<Decimal>&> prices[] = {
      {texts::kPriceAmount, amounts.price}, {texts::kTriggerAmount, amounts.trigger}};
  for (const auto& [amount, price] : prices) {
    if (price && !IsOnPriceStep(code, *price)) {
      return texts::OffStep(amount, code, *price, PriceStepAt(code, *price));
    }
  }
  return std::nullopt;
}

// Whether `id` names a waiting stop order of the position or, when `in_book`, an active order.
bool IdTaken(const Handles& handles, const Symbol& symbol, std::string_view id, bool in_book) {
  if (!in_book && handles.waiting_stops == 0) return false;
  return ReadPosition(handles.symbols, symbol, [&](const PositionData& p) {
    const auto holds = [id](const OrderTable& table) { return table.Get(id) != nullptr; };
    return p.stop_orders.Read(holds) || (in_book && p.orders.Read(holds));
  });
}

// Takes the order `id` out of `list`, and gives it; nothing when it is not there, or when
// `expected` is given and another order holds the id. The last entry of the list moves into the
// removed one's place.
std::optional<Order> TakeOut(const OrderBook& list, std::string_view id,
                             const Order* expected = nullptr) {
  return list.Write([&](OrderTable& table) -> std::optional<Order> {
    const Order* found = table.Get(id);
    if (found == nullptr || (expected != nullptr && !(*found == *expected))) return std::nullopt;
    Order order = *found;
    table.Erase(id);
    return order;
  });
}

// A new order of the strategy, New, every deal and frozen amount 0, `id` generated when absent.
OrderData NewOrderData(const Handles& handles, Codes code, Direction direction, Side side,
                       const Decimal& size, const Decimal& price, std::optional<std::string> id,
                       std::optional<std::string> remark, OrderKind kind,
                       const OrderTerms& terms) {
  OrderData data;
  data.id = id ? *std::move(id) : NewId();
  data.remark = std::move(remark);
  data.create_time = handles.time;
  data.update_time = handles.time;
  data.size = size;
  data.price = price;
  data.code = code;
  data.direction = direction;
  data.side = side;
  data.status = OrderStatus::New;
  data.kind = kind;
  data.flags = terms.flags;
  data.expire_at = terms.expire_at;
  return data;
}

// Checks `order` (New, at its price) against the account and, when the account can carry it,
// enters it into the pair's book, adds it to the run's record unless `recorded` already, lets the
// account recomputation freeze what it ties up, and reports it.
Result<PlaceOrderOutcome> Admit(const Handles& handles, const Symbol& symbol, const Order& order,
                                bool recorded) {
  const OrderData data = order.Read([](const OrderData& o) { return o; });
  const AdmissionRule* rule = FindRule(data.code, data.direction, data.side);
  if (rule == nullptr) return Error::Fatal("order request to short a spot pair");
  // A reduce-only order closes (the context refuses one that opens) and never trades more than
  // the side then holds, so there is nothing to check it against.
  if (!data.flags.reduce_only) {
    QUORIX_ASSIGN_OR_RETURN(const Decimal required,
                            Required(handles, symbol, rule->need, data.size, data.price));
    const Decimal available = Available(handles, symbol, rule->holding);
    if (available < required) {
      return Refused(
          texts::OrderRefused(rule->shortage, data.code, data.size, available, required));
    }
  }

  // An id already in the book is replaced in place: the earlier order leaves the book as it is,
  // unreported, and will never be matched.
  ReadPosition(handles.symbols, symbol, [&](const PositionData& p) {
    p.orders.Write([&](OrderTable& book) { book.InsertOrAssign(data.id, order); });
  });
  if (!recorded) handles.record.Write([&order](RunRecordData& r) { r.orders.push_back(order); });

  QUORIX_RETURN_NOT_OK(FlushPair(handles.context, data.code));
  QUORIX_RETURN_NOT_OK(handles.strategy->OnOrder(order));
  return PlaceOrderOutcome{.accepted = true, .order = order, .message = std::nullopt};
}

// Puts the new stop order `data` in its pair's stop list, where it waits for its trigger, adds it
// to the run's record and reports it.
Result<PlaceOrderOutcome> Wait(const Shared<BacktestData>& backtest, const Handles& handles,
                               const Symbol& symbol, OrderData data) {
  const std::string key = data.id;
  const Order order = Order::Make(std::move(data));
  ReadPosition(handles.symbols, symbol, [&](const PositionData& p) {
    p.stop_orders.Write([&](OrderTable& list) { list.InsertOrAssign(key, order); });
  });
  backtest.Write([](BacktestData& b) { ++b.waiting_stops; });
  handles.record.Write([&order](RunRecordData& r) { r.orders.push_back(order); });
  // Nothing is frozen until it triggers, so the account needs no recomputation.
  QUORIX_RETURN_NOT_OK(handles.strategy->OnOrder(order));
  return PlaceOrderOutcome{.accepted = true, .order = order, .message = std::nullopt};
}

}  // namespace

Result<PlaceOrderOutcome> BacktestRuntime::PlaceOrder(Codes code, Direction direction, Side side,
                                                      Decimal size, Decimal price,
                                                      std::optional<std::string> id,
                                                      std::optional<std::string> remark,
                                                      const OrderTerms& terms) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));
  if (std::optional<std::string> refusal =
          RequestRefusal(handles, code, {.size = size, .price = price, .trigger = std::nullopt})) {
    return Refused(*std::move(refusal));
  }
  if (id && IdTaken(handles, symbol, *id, false)) return Refused(texts::DuplicateId(code, *id));
  const Order order = Order::Make(NewOrderData(handles, code, direction, side, size, price,
                                               std::move(id), std::move(remark),
                                               OrderKind::kLimit, terms));
  return Admit(handles, symbol, order, false);
}

Result<PlaceOrderOutcome> BacktestRuntime::PlaceMarketOrder(Codes code, Direction direction,
                                                            Side side, Decimal size,
                                                            std::optional<std::string> id,
                                                            std::optional<std::string> remark,
                                                            const OrderTerms& terms) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));
  const Decimal last_price = symbol.Read(&SymbolData::last_price).value();
  if (last_price.IsZero()) {
    return Refused(texts::NoPriceForMarketOrder(code));
  }
  if (std::optional<std::string> refusal = RequestRefusal(
          handles, code, {.size = size, .price = std::nullopt, .trigger = std::nullopt})) {
    return Refused(*std::move(refusal));
  }
  if (id && IdTaken(handles, symbol, *id, false)) return Refused(texts::DuplicateId(code, *id));
  const Order order = Order::Make(NewOrderData(handles, code, direction, side, size, last_price,
                                               std::move(id), std::move(remark),
                                               OrderKind::kMarket, terms));
  return Admit(handles, symbol, order, false);
}

Result<PlaceOrderOutcome> BacktestRuntime::PlaceStopOrder(Codes code, Direction direction,
                                                          Side side, Decimal size, Decimal trigger,
                                                          std::optional<Decimal> price,
                                                          std::optional<std::string> id,
                                                          std::optional<std::string> remark,
                                                          const OrderTerms& terms) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));
  if (FindRule(code, direction, side) == nullptr) {
    return Error::Fatal("order request to short a spot pair");
  }
  if (std::optional<std::string> refusal =
          RequestRefusal(handles, code, {.size = size, .price = price, .trigger = trigger})) {
    return Refused(*std::move(refusal));
  }
  if (id && IdTaken(handles, symbol, *id, true)) return Refused(texts::DuplicateId(code, *id));
  OrderData data = NewOrderData(handles, code, direction, side, size, price.value_or(Decimal()),
                                std::move(id), std::move(remark),
                                price ? OrderKind::kStopLimit : OrderKind::kStopMarket, terms);
  data.trigger = trigger;
  return Wait(backtest_, handles, symbol, std::move(data));
}

Result<PlaceOrderOutcome> BacktestRuntime::PlaceTrailingStop(Codes code, Direction direction,
                                                             Side side, Decimal size,
                                                             Decimal offset, bool percent,
                                                             std::optional<std::string> id,
                                                             std::optional<std::string> remark,
                                                             const OrderTerms& terms) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));
  if (FindRule(code, direction, side) == nullptr) {
    return Error::Fatal("order request to short a spot pair");
  }
  // The trail starts from the last price: without one there is nothing to follow.
  const Decimal last_price = symbol.Read(&SymbolData::last_price).value();
  if (last_price.IsZero()) return Refused(texts::NoPriceForTrailingStop(code));
  if (std::optional<std::string> refusal = RequestRefusal(
          handles, code, {.size = size, .price = std::nullopt, .trigger = std::nullopt})) {
    return Refused(*std::move(refusal));
  }
  if (id && IdTaken(handles, symbol, *id, true)) return Refused(texts::DuplicateId(code, *id));
  OrderData data = NewOrderData(handles, code, direction, side, size, Decimal(), std::move(id),
                                std::move(remark), OrderKind::kTrailingStop, terms);
  data.trail = Trail{.offset = offset, .percent = percent, .best = last_price};
  QUORIX_ASSIGN_OR_RETURN(data.trigger, TrailTrigger(*data.trail, side));
  return Wait(backtest_, handles, symbol, std::move(data));
}

Status BacktestRuntime::EnterTriggeredStop(Codes code, const Order& stop) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));
  const std::string id = stop.Read(&OrderData::id);
  const OrderBook list = ReadPosition(handles.symbols, symbol,
                                      [](const PositionData& p) { return p.stop_orders; });
  // A hook may have cancelled it since the minute's stops were looked at.
  if (!TakeOut(list, id, &stop)) return {};
  backtest_.Write([](BacktestData& b) { --b.waiting_stops; });

  const Decimal last_price = symbol.Read(&SymbolData::last_price).value();
  stop.Write([&last_price](OrderData& o) {
    if (FillsAtMarket(o.kind)) o.price = last_price;
  });
  QUORIX_ASSIGN_OR_RETURN(const PlaceOrderOutcome outcome, Admit(handles, symbol, stop, true));
  if (outcome.accepted) {
    // The open that triggered it came before anything else in the minute: a partner resting in
    // the book moves behind it, so that the stop is matched first.
    const std::optional<std::string> partner = stop.Read(&OrderData::linked_id);
    if (partner) {
      const OrderBook book = ReadPosition(handles.symbols, symbol,
                                          [](const PositionData& p) { return p.orders; });
      book.Write([&](OrderTable& table) {
        const Order* held = table.Get(*partner);
        if (held == nullptr || held->Read(&OrderData::linked_id) != id) return;
        const Order moved = *held;
        table.Erase(*partner);
        table.InsertOrAssign(*partner, moved);
      });
    }
    return {};
  }

  stop.Write([](OrderData& o) { o.status = OrderStatus::Cancel; });
  QUORIX_RETURN_NOT_OK(Log(handles.context, LogSource::kEngine, LogLevel::Warn,
                           texts::TriggeredStopRefused(code, id,
                                                       outcome.message.value_or(""))));
  return handles.strategy->OnOrder(stop);
}

Status BacktestRuntime::ExpireStop(Codes code, const Order& stop) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));
  const OrderBook list = ReadPosition(handles.symbols, symbol,
                                      [](const PositionData& p) { return p.stop_orders; });
  const std::string id = stop.Read(&OrderData::id);
  if (!TakeOut(list, id, &stop)) return {};
  backtest_.Write([](BacktestData& b) { --b.waiting_stops; });
  // A waiting stop froze nothing: no recomputation.
  const Timestamp expire_at =
      stop.Write([](OrderData& o) {
        o.status = OrderStatus::Cancel;
        return o.expire_at.value_or(Timestamp());
      });
  QUORIX_RETURN_NOT_OK(Log(handles.context, LogSource::kEngine, LogLevel::Info,
                           texts::OrderExpired(code, id, expire_at)));
  return handles.strategy->OnOrder(stop);
}

Result<BracketOutcome> BacktestRuntime::PlaceBracketOrder(Codes code, Direction direction,
                                                          Side side, Decimal size, Decimal price,
                                                          std::optional<Decimal> take_profit,
                                                          std::optional<BracketStop> stop,
                                                          std::optional<std::string> remark,
                                                          const OrderTerms& terms) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));
  const auto refused = [](std::string message) {
    return BracketOutcome{.accepted = false, .message = std::move(message)};
  };
  if (std::optional<std::string> refusal =
          RequestRefusal(handles, code, {.size = size, .price = price, .trigger = std::nullopt})) {
    return refused(*std::move(refusal));
  }
  const std::optional<Decimal> trigger = stop ? stop->trigger : std::nullopt;
  if (std::optional<std::string> refusal = RequestRefusal(
          handles, code, {.size = size, .price = take_profit, .trigger = trigger})) {
    return refused(*std::move(refusal));
  }
  OrderData entry = NewOrderData(handles, code, direction, side, size, price, std::nullopt,
                                 remark, OrderKind::kLimit, terms);
  // The exits close what the entry opens; they carry the entry's size until it fills, and then
  // the size it filled.
  const Side exit_side = side == Side::Buy ? Side::Sell : Side::Buy;
  const OrderTerms exit_terms{.flags = OrderFlags{.reduce_only = true}, .expire_at = std::nullopt};
  const auto make_exit = [&](const Decimal& exit_price, OrderKind kind) {
    OrderData data = NewOrderData(handles, code, direction, exit_side, size, exit_price,
                                  std::nullopt, remark, kind, exit_terms);
    data.parent_id = entry.id;
    return data;
  };
  BracketExits exits;
  if (take_profit) exits.take_profit = Order::Make(make_exit(*take_profit, OrderKind::kLimit));
  if (stop) {
    OrderData data = make_exit(Decimal(), stop->trail ? OrderKind::kTrailingStop
                                                      : OrderKind::kStopMarket);
    data.trigger = stop->trigger;
    data.trail = stop->trail;
    exits.stop = Order::Make(std::move(data));
  }
  if (exits.take_profit && exits.stop) {
    const std::string take_profit_id = exits.take_profit->Read(&OrderData::id);
    const std::string stop_id = exits.stop->Read(&OrderData::id);
    exits.take_profit->Write([&](OrderData& o) { o.linked_id = stop_id; });
    exits.stop->Write([&](OrderData& o) { o.linked_id = take_profit_id; });
  }
  entry.exits = std::make_shared<const BracketExits>(exits);
  const Order order = Order::Make(std::move(entry));

  // The three are recorded together, in this order; a refusal takes them out again before any
  // hook can run.
  handles.record.Write([&](RunRecordData& r) {
    r.orders.push_back(order);
    for (const std::optional<Order>* exit : {&exits.take_profit, &exits.stop}) {
      if (*exit) r.orders.push_back(**exit);
    }
  });
  QUORIX_ASSIGN_OR_RETURN(const PlaceOrderOutcome outcome, Admit(handles, symbol, order, true));
  if (!outcome.accepted) {
    const std::ptrdiff_t placed = 1 + (exits.take_profit ? 1 : 0) + (exits.stop ? 1 : 0);
    handles.record.Write([placed](RunRecordData& r) {
      r.orders.erase(r.orders.end() - placed, r.orders.end());
    });
    return refused(outcome.message.value_or(""));
  }
  return BracketOutcome{.accepted = true,
                        .entry = order,
                        .take_profit = exits.take_profit,
                        .stop = exits.stop,
                        .message = std::nullopt};
}

Result<CancelOrderOutcome> BacktestRuntime::LinkOrders(Codes code, std::string id_a,
                                                       std::string id_b) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));
  const auto [book, stops] = ReadPosition(handles.symbols, symbol, [](const PositionData& p) {
    return std::pair(p.orders, p.stop_orders);
  });
  const auto find = [&](const std::string& id) -> std::optional<Order> {
    for (const OrderBook* list : {&book, &stops}) {
      std::optional<Order> found = list->Read([&](const OrderTable& table) -> std::optional<Order> {
        const Order* held = table.Get(id);
        return held == nullptr ? std::nullopt : std::optional<Order>(*held);
      });
      if (found) return found;
    }
    return std::nullopt;
  };
  const std::optional<Order> a = find(id_a);
  if (!a) return CancelOrderOutcome{.done = false, .message = texts::UnknownOrder(code, id_a)};
  const std::optional<Order> b = find(id_b);
  if (!b) return CancelOrderOutcome{.done = false, .message = texts::UnknownOrder(code, id_b)};
  for (const auto& [order, id] : {std::pair(&*a, &id_a), std::pair(&*b, &id_b)}) {
    if (order->Read(&OrderData::linked_id)) {
      return CancelOrderOutcome{.done = false, .message = texts::AlreadyLinked(code, *id)};
    }
  }
  a->Write([&](OrderData& o) { o.linked_id = id_b; });
  b->Write([&](OrderData& o) { o.linked_id = id_a; });
  return CancelOrderOutcome{.done = true, .message = std::nullopt};
}

Status BacktestRuntime::CancelLinked(Codes code, std::string_view id,
                                     bool (*accept)(const OrderData& order, std::string_view other),
                                     std::string_view other, const std::string& text) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));
  const auto [book, stops] = ReadPosition(handles.symbols, symbol, [](const PositionData& p) {
    return std::pair(p.orders, p.stop_orders);
  });
  bool waiting = false;
  std::optional<Order> removed;
  for (const OrderBook* list : {&book, &stops}) {
    removed = list->Write([&](OrderTable& table) -> std::optional<Order> {
      const Order* found = table.Get(id);
      if (found == nullptr || !found->Read([&](const OrderData& o) { return accept(o, other); })) {
        return std::nullopt;
      }
      Order order = *found;
      table.Erase(id);
      return order;
    });
    if (removed) break;
    waiting = true;
  }
  if (!removed) return {};
  if (waiting) backtest_.Write([](BacktestData& b) { --b.waiting_stops; });
  removed->Write([](OrderData& o) { o.status = OrderStatus::Cancel; });
  // The recomputation releases what it froze, before the strategy hears.
  QUORIX_RETURN_NOT_OK(FlushPair(handles.context, code));
  QUORIX_RETURN_NOT_OK(Log(handles.context, LogSource::kEngine, LogLevel::Info, text));
  return handles.strategy->OnOrder(*removed);
}

Status BacktestRuntime::ActivateExit(Codes code, const Order& exit, const Decimal& size,
                                     const Decimal& price, bool first) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));
  const auto [status, waits] = exit.Read([](const OrderData& o) {
    return std::pair(o.status, o.kind != OrderKind::kLimit);
  });
  // An exit the strategy cancelled, or one that has filled, is left as it is.
  if (!IsActive(status)) return {};
  if (!first) {
    return exit.Write([&size](OrderData& o) -> Status {
      QUORIX_ASSIGN_OR_RETURN(o.size, o.size.Add(size));
      return {};
    });
  }
  QUORIX_RETURN_NOT_OK(exit.Write([&](OrderData& o) -> Status {
    o.size = size;
    o.create_time = handles.time;
    o.update_time = handles.time;
    if (o.trail) {
      o.trail->best = price;
      QUORIX_ASSIGN_OR_RETURN(o.trigger, TrailTrigger(*o.trail, o.side));
    }
    return {};
  }));
  const std::string id = exit.Read(&OrderData::id);
  ReadPosition(handles.symbols, symbol, [&](const PositionData& p) {
    (waits ? p.stop_orders : p.orders).Write([&](OrderTable& list) {
      list.InsertOrAssign(id, exit);
    });
  });
  if (waits) backtest_.Write([](BacktestData& b) { ++b.waiting_stops; });
  // Reduce-only: it freezes nothing, so the account needs no recomputation.
  return handles.strategy->OnOrder(exit);
}

Status BacktestRuntime::AfterLinkedFill(Codes code, const Order& order, const Decimal& size) {
  const auto [id, deal_size, deal_price, linked_id, parent_id, exits] =
      order.Read([](const OrderData& o) {
        return std::tuple(o.id, o.deal_size, o.deal_price, o.linked_id, o.parent_id, o.exits);
      });
  const bool first = deal_size == size;
  if (exits) {
    for (const std::optional<Order>* exit : {&exits->take_profit, &exits->stop}) {
      if (*exit) QUORIX_RETURN_NOT_OK(ActivateExit(code, **exit, size, deal_price, first));
    }
  }
  if (!first) return {};
  if (linked_id) {
    // Only the partner that still names this order: an id the strategy reused is another order.
    QUORIX_RETURN_NOT_OK(CancelLinked(
        code, *linked_id,
        [](const OrderData& o, std::string_view filled) { return o.linked_id == filled; }, id,
        texts::PartnerFilled(code, *linked_id, id)));
  }
  if (parent_id) {
    QUORIX_RETURN_NOT_OK(CancelLinked(
        code, *parent_id,
        [](const OrderData& o, std::string_view exit) {
          if (o.exits == nullptr) return false;
          for (const std::optional<Order>* leg : {&o.exits->take_profit, &o.exits->stop}) {
            if (*leg && (*leg)->Read(&OrderData::id) == exit) return true;
          }
          return false;
        },
        id, texts::ExitFilled(code, *parent_id, id)));
  }
  return {};
}

Status BacktestRuntime::AfterLinkedCancel(Codes code, const Order& order) {
  const auto [id, deal_size, exits] = order.Read([](const OrderData& o) {
    return std::tuple(o.id, o.deal_size, o.exits);
  });
  // Once the entry has filled, its exits protect what it filled and stay.
  if (exits == nullptr || !deal_size.IsZero()) return {};
  const Handles handles = TakeHandles(backtest_);
  for (const std::optional<Order>* exit : {&exits->take_profit, &exits->stop}) {
    if (!*exit) continue;
    const std::string exit_id = (*exit)->Write([](OrderData& o) {
      o.status = OrderStatus::Cancel;
      return o.id;
    });
    QUORIX_RETURN_NOT_OK(Log(handles.context, LogSource::kEngine, LogLevel::Info,
                             texts::EntryCancelled(code, exit_id, id)));
    QUORIX_RETURN_NOT_OK(handles.strategy->OnOrder(**exit));
  }
  return {};
}

Result<CancelOrderOutcome> BacktestRuntime::CancelOrder(Codes code, std::string id) {
  const Handles handles = TakeHandles(backtest_);
  QUORIX_ASSIGN_OR_RETURN(const Symbol symbol, FindSymbol(handles.symbols, code));

  const auto [book, stops] = ReadPosition(handles.symbols, symbol, [](const PositionData& p) {
    return std::pair(p.orders, p.stop_orders);
  });
  std::optional<Order> removed = TakeOut(book, id);
  if (!removed) {
    // A stop order that has not triggered froze nothing: no recomputation.
    const std::optional<Order> stop = TakeOut(stops, id);
    if (stop) {
      backtest_.Write([](BacktestData& b) { --b.waiting_stops; });
      stop->Write([](OrderData& o) { o.status = OrderStatus::Cancel; });
      QUORIX_RETURN_NOT_OK(handles.strategy->OnOrder(*stop));
      return CancelOrderOutcome{.done = true, .message = std::nullopt};
    }
  }
  if (!removed) {
    return CancelOrderOutcome{.done = false, .message = texts::UnknownOrder(code, id)};
  }

  // Only the status changes: the frozen amounts keep the values of the last recomputation.
  const bool links = removed->Write([](OrderData& o) {
    o.status = OrderStatus::Cancel;
    return o.exits != nullptr;
  });
  QUORIX_RETURN_NOT_OK(FlushPair(handles.context, code));
  QUORIX_RETURN_NOT_OK(handles.strategy->OnOrder(*removed));
  if (links) QUORIX_RETURN_NOT_OK(AfterLinkedCancel(code, *removed));
  return CancelOrderOutcome{.done = true, .message = std::nullopt};
}

}  // namespace quorix
