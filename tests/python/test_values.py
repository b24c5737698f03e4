"""Decimal, timestamp and duration values as Python sees them, through the binding layer."""

import re
from datetime import datetime, timedelta, timezone
from decimal import Decimal

import pytest

import quorix

CHINA = timezone(timedelta(hours=8))


def text(value):
    """The plain text of a decimal.Decimal with its exponent kept (no scientific notation)."""
    return format(value, "f")


@pytest.mark.parametrize(
    "given, expected",
    [
        (5, "5"),  # an int converts exactly, scale 0
        (-(2**63), "-9223372036854775808"),  # the smallest int64
        (2**63, "9223372036854775808"),  # past int64: through str()
        (2**96 - 1, "79228162514264337593543950335"),  # the largest mantissa
        (Decimal("0.00020"), "0.00020"),  # the scale survives both ways
        (Decimal("1.50"), "1.50"),
        (Decimal("-0"), "-0"),
        (0.1, "0.1"),  # a float goes through its shortest text
        (1e-7, "0.0000001"),  # str() gives 1e-07: scientific, exact, stripped
        (1e20, "100000000000000000000"),
        ("2.50E+3", "2500"),
        ("1.230e-1", "0.123"),
        ("12.340", "12.340"),  # plain text keeps its scale
        ("0." + "0" * 28 + "5", "0.0000000000000000000000000000"),  # 29th digit: tie to even
        ("0." + "0" * 27 + "15", "0.0000000000000000000000000002"),
    ],
)
def test_decimal_from_and_to_python(probe, given, expected):
    result = probe.decimal_roundtrip(given)
    assert type(result) is Decimal
    assert text(result) == expected


def test_repeated_conversions_keep_each_scale_and_sign(probe):
    # Equal numbers with other digits or signs are other objects: 1.0, 1.00, 1, 0, -0.
    texts = ["1.0", "1.00", "1", "1.0", "0", "-0", "0.0", "-0.0", "1.00"]
    for _ in range(2):
        assert [text(probe.decimal_roundtrip(Decimal(t))) for t in texts] == texts


@pytest.mark.parametrize(
    "given",
    ["", "abc", "1.2.3", "1e", "NaN", "Infinity", " 1", "1,5", str(2**96), "1e30", None, [1]],
)
def test_decimal_from_python_rejects_bad_text(probe, given):
    with pytest.raises(ValueError) as raised:
        probe.decimal_roundtrip(given)
    assert raised.value.args[0].startswith("Invalid decimal")


def test_decimal_from_python_propagates_str_failures(probe):
    class Broken:
        def __str__(self):
            raise KeyError("no text")

    with pytest.raises(KeyError):
        probe.decimal_roundtrip(Broken())


@pytest.mark.parametrize(
    "op, a, b, expected",
    [
        ("mul", "10.5", "2", "21.0"),  # scale is the sum of the scales
        ("div", "201.0", "10", "20.1"),
        ("div", "1", "3", "0.3333333333333333333333333333"),
        ("div", "2", "3", "0.6666666666666666666666666667"),
        ("add", "1.5", "2.25", "3.75"),
        ("sub", "1", "1.00", "0.00"),
    ],
)
def test_decimal_arithmetic(probe, op, a, b, expected):
    assert text(probe.decimal_op(op, Decimal(a), Decimal(b))) == expected


@pytest.mark.parametrize(
    "op, a, b, message",
    [
        ("add", 2**96 - 1, 1, "Addition overflowed"),
        ("sub", -(2**96 - 1), 1, "Subtraction overflowed"),
        ("mul", 2**96 - 1, 2, "Multiplication overflowed"),
        ("div", 1, 0, "Division by zero"),
        ("div", 2**96 - 1, Decimal("0.5"), "Division overflowed"),
    ],
)
def test_fatal_arithmetic_raises_the_panic_exception(probe, capfd, op, a, b, message):
    with pytest.raises(quorix.PanicException) as raised:
        probe.decimal_op(op, a, b)
    assert raised.value.args == (message,)
    # A failure report (thread, source location, message) goes to standard error first.
    report = capfd.readouterr().err
    assert re.search(r"thread \d+ panicked at \S+:\d+:\d+:\n" + re.escape(message), report)


def test_panic_is_not_caught_by_except_exception(probe, capfd):
    with pytest.raises(quorix.PanicException):
        try:
            probe.raise_fatal("not yet implemented")
        except Exception:  # noqa: BLE001 - the point is that this does not catch it
            pytest.fail("a panic was caught as an ordinary exception")
    assert "not yet implemented" in capfd.readouterr().err


