"""Writes src/quorix/__core.pyi from the built module, so the stub cannot drift from it.

Run with the development environment's interpreter after a build:
    .venv/bin/python tools/generate_stub.py
tests/python/test_stub.py checks that the committed stub matches the module.
"""

import pathlib
import sys
from types import GetSetDescriptorType

import quorix.__core as core

STUB = pathlib.Path(__file__).resolve().parent.parent / "src" / "quorix" / "__core.pyi"

# Return types of the catalogue methods (the module carries text signatures but no annotations).
METHOD_RETURNS = {
    "Coins": {"id": "str", "decimals": "int"},
    "Codes": {
        "id": "str", "market": "Market", "is_spot": "bool", "is_swap": "bool",
        "base": "Coins | None", "quote": "Coins", "decimals": "int", "code": "str",
        "max_lever": "Decimal",
    },
}

# Properties of the record classes, in the order the classes declare them: name -> stub type.
PROPERTIES = {
    "Volume": {"total": "Decimal", "avail": "Decimal", "frozen": "Decimal"},
    "Order": {
        "id": "str", "code": "Codes", "side": "Side", "direction": "Direction",
        "status": "OrderStatus", "size": "Decimal", "price": "Decimal", "deal_size": "Decimal",
        "deal_price": "Decimal", "deal_fee": "Decimal", "frozen_cash": "Decimal",
        "frozen_margin": "Decimal", "remark": "str | None", "create_time": "datetime",
        "update_time": "datetime", "kind": "Literal['limit', 'market', 'stop']",
        "trigger": "Decimal | None",
    },
    "DirectionPosition": {
        "size": "Volume", "price": "Decimal", "frozen_margin": "Decimal", "pnl": "Decimal",
        "code": "Codes", "direction": "Direction",
    },
    "Position": {
        "long": "DirectionPosition", "short": "DirectionPosition", "orders": "OrderMap",
        "frozen_cash": "Decimal", "frozen_margin": "Decimal", "pnl": "Decimal",
        "lever": "Decimal", "code": "Codes", "stop_orders": "OrderMap",
    },
    "Candle": {
        "time": "datetime", "open": "float", "high": "float", "low": "float", "close": "float",
        "volume": "float", "finish": "bool",
    },
    "FundingRate": {
        "code": "Codes", "time": "datetime", "next_time": "datetime", "update_time": "datetime",
        "rate": "float", "min": "float", "max": "float",
    },
    "Symbol": {
        "code": "Codes", "position": "Position", "taker": "Decimal", "maker": "Decimal",
        "last_price": "Decimal",
    },
    "Context": {
        "pnl": "Decimal", "cash": "Volume", "margin": "Volume", "mode": "Mode",
        "time": "datetime", "symbols": "SymbolMap", "history_size": "int",
    },
    "Backtest": {"begin": "datetime", "end": "datetime", "offset": "int"},
}

# Methods of the record classes, as stub lines (the module carries no annotations).
METHODS = {
    "Context": [
        "def get_equity(self) -> Decimal: ...",
        "def show_log(self, level: LogLevel, *args: object) -> None: ...",
        "def place_order(",
        "    self,",
        "    code: Codes,",
        "    direction: Direction,",
        "    side: Side,",
        "    size: DecimalLike,",
        "    price: DecimalLike,",
        "    id: str | None = None,",
        "    remark: str | None = None,",
        ") -> tuple[bool, Order | None, str | None]: ...",
        "def place_market_order(",
        "    self,",
        "    code: Codes,",
        "    direction: Direction,",
        "    side: Side,",
        "    size: DecimalLike,",
        "    id: str | None = None,",
        "    remark: str | None = None,",
        ") -> tuple[bool, Order | None, str | None]: ...",
        "def place_stop_order(",
        "    self,",
        "    code: Codes,",
        "    direction: Direction,",
        "    side: Side,",
        "    size: DecimalLike,",
        "    trigger: DecimalLike,",
        "    price: DecimalLike | None = None,",
        "    id: str | None = None,",
        "    remark: str | None = None,",
        ") -> tuple[bool, Order | None, str | None]: ...",
        "def cancel_order(self, code: Codes, id: str) -> tuple[bool, str | None]: ...",
        "@staticmethod",
        "def str_to_time(s: str) -> datetime: ...",
        "@staticmethod",
        "def time_to_str(t: datetime, fmt: str) -> str: ...",
        "@staticmethod",
        "def nanos_to_time(nanos: int) -> datetime: ...",
        "@staticmethod",
        "def millis_to_time(millis: int) -> datetime: ...",
        "@staticmethod",
        "def new_id() -> str: ...",
    ],
    "Backtest": [
        "def __new__(",
        "    cls,",
        "    strategy: Callable[[], object],",
        "    params: object,",
        "    begin: str,",
        "    end: str,",
        "    symbols: Sequence[tuple[Codes, DecimalLike, DecimalLike, DecimalLike]],",
        "    cash: DecimalLike = 1000,",
        "    margin: DecimalLike = 1000,",
        "    history_size: int = 5000,",
        "    log_level: tuple[LogLevel, LogLevel] = (LogLevel.Info, LogLevel.Info),",
        "    data_dir: str | PathLike[str] | None = None,",
        "    slippage: DecimalLike = 0,",
        "    fill_model: Literal['open', 'range'] = 'open',",
        "    liquidation: bool = False,",
        "    volume_limit: DecimalLike | None = None,",
        ") -> Backtest: ...",
        "def launche(self, progress: Callable[[int, int], object] | None = None) -> None: ...",
        "def result(self) -> Result: ...",
    ],
}

