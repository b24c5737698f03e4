"""Log lines on standard output: Context.show_log, the engine's line, thresholds and the format.

The logger belongs to the process and starts with its first launche(), so every scenario that
prints runs in a fresh interpreter and reads that child's standard output byte for byte.
"""

import inspect
import os
import re
import subprocess
import sys
import textwrap
from datetime import datetime, timedelta, timezone

import pytest

from quorix import Backtest, Context, LogLevel
from strategies import Recorder, last

# One printed entry: the wall clock at which the line was logged, padded to 27 characters, the
# level tag, the line text (which ends with a line break) and one more line break.
ENTRY = re.compile(
    rb"(?P<clock>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d{0,8}[1-9])?)(?P<pad> *)"
    rb" \[INFO\] (?P<line>[^\n]*)\n\n"
)
FINISHED = re.compile(r"2024-01-01 00:03:00 📊🐲📝 - 回测完成\. 耗时: \d+[a-z]+( \d+[a-z]+)*")

# What every child starts with: a strategy whose hooks run the scenario's code, and a four-step
# backtest without trading pairs (no candle files needed).
PRELUDE = '''
import os, sys
from quorix import Backtest, LogLevel, Timer

class Strategy:
    def __on_inject_context__(self, context): self.context = context
    def __on_inject_backtest__(self, backtest): pass
    def __on_init__(self, params): on_init(self.context)
    def __on_stop__(self): on_stop(self.context)
    def __on_history_candle__(self, code, batch): pass
    def __on_candle__(self, *args): pass
    def __on_backtest_tick__(self): pass
    def __on_timer__(self, timer): on_timer(self.context, timer)
    def __on_position__(self, side): pass
    def __on_order__(self, order): pass
    def __on_cash__(self): pass
    def __on_margin__(self): pass

def on_init(context): pass
def on_stop(context): pass
def on_timer(context, timer): pass

def run(log_level=(LogLevel.Info, LogLevel.Info)):
    bt = Backtest(Strategy, None, "2024-01-01", "2024-01-01 00:03", [], log_level=log_level)
    bt.launche()
    return bt
'''


def run_child(tmp_path, scenario, env=None):
    """Runs PRELUDE + `scenario` in a new interpreter; returns (entries' line texts, stderr)."""
    script = PRELUDE + textwrap.dedent(scenario)
    child = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
        env=env, timeout=120,  # a guard against a hang, not a measure
    )
    stderr = child.stderr.decode()
    assert child.returncode == 0, stderr
    return parse_entries(child.stdout), stderr


def parse_entries(stdout):
    """The line texts (without their line break) of the entries that make up all of `stdout`."""
    lines, at = [], 0
    while at < len(stdout):
        entry = ENTRY.match(stdout, at)
        assert entry, f"not an entry at byte {at}: {stdout[at:at + 120]!r}"
        clock, pad = entry["clock"], entry["pad"]
        assert len(clock) + len(pad) == max(27, len(clock)), entry.group()
        lines.append(entry["line"].decode())
        at = entry.end()
    return lines


def test_a_run_prints_the_strategy_lines_then_the_engine_line(tmp_path):
    lines, stderr = run_child(tmp_path, '''
        class Loud:
            def __str__(self):
                os.write(2, b"str was called\\n")
                return "loud"

        def on_timer(context, timer):
            if timer != Timer.Daily:
                return
            results = [
                context.show_log(LogLevel.Info, 1, "a", None),
                context.show_log(LogLevel.Debug, Loud()),  # filtered: never converted
                context.show_log(LogLevel.Warn),
                context.show_log(level=LogLevel.Error),
                context.show_log(LogLevel.Info, "多 字节", 2.5, LogLevel.Trace),
            ]
            assert results == [None] * 5, results

        def on_stop(context):
            context.show_log(LogLevel.Info, "stop")

        run()
    ''')
    assert "str was called" not in stderr
    assert lines[:-1] == [
        "2024-01-01 00:00:00 📊🐺📝 - 1 a None",
        "2024-01-01 00:00:00 📊🐺🚨 - ",
        "2024-01-01 00:00:00 📊🐺💥 - ",
        "2024-01-01 00:00:00 📊🐺📝 - 多 字节 2.5 Trace",
        "2024-01-01 00:03:00 📊🐺📝 - stop",
    ]
    assert FINISHED.fullmatch(lines[-1]), lines[-1]


@pytest.mark.parametrize(
    "log_level, printed",
    [
        ((LogLevel.Error, LogLevel.Trace),  # every strategy line, no engine line
         ["🔗 - trace", "🔍 - debug", "📝 - info", "🚨 - warn", "💥 - error"]),
        ((LogLevel.Info, LogLevel.Warn),  # each source keeps its own threshold
         ["🚨 - warn", "💥 - error", "finished"]),
        ((LogLevel.Warn, LogLevel.Error), ["💥 - error"]),  # the engine's Info line suppressed
    ],
)
def test_thresholds(tmp_path, log_level, printed):
    lines, _ = run_child(tmp_path, f'''
        def on_stop(context):
            for level in LogLevel.members():
                context.show_log(level, str(level).lower())

        run(({log_level[0]!r}, {log_level[1]!r}))
    ''')
    expected = [
        "finished" if text == "finished" else "2024-01-01 00:03:00 📊🐺" + text
        for text in printed
    ]
    assert [("finished" if FINISHED.fullmatch(line) else line) for line in lines] == expected