def test_message_errors_become_runtime_error_with_causes(probe):
    with pytest.raises(RuntimeError) as plain:
        probe.raise_message("重复交易对: BTC_SWAP")
    assert plain.value.args == ("重复交易对: BTC_SWAP",)
    with pytest.raises(RuntimeError) as caused:
        probe.raise_message("加载失败", ["文件不存在", "权限不足"])
    assert caused.value.args == ("加载失败\n\nCaused by:\n    文件不存在\n    权限不足",)


def test_a_python_exception_crosses_the_core_unchanged(probe):
    original = ValueError("x")
    with pytest.raises(ValueError) as raised:
        probe.reraise(original)
    assert raised.value is original


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.1, "0.1"),
        (12345.678, "12345.678"),
        (-2.5, "-2.5"),
        (0.0, "0"),
        (-0.0, "0"),
        (1e-30, "0"),  # below 10^-28 rounds away to a plain zero
        (2.0**60, "1152921504606846976"),
        (7.9e28, "78999999999999996926548246528"),  # still under 2^96
        (8e28, None),  # no longer fits 96 bits
        (float("nan"), None),
        (float("inf"), None),
    ],
)
def test_decimal_from_float(probe, value, expected):
    result = probe.decimal_from_float(value)
    assert (None if result is None else text(result)) == expected


@pytest.mark.parametrize(
    "nanos, offset, text, python",
    [
        (1704124800 * 10**9, 28800, "2024-01-02 00:00:00 +08:00",
         datetime(2024, 1, 2, tzinfo=CHINA)),
        (1704124800 * 10**9 + 5_000_000, 28800, "2024-01-02 00:00:00.005 +08:00",
         datetime(2024, 1, 2, 0, 0, 0, 5000, tzinfo=CHINA)),
        (1704124800 * 10**9 + 1, 28800, "2024-01-02 00:00:00.000000001 +08:00",
         datetime(2024, 1, 2, tzinfo=CHINA)),  # microseconds truncate
        (1704124800 * 10**9 + 999_999_999, 28800, "2024-01-02 00:00:00.999999999 +08:00",
         datetime(2024, 1, 2, 0, 0, 0, 999999, tzinfo=CHINA)),
        (0, 0, "1970-01-01 00:00:00 +00:00", datetime(1970, 1, 1, tzinfo=timezone.utc)),
        (-1, 28800, "1970-01-01 07:59:59.999999999 +08:00",
         datetime(1970, 1, 1, 7, 59, 59, 999999, tzinfo=CHINA)),
        (0, -19800, "1969-12-31 18:30:00 -05:30",
         datetime(1969, 12, 31, 18, 30, tzinfo=timezone(timedelta(hours=-5, minutes=-30)))),
    ],
)
def test_timestamp_text_and_python_form(probe, nanos, offset, text, python):
    assert probe.timestamp_text(nanos, offset) == text
    converted = probe.timestamp_to_python(nanos, offset)
    assert converted == python
    assert converted.utcoffset() == timedelta(seconds=offset)
    assert (converted.year, converted.microsecond) == (python.year, python.microsecond)
    assert type(converted.tzinfo) is timezone


@pytest.mark.parametrize(
    "seconds, nanos, text",
    [
        (0, 0, "0s"),
        (1, 234_005_000, "1s 234ms 5us"),
        (90, 0, "1m 30s"),
        (86400 * 2 + 3600 * 3, 0, "2days 3h"),
        (31557600, 1, "1year 1ns"),
    ],
)
def test_duration_text(probe, seconds, nanos, text):
    assert probe.duration_text(seconds, nanos) == text


def python_signature_probe(a, b, c=None, d=None):
    return a, b, c, d


def call_error(function, *args, **kwargs):
    with pytest.raises(TypeError) as raised:
        function(*args, **kwargs)
    return str(raised.value)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1,), {}),
        ((), {"c": 1}),
        ((1, 2, 3, 4, 5), {}),
        ((1,), {"x": 2}),
        ((1, 2), {"a": 3}),
        ((1, 2, 3, 4, 5), {"a": 1}),
    ],
)
def test_signature_errors_use_cpythons_wording(probe, args, kwargs):
    # Our binder must say exactly what CPython says for a Python function of the same shape.
    ours = call_error(probe.signature_probe, *args, **kwargs)
    theirs = call_error(python_signature_probe, *args, **kwargs)
    assert ours == theirs.replace("python_signature_probe", "signature_probe")


def test_signature_binding_accepts_keywords(probe):
    assert probe.signature_probe(1, d=4, b=2) == (1, 2, None, 4)
    assert probe.signature_probe(1, 2, 3) == (1, 2, 3, None)


def decimal_op(op, a, b):
    return op, a, b


def test_required_only_signature_counts_like_cpython(probe):
    for args in [(), ("add",), ("add", 1, 2, 3)]:
        assert call_error(probe.decimal_op, *args) == call_error(decimal_op, *args)
