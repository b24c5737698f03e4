"""Cost of reading the account from Python: property reads on the live record handles.

    .venv/bin/python benchmarks/python_properties.py
"""

import sys
import timeit
from decimal import Decimal
from pathlib import Path

from quorix import Backtest, Codes

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from strategies import Recorder, last  # noqa: E402

ROUNDS = 300_000


def main():
    Backtest(Recorder, None, "2024-01-01", "2024-01-02",
             [(Codes.BTC_SWAP, Decimal("0.00045"), Decimal("0.00015"), 20)],
             cash=Decimal("1000.12345678"))
    context = last().context
    cash = context.cash
    symbol = context.symbols[Codes.BTC_SWAP]
    namespace = {"context": context, "cash": cash, "symbol": symbol, "Codes": Codes}
    cases = [
        ("context.cash.avail", "context.cash.avail"),
        ("cash.avail  (handle kept)", "cash.avail"),
        ("symbol.last_price", "symbol.last_price"),
        ("symbol.taker", "symbol.taker"),
        ("context.symbols[Codes.BTC_SWAP]", "context.symbols[Codes.BTC_SWAP]"),
        ("symbol.position.long.size.total", "symbol.position.long.size.total"),
        ("context.time", "context.time"),
        ("context.get_equity()", "context.get_equity()"),
    ]
    for label, statement in cases:
        best = min(timeit.repeat(statement, globals=namespace, number=ROUNDS, repeat=5))
        print(f"{label:40s} {best / ROUNDS * 1e9:8.1f} ns")


if __name__ == "__main__":
    main()
