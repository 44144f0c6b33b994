# SPDX-License-Identifier: BSD-3-Clause
"""Reading the two report lines the benchmark programs print.

A complete run prints exactly

    Check Result: <sum of |C - R|, fixed, one decimal>
    T= <milliseconds, fixed, one decimal>(ms)

and nothing else on standard output. Anything else is not a report.
"""

import math
import re
from typing import Tuple, Union

_NUMBER = r"(-?(?:[0-9]+\.[0-9]|inf|nan))"
_REPORT = re.compile(
    r"\ACheck Result: " + _NUMBER + r"\nT= " + _NUMBER + r"\(ms\)\n?\Z")


class ReportError(ValueError):
    """Standard output that does not hold a report; str() says why."""


def _number(text: str) -> float:
    value = float(text)
    return value


def parse_report(out: Union[bytes, str]) -> Tuple[float, float]:
    """Returns (check_result, milliseconds) from a program's standard output.

    `out` is bytes or text. Raises ReportError naming what is wrong: no output
    at all, a missing or malformed line, or text before or after the report.
    An "inf" or "nan" check result is read as such (it fails every verdict);
    a time that is not a finite number of 0 or more is refused.
    """
    if isinstance(out, bytes):
        try:
            out = out.decode("ascii")
        except UnicodeDecodeError:
            raise ReportError("the output is not a report (it is not ASCII text)")
    if out == "":
        raise ReportError("no output")
    match = _REPORT.match(out)
    if match is None:
        lines = out.split("\n")
        first = lines[0]
        if not first.startswith("Check Result: "):
            raise ReportError("the first line is not 'Check Result: <number>': "
                              + _excerpt(first))
        if not re.fullmatch(r"Check Result: " + _NUMBER, first):
            raise ReportError("the check result is not a number with one "
                              "decimal: " + _excerpt(first))
        if len(lines) < 2 or lines[1] == "":
            raise ReportError("the time line 'T= <number>(ms)' is missing")
        if not re.fullmatch(r"T= " + _NUMBER + r"\(ms\)", lines[1]):
            raise ReportError("the second line is not 'T= <number>(ms)': "
                              + _excerpt(lines[1]))
        raise ReportError("unexpected output after the report: "
                          + _excerpt("\n".join(lines[2:])))
    check = _number(match.group(1))
    ms = _number(match.group(2))
    if not math.isfinite(ms) or ms < 0:
        raise ReportError("the time is not a finite number of 0 or more: "
                          + match.group(2))
    return check, ms


def _excerpt(text: str, limit: int = 60) -> str:
    text = text.replace("\n", "\\n")
    return repr(text if len(text) <= limit else text[:limit] + "...")
