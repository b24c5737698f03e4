"""quorix data import and quorix data check, run as a user runs them: results on standard output,
one line on standard error for a refusal or bad usage, and the exit status."""

import os
import subprocess
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as csv
import pytest

from candles import nanos

FIRST = nanos("2024-01-01 00:00") // 10**6  # ms
MINUTE = 60_000


def candles_csv(path, minutes):
    """A CSV of one candle per given minute after 2024-01-01 00:00 +08:00, epochs in ms."""
    csv.write_csv(pa.table({
        "open_time": [FIRST + minute * MINUTE for minute in minutes],
        **{name: [100.0 + minute for minute in minutes] for name in ("o", "h", "l", "c")},
        "v": [1.0 for _ in minutes],
    }), path)


@pytest.fixture
def folder(tmp_path):
    candles_csv(tmp_path / "btc.csv", range(10))
    candles_csv(tmp_path / "gaps.csv", [0, 1, 4, 5])
    return tmp_path


def quorix(folder, *args):
    return subprocess.run([sys.executable, "-m", "quorix", *args], cwd=folder,
                          capture_output=True, text=True, timeout=120)


def test_an_import_prints_what_the_file_holds_and_check_agrees(folder):
    done = quorix(folder, "data", "import", "btc.csv", "--pair", "BTC_SWAP")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == ("BTC_SWAP: 10 minutes from 2024-01-01 00:00 to 2024-01-01 00:09 "
                           "+08:00 in data/swap/BTC_USDC_USDC.feather; epochs read as ms\n")

    done = quorix(folder, "data", "check")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines()[1:] == [
        "swap/BTC_USDC_USDC.feather  BTC_SWAP  2024-01-01 00:00:00 +08:00  "
        "2024-01-01 00:09:00 +08:00    10  ok",
        "1 file, 1 good; pairs with data: BTC_SWAP",
    ]


def test_a_refused_import_is_one_line_status_1_and_writes_nothing(folder):
    done = quorix(folder, "data", "import", "gaps.csv", "--pair", "PURR")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        "quorix data import: error: 2 minutes missing in 1 gap: after 2024-01-01 00:01:00 +08:00 "
        "(2 minutes); pass --fill-gaps to fill each missing minute with the close before it\n")
    assert not (folder / "data").exists()

    done = quorix(folder, "data", "import", "gaps.csv", "--pair", "PURR", "--fill-gaps",
                  "--data-dir", "candles", "--compression", "none")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == ("PURR: 6 minutes from 2024-01-01 00:00 to 2024-01-01 00:05 +08:00 in "
                           "candles/spot/PURR_USDC.feather; 2 minutes filled; epochs read as ms\n")


def test_a_gap_longer_than_max_gap_is_refused_in_the_commands_words(folder):
    done = quorix(folder, "data", "import", "gaps.csv", "--pair", "PURR", "--fill-gaps",
                  "--max-gap", "1")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        "quorix data import: error: 1 gap of more than 1 minute, too long to fill: 2 minutes "
        "from 2024-01-01 00:02:00 +08:00 to 2024-01-01 00:03:00 +08:00; pass a larger --max-gap "
        "to fill gaps that long\n")
    assert not (folder / "data").exists()

    done = quorix(folder, "data", "import", "gaps.csv", "--pair", "PURR", "--fill-gaps",
                  "--max-gap", "2")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.endswith("; 2 minutes filled; epochs read as ms\n")


@pytest.mark.parametrize(
    "make, name, message",
    [
        (None, "missing.csv", "[Errno 2] No such file or directory: 'missing.csv'"),
        (os.mkfifo, "pipe.csv", "pipe.csv is a FIFO, not a regular file"),
        (os.mkdir, "folder.csv", "folder.csv is a directory, not a regular file"),
    ],
    ids=["missing", "a FIFO", "a directory"],
)
def test_a_file_that_is_no_regular_file_is_refused_in_one_line(folder, make, name, message):
    if make is not None:
        make(folder / name)
    done = quorix(folder, "data", "import", name, "--pair", "BTC_SWAP")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"quorix data import: error: {message}\n"
    assert not (folder / "data").exists()