def test_an_argument_whose_str_fails_is_shown_as_unprintable(tmp_path):
    lines, stderr = run_child(tmp_path, '''
        class Broken:
            def __str__(self):
                raise ValueError("no text")

        def hook(unraisable):
            print("unraisable:", type(unraisable.exc_value).__name__, unraisable.exc_value,
                  type(unraisable.object).__name__, file=sys.stderr)

        sys.unraisablehook = hook

        def on_stop(context):
            result = context.show_log(LogLevel.Info, "x", Broken(), "y", "\\udc80")
            print("returned", result, file=sys.stderr)

        run()
    ''')
    assert lines[0] == "2024-01-01 00:03:00 📊🐺📝 - x <unprintable Broken object> y <unprintable str object>"
    assert "unraisable: ValueError no text Broken" in stderr
    assert "unraisable: UnicodeEncodeError" in stderr  # a lone surrogate has no UTF-8 form
    assert "returned None" in stderr
    assert len(lines) == 2 and FINISHED.fullmatch(lines[1])


def test_lines_before_the_first_launche_are_never_printed(tmp_path):
    lines, _ = run_child(tmp_path, '''
        contexts = []

        def on_init(context):
            contexts.append(context)
            context.show_log(LogLevel.Error, "from __on_init__")

        bt = Backtest(Strategy, None, "2024-01-01", "2024-01-01 00:03", [])
        contexts[0].show_log(LogLevel.Error, "between construction and launche")
        bt.launche()
    ''')
    assert len(lines) == 1 and FINISHED.fullmatch(lines[0]), lines


def test_a_full_queue_loses_nothing_and_keeps_the_order(tmp_path):
    lines, _ = run_child(tmp_path, '''
        def on_stop(context):
            for i in range(3000):  # several times what the queue holds
                context.show_log(LogLevel.Info, i)

        run()
    ''')
    assert lines[:-1] == [f"2024-01-01 00:03:00 📊🐺📝 - {i}" for i in range(3000)]
    assert FINISHED.fullmatch(lines[-1])


def test_the_wall_clock_is_printed_in_local_time(tmp_path):
    # A zone 8 hours east of UTC whatever the machine's own; the context's time (00:03:00 at
    # +08:00) has nothing to do with it.
    east = timezone(timedelta(hours=8))
    before = datetime.now(east).replace(microsecond=0, tzinfo=None)
    child = subprocess.run(
        [sys.executable, "-c", PRELUDE + "run()"], cwd=tmp_path, capture_output=True,
        env={**os.environ, "TZ": "XYZ-8"}, timeout=120,
    )
    after = datetime.now(east).replace(tzinfo=None)
    assert child.returncode == 0, child.stderr.decode()
    (line,) = parse_entries(child.stdout)
    assert FINISHED.fullmatch(line)
    printed = datetime.strptime(ENTRY.match(child.stdout)["clock"].decode()[:19],
                                "%Y-%m-%d %H:%M:%S")
    assert before <= printed <= after


def test_python_exits_while_a_thread_is_still_logging(tmp_path):
    # The worker thread must not hold the interpreter at exit, even while a daemon thread fills
    # the queue. Its last lines may be cut off at exit: only the flushed ones are looked for.
    child = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent('''
            import threading
            contexts = []

            def on_init(context):
                contexts.append(context)

            run()
            flood = lambda: [contexts[0].show_log(LogLevel.Info, "flood") for _ in range(10**7)]
            threading.Thread(target=flood, daemon=True).start()
            for i in range(1000):
                contexts[0].show_log(LogLevel.Info, "main", i)
        ''')],
        cwd=tmp_path, capture_output=True, timeout=120,  # a guard against a hang, not a measure
    )
    assert child.returncode == 0, child.stderr.decode()
    assert re.search(FINISHED.pattern, child.stdout.decode(errors="replace"))


# Argument errors need no logger: they are compared with a plain Python method of the same
# signature, whose messages CPython writes itself.
class PythonContext:
    def show_log(self, level, *args):
        pass


PythonContext.__qualname__ = "Context"
PythonContext.show_log.__qualname__ = "Context.show_log"


@pytest.fixture(scope="module")
def context():
    Backtest(Recorder, None, "2024-01-01", "2024-01-02", [])
    return last().context


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),  # level missing
        ((), {"other": 1}),  # unknown keyword, level missing: the keyword is reported
        ((LogLevel.Info,), {"level": LogLevel.Info}),  # level twice
        ((LogLevel.Info, "x"), {"level": LogLevel.Info}),
        ((LogLevel.Info, "x"), {"sep": ","}),  # no keyword other than level exists
        (("x",), {"level": LogLevel.Info}),
    ],
)
def test_argument_binding_errors_match_a_python_method(context, args, kwargs):
    with pytest.raises(TypeError) as expected:
        PythonContext().show_log(*args, **kwargs)
    with pytest.raises(TypeError) as raised:
        context.show_log(*args, **kwargs)
    assert raised.value.args == expected.value.args


@pytest.mark.parametrize(
    "level, type_name",
    [(2, "int"), ("Info", "str"), (None, "NoneType"), (LogLevel, "type")],
)
def test_a_level_that_is_not_a_log_level(context, level, type_name):
    message = f"argument 'level': '{type_name}' object cannot be converted to 'LogLevel'"
    for call in (lambda: context.show_log(level, "x"), lambda: context.show_log(level=level)):
        with pytest.raises(TypeError, match=re.escape(message)):
            call()


def test_signature_is_inspectable(context):
    # `self` of a method written in C is positional-only; the rest reads as in Python.
    assert str(inspect.signature(Context.show_log)) == "(self, /, level, *args)"
    assert inspect.signature(context.show_log) == inspect.signature(PythonContext().show_log)
