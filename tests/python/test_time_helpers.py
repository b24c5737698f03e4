"""The static time helpers of Context: text and integer timestamps to datetimes and back, ids."""

import inspect
import re
import sys
import zoneinfo
from datetime import date, datetime, timedelta, timezone, tzinfo

import pytest

from quorix import Context

CHINA = timezone(timedelta(hours=8))
INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)


class RuleZone(tzinfo):
    """A zone whose offset depends on the date, as any zone with rules answers utcoffset(None)."""

    def utcoffset(self, dt):
        return None if dt is None else timedelta(hours=1)

    def __repr__(self):
        return "RuleZone()"


class ReturnsOffset(tzinfo):
    """A tzinfo whose utcoffset returns whatever it is given, unchecked."""

    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, dt):
        return self.offset


# ---- str_to_time -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2024-03", datetime(2024, 3, 1, tzinfo=CHINA)),  # year-month
        ("2024-03-05", datetime(2024, 3, 5, tzinfo=CHINA)),
        ("2024-03-05 10", datetime(2024, 3, 5, 10, tzinfo=CHINA)),
        ("2024-03-05 10:11", datetime(2024, 3, 5, 10, 11, tzinfo=CHINA)),
        ("2024-03-05 10:11:12", datetime(2024, 3, 5, 10, 11, 12, tzinfo=CHINA)),
        ("2024-03-05 10:11:12.345", datetime(2024, 3, 5, 10, 11, 12, 345000, tzinfo=CHINA)),
        ("2024", datetime(2024, 1, 1, tzinfo=CHINA)),  # year alone
        ("202403", datetime(2024, 3, 1, tzinfo=CHINA)),
        ("20240305", datetime(2024, 3, 5, tzinfo=CHINA)),
        ("2024030510", datetime(2024, 3, 5, 10, tzinfo=CHINA)),
        ("202403051011", datetime(2024, 3, 5, 10, 11, tzinfo=CHINA)),
        ("20240305101112", datetime(2024, 3, 5, 10, 11, 12, tzinfo=CHINA)),
        ("20240305101112345", datetime(2024, 3, 5, 10, 11, 12, 345000, tzinfo=CHINA)),
        ("0001-01-01", datetime(1, 1, 1, tzinfo=CHINA)),  # the first local day
        ("9999-12-31 23:59:59.999", datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=CHINA)),
    ],
)
def test_str_to_time_reads_local_time_at_utc_plus_8(text, expected):
    result = Context.str_to_time(text)
    assert type(result) is datetime
    assert result == expected
    # The fields themselves, not just the instant, and the very offset.
    assert result.replace(tzinfo=None) == expected.replace(tzinfo=None)
    assert result.tzinfo == CHINA


def test_str_to_time_gives_the_instant_eight_hours_before_utc():
    for text in ("2024-03-05", "20240305"):
        assert Context.str_to_time(text).astimezone(timezone.utc) == datetime(
            2024, 3, 4, 16, tzinfo=timezone.utc
        )


@pytest.mark.parametrize(
    "text",
    [
        "",  # empty
        "2",  # one byte
        "2024-3-5",  # 8 bytes with a hyphen
        "2024-03-05 10:11:12.34",  # 22 bytes: two fractional digits
        "2024-03-05 10:11:12.3456",  # 24 bytes: four fractional digits
        "2024030",  # 7 bytes without a hyphen
        "2024年3月",  # 11 bytes: length counts UTF-8 bytes
        "0000",  # year 0 is outside the range
    ],
)
def test_str_to_time_rejects_lengths_and_instants_out_of_range(text):
    with pytest.raises(RuntimeError, match=f"^{re.escape(f'无效时间字符串: {text}')}$"):
        Context.str_to_time(text)


@pytest.mark.parametrize(
    "text, description",
    [
        ("2024-03-05X10:00:00", "input contains invalid characters"),  # the X, after ".000"
        ("2024-3-05 10:00:00.000x", "trailing input"),  # a one-digit month leaves a byte over
        ("20240230", "input is out of range"),  # 30 February
        ("2023-02-29", "input is out of range"),  # not a leap year
        ("2024-13-01", "input is out of range"),  # month 13
        ("2024-01-01 24", "input is out of range"),  # hour 24
    ],
)
def test_str_to_time_reports_the_parsers_description(text, description):
    with pytest.raises(RuntimeError, match=f"^{re.escape(description)}$"):
        Context.str_to_time(text)


