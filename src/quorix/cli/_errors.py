"""How the quorix commands fail (one line on standard error, the error's text from
quorix._errors), and the escaping of every text of the user's they print (a file name, a column
name of a CSV header, a strategy's exception).

Such a text may hold control characters: an escape sequence from a CSV header would recolour the
terminal or move its cursor, a newline in a file name would make a false row of a table. Each is
shown as Python writes it in a string literal, ESC as \\x1b, so that the reader sees it.
"""

from __future__ import annotations

import sys
import traceback


def printable(text: str) -> str:
    """`text` with each character that is not printable (the C0 and C1 controls, DEL, the
    format and separator characters other than the space) written as its escape, `\\x1b`."""
    if text.isprintable():
        return text
    return "".join(char if char.isprintable() else repr(char)[1:-1] for char in text)


def fail(prog: str, message: str, show_traceback: bool = False) -> int:
    """Prints "PROG: error: MESSAGE" (and, when asked, the traceback of the error being handled)
    on standard error; returns the failure status, 1."""
    if show_traceback:
        traceback.print_exc()
    print(f"{prog}: error: {printable(message)}", file=sys.stderr)
    return 1