def test_check_exits_1_when_a_file_has_a_problem(folder):
    quorix(folder, "data", "import", "btc.csv", "--pair", "BTC_SWAP", "--data", "candles")
    Path(folder / "candles/swap/ETH_USDC_USDC.feather").write_text("no candles\n")
    done = quorix(folder, "data", "check", "--data-dir", "candles")
    assert (done.returncode, done.stderr) == (1, "")
    lines = done.stdout.splitlines()
    assert lines[2].startswith("swap/ETH_USDC_USDC.feather  ETH_SWAP  -")
    assert lines[2].endswith("  unreadable: File is too small: 11")
    assert lines[-1] == "2 files, 1 good; pairs with data: BTC_SWAP"


@pytest.mark.parametrize(
    "args, message",
    [
        (["data"], "quorix data: error: the following arguments are required: ACTION"),
        (["data", "move"], "quorix data: error: argument ACTION: invalid choice: 'move'"),
        (["data", "import", "btc.csv"],
         "quorix data import: error: the following arguments are required: --pair"),
        (["data", "import", "btc.csv", "--pair", "btc_swap"],
         "quorix data import: error: argument --pair: unknown pair code 'btc_swap' (did you mean "
         "BTC_SWAP?)"),
        (["data", "import", "gaps.csv", "--pair", "PURR", "--fill-gaps", "--max-gap", "0"],
         "quorix data import: error: argument --max-gap: expected a whole number of minutes, 1 "
         "or more, not '0'"),
        (["data", "import", "gaps.csv", "--pair", "PURR", "--fill-gaps", "--max-gap", "1.5"],
         "quorix data import: error: argument --max-gap: expected a whole number of minutes, 1 "
         "or more, not '1.5'"),
        (["data", "import", "gaps.csv", "--pair", "PURR", "--max-gap", "5"],
         "quorix data import: error: --max-gap limits what --fill-gaps fills: it goes with "
         "--fill-gaps"),
        (["data", "import", "btc.csv", "--pair", "BTC_SWAP", "--compression", "gzip"],
         "quorix data import: error: argument --compression: invalid choice: 'gzip'"),
        (["data", "check", "--data-dir", "nowhere"],
         "quorix data check: error: no candle folder nowhere (--data-dir names the folder that "
         "holds spot/ and swap/)"),
        (["data", "import", "btc.csv", "--pair", "BTC_SWAP", "--columns", "time"],
         "quorix data import: error: argument --columns: expected ROLE=COLUMN pairs separated by "
         "commas, such as 'time=Open time,open=o', not 'time'"),
        (["data", "import", "btc.csv", "--pair", "BTC_SWAP", "--columns", "time=a,time=b"],
         "quorix data import: error: argument --columns: time is given twice in 'time=a,time=b'"),
        (["data", "import", "btc.csv", "--pair", "BTC_SWAP", "--columns", "time=a",
          "--no-header"],
         "quorix data import: error: --columns names the file's columns by its header row: it "
         "does not go with --no-header, which reads the kline order"),
        (["data", "import", "btc.csv", "--pair", "BTC_SWAP", "--delimiter", ";;"],
         "quorix data import: error: argument --delimiter: expected one character other than a "
         "quote or a line break, such as ';' or '\\t', not ';;'"),
        (["data", "import", "btc.csv", "--pair", "BTC_SWAP", "--funding", "--no-header"],
         "quorix data import: error: --no-header reads candles in the kline order: it does not "
         "go with --funding"),
        (["data", "import", "btc.csv", "--pair", "BTC_SWAP", "--funding",
          "--allow-inconsistent"],
         "quorix data import: error: --allow-inconsistent imports candles: it does not go with "
         "--funding"),
    ],
    ids=["no action", "unknown action", "no pair", "unknown pair", "no max gap",
         "a max gap in fractions", "a max gap without filling", "unknown compression",
         "missing folder", "columns without a column", "a role twice", "columns without header",
         "two-character delimiter", "no header for funding", "inconsistent funding"],
)
def test_bad_usage_is_one_line_and_status_2(folder, args, message):
    done = quorix(folder, *args)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.count("\n") == 1 and done.stderr.startswith(message), done.stderr
    assert not (folder / "data").exists()


@pytest.mark.parametrize("action", ["import", "check"])
def test_each_action_has_help(folder, action):
    done = quorix(folder, "data", action, "--help")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith(f"usage: quorix data {action} ")
    assert "--data-dir DIR" in done.stdout


