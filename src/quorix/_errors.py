"""How an error reads on one line: in a sweep's table, on the command line, in an option's
refusal."""

from __future__ import annotations


def one_line(error: BaseException, *, plain: tuple[type[BaseException], ...] = ()) -> str:
    """The error's kind and message on one line ("ValueError: no signal"); the message alone for
    the kinds of `plain`, whose messages say what is wrong by themselves."""
    # An engine error can go on with "Caused by:" and its causes on lines of their own.
    text = " ".join(line.strip() for line in str(error).splitlines() if line.strip())
    if isinstance(error, plain) and text:
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__
