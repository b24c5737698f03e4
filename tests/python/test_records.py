"""The record classes (Volume, Order, DirectionPosition, Position, Candle, FundingRate, Symbol)
and the two read-only maps with their iterators, seen through a freshly built backtest."""

import gc
import re
import sys
from decimal import Decimal
from types import GetSetDescriptorType

import pytest

import quorix
import quorix.__core as core
from quorix import Codes, Direction, Side
from strategies import Recorder

# Deliberately not in catalogue order, so that insertion order is what iteration must show.
SYMBOLS = [
    (Codes.ETH_SWAP, Decimal("0.00020"), Decimal("0.00010"), 20),
    (Codes.PURR, Decimal("0.0010"), Decimal("0.0005"), 1),
    (Codes.BTC_SWAP, Decimal("0.00035"), Decimal("0"), 10),
]
CODES = [code for code, *_ in SYMBOLS]
ABSENT = Codes.HYPE  # a catalogue member that the backtest was not given


@pytest.fixture
def context():
    strategy = Recorder()
    quorix.Backtest(
        lambda: strategy, None, "2024-01-01 00:00:00", "2024-01-02 00:00:00", SYMBOLS,
        cash=Decimal("500.50"),
    )
    return strategy.context


@pytest.fixture
def symbols(context):
    return context.symbols


@pytest.fixture
def orders(symbols):
    return symbols[Codes.BTC_SWAP].position.orders


def views(mapping):
    """Every way to iterate a map."""
    return {
        "iter": iter(mapping), "keys": mapping.keys(), "values": mapping.values(),
        "items": mapping.items(),
    }


# Property names of every record class, in the order the class declares them.
PROPERTIES = {
    "Volume": ["total", "avail", "frozen"],
    "Order": [
        "id", "code", "side", "direction", "status", "size", "price", "deal_size", "deal_price",
        "deal_fee", "frozen_cash", "frozen_margin", "remark", "create_time", "update_time",
        "kind", "trigger", "reduce_only", "post_only", "time_in_force", "expire_at",
        "parent_id", "linked_id",
    ],
    "DirectionPosition": ["size", "price", "frozen_margin", "pnl", "code", "direction"],
    "Position": [
        "long", "short", "orders", "frozen_cash", "frozen_margin", "pnl", "lever", "code",
        "stop_orders",
    ],
    "Candle": ["time", "open", "high", "low", "close", "volume", "finish"],
    "FundingRate": ["code", "time", "next_time", "update_time", "rate", "min", "max"],
    "Symbol": ["code", "position", "taker", "maker", "last_price"],
}


def properties_of(cls):
    return [attr for attr, value in vars(cls).items() if isinstance(value, GetSetDescriptorType)]


@pytest.mark.parametrize("name", PROPERTIES)
def test_record_classes_declare_their_properties_in_order(name):
    cls = getattr(quorix, name)
    assert properties_of(cls) == PROPERTIES[name]
    assert cls.__module__ == "quorix.__core"


