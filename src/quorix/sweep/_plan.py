"""A sweep's runs: the grid of parameters crossed with the windows and the symbol lists, checked
before any run starts.

    plan = make_plan({"fast": [12, 24], "slow": [72, 96]}, "2024-01-01", "2024-02-01", symbols)
    plan.runs[3]      # Run(index=3, params={"fast": 24, "slow": 96}, begin=..., end=..., ...)
    plan.table()      # run, fast, slow, begin, end, symbols: the left part of the sweep's table

The order is stable: the parameter sets in grid order (the last name varies fastest, as in
itertools.product), and for each of them every window, and for each window every symbol list.
"""

from __future__ import annotations

import itertools
import json
from collections.abc import Mapping
from dataclasses import dataclass
from datetime import date
from decimal import Decimal
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ._columns import ERROR, STAT_KINDS, TRACEBACK, WALL, time_type
from ..__core import Codes, Context

if TYPE_CHECKING:
    import pyarrow as pa

PLAN_COLUMNS = ("run", "begin", "end", "symbols")
RESERVED = frozenset({*PLAN_COLUMNS, *STAT_KINDS, WALL, ERROR, TRACEBACK})
_SCALARS = (type(None), bool, int, float, str, Decimal)


@dataclass(frozen=True)
class Run:
    index: int
    params: Any
    begin: str
    end: str
    symbols: tuple[tuple, ...]


@dataclass(frozen=True)
class Plan:
    runs: list[Run]
    parameters: list[str]   # the parameter names, one column each, in grid order

    def table(self) -> pa.Table:
        """run, the parameters, begin, end and symbols of every run, one row each."""
        import pyarrow as pa

        columns: dict[str, pa.Array] = {"run": pa.array([run.index for run in self.runs],
                                                        pa.int64())}
        for name in self.parameters:
            columns[name] = parameter_column([_param(run.params, name) for run in self.runs])
        time = time_type()
        columns["begin"] = pa.array([Context.str_to_time(run.begin) for run in self.runs], time)
        columns["end"] = pa.array([Context.str_to_time(run.end) for run in self.runs], time)
        columns["symbols"] = pa.array([symbols_text(run.symbols) for run in self.runs],
                                      pa.string())
        return pa.table(columns)

    def codes(self) -> list[Codes]:
        """Every pair that some run trades, in order of first use."""
        return list(dict.fromkeys(pair[0] for run in self.runs for pair in run.symbols))


def make_plan(grid, begin, end, symbols) -> Plan:
    param_sets, names = expand_grid(grid)
    windows = expand_windows(begin, end)
    symbol_lists = expand_symbols(symbols)
    runs = [Run(index, params, window[0], window[1], pairs) for index, (params, window, pairs)
            in enumerate(itertools.product(param_sets, windows, symbol_lists))]
    return Plan(runs, names)


def expand_grid(grid) -> tuple[list[Any], list[str]]:
    """The parameter sets of a grid and the names of their columns.

    A dict maps each name to a list of values and gives their Cartesian product; a list gives its
    own params dicts, which may name different parameters (a run without one has a null there).
    """
    if isinstance(grid, Mapping):
        if not grid:
            raise ValueError("the grid is empty: give each parameter a list of values, "
                             'e.g. {"fast": [12, 24], "slow": [72, 96]}')
        names, choices = [], []
        for name, values in grid.items():
            _check_name(name, "grid")
            values = _values_list(values, name)
            if not values:
                raise ValueError(f"grid[{name!r}] is an empty list: a parameter needs at least "
                                 "one value")
            names.append(name)
            choices.append(values)
        return [dict(zip(names, values)) for values in itertools.product(*choices)], names
    if isinstance(grid, (list, tuple)):
        if not grid:
            raise ValueError("the grid is an empty list: give at least one params dict")
        names: dict[str, None] = {}
        for index, params in enumerate(grid):
            if not isinstance(params, Mapping):
                raise TypeError(f"grid[{index}] is a {type(params).__name__}, not a dict of "
                                "parameters")
            for name in params:
                _check_name(name, f"grid[{index}]")
                names[name] = None
        return [dict(params) for params in grid], list(names)
    raise TypeError(f"the grid must be a dict of parameter lists or a list of params dicts, not "
                    f"a {type(grid).__name__}")


def _values_list(values, name: str) -> list:
    if isinstance(values, (list, tuple, range)):
        return list(values)
    if hasattr(values, "tolist") and getattr(values, "ndim", None) == 1:  # a numpy array
        return values.tolist()
    raise TypeError(f"grid[{name!r}] must be a list of values, not a {type(values).__name__} "
                    f"({values!r}); for a single value write [{values!r}]")


def _check_name(name, where: str) -> None:
    if not isinstance(name, str):
        raise TypeError(f"{where} has a parameter name that is not text: {name!r}")
    if name in RESERVED:
        raise ValueError(f"{where} has a parameter named {name!r}, which is also a column of the "
                         "sweep's table: rename the parameter")


