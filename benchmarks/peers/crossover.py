"""The moving-average crossover every library runs, written once in words and numbers.

At the close of each minute, with the simple moving averages of the last FAST and SLOW minute
closes: a golden cross is the fast average rising above the slow one (at or below it a minute
earlier, above it now), a death cross the fast one falling below (at or above, then below). On a
golden cross while flat the strategy buys SIZE coins at the market; on a death cross while long it
sells them. It is long-only and always trades the same size, so every library's order model can
express it, and the number of fills shows that each library traded the same crosses. The first
cross can come at the minute after the slow average has its SLOW closes.

Each library runs it with no fees and more cash than the position needs; the market orders fill at
the next minute's open (which is the crossing minute's close in the generated candles).
"""

FAST = 60
SLOW = 240
SIZE = 1
CASH = 10_000_000
