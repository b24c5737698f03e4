"""The page both reports are: one self-contained HTML file with plotly's script inline, its
figures plain plotly specs, and the escaping of every text put into it. The run's report (this
package's write_html) and the sweep's page (_sweep_page) are built of these.

The figures are plain plotly specs (dictionaries) written without plotly's validation: its figure
objects check and deep-copy every value, which took over a second for 20,000 fill markers, and
these specs are fixed by the pages that build them.
"""

from __future__ import annotations

import html
import json
from pathlib import Path

from ..result import STATS, json_value, stat_text

# plotly's template the pages' figures are drawn in.
PAGE_TEMPLATE = "plotly_white"


def figure_spec(data: list, height: int, **layout) -> dict:
    """A plotly figure of these traces, `height` pixels high, in the pages' layout."""
    return {"data": data, "layout": {**_LAYOUT, "height": height, **layout}}


def colour_steps(colours: list[str]) -> list[list]:
    """A plotly colour scale of these colours at even steps, written out as plotly spreads a
    named scale, so that a page's heatmap and the notebook's Figure of it are the same."""
    return [[index / (len(colours) - 1), colour] for index, colour in enumerate(colours)]


def figure_sections(figures: list[tuple[str, str, dict, str]]) -> list[str]:
    """One section per (heading, div id, plotly figure spec, note), drawn by the page's one copy
    of plotly's script."""
    import plotly.io as pio

    template = pio.templates[PAGE_TEMPLATE].to_plotly_json()
    config = {"displaylogo": False, "responsive": True}
    sections = []
    for heading, div_id, figure, note in figures:
        figure["layout"]["template"] = template
        div = pio.to_html(figure, full_html=False, include_plotlyjs=False, div_id=div_id,
                          config=config, validate=False)
        sections.append(f'<section class="figure" data-figure="{html_attribute(div_id)}">'
                        f"<h2>{html_text(heading)}</h2>{html_note(note)}{div}</section>")
    return sections


def write_page(path, title: str, subtitle: str, sections: list[str]) -> Path:
    """Writes the page of these sections, with plotly's script inline, and returns its path."""
    from plotly.offline import get_plotlyjs

    page = _PAGE.format(title=html_text(title), period=html_text(subtitle), style=_STYLE,
                        plotly=get_plotlyjs(), body="\n".join(sections))
    path = Path(path)
    path.write_text(page, encoding="utf-8")
    return path


def value_first(columns: list[str], value: str, *, after: str) -> list[str]:
    """A table's columns with `value` moved to just after the column `after` (the last of those
    that name a row), so the figure a reader looks for first is never behind a scroll."""
    if value not in columns or after not in columns:
        return columns
    rest = [name for name in columns if name != value]
    place = rest.index(after) + 1
    return [*rest[:place], value, *rest[place:]]


def ranked_section(heading: str, note: str, shown, names: list[str], metric: str,
                   table_id: str, key: str) -> str:
    """A section of a table of runs or trials (`shown`, a pyarrow.Table in the order to show,
    its columns `names`), the metric's column marked; each row is data-`key` (its run's or
    trial's number), each cell has its column's name and its exact value as JSON."""
    kinds = {stat.key: stat.kind for stat in STATS}
    head = "".join(f'<th{' class="metric"' if name == metric else ""}>{html_text(name)}</th>'
                   for name in names)
    rows = []
    for row in shown.to_pylist():
        cells = "".join(
            f'<td data-column="{html_attribute(name)}" data-value="{html_attribute(_exact(row[name]))}">'
            f"{html_text(stat_text(row[name], kinds.get(name, '')))}</td>" for name in names)
        rows.append(f'<tr data-{key}="{row[key]}">{cells}</tr>')
    return (f"<section><h2>{html_text(heading)}</h2>{html_note(note)}<div class=\"wide\">"
            f'<table class="runs" id="{html_attribute(table_id)}"><thead><tr>{head}</tr></thead>'
            f"<tbody>{''.join(rows)}</tbody></table></div></section>")


def _exact(value) -> str:
    try:
        return json.dumps(json_value(value), ensure_ascii=False)
    except TypeError:  # a parameter value of its own kind
        return json.dumps(str(value), ensure_ascii=False)


def html_note(text: str) -> str:
    """A section's note, or nothing for no text."""
    return f'<p class="note">{html_text(text)}</p>' if text else ""


def html_text(text: str) -> str:
    """`text` escaped for an element's content."""
    return html.escape(text, quote=False)


def html_attribute(text: str) -> str:
    """`text` escaped for an attribute's value in double quotes."""
    return html.escape(text, quote=True)


_LAYOUT = {"margin": {"l": 60, "r": 20, "t": 30, "b": 30},
           "hovermode": "closest",
           "legend": {"orientation": "h", "x": 0, "y": 1.02, "yanchor": "bottom"}}

_STYLE = """
body { font-family: system-ui, sans-serif; margin: 0; padding: 1em 2em; color: #222; }
/* The figures keep a readable width; the tables take the whole page, so that a wide table hides
   as few columns as the screen allows. */
section.figure { max-width: 1200px; }
h1 { margin-bottom: 0.2em; } h2 { margin: 1.5em 0 0.3em; font-size: 1.2em; }
.period, .note { color: #666; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; font-size: 0.9em; }
th, td { padding: 0.2em 0.8em; border-bottom: 1px solid #e4e4e4; text-align: right; }
th { text-align: left; font-weight: 600; }
table.trades td, table.runs td { white-space: nowrap; }
.wide { overflow-x: auto; }
"""

_PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{title}</title>
<style>{style}</style>
<script>{plotly}</script>
</head>
<body>
<h1>{title}</h1>
<p class="period">{period}</p>
{body}
</body>
</html>
"""