@pytest.mark.parametrize(
    "given, type_name", [(b"2024", "bytes"), (None, "NoneType"), (2024, "int")]
)
def test_str_to_time_takes_only_str(given, type_name):
    message = f"argument 's': '{type_name}' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        Context.str_to_time(given)


# ---- time_to_str -------------------------------------------------------------------------------

AFTERNOON = datetime(2024, 3, 5, 13, 7, 9, 26490, tzinfo=CHINA)


@pytest.mark.parametrize(
    "moment",
    [
        AFTERNOON,
        datetime(2024, 3, 3, 0, 5, tzinfo=timezone.utc),  # a Sunday just after midnight
        # Before the epoch, west of UTC. (glibc does not pad years below 1000, so none here.)
        datetime(1969, 12, 31, 12, tzinfo=timezone(-timedelta(hours=3, minutes=30))),
        datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=timezone(timedelta(hours=14))),
    ],
    ids=str,
)
def test_time_to_str_agrees_with_strftime_where_their_rules_agree(moment):
    # Specifiers whose C-locale meaning Python's strftime shares (%f, %Z, %s and the padded
    # glibc extensions differ or depend on the machine).
    for spec in "YCymbhBdeaAwujHIpMSzFTDxRXrc%":
        assert Context.time_to_str(moment, f"<%{spec}>") == moment.strftime(f"<%{spec}>"), spec


@pytest.mark.parametrize(
    "moment, fmt, expected",
    [
        (AFTERNOON, "%Y-%m-%d %H:%M:%S%.3f", "2024-03-05 13:07:09.026"),
        (AFTERNOON, "%Y%m%d%H%M%S%3f", "20240305130709026"),
        (AFTERNOON, "%f|%.f|%.6f|%9f", "026490000|.026490|.026490|026490000"),
        (AFTERNOON, "%k|%l|%P|%:z|%Z|%s", "13| 1|pm|+08:00|+08:00|1709615229"),
        (AFTERNOON, "%Y年%m月%d日", "2024年03月05日"),  # text around specifiers is kept
        (
            datetime(2024, 3, 5, 1, 2, 3, tzinfo=timezone.utc),
            "%F %T %z %Z",
            "2024-03-05 01:02:03 +0000 +00:00",
        ),  # UTC stays UTC
        (
            datetime(2024, 3, 5, tzinfo=timezone(timedelta(hours=23, minutes=59, seconds=59))),
            "%z %:z",
            "+235959 +23:59:59",
        ),  # the largest offset, with seconds
        (datetime(2024, 3, 5, 12, tzinfo=ReturnsOffset(timedelta(hours=-5))), "%H %z", "12 -0500"),
    ],
)
def test_time_to_str_formats_at_the_datetimes_own_offset(moment, fmt, expected):
    assert Context.time_to_str(moment, fmt) == expected


def test_time_to_str_of_a_parsed_text_gives_it_back():
    for text, fmt in [
        ("2024-03-05 10:11:12.345", "%Y-%m-%d %H:%M:%S%.3f"),
        ("20240305101112345", "%Y%m%d%H%M%S%3f"),
    ]:
        assert Context.time_to_str(Context.str_to_time(text), fmt) == text


@pytest.mark.parametrize("fmt", ["%Q", "%", "%Y-%m-%d %", "%.2f", "%:", "%-d"])
def test_time_to_str_rejects_unsupported_specifiers(fmt):
    with pytest.raises(RuntimeError, match="^bad or unsupported format string$"):
        Context.time_to_str(AFTERNOON, fmt)


def zone_with_rules():
    try:
        return zoneinfo.ZoneInfo("Asia/Shanghai")
    except zoneinfo.ZoneInfoNotFoundError:
        pytest.skip("no time zone database on this machine")


