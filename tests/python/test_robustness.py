"""quorix.robustness on made tables of runs, checked against the papers' formulas written out
here, and Result.monte_carlo on a run of hand-made round trips."""

import math
import re
import statistics
from decimal import Decimal
from statistics import NormalDist

import numpy as np
import pyarrow as pa
import pytest

from quorix import Result, SweepResult, robustness
from quorix.report import stat_text, write_html, write_sweep_html
from report_pages import numbers, plotted
from result_tables import equity_table, fill, fills_table, orders_table

EULER = 0.5772156649015329


def runs(returns, *, windows=None, failed=(), sharpes=None):
    """A SweepResult by sharpe over made daily returns: one run per column of `returns` (a
    (days, runs) array), the runs in `failed` failed (no returns, an error); `sharpes` replaces
    the column that ranks them."""
    returns = np.asarray(returns, float)
    count = returns.shape[1]
    listed = [None if run in failed else returns[:, run].tolist() for run in range(count)]
    if sharpes is None:
        sharpes = [None if values is None else statistics.mean(values)
                   / statistics.stdev(values) * math.sqrt(365) for values in listed]
    windows = windows or [("2024-01-01 00:00", "2024-03-01 00:00")] * count
    table = pa.table({
        "run": range(count), "x": range(count),
        "begin": [begin for begin, _ in windows], "end": [end for _, end in windows],
        "sharpe": pa.array(sharpes, pa.float64()),
        "daily_returns": pa.array(listed, pa.list_(pa.float64())),
        "error": [("ValueError: no" if run in failed else None) for run in range(count)]})
    return SweepResult(table, "sharpe", {}, 0)


def noise(seed, days=400, count=20):
    return np.random.default_rng(seed).normal(0.0005, 0.01, (days, count))


def paper_deflated_sharpe(returns, best, trials):
    """The deflated Sharpe ratio as Bailey and López de Prado write it, in plain Python."""
    chosen = returns[best]
    mean, deviation = statistics.mean(chosen), statistics.stdev(chosen)
    sharpe = mean / deviation
    count = len(chosen)
    central = [value - mean for value in chosen]
    moment2 = sum(value ** 2 for value in central) / count
    skewness = sum(value ** 3 for value in central) / count / moment2 ** 1.5
    kurtosis = sum(value ** 4 for value in central) / count / moment2 ** 2
    sharpes = [statistics.mean(run) / statistics.stdev(run) for run in returns]
    normal = NormalDist()
    expected = 0.0 if trials == 1 else math.sqrt(statistics.variance(sharpes)) * (
        (1 - EULER) * normal.inv_cdf(1 - 1 / trials)
        + EULER * normal.inv_cdf(1 - 1 / (trials * math.e)))
    deflated = normal.cdf((sharpe - expected) * math.sqrt(count - 1) / math.sqrt(
        1 - skewness * sharpe + (kurtosis - 1) / 4 * sharpe ** 2))
    return sharpe, expected, deflated


@pytest.mark.parametrize("trials", [None, 1, 7, 1000])
def test_deflated_sharpe_follows_the_paper(trials):
    # Skewed returns (a lognormal part), so that the moments matter.
    rng = np.random.default_rng(3)
    matrix = rng.normal(0.001, 0.01, (250, 12)) + rng.lognormal(-6, 1, (250, 12))
    swept = runs(matrix, failed=(5,))
    columns = [matrix[:, run].tolist() for run in range(12) if run != 5]
    best = swept.best()
    figures = robustness.deflated_sharpe(swept, trials=trials)
    sharpe, expected, deflated = paper_deflated_sharpe(
        columns, [run for run in range(12) if run != 5].index(best), trials or 11)
    assert figures["trials"] == (trials or 11), "the failed run is no trial"
    assert figures["observations"] == 250
    assert figures["sharpe"] == pytest.approx(sharpe, rel=1e-12)
    assert figures["annualised_sharpe"] == pytest.approx(swept.table["sharpe"][best].as_py(),
                                                         rel=1e-12)
    assert figures["expected_max_sharpe"] == pytest.approx(expected, rel=1e-12, abs=1e-15)
    assert figures["deflated_sharpe"] == pytest.approx(deflated, rel=1e-12)


