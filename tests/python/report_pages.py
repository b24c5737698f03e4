"""Reading an HTML report back: the traces it hands to plotly, and the element tree a browser
built from it."""

import base64
import json
import math
import re
from datetime import datetime, timedelta
from decimal import Decimal
from html.parser import HTMLParser

import numpy as np


def plotted(page, div_id):
    """The traces of the figure drawn into `div_id`, as the page hands them to plotly."""
    start = re.search(r'Plotly\.newPlot\(\s*"' + re.escape(div_id) + r'",\s*', page).end()
    traces, _ = json.JSONDecoder().raw_decode(page, start)
    return traces


def layout(page, div_id):
    """The layout of the figure drawn into `div_id`, as the page hands it to plotly."""
    start = re.search(r'Plotly\.newPlot\(\s*"' + re.escape(div_id) + r'",\s*', page).end()
    decoder = json.JSONDecoder()
    _, end = decoder.raw_decode(page, start)
    figure_layout, _ = decoder.raw_decode(page, re.compile(r",\s*").match(page, end).end())
    return figure_layout


def numbers(array):
    """A trace's y values: plain lists, or numpy arrays that plotly wrote as base64 typed arrays."""
    if isinstance(array, dict):
        return np.frombuffer(base64.b64decode(array["bdata"]), dtype=np.dtype(array["dtype"]))
    return np.asarray(array, dtype=float)


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.children, self.text = [], ""

    def classes(self):
        return set((self.attrs.get("class") or "").split())

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def all_text(self):
        return self.text + "".join(child.all_text() for child in self.children)


class Tree(HTMLParser):
    """The element tree of a page as Chromium serialises it after its scripts ran."""

    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
            "track", "wbr"}

    def __init__(self, page):
        super().__init__(convert_charrefs=True)
        self.root = self.current = Node("#document", [], None)
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.current)
        self.current.children.append(node)
        if tag not in self.VOID:
            self.current = node

    def handle_startendtag(self, tag, attrs):
        self.current.children.append(Node(tag, attrs, self.current))

    def handle_endtag(self, tag):
        node = self.current
        while node.parent is not None and node.tag != tag:
            node = node.parent
        if node.parent is not None:
            self.current = node.parent

    def handle_data(self, data):
        self.current.text += data

    def by_id(self, element_id):
        return next(node for node in self.root.walk() if node.attrs.get("id") == element_id)

    def all(self, predicate):
        return [node for node in self.root.walk() if predicate(node)]


def rows(table):
    return [node for node in table.walk() if node.tag == "tr"]


def with_class(node, name):
    return [child for child in node.walk() if name in child.classes()]


ISO_DURATION = re.compile(r"(-?)P(?:(\d+)D)?(?:T(?:(\d+)H)?(?:(\d+)M)?(?:([\d.]+)S)?)?")


def decoded(text, like):
    """A data-value read back into the type of the statistic it stands for."""
    value = json.loads(text)
    if value is None:
        return None
    if isinstance(like, datetime):
        return datetime.fromisoformat(value)
    if isinstance(like, timedelta):
        sign, days, hours, minutes, seconds = ISO_DURATION.fullmatch(value).groups()
        delta = timedelta(days=int(days or 0), hours=int(hours or 0), minutes=int(minutes or 0),
                          seconds=float(seconds or 0))
        return -delta if sign else delta
    if isinstance(like, Decimal):
        return Decimal(value)
    return float(value) if isinstance(value, str) else value


def same(shown, expected):
    if expected is None or (isinstance(expected, float) and math.isnan(expected)):
        return shown is None
    return shown == expected