class TestSymbolMap:
    def test_keeps_the_order_of_the_symbols_argument(self, symbols):
        assert len(symbols) == len(SYMBOLS)
        assert list(symbols) == CODES
        assert list(symbols.keys()) == CODES
        assert [symbol.code for symbol in symbols.values()] == CODES
        assert [code for code, _ in symbols.items()] == CODES

    def test_items_pair_each_code_with_its_symbol(self, symbols):
        for item in symbols.items():
            assert type(item) is tuple and len(item) == 2
            code, symbol = item
            assert type(code) is Codes and type(symbol) is quorix.Symbol
            assert symbol.code == code

    def test_lookup(self, symbols):
        for code in CODES:
            assert code in symbols
            assert symbols[code].code == code
        # An absent key is not an error: None, and False for membership.
        assert symbols[ABSENT] is None
        assert ABSENT not in symbols

    @pytest.mark.parametrize(
        "key, type_name",
        [
            ("BTC_SWAP", "str"),  # the member's name is not the member
            (214, "int"),  # nor is its value
            (Side.Buy, "Side"),  # a member of another enumeration
            (None, "NoneType"),
        ],
    )
    def test_key_of_another_type_raises_even_for_membership(self, symbols, key, type_name):
        message = f"argument 'key': '{type_name}' object cannot be converted to 'Codes'"
        with pytest.raises(TypeError, match=re.escape(message)):
            symbols[key]
        with pytest.raises(TypeError, match=re.escape(message)):
            key in symbols

    def test_symbols_read_back_what_the_backtest_was_given(self, symbols):
        for code, taker, maker, lever in SYMBOLS:
            symbol = symbols[code]
            # str() pins the scale: Decimal('0.00020') == Decimal('0.0002') would pass otherwise.
            assert (str(symbol.taker), str(symbol.maker)) == (str(taker), str(maker))
            assert str(symbol.last_price) == "0"
            position = symbol.position
            assert position.code == code
            assert position.lever == lever
            assert (position.frozen_cash, position.frozen_margin, position.pnl) == (0, 0, 0)

    def test_a_new_position_has_two_empty_sides(self, symbols):
        position = symbols[Codes.ETH_SWAP].position
        for side, direction in ((position.long, Direction.Long), (position.short, Direction.Short)):
            assert (side.code, side.direction) == (Codes.ETH_SWAP, direction)
            assert (side.price, side.frozen_margin, side.pnl) == (0, 0, 0)
            assert (side.size.total, side.size.avail, side.size.frozen) == (0, 0, 0)


class TestIterators:
    @pytest.mark.parametrize("which", ["symbols", "orders"])
    def test_an_exhausted_iterator_stays_exhausted(self, symbols, orders, which):
        mapping = {"symbols": symbols, "orders": orders}[which]
        for view, iterator in views(mapping).items():
            assert iter(iterator) is iterator, view
            assert len(list(iterator)) == len(mapping), view
            for _ in range(3):
                with pytest.raises(StopIteration):
                    next(iterator)

    def test_iterators_are_independent(self, symbols):
        first, second = symbols.keys(), symbols.keys()
        assert next(first) == CODES[0]
        assert next(first) == CODES[1]
        assert next(second) == CODES[0]
        assert list(first) == CODES[2:]

    def test_iterator_classes_are_named_after_their_map(self, symbols, orders):
        for mapping, prefix in ((symbols, "SymbolMap"), (orders, "OrderMap")):
            assert type(mapping).__name__ == prefix
            names = [type(iterator).__name__ for iterator in views(mapping).values()]
            assert names == [f"{prefix}KeysIterable", f"{prefix}KeysIterable",
                             f"{prefix}ValuesIterable", f"{prefix}ItemsIterable"]
            assert type(mapping).__module__ == "quorix.__core"
            assert not hasattr(core, prefix)


class TestEmptyOrderMap:
    def test_is_empty(self, orders):
        assert len(orders) == 0
        for view, iterator in views(orders).items():
            assert list(iterator) == [], view

    def test_lookup_of_an_absent_id(self, orders):
        for key in ("", "order-1", "\ud800"):  # the last has no UTF-8 form, so no order has it
            assert orders[key] is None
            assert key not in orders

    @pytest.mark.parametrize(
        "key, type_name",
        [
            (1, "int"),  # membership of an int raises rather than answering False
            (b"order-1", "bytes"),
            (None, "NoneType"),
            (Codes.BTC_SWAP, "Codes"),
        ],
    )
    def test_key_of_another_type_raises(self, orders, key, type_name):
        message = f"argument 'key': '{type_name}' object cannot be converted to 'PyString'"
        with pytest.raises(TypeError, match=re.escape(message)):
            orders[key]
        with pytest.raises(TypeError, match=re.escape(message)):
            key in orders