def test_one_trial_gives_the_probabilistic_sharpe_ratio_and_more_trials_lower_it():
    swept = runs(noise(4, days=300, count=30))
    figures = [robustness.deflated_sharpe(swept, trials=trials)
               for trials in (1, 2, 10, 100, 10_000)]
    one = figures[0]
    assert one["expected_max_sharpe"] == 0
    assert one["deflated_sharpe"] == pytest.approx(robustness.probabilistic_sharpe(
        one["sharpe"], 0.0, one["observations"], one["skewness"], one["kurtosis"]))
    values = [found["deflated_sharpe"] for found in figures]
    assert values == sorted(values, reverse=True) and values[0] > values[-1]
    assert all(0 <= value <= 1 for value in values)


def test_pbo_of_runs_that_are_pure_noise_is_near_one_half():
    # One draw of noise can land anywhere: over many, the in-sample best is as likely to be
    # below the median out of sample as above it.
    found = [robustness.pbo(runs(noise(seed)), partitions=10)["pbo"] for seed in range(20)]
    assert abs(statistics.mean(found) - 0.5) < 0.1


def test_pbo_of_one_run_better_in_every_partition_is_near_zero():
    matrix = noise(5, days=480, count=25)
    matrix[:, 7] += 0.01
    found = robustness.pbo(runs(matrix))
    assert found["pbo"] == 0 and found["probability_of_loss"] == 0
    assert found["ranks"] == [25] * found["combinations"], "the best in sample is best outside"
    assert len(found["logits"]) == len(found["in_sample"]) == found["combinations"] == 12_870
    assert found["logits"][0] == pytest.approx(math.log(25 / 26 / (1 - 25 / 26)))
    assert (found["runs"], found["observations"], found["partitions"]) == (25, 480, 16)


