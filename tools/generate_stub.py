"""Writes src/quorix/__core.pyi from the built module, so the stub cannot drift from it.

The docstrings come from cpp/python/docstrings.toml, the text the module's own docstrings are
built from; the enumerations' texts live there and in the stub alone (their classes keep empty
docstrings at run time).

Run with the development environment's interpreter after a build:
    .venv/bin/python tools/generate_stub.py
tests/python/test_stub.py checks that the committed stub matches the module.
"""

import pathlib
import sys
import tomllib
from types import GetSetDescriptorType

import quorix.__core as core

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "quorix" / "__core.pyi"
DOCS = tomllib.loads((ROOT / "cpp" / "python" / "docstrings.toml").read_text(encoding="utf-8"))


def doc_of(cls: str, member: str | None = None) -> str | None:
    """The text of a class or of one of its members, without a method's signature."""
    entry = DOCS.get(cls, {})
    if member is None:
        return entry.get("doc")
    value = entry.get("members", {}).get(member)
    return value if value is None or isinstance(value, str) else value["doc"]


def docstring(text: str, indent: str) -> list[str]:
    if '"""' in text or "\\" in text:
        raise SystemExit(f"a docstring the stub cannot quote: {text[:40]!r}")
    lines = text.split("\n")
    if len(lines) == 1:
        return [f'{indent}"""{text}"""']
    return [f'{indent}"""{lines[0]}', *[f"{indent}{line}" if line else "" for line in lines[1:]],
            f'{indent}"""']


def documented(definition: list[str], doc: str | None, indent: str) -> list[str]:
    """A def's lines (the last ending in ": ...") with its docstring as the body."""
    lines = [f"{indent}{line}" for line in definition]
    if doc is None:
        return lines
    lines[-1] = lines[-1].removesuffix(" ...")
    return lines + docstring(doc, indent + "    ")

# Return types of the catalogue methods (the module carries text signatures but no annotations).
METHOD_RETURNS = {
    "Coins": {"id": "str", "decimals": "int"},
    "Codes": {
        "id": "str", "market": "Market", "is_spot": "bool", "is_swap": "bool",
        "base": "Coins | None", "quote": "Coins", "decimals": "int", "code": "str",
        "max_lever": "Decimal", "size_step": "Decimal", "price_step": "Decimal",
    },
}
# The parameters after self of the catalogue methods that take any.
METHOD_PARAMETERS = {"Codes": {"price_step": "price: DecimalLike | None = None"}}