def property_values(context):
    """(owner, property, expected type) for every property reachable through a new backtest."""
    symbol = context.symbols[Codes.BTC_SWAP]
    position = symbol.position
    side = position.long
    return [
        (symbol, "code", Codes), (symbol, "position", quorix.Position),
        (symbol, "taker", Decimal), (symbol, "maker", Decimal), (symbol, "last_price", Decimal),
        (position, "long", quorix.DirectionPosition),
        (position, "short", quorix.DirectionPosition),
        (position, "orders", type(position.orders)), (position, "frozen_cash", Decimal),
        (position, "frozen_margin", Decimal), (position, "pnl", Decimal),
        (position, "lever", Decimal), (position, "code", Codes),
        (side, "size", quorix.Volume), (side, "price", Decimal), (side, "frozen_margin", Decimal),
        (side, "pnl", Decimal), (side, "code", Codes), (side, "direction", Direction),
        (side.size, "total", Decimal), (side.size, "avail", Decimal),
        (side.size, "frozen", Decimal),
    ]


class TestHandles:
    def test_property_types(self, context):
        for owner, name, expected in property_values(context):
            assert type(getattr(owner, name)) is expected, (type(owner).__name__, name)

    def test_every_read_makes_a_new_object(self, context):
        symbols = context.symbols
        assert context.symbols is not symbols
        pairs = [
            (symbols[Codes.PURR], symbols[Codes.PURR]),
            (next(symbols.values()), next(symbols.values())),
            (next(symbols.items())[1], symbols[CODES[0]]),
        ]
        position = symbols[Codes.PURR].position
        pairs += [
            (position, symbols[Codes.PURR].position),
            (position.long, position.long),
            (position.long.size, position.long.size),
            (position.orders, position.orders),
        ]
        for first, second in pairs:
            assert first is not second
            # No equality of their own: two handles on one record compare by identity.
            assert first != second
        # ... yet the handles share the record.
        assert position.code == symbols[Codes.PURR].position.code == Codes.PURR

    def test_handles_and_iterators_do_not_leak(self, context):
        def touch_everything():
            """Makes and drops instances of every class below."""
            symbols = context.symbols
            for code, symbol in symbols.items():
                orders = symbol.position.orders
                list(orders.items())
                list(orders.values())
                symbol.position.long.size.total
                assert symbols[code] is not None and code in symbols
            list(symbols.values())
            symbols[ABSENT]

        touch_everything()  # the first call creates the classes of the maps and iterators
        symbols = context.symbols
        orders = symbols[Codes.PURR].position.orders
        classes = [
            type(obj)
            for obj in (
                symbols, symbols.keys(), symbols.values(), symbols.items(), orders,
                orders.keys(), orders.values(), orders.items(), symbols[Codes.PURR],
                symbols[Codes.PURR].position, symbols[Codes.PURR].position.long,
                symbols[Codes.PURR].position.long.size, Codes.PURR,
            )
        ]
        gc.collect()
        before = [sys.getrefcount(cls) for cls in classes]
        for _ in range(1000):
            touch_everything()
        gc.collect()
        assert [sys.getrefcount(cls) for cls in classes] == before


class TestNoConstructionNoAssignment:
    def instances(self, context):
        symbols = context.symbols
        position = symbols[Codes.BTC_SWAP].position
        orders = position.orders
        return [
            symbols[Codes.BTC_SWAP], position, position.long, position.long.size,
            symbols, symbols.keys(), symbols.values(), symbols.items(),
            orders, orders.keys(), orders.values(), orders.items(),
        ]

    def test_no_class_can_be_called(self, context):
        classes = [type(obj) for obj in self.instances(context)]
        classes += [quorix.Order, quorix.Candle, quorix.FundingRate]
        for cls in classes:
            message = f"No constructor defined for {cls.__name__}"
            with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
                cls()
            with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
                cls(1, key=2)

    def test_attributes_cannot_be_set_or_deleted(self, context):
        for obj in self.instances(context):
            for name in [*properties_of(type(obj)), "extra"]:
                with pytest.raises(AttributeError):
                    setattr(obj, name, 1)
                with pytest.raises(AttributeError):
                    delattr(obj, name)


def test_context_balances_are_volumes(context):
    cash, margin = context.cash, context.margin
    assert type(cash) is quorix.Volume and cash is not context.cash
    assert (str(cash.total), str(cash.avail), cash.frozen) == ("500.50", "500.50", 0)
    assert (margin.total, margin.avail, margin.frozen) == (1000, 1000, 0)
