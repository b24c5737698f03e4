"""The one-line texts of the quorix commands, and the escaping of every text of the user's they
print (a file name, a column name of a CSV header, a strategy's exception).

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


def one_line(error: BaseException, *, plain: tuple[type[BaseException], ...] = ()) -> str:
    """The error's kind and message on one line ("ValueError: no signal"); the message alone for
    the kinds of `plain`, whose messages say what is wrong by themselves."""
    # An engine error can go on with "Caused by:" and its causes on lines of their own.
    text = " ".join(line.strip() for line in str(error).splitlines() if line.strip())
    if isinstance(error, plain) and text:
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def fail(prog: str, message: str, show_traceback: bool = False) -> int:
    """Prints "PROG: error: MESSAGE" (and, when asked, the traceback of the error being handled)
    on standard error; returns the failure status, 1."""
    if show_traceback:
        traceback.print_exc()
    print(f"{prog}: error: {printable(message)}", file=sys.stderr)
    return 1