@pytest.mark.parametrize(
    "moment, error, message",
    [
        (
            date(2024, 3, 5),
            TypeError,
            "argument 't': 'date' object cannot be converted to 'PyDateTime'",
        ),
        ("2024", TypeError, "argument 't': 'str' object cannot be converted to 'PyDateTime'"),
        (datetime(2024, 3, 5), TypeError, "argument 't': expected a datetime with non-None tzinfo"),
        (
            datetime(2024, 3, 5, tzinfo=RuleZone()),
            TypeError,
            "argument 't': RuleZone() is not a fixed offset timezone",
        ),
        (
            datetime(2024, 3, 5, tzinfo=ReturnsOffset(3600)),
            TypeError,
            "argument 't': 'int' object cannot be converted to 'PyDelta'",
        ),  # utcoffset must answer with a timedelta
        (
            datetime(2024, 3, 5, tzinfo=ReturnsOffset(timedelta(days=1))),
            ValueError,
            "fixed offset out of bounds",
        ),  # a full day
        (
            datetime(2024, 3, 5, tzinfo=ReturnsOffset(timedelta(days=-1))),
            ValueError,
            "fixed offset out of bounds",
        ),
        (
            datetime(2024, 3, 5, tzinfo=timezone(timedelta(microseconds=1))),
            ValueError,
            "fixed offset out of bounds",
        ),  # a timestamp's offset is whole seconds; rounding would move the instant
    ],
)
def test_time_to_str_takes_an_aware_datetime_with_a_fixed_offset(moment, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        Context.time_to_str(moment, "%Y")


def test_time_to_str_refuses_a_zoneinfo_zone():
    zone = zone_with_rules()
    message = f"argument 't': {zone!r} is not a fixed offset timezone"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        Context.time_to_str(datetime(2024, 3, 5, tzinfo=zone), "%Y")


def test_time_to_str_passes_on_an_exception_from_utcoffset():
    class Broken(tzinfo):
        def utcoffset(self, dt):
            raise LookupError("no offset today")

    with pytest.raises(LookupError, match="no offset today"):
        Context.time_to_str(datetime(2024, 3, 5, tzinfo=Broken()), "%Y")


def test_time_to_str_checks_fmt_after_t():
    message = "argument 'fmt': 'bytes' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        Context.time_to_str(AFTERNOON, b"%Y")
    with pytest.raises(TypeError, match="^argument 't'"):
        Context.time_to_str(None, None)


def test_time_to_str_keeps_reference_counts():
    zone = timezone(timedelta(hours=3))
    moment = datetime(2024, 3, 5, tzinfo=zone)
    fmt = "%F"
    rule_zone = RuleZone()
    refused = datetime(2024, 3, 5, tzinfo=rule_zone)
    before = [sys.getrefcount(x) for x in (zone, moment, fmt, rule_zone, refused)]
    for _ in range(1000):
        Context.time_to_str(moment, fmt)
        with pytest.raises(TypeError):
            Context.time_to_str(refused, fmt)
    assert [sys.getrefcount(x) for x in (zone, moment, fmt, rule_zone, refused)] == before


# ---- nanos_to_time and millis_to_time ----------------------------------------------------------


class Index:
    """Not an int, but usable as one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "nanos, expected",
    [
        (0, datetime(1970, 1, 1, 8, tzinfo=CHINA)),
        (-1, datetime(1970, 1, 1, 7, 59, 59, 999999, tzinfo=CHINA)),  # floor, then truncated
        (1_700_000_000_123_456_789, datetime(2023, 11, 15, 6, 13, 20, 123456, tzinfo=CHINA)),
        (INT64_MAX, datetime(2262, 4, 12, 7, 47, 16, 854775, tzinfo=CHINA)),
        (INT64_MIN, datetime(1677, 9, 21, 8, 12, 43, 145224, tzinfo=CHINA)),
        (Index(1_000), datetime(1970, 1, 1, 8, 0, 0, 1, tzinfo=CHINA)),  # through __index__
        (True, datetime(1970, 1, 1, 8, tzinfo=CHINA)),  # a bool is an int: 1 ns
    ],
)
def test_nanos_to_time(nanos, expected):
    result = Context.nanos_to_time(nanos)
    assert result == expected
    assert result.replace(tzinfo=None) == expected.replace(tzinfo=None)
    assert result.tzinfo == CHINA


@pytest.mark.parametrize(
    "millis, expected",
    [
        (1_700_000_000_000, datetime(2023, 11, 15, 6, 13, 20, tzinfo=CHINA)),
        (-1, datetime(1970, 1, 1, 7, 59, 59, 999000, tzinfo=CHINA)),
        (-62_135_625_600_000, datetime(1, 1, 1, tzinfo=CHINA)),  # the first local millisecond
        (253_402_271_999_999, datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=CHINA)),
    ],
)
def test_millis_to_time(millis, expected):
    result = Context.millis_to_time(millis)
    assert result == expected
    assert result.replace(tzinfo=None) == expected.replace(tzinfo=None)
    assert result.tzinfo == CHINA


@pytest.mark.parametrize(
    "millis", [-62_135_625_600_001, 253_402_272_000_000, INT64_MAX, INT64_MIN]
)
def test_millis_to_time_rejects_dates_outside_years_1_to_9999(millis):
    with pytest.raises(RuntimeError, match=f"^{re.escape(f'无效的时间戳: {millis}')}$"):
        Context.millis_to_time(millis)


@pytest.mark.parametrize("method, name", [("nanos_to_time", "nanos"), ("millis_to_time", "millis")])
@pytest.mark.parametrize(
    "given, error, detail",
    [
        (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        ("1", TypeError, "'str' object cannot be interpreted as an integer"),
        (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
        (INT64_MAX + 1, OverflowError, "Python int too large to convert to C long"),
        (INT64_MIN - 1, OverflowError, "Python int too large to convert to C long"),
        (Index(2**64), OverflowError, "Python int too large to convert to C long"),
    ],
)
def test_integer_arguments_are_signed_64_bit(method, name, given, error, detail):
    with pytest.raises(error, match=f"^{re.escape(f'argument {name!r}: {detail}')}$"):
        getattr(Context, method)(given)


# ---- new_id ------------------------------------------------------------------------------------


def test_new_id_is_32_hex_digits_of_a_version_7_uuid():
    identifier = Context.new_id()
    assert re.fullmatch("[0-9a-f]{32}", identifier)
    assert identifier[12] == "7"
    assert identifier[16] in "89ab"  # the RFC 9562 variant


def test_new_ids_increase_in_creation_order():
    made = [Context.new_id() for _ in range(10_000)]
    assert made == sorted(made)
    assert len(set(made)) == len(made)


# ---- Calling convention ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: Context.str_to_time(),
            "Context.str_to_time() missing 1 required positional argument: 's'",
        ),
        (
            lambda: Context.time_to_str(AFTERNOON),
            "Context.time_to_str() missing 1 required positional argument: 'fmt'",
        ),
        (
            lambda: Context.time_to_str(),
            "Context.time_to_str() missing 2 required positional arguments: 't' and 'fmt'",
        ),
        (
            lambda: Context.nanos_to_time(1, 2),
            "Context.nanos_to_time() takes 1 positional argument but 2 were given",
        ),
        (
            lambda: Context.new_id(1),
            "Context.new_id() takes 0 positional arguments but 1 was given",
        ),
        (
            lambda: Context.millis_to_time(ms=1),
            "Context.millis_to_time() got an unexpected keyword argument 'ms'",
        ),
        (
            lambda: Context.time_to_str(AFTERNOON, t=AFTERNOON),
            "Context.time_to_str() got multiple values for argument 't'",
        ),
    ],
)
def test_signature_errors_use_cpythons_wording(call, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        call()


def test_arguments_may_be_given_by_keyword():
    assert Context.time_to_str(fmt="%F", t=AFTERNOON) == "2024-03-05"
    assert Context.str_to_time(s="2024") == datetime(2024, 1, 1, tzinfo=CHINA)
    assert Context.nanos_to_time(nanos=0) == Context.millis_to_time(millis=0)


@pytest.mark.parametrize(
    "method, parameters",
    [
        ("str_to_time", ["s"]),
        ("time_to_str", ["t", "fmt"]),
        ("nanos_to_time", ["nanos"]),
        ("millis_to_time", ["millis"]),
        ("new_id", []),
    ],
)
def test_static_methods_publish_their_signatures(method, parameters):
    assert isinstance(inspect.getattr_static(Context, method), staticmethod)
    assert list(inspect.signature(getattr(Context, method)).parameters) == parameters
