# SPDX-License-Identifier: BSD-3-Clause
"""The report parser against good, malformed and missing output."""

import math

import pytest

from sweeplib.report import ReportError, parse_report

GOOD = [
    ("Check Result: 0.0\nT= 731.4(ms)\n", 0.0, 731.4),
    (b"Check Result: 12.5\nT= 0.0(ms)\n", 12.5, 0.0),
    ("Check Result: 100000000000000000000.0\nT= 16777216.0(ms)\n", 1e20, 16777216.0),
    # The last line reaches the console without its line feed only if the
    # stream is cut; the numbers are still whole.
    ("Check Result: 3.0\nT= 5.0(ms)", 3.0, 5.0),
]


@pytest.mark.parametrize("out,check,ms", GOOD)
def test_reads_a_report(out, check, ms):
    assert parse_report(out) == (check, ms)


def test_inf_and_nan_checks_are_read_as_such():
    assert parse_report("Check Result: inf\nT= 1.0(ms)\n")[0] == math.inf
    assert math.isnan(parse_report("Check Result: nan\nT= 1.0(ms)\n")[0])


USAGE = (b"usage:\n\tvantor N thread_num each_block_width\nparameters:\n\tN: "
         b"\xBE\xD8\xD5\xF3\xB4\xF3\xD0\xA1\n\tthread_num: \xCF\xDF\xB3\xCC\xB8"
         b"\xF6\xCA\xFD\n\teach_block_width:\xC3\xBF\xB8\xF6\xBF\xE9\xB5\xC4\xB1"
         b"\xDF\xB3\xA4")

BAD = [
    ("", "no output"),
    (b"", "no output"),
    (USAGE, "not ASCII"),
    ("usage:\n\tvantor N\n", "first line is not 'Check Result"),
    ("Segmentation fault\n", "first line is not"),
    ("Check Result: \nT= 1.0(ms)\n", "check result is not a number"),
    ("Check Result: 1.25\nT= 1.0(ms)\n", "check result is not a number"),
    ("Check Result: 1e5\nT= 1.0(ms)\n", "check result is not a number"),
    ("Check Result: 0.0\n", "time line 'T= <number>(ms)' is missing"),
    ("Check Result: 0.0", "time line 'T= <number>(ms)' is missing"),
    ("Check Result: 0.0\nT= 1.0\n", "second line is not 'T= <number>(ms)'"),
    ("Check Result: 0.0\nT= 1.0 (ms)\n", "second line is not"),
    ("Check Result: 0.0\nT=\n", "second line is not"),
    ("Check Result: 0.0\nT= 1.0(ms)\nextra\n", "unexpected output after the report"),
    ("Check Result: 0.0\nT= 1.0(ms)\n\n", "unexpected output after the report"),
    ("Check Result: 0.0\r\nT= 1.0(ms)\r\n", "check result is not a number"),
    ("Check Result: 0.0\nT= -1.0(ms)\n", "not a finite number of 0 or more"),
    ("Check Result: 0.0\nT= inf(ms)\n", "not a finite number of 0 or more"),
    ("Check Result: 0.0\nT= nan(ms)\n", "not a finite number of 0 or more"),
]


@pytest.mark.parametrize("out,why", BAD)
def test_refuses_what_is_not_a_report(out, why):
    with pytest.raises(ReportError) as e:
        parse_report(out)
    assert why in str(e.value)