@pytest.mark.parametrize("partitions", [2, 4, 8, 12])
def test_pbo_takes_every_half_of_the_blocks_once(partitions):
    found = robustness.pbo(runs(noise(6, days=60, count=5)), partitions=partitions)
    assert found["combinations"] == math.comb(partitions, partitions // 2)
    assert len(found["ranks"]) == len(found["out_of_sample"]) == found["combinations"]
    assert all(1 <= rank <= 5 for rank in found["ranks"])
    assert found["pbo"] == pytest.approx(np.mean(np.array(found["logits"]) <= 0))


def test_pbo_degradation_is_the_line_of_the_chosen_runs_out_of_sample_on_in_sample():
    found = robustness.pbo(runs(noise(7, days=200, count=8)), partitions=8)
    slope, intercept = np.polyfit(found["in_sample"], found["out_of_sample"], 1)
    assert (found["slope"], found["intercept"]) == pytest.approx((slope, intercept))
    # Half the days: Sharpe ratios recomputed for the first combination, blocks 0 to 3.
    matrix = noise(7, days=200, count=8)
    inside = matrix[:100]
    sharpes = inside.mean(axis=0) / inside.std(axis=0, ddof=1)
    assert found["in_sample"][0] == pytest.approx(sharpes.max())


TWO_WINDOWS = [("2024-01-01 00:00", "2024-03-01 00:00"), ("2024-03-01 00:00", "2024-05-01 00:00")]


@pytest.mark.parametrize("call, message", [
    (lambda: robustness.pbo(runs(noise(1)), partitions=3),
     "partitions must be an even whole number of at least 2, not 3"),
    (lambda: robustness.pbo(runs(noise(1)), partitions=0),
     "partitions must be an even whole number of at least 2, not 0"),
    (lambda: robustness.pbo(runs(noise(1)), partitions=True),
     "partitions must be an even whole number of at least 2, not True"),
    (lambda: robustness.pbo(runs(noise(1, count=2), failed=(0,))),
     "pbo compares runs: it needs two runs with daily returns at least, and this result has 1"),
    (lambda: robustness.pbo(runs(noise(1, count=2), failed=(0, 1))),
     "pbo compares runs: it needs two runs with daily returns at least, and there are none"),
    (lambda: robustness.pbo(runs(noise(1, count=2), windows=TWO_WINDOWS)),
     "pbo compares runs over the same days, and these runs have 2 windows: give it the runs "
     "of one window"),
    (lambda: robustness.pbo(runs(noise(1, days=10)), partitions=12),
     "partitions is 12, but the runs have 10 daily returns: a block needs a day at least"),
    (lambda: robustness.deflated_sharpe(runs(noise(1)), trials=0),
     "trials must be a whole number of at least 1, not 0"),
    (lambda: robustness.deflated_sharpe(runs(noise(1, count=2), failed=(1,)), trials=5),
     "5 trials need the variance of the runs' Sharpe ratios, and only 1 run has one: give "
     "trials=1 for the probabilistic Sharpe ratio against 0"),
    (lambda: robustness.deflated_sharpe(runs(np.full((5, 2), 0.01), sharpes=[1.0, 0.5])),
     "the best run, run 0, has no Sharpe ratio of its daily returns: it needs two days at "
     "least, with some variation"),
])
def test_refusals(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


def test_pbo_refuses_runs_of_different_lengths_and_tables_without_daily_returns():
    swept = runs(noise(1, count=3))
    table = swept.table
    shorter = table.set_column(table.schema.get_field_index("daily_returns"), "daily_returns",
                               pa.array([[0.01, 0.02], [0.01, 0.0, 0.02], [0.0, 0.01]],
                                        pa.list_(pa.float64())))
    with pytest.raises(ValueError, match=re.escape(
            "pbo compares runs over the same days, and these have 2 to 3 daily returns")):
        robustness.pbo(SweepResult(shorter, "sharpe", {}, 0))
    older = SweepResult(table.drop_columns(["daily_returns"]), "sharpe", {}, 0)
    for figure in (robustness.pbo, robustness.deflated_sharpe):
        with pytest.raises(ValueError, match=re.escape(
                "the result's table has no daily_returns column: it was made before sweeps "
                "kept them; run the sweep again")):
            figure(older)
        with pytest.raises(TypeError, match=re.escape(
                f"{figure.__name__} takes the result of a sweep or an optimisation (a table of "
                "runs), not list")):
            figure([])


# Net profits of closed long round trips, one a minute pair, on 1 USDC of initial equity: tenths
# of a thousandth, which binary floats do not hold, so that summed in other orders they differ in
# the last bits.
PROFITS = ["0.0301", "-0.0503", "0.0207", "-0.0409", "0.0603", "-0.0101", "0.0257", "-0.0353",
           "0.0459", "-0.0151"]
DAYS = 6


@pytest.fixture(scope="module")
def traded():
    rows = []
    for number, profit in enumerate(PROFITS):
        buy, sell = f"00:{2 * number:02d}", f"00:{2 * number + 1:02d}"
        rows += [fill(buy, "BTC_SWAP", "Long", "Buy", "100", "1", fee="0", position_size="1",
                      position_price="100"),
                 fill(sell, "BTC_SWAP", "Long", "Sell", str(100 + Decimal(profit)), "1", fee="0",
                      realized_pnl=profit, position_size="0", position_price="0")]
    walk = np.cumprod(1 + np.random.default_rng(8).normal(0, 0.0004, DAYS * 1440))
    return Result(fills_table(rows), orders_table([]), equity_table(walk),
                  initial_equity=Decimal(1))


def drawdown_of(path):
    peak, deepest = path[0], 0.0
    for value in path:
        peak = max(peak, value)
        deepest = max(deepest, 1 - value / peak)
    return deepest


def test_shuffled_trades_keep_the_final_return_and_change_the_drawdown(traded):
    table = traded.monte_carlo(1000, seed=1, paths=True)
    assert table.column_names == ["simulation", "final_return", "max_drawdown", "sharpe",
                                  "equity"]
    total = sum(float(profit) for profit in PROFITS)
    finals = set(table.column("final_return").to_pylist())
    assert len(finals) == 1, "exactly the same in every order"
    assert finals.pop() == pytest.approx(total)
    drawdowns = table.column("max_drawdown").to_pylist()
    assert len(set(drawdowns)) > 10
    for row in table.slice(0, 5).to_pylist():
        path = row["equity"]
        assert path[0] == 1 and len(path) == len(PROFITS) + 1
        assert sorted(np.diff(path)) == pytest.approx(sorted(float(p) for p in PROFITS))
        assert row["max_drawdown"] == pytest.approx(drawdown_of(path))


def test_bootstrap_draws_with_replacement_and_days_resample_blocks(traded):
    drawn = traded.monte_carlo(300, method="bootstrap", seed=2, paths=True)
    assert len(set(drawn.column("final_return").to_pylist())) > 10
    steps = {round(step, 9) for path in drawn.column("equity").to_pylist()
             for step in np.diff(path)}
    assert steps == {float(profit) for profit in PROFITS}
    days = traded.monte_carlo(100, method="days", seed=3, block=2, paths=True)
    returns = traded.daily_returns()
    assert len(returns) == DAYS
    for path in days.column("equity").to_pylist()[:5]:
        steps = np.asarray(path[1:]) / np.asarray(path[:-1]) - 1
        # Every day of the path is one of the run's, each block two days in a row (circular).
        picked = [int(np.argmin(np.abs(returns - step))) for step in steps]
        assert np.abs(returns[picked] - steps).max() < 1e-9
        assert all((picked[2 * k] + 1) % DAYS == picked[2 * k + 1] for k in range(DAYS // 2))


@pytest.mark.parametrize("method", ["trades", "bootstrap", "days"])
def test_a_seed_repeats_and_quantiles_are_ordered(traded, method):
    first = traded.monte_carlo(50, method=method, seed=11)
    assert first.equals(traded.monte_carlo(50, method=method, seed=11))
    assert not first.equals(traded.monte_carlo(50, method=method, seed=12))
    summary = traded.monte_carlo_summary(500, method=method, seed=11)
    assert summary["method"] == method and summary["simulations"] == 500
    for figure in ("final_return", "max_drawdown", "sharpe"):
        low, middle, high = summary[figure].values()
        assert low <= middle <= high, figure
    finals = traded.monte_carlo(500, method=method, seed=11).column("final_return")
    assert summary["probability_below_start"] == pytest.approx(
        np.mean(np.asarray(finals) < 0))


@pytest.mark.parametrize("change, error, message", [
    (dict(n=0), ValueError, "n must be a whole number of at least 1, not 0"),
    (dict(method="permute"), ValueError,
     "method must be one of 'trades', 'bootstrap', 'days', not 'permute'"),
    (dict(block=3), ValueError,
     'block is the length of the resampled stretches of days: it needs method="days"'),
    (dict(method="days", block=0), ValueError,
     "block must be a whole number of days of at least 1, not 0"),
    (dict(method="days", block=7), ValueError, "block is 7 days, but the run has 6"),
])
def test_monte_carlo_refusals(traded, change, error, message):
    with pytest.raises(error, match=re.escape(message)):
        traded.monte_carlo(**change)


def test_a_run_without_closed_trades_has_nothing_to_shuffle():
    flat = Result(fills_table([]), orders_table([]), equity_table([1000.0] * 10),
                  initial_equity=Decimal(1000))
    with pytest.raises(ValueError, match=re.escape(
            "the run closed no round trip: there are no trades to resample")):
        flat.monte_carlo(method="bootstrap")


def test_the_sweep_page_shows_the_robustness_of_its_runs(tmp_path):
    swept = runs(noise(9, days=120, count=6))
    page = write_sweep_html(swept, tmp_path / "sweep.html").read_text()
    figures = robustness.deflated_sharpe(swept)
    found = robustness.pbo(swept)
    section = page[page.index('<section id="robustness">'):]
    section = section[:section.index("</section>")]
    assert f"<td>{stat_text(figures['deflated_sharpe'], 'percent')}</td>" in section
    assert f"<td>{stat_text(found['pbo'], 'percent')}</td>" in section
    assert "<td>16, 12,870</td>" in section
    logits = [value for trace in plotted(page, "pbo-logits") for value in numbers(trace["x"])]
    assert sorted(logits) == pytest.approx(sorted(found["logits"]))
    # The runs' table shows their figures, not their lists of returns.
    assert 'data-column="daily_returns"' not in page


@pytest.mark.parametrize("table, shown", [
    (lambda table: table.drop_columns(["daily_returns"]), False),    # made before they were kept
    (lambda table: table.slice(0, 1), False),                        # one run: nothing to compare
    (lambda table: table, True),
])
def test_the_robustness_section_needs_the_daily_returns_of_two_runs(tmp_path, table, shown):
    swept = runs(noise(9, days=40, count=3))
    page = write_sweep_html(SweepResult(table(swept.table), "sharpe", {}, 0),
                            tmp_path / "sweep.html").read_text()
    assert ('<section id="robustness">' in page) == shown
    # 40 days: 16 blocks still fit.
    assert ("<td>16, 12,870</td>" in page) == shown


def test_a_sweep_of_short_runs_says_why_it_has_no_figures(tmp_path):
    swept = runs(noise(9, days=3, count=3))
    page = write_sweep_html(swept, tmp_path / "sweep.html").read_text()
    # Three days make one pair of blocks; the deflated Sharpe ratio needs no blocks.
    assert "<td>2, 2</td>" in page


def test_the_run_report_draws_a_monte_carlo_fan_only_when_asked(traded, tmp_path):
    plain = write_html(traded, tmp_path / "plain.html", prices=False).read_text()
    assert '"monte-carlo"' not in plain
    page = write_html(traded, tmp_path / "report.html", prices=False,
                      monte_carlo=60).read_text()
    traces = plotted(page, "monte-carlo")
    drawn = [trace for trace in traces if trace.get("hoverinfo") == "skip"
                            and "fill" not in trace and trace["line"].get("width") == 0.6]
    assert len(drawn) == 30
    expected = traded.monte_carlo(60, seed=0, paths=True).column("equity").to_pylist()
    assert [numbers(trace["y"]).tolist() for trace in drawn] == expected[:30]
    median = numbers(traces[-1]["y"])
    assert median.tolist() == pytest.approx(np.median(np.asarray(expected), axis=0).tolist())
    depths = numbers(plotted(page, "monte-carlo-drawdowns")[0]["x"])
    assert sorted(depths) == pytest.approx(
        sorted(traded.monte_carlo(60, seed=0).column("max_drawdown").to_pylist()))


def test_the_report_refuses_a_bad_number_of_simulations_and_says_when_there_are_no_trades(
        tmp_path):
    flat = Result(fills_table([]), orders_table([]), equity_table([1000.0] * 10),
                  initial_equity=Decimal(1000))
    with pytest.raises(ValueError, match=re.escape(
            "monte_carlo must be a number of simulations of at least 1, or None, not 0")):
        write_html(flat, tmp_path / "report.html", monte_carlo=0)
    page = write_html(flat, tmp_path / "report.html", prices=False, monte_carlo=10).read_text()
    assert "No Monte Carlo: the run closed no round trip." in page
