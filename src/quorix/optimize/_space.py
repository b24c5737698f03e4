"""The search space of a study: each parameter's spec as an Optuna distribution, and the fixed
values that pass through to every run.

    read_space({"fast": range(5, 50, 5), "slow": (20, 200), "stop": (0.001, 0.1, "log"),
                "mode": ["long", "both"], "lever": 5})

A spec is a list (a categorical choice of its values), a range (integers with its step),
(low, high) of integers or floats (uniform, both ends included), (low, high, "log") (on a log
scale), {"low": .., "high": .., "step": .., "log": ..} (the same, as JSON writes it), or an
Optuna distribution; any other value is fixed.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from numbers import Real
from typing import Any

# The values a categorical choice may take: those Optuna keeps in its storages.
CHOICE_TYPES = (type(None), bool, int, float, str)
_RANGE_KEYS = frozenset({"low", "high", "step", "log"})


@dataclass(frozen=True)
class Space:
    names: list[str]                 # every parameter, in the space's order
    distributions: dict[str, Any]    # the searched ones: name -> Optuna distribution
    fixed: dict[str, Any]            # the others: name -> value

    def params(self, sampled: Mapping[str, Any]) -> dict[str, Any]:
        """A run's params: the sampled values and the fixed ones, in the space's order."""
        return {name: sampled[name] if name in sampled else self.fixed.get(name)
                for name in self.names}

    def grid(self) -> dict[str, list]:
        """Every value of each searched parameter, for the grid sampler."""
        import optuna.distributions as od

        grid = {}
        for name, distribution in self.distributions.items():
            if isinstance(distribution, od.CategoricalDistribution):
                grid[name] = list(distribution.choices)
            elif isinstance(distribution, od.IntDistribution):
                grid[name] = list(range(distribution.low, distribution.high + 1,
                                        distribution.step))
            elif distribution.step is not None:
                count = round((distribution.high - distribution.low) / distribution.step)
                grid[name] = [distribution.low + index * distribution.step
                              for index in range(count + 1)]
            else:
                raise ValueError(f"the grid sampler needs the values of {name!r}: give a list, "
                                 "a range or a step, not a continuous range")
        return grid


def read_space(space) -> Space:
    """The Space of `space`; ValueError or TypeError, naming the parameter, for a spec that is
    not one."""
    import optuna.distributions as od

    if not isinstance(space, Mapping):
        raise TypeError(f"the space must be a dict of parameter specs, not a "
                        f"{type(space).__name__}")
    names, distributions, fixed = [], {}, {}
    for name, spec in space.items():
        if not isinstance(name, str):
            raise TypeError(f"the space has a parameter name that is not text: {name!r}")
        names.append(name)
        distribution = spec if isinstance(spec, od.BaseDistribution) else _distribution(name,
                                                                                       spec)
        if distribution is None:
            fixed[name] = spec
        else:
            distributions[name] = distribution
    if not distributions:
        raise ValueError("the space has nothing to search: give at least one parameter a list, "
                         'a range or (low, high), e.g. {"fast": range(5, 50, 5)}')
    return Space(names, distributions, fixed)


def _distribution(name: str, spec):
    import optuna.distributions as od

    where = f"space[{name!r}]"
    if isinstance(spec, list):
        if not spec:
            raise ValueError(f"{where} is an empty list: a parameter needs at least one value")
        for value in spec:
            if not isinstance(value, CHOICE_TYPES):
                raise TypeError(f"{where} holds {value!r}: a choice must be a number, a text, "
                                "a boolean or None")
        return od.CategoricalDistribution(spec)
    if isinstance(spec, range):
        if not spec:
            raise ValueError(f"{where} is an empty range: {spec!r}")
        return od.IntDistribution(min(spec), max(spec), step=abs(spec.step))
    if isinstance(spec, tuple):
        if len(spec) == 3 and spec[2] == "log":
            return _uniform(where, spec[0], spec[1], None, True)
        if len(spec) != 2:
            raise ValueError(f"{where} is {spec!r}, not (low, high) or (low, high, \"log\")")
        return _uniform(where, spec[0], spec[1], None, False)
    if isinstance(spec, Mapping) and spec.keys() & {"low", "high"}:
        unknown = sorted(set(spec) - _RANGE_KEYS, key=str)
        if unknown or not {"low", "high"} <= spec.keys():
            raise ValueError(f"{where} is {spec!r}: a range has low and high, and may have "
                             "step or log")
        return _uniform(where, spec["low"], spec["high"], spec.get("step"),
                        bool(spec.get("log", False)))
    return None


def _uniform(where: str, low, high, step, log: bool):
    import optuna.distributions as od

    for value in (low, high, *([] if step is None else [step])):
        if isinstance(value, bool) or not isinstance(value, Real):
            raise TypeError(f"{where}: {value!r} is not a number")
    if not low < high:
        raise ValueError(f"{where}: low {low!r} is not below high {high!r}")
    if log and low <= 0:
        raise ValueError(f"{where}: a log scale needs a low above 0, not {low!r}")
    if log and step is not None:
        raise ValueError(f"{where}: a log scale takes no step")
    if step is not None and not step > 0:
        raise ValueError(f"{where}: step must be above 0, not {step!r}")
    if all(isinstance(value, int) for value in (low, high, step or 1)):
        return od.IntDistribution(low, high, log=log, step=step or 1)
    return od.FloatDistribution(float(low), float(high), log=log,
                                step=None if step is None else float(step))