def test_an_import_of_funding_rates_writes_the_swaps_funding_file(folder):
    csv.write_csv(pa.table({"fundingTime": [FIRST, FIRST + 480 * MINUTE],
                            "fundingRate": [0.0001, -0.0002]}), folder / "funding.csv")
    done = quorix(folder, "data", "import", "funding.csv", "--pair", "BTC_SWAP", "--funding")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == ("BTC_SWAP: 2 funding rates from 2024-01-01 00:00 to 2024-01-01 08:00 "
                           "+08:00 in data/funding/BTC_USDC_USDC.feather; epochs read as ms\n")

    refused = quorix(folder, "data", "import", "funding.csv", "--pair", "PURR", "--funding")
    assert (refused.returncode, refused.stderr) == (
        1, "quorix data import: error: funding rates are paid on perpetual swaps only: PURR is a "
           "spot pair\n")
    mixed = quorix(folder, "data", "import", "funding.csv", "--pair", "BTC_SWAP", "--funding",
                   "--fill-gaps")
    assert mixed.returncode == 2 and mixed.stderr.startswith(
        "quorix data import: error: --fill-gaps fills minutes of candles: it does not go with "
        "--funding")


def test_export_shapes_import_with_the_reading_flags(folder):
    """A headerless kline export, a semicolon file of naive dates and times named by --columns
    and read at --tz, and a tab-separated file by --delimiter."""
    klines = [f"{FIRST + i * MINUTE},100,101,99,100.5,2,{FIRST + i * MINUTE + 59_999},200,3,1,100,0"
              for i in range(3)]
    (folder / "BTCUSDT-1m.csv").write_text("\n".join(klines) + "\n")
    (folder / "eth.csv").write_text("Day;Hour;o;h;l;c;Vol.\n" + "".join(
        f"2024-01-01;00:0{i};100;101;99;100.5;2\n" for i in range(3)))
    (folder / "tabs.txt.csv").write_text("time\topen\thigh\tlow\tclose\tvolume\n" + "".join(
        f"{FIRST + i * MINUTE}\t100\t101\t99\t100.5\t2\n" for i in range(3)))
    for file, pair, flags, details in [
        ("BTCUSDT-1m.csv", "BTC_SWAP", ["--no-header"], "; epochs read as ms"),
        ("eth.csv", "ETH_SWAP", ["--columns", "time=Day+Hour,volume=Vol.", "--tz", "+08:00"],
         "; times without a zone read as +08:00"),
        ("tabs.txt.csv", "PURR", ["--delimiter", "\\t"], "; epochs read as ms"),
    ]:
        done = quorix(folder, "data", "import", file, "--pair", pair, *flags)
        assert (done.returncode, done.stderr) == (0, "")
        path = "swap/" + pair.replace("_SWAP", "_USDC_USDC") if pair != "PURR" else "spot/PURR_USDC"
        assert done.stdout == (f"{pair}: 3 minutes from 2024-01-01 00:00 to 2024-01-01 00:02 "
                               f"+08:00 in data/{path}.feather{details}\n")


def test_refusals_name_the_flags_that_lift_them(folder):
    (folder / "BTCUSDT-1m.csv").write_text(f"{FIRST},100,101,99,100.5,2,{FIRST + 59_999},200\n")
    (folder / "bad.csv").write_text("time,open,high,low,close,volume\n"
                                    f"{FIRST},100,99,101,100,1\n"
                                    f"{FIRST + MINUTE},100,101,99,100,1\n")
    refused = quorix(folder, "data", "import", "bad.csv", "--pair", "BTC_SWAP")
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr == (
        "quorix data import: error: inconsistent candles: 1 row with a high below the low, the "
        "first at 2024-01-01 00:00:00 +08:00 (open 100.0, high 99.0, low 101.0, close 100.0); "
        "pass --allow-inconsistent to import them as they are\n")
    assert not (folder / "data").exists()
    headerless = quorix(folder, "data", "import", "BTCUSDT-1m.csv", "--pair", "BTC_SWAP")
    assert headerless.stderr.endswith("; its first row holds numbers, not names: pass --no-header "
                                      "to read it as a file without a header row, in the kline "
                                      "order\n")

    done = quorix(folder, "data", "import", "bad.csv", "--pair", "BTC_SWAP", "--allow-inconsistent")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == (
        "BTC_SWAP: 2 minutes from 2024-01-01 00:00 to 2024-01-01 00:01 +08:00 in "
        "data/swap/BTC_USDC_USDC.feather; 1 inconsistent row imported; epochs read as ms\n"
        "warning: 1 row with a high below the low: 2024-01-01 00:00:00 +08:00 (high 99.0, low "
        "101.0); cannot serve fill_model='range'\n")