# Properties of the record classes, in the order the classes declare them: name -> stub type.
PROPERTIES = {
    "Volume": {"total": "Decimal", "avail": "Decimal", "frozen": "Decimal"},
    "Order": {
        "id": "str", "code": "Codes", "side": "Side", "direction": "Direction",
        "status": "OrderStatus", "size": "Decimal", "price": "Decimal", "deal_size": "Decimal",
        "deal_price": "Decimal", "deal_fee": "Decimal", "frozen_cash": "Decimal",
        "frozen_margin": "Decimal", "remark": "str | None", "create_time": "datetime",
        "update_time": "datetime",
        "kind": "Literal['limit', 'market', 'stop', 'trailing_stop']",
        "trigger": "Decimal | None", "reduce_only": "bool", "post_only": "bool",
        "time_in_force": "Literal['gtc', 'ioc', 'fok']", "expire_at": "datetime | None",
        "parent_id": "str | None", "linked_id": "str | None",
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
        "    *,",
        "    reduce_only: bool = False,",
        "    post_only: bool = False,",
        "    time_in_force: Literal['gtc', 'ioc', 'fok'] = 'gtc',",
        "    expire_at: str | datetime | date | None = None,",
        ") -> tuple[bool, Order | None, str | None]: ...",
        "def place_market_order(",
        "    self,",
        "    code: Codes,",
        "    direction: Direction,",
        "    side: Side,",
        "    size: DecimalLike,",
        "    id: str | None = None,",
        "    remark: str | None = None,",
        "    *,",
        "    reduce_only: bool = False,",
        "    time_in_force: Literal['gtc', 'ioc', 'fok'] = 'gtc',",
        "    expire_at: str | datetime | date | None = None,",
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
        "    *,",
        "    reduce_only: bool = False,",
        "    time_in_force: Literal['gtc', 'ioc', 'fok'] = 'gtc',",
        "    expire_at: str | datetime | date | None = None,",
        ") -> tuple[bool, Order | None, str | None]: ...",
        "def place_trailing_stop(",
        "    self,",
        "    code: Codes,",
        "    direction: Direction,",
        "    side: Side,",
        "    size: DecimalLike,",
        "    *,",
        "    distance: DecimalLike | None = None,",
        "    percent: DecimalLike | None = None,",
        "    id: str | None = None,",
        "    remark: str | None = None,",
        "    reduce_only: bool = True,",
        "    expire_at: str | datetime | date | None = None,",
        ") -> tuple[bool, Order | None, str | None]: ...",
        "def place_bracket_order(",
        "    self,",
        "    code: Codes,",
        "    direction: Direction,",
        "    side: Side,",
        "    size: DecimalLike,",
        "    price: DecimalLike,",
        "    *,",
        "    take_profit: DecimalLike | None = None,",
        "    stop_loss: DecimalLike | None = None,",
        "    trailing: dict[Literal['distance', 'percent'], DecimalLike] | None = None,",
        "    remark: str | None = None,",
        "    expire_at: str | datetime | date | None = None,",
        ") -> tuple[bool, tuple[str, str | None, str | None] | None, str | None]: ...",
        "def link_orders(self, code: Codes, id_a: str, id_b: str) -> tuple[bool, str | None]: ...",
        "def cancel_order(self, code: Codes, id: str) -> tuple[bool, str | None]: ...",
        "def funding_rate(self, code: Codes) -> FundingRate | None: ...",
        "def round_size(self, code: Codes, size: DecimalLike) -> Decimal: ...",
        "def round_price(self, code: Codes, price: DecimalLike, direction: Side) -> Decimal: ...",
        "def size_for(",
        "    self,",
        "    code: Codes,",
        "    *,",
        "    notional: DecimalLike | None = None,",
        "    equity_fraction: DecimalLike | None = None,",
        "    risk: DecimalLike | None = None,",
        "    stop: DecimalLike | None = None,",
        ") -> Decimal: ...",
        "@staticmethod",
        "def str_to_time(s: str) -> datetime: ...",
        "@staticmethod",
        "def to_time(t: str | datetime | date) -> datetime: ...",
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
        # __init__ rather than the module's __new__: the API reference merges it into the class,
        # whose docstring describes these arguments. Either types the call alike.
        "def __init__(",
        "    self,",
        "    strategy: Callable[[], object],",
        "    params: object,",
        "    begin: str | datetime | date,",
        "    end: str | datetime | date,",
        "    symbols: Sequence[tuple[Codes, DecimalLike, DecimalLike, DecimalLike]],",
        "    cash: DecimalLike = 1000,",
        "    margin: DecimalLike = 1000,",
        "    history_size: int = 5000,",
        "    log_level: tuple[LogLevel, LogLevel] = (LogLevel.Info, LogLevel.Info),",
        "    data_dir: str | PathLike[str] | None = None,",
        "    slippage: DecimalLike = 0,",
        "    fill_model: Literal['open', 'range'] = 'open',",
        "    liquidation: bool = False,",
        "    funding: bool = False,",
        "    volume_limit: DecimalLike | None = None,",
        "    exchange_steps: bool = False,",
        ") -> None: ...",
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
from datetime import date, datetime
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



def split_methods(lines: list[str]) -> list[tuple[str, list[str]]]:
    """The METHODS lines of a class, one (name, lines) per method, decorators included."""
    methods, current = [], []
    for line in lines:
        current.append(line)
        if line.endswith(": ..."):
            name = next(text for text in current if text.startswith("def "))[4:].split("(")[0]
            methods.append((name, current))
            current = []
    return methods


def class_lines(name: str) -> list[str]:
    lines = ["", "@final", f"class {name}:"]
    doc = doc_of(name)
    return lines + (docstring(doc, "    ") if doc else [])


def enumeration(cls: type) -> str:
    name = cls.__name__
    lines = class_lines(name)
    for member in cls.members():
        lines.append(f"    {member}: ClassVar[{name}]")
    lines.append("    @staticmethod")
    lines.append(f"    def members() -> list[{name}]: ...")
    for method, returns in METHOD_RETURNS.get(name, {}).items():
        parameters = METHOD_PARAMETERS.get(name, {}).get(method)
        signature = f"self, {parameters}" if parameters else "self"
        lines += documented([f"def {method}({signature}) -> {returns}: ..."],
                            doc_of(name, method), "    ")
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
    lines = class_lines(name)
    for attr, returns in properties.items():
        lines.append("    @property")
        lines += documented([f"def {attr}(self) -> {returns}: ..."], doc_of(name, attr), "    ")
    for method, definition in split_methods(METHODS.get(name, [])):
        lines += documented(definition, doc_of(name, method), "    ")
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
    lines = class_lines(name) + [
        "    def __len__(self) -> int: ...",
        f"    def __getitem__(self, key: {key}) -> {value} | None: ...",
        f"    def __contains__(self, key: {key}) -> bool: ...",
        f"    def __iter__(self) -> {name}KeysIterable: ...",
    ]
    for view in ("keys", "values", "items"):
        iterable = f"{name}{view.capitalize()}Iterable"
        lines += documented([f"def {view}(self) -> {iterable}: ..."], doc_of(name, view), "    ")
    parts.append("\n".join(lines) + "\n")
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
