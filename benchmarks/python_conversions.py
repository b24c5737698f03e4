"""Cost of handing values to Python: the decimal.Decimal construction routes and the binding's
conversions (through the quorix._probe test hooks of a development build).

    .venv/bin/python benchmarks/python_conversions.py
"""

import timeit
from datetime import datetime

import quorix._probe as probe
from quorix import Codes

ROUNDS = 500_000


def per_call(statement, namespace):
    best = min(timeit.repeat(statement, globals=namespace, number=ROUNDS, repeat=5))
    return best / ROUNDS * 1e9


def main():
    namespace = {"probe": probe, "Codes": Codes, "datetime": datetime}
    exec("from decimal import Decimal", namespace)
    exec("d = Decimal('12345.67890123')", namespace)
    cases = [
        ("Decimal('12345.67890123')  (text)", "Decimal('12345.67890123')"),
        ("Decimal((0, digits, -8))  (tuple)", "Decimal((0, (1,2,3,4,5,6,7,8,9,0,1,2,3), -8))"),
        ("Decimal(1234567890123).scaleb(-8)", "Decimal(1234567890123).scaleb(-8)"),
        ("Decimal(1000)  (int)", "Decimal(1000)"),
        ("Decimal('1000')  (text)", "Decimal('1000')"),
        ("probe: Decimal -> core -> Decimal", "probe.decimal_roundtrip(d)"),
        ("probe: int -> core -> Decimal", "probe.decimal_roundtrip(5)"),
        ("Codes.BTC_SWAP.max_lever()", "Codes.BTC_SWAP.max_lever()"),
        ("probe: timestamp -> datetime", "probe.timestamp_to_python(1704124800000000000, 28800)"),
        ("Codes.BTC_SWAP (member lookup)", "Codes.BTC_SWAP"),
        ("Codes.members()  (395 objects)", "Codes.members()"),
    ]
    for label, statement in cases:
        print(f"{label:40s} {per_call(statement, namespace):8.1f} ns")


if __name__ == "__main__":
    main()