# The mapping classes (key type, value class). They are not published: instances reach Python
# as returned values (Position.orders, Context.symbols), and the stub still types them.
MAPPINGS = {"OrderMap": ("str", "Order"), "SymbolMap": ("Codes", "Symbol")}

HEADER = '''\
# Generated by tools/generate_stub.py from the built module; do not edit by hand.
from collections.abc import Callable, Sequence
from datetime import datetime
from decimal import Decimal
from os import PathLike
from typing import ClassVar, Literal, final

from .result import Result

__all__ = {all!r}

# Amounts are taken exactly from an int, or through str() of anything else.
DecimalLike = Decimal | int | float | str

class PanicException(BaseException):
    """An internal fault of the engine (overflow, division by zero, a missing operation)."""
'''



def enumeration(cls: type) -> str:
    name = cls.__name__
    lines = ["", "@final", f"class {name}:"]
    for member in cls.members():
        lines.append(f"    {member}: ClassVar[{name}]")
    lines.append("    @staticmethod")
    lines.append(f"    def members() -> list[{name}]: ...")
    for method, returns in METHOD_RETURNS.get(name, {}).items():
        lines.append(f"    def {method}(self) -> {returns}: ...")
    lines += [
        "    def __int__(self) -> int: ...",
        "    def __hash__(self) -> int: ...",
        "    def __eq__(self, other: object) -> bool: ...",
        "    def __ne__(self, other: object) -> bool: ...",
        f"    def __lt__(self, other: {name} | int) -> bool: ...",
        f"    def __le__(self, other: {name} | int) -> bool: ...",
        f"    def __gt__(self, other: {name} | int) -> bool: ...",
        f"    def __ge__(self, other: {name} | int) -> bool: ...",
    ]
    return "\n".join(lines) + "\n"


def record(cls: type) -> str:
    name = cls.__name__
    properties = PROPERTIES[name]
    shown = [attr for attr, value in vars(cls).items() if isinstance(value, GetSetDescriptorType)]
    if shown != list(properties):
        raise SystemExit(f"the stub table of {name} lists {list(properties)}, the class {shown}")
    lines = ["", "@final", f"class {name}:"]
    for attr, returns in properties.items():
        lines += ["    @property", f"    def {attr}(self) -> {returns}: ..."]
    lines += [f"    {line}" for line in METHODS.get(name, [])]
    return "\n".join(lines) + "\n"


def iterator(name: str, yields: str) -> str:
    return (
        f"\n@final\nclass {name}:\n"
        f"    def __iter__(self) -> {name}: ...\n"
        f"    def __next__(self) -> {yields}: ...\n"
    )


def mapping(name: str, key: str, value: str) -> str:
    parts = [
        iterator(f"{name}KeysIterable", key),
        iterator(f"{name}ValuesIterable", value),
        iterator(f"{name}ItemsIterable", f"tuple[{key}, {value}]"),
    ]
    parts.append(
        f"\n@final\nclass {name}:\n"
        f"    def __len__(self) -> int: ...\n"
        f"    def __getitem__(self, key: {key}) -> {value} | None: ...\n"
        f"    def __contains__(self, key: {key}) -> bool: ...\n"
        f"    def __iter__(self) -> {name}KeysIterable: ...\n"
        f"    def keys(self) -> {name}KeysIterable: ...\n"
        f"    def values(self) -> {name}ValuesIterable: ...\n"
        f"    def items(self) -> {name}ItemsIterable: ...\n"
    )
    return "".join(parts)


def render() -> str:
    parts = [HEADER.format(all=list(core.__all__))]
    for name in core.__all__:
        cls = getattr(core, name)
        if hasattr(cls, "members"):
            parts.append(enumeration(cls))
        elif name in PROPERTIES:
            parts.append(record(cls))
        else:
            raise SystemExit(f"no stub description for the published class {name}")
    for name, (key, value) in MAPPINGS.items():
        parts.append(mapping(name, key, value))
    return "".join(parts)


if __name__ == "__main__":
    STUB.write_text(render())
    sys.stdout.write(f"wrote {STUB}\n")