def _param(params, name: str):
    return params.get(name) if isinstance(params, Mapping) else None


def parameter_column(values: list) -> pa.Array:
    """A parameter's values as one column: scalars of one kind as that Arrow type, anything else
    (lists, dicts, a mix of kinds) as JSON text, so that every row reads back the same way."""
    import pyarrow as pa

    if all(isinstance(value, _SCALARS) for value in values):
        kinds = {bool if isinstance(value, bool) else int if isinstance(value, int) else
                 type(value) for value in values if value is not None}
        if len(kinds) <= 1 or kinds == {int, float}:
            try:
                return pa.array(values)
            except (pa.ArrowException, OverflowError):  # an int beyond 64 bits, say
                pass
    return pa.array([None if value is None else json.dumps(value, default=str)
                     for value in values], pa.string())


def expand_windows(begin, end) -> list[tuple[str, str]]:
    """(begin, end) as the engine's time texts: one window, or begin=[(begin, end), ...]."""
    if isinstance(begin, (list, tuple)):
        if end is not None:
            raise TypeError("with a list of windows, give them as begin=[(begin, end), ...] and "
                            "leave end out")
        if not begin:
            raise ValueError("the list of windows is empty")
        windows = []
        for index, window in enumerate(begin):
            if not (isinstance(window, (list, tuple)) and len(window) == 2):
                raise TypeError(f"begin[{index}] is not a (begin, end) window: {window!r}")
            windows.append(_window(*window, where=f"window {index}"))
        return windows
    if end is None:
        raise TypeError("end is missing: give begin and end, or begin=[(begin, end), ...]")
    return [_window(begin, end, where="the window")]


def _window(begin, end, where: str) -> tuple[str, str]:
    texts = []
    for name, moment in (("begin", begin), ("end", end)):
        text = time_text(moment)
        try:
            Context.str_to_time(text)
        except RuntimeError:
            raise ValueError(f"{name} of {where} is not a time: {moment!r} (expected "
                             "2024-01-01, 2024-01-01 08:00 or 2024-01-01 08:00:00 at UTC+08:00, "
                             "or an aware datetime)") from None
        texts.append(text)
    if Context.str_to_time(texts[0]) >= Context.str_to_time(texts[1]):
        raise ValueError(f"{where} does not begin before it ends: {texts[0]} - {texts[1]}")
    return texts[0], texts[1]


def time_text(moment) -> str:
    """A window's time as the engine's text: a text as given; a datetime or a date as
    `Context.to_time` reads it, at UTC+08:00, to the second (to the microsecond when it has a
    fraction), so that a run's window reads back to the very instant the backtest starts at."""
    if isinstance(moment, str):
        return moment
    if not isinstance(moment, date):
        raise TypeError(f"a time must be a text, a datetime or a date, not a "
                        f"{type(moment).__name__}")
    return Context.to_time(moment).replace(tzinfo=None).isoformat(sep=" ")


def expand_symbols(symbols) -> list[tuple[tuple, ...]]:
    """One list of (code, taker, maker, lever) pairs, or a list of such lists."""
    if not isinstance(symbols, (list, tuple)):
        raise TypeError(f"symbols must be a list of (code, taker, maker, lever) tuples or a list "
                        f"of such lists, not a {type(symbols).__name__}")
    nested = bool(symbols) and all(isinstance(item, (list, tuple)) and
                                   all(isinstance(pair, (list, tuple)) for pair in item)
                                   for item in symbols)
    lists = symbols if nested else [symbols]
    return [tuple(_pair(pair, f"symbols{f'[{number}]' if nested else ''}[{index}]")
                  for index, pair in enumerate(pairs))
            for number, pairs in enumerate(lists)]


def _pair(pair, where: str) -> tuple:
    if not isinstance(pair, (list, tuple)) or len(pair) != 4:
        raise TypeError(f"{where} is not a (code, taker, maker, lever) tuple: {pair!r}")
    if not isinstance(pair[0], Codes):
        raise TypeError(f"{where} starts with {pair[0]!r}, not a Codes member")
    return tuple(pair)


def symbols_text(pairs) -> str:
    """The pairs as the command line writes them: "BTC_SWAP:0.00045:0.00015:20, PURR:…"."""
    return ", ".join(":".join(str(part) for part in pair) for pair in pairs)


def check_candle_files(data_dir: Path, codes) -> list[Path]:
    """The candle files of the pairs, which must all be there."""
    from ..data import candle_path

    if not data_dir.is_dir():
        raise FileNotFoundError(f"no candle folder {data_dir} (data_dir names the folder that "
                                "holds spot/ and swap/)")
    files = [candle_path(data_dir, code) for code in codes]
    missing = [f"{code} ({path})" for code, path in zip(codes, files) if not path.is_file()]
    if missing:
        raise FileNotFoundError(f"no candle file for {', '.join(missing)}")
    return files
