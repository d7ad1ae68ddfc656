#!/usr/bin/env python3
"""Writes engine/LogCoshTable.h: log(cosh(a)) for 0 <= a < 18 as one polynomial of degree 8 per sixteenth.

Rows as tools/polynomial_rows.py describes; row 0 is even and starts at d^2, which leaves an interpolation error far
below a unit in the last place down to a = 0. The script also evaluates every row in double precision exactly as the
engine does (logCoshOfMagnitude in engine/EngineMath.h) and prints the worst error found on a dense grid, in units in
the last place.

Needs Debian's python3-mpmath. Usage: python3 tools/make-log-cosh-table.py > engine/LogCoshTable.h
"""
import sys

import mpmath as mp

import polynomial_rows as rows_of

PER_UNIT = 16
END = 18


def log_cosh(a):
    return mp.log(mp.cosh(a))


def main():
    rows = [rows_of.row(log_cosh, i, PER_UNIT, 2) for i in range(END * PER_UNIT + 1)]
    worst, where = rows_of.worst_error(log_cosh, rows, PER_UNIT, END, 64)
    print(f"worst error {worst:.3f} ulp at a = {where!r}", file=sys.stderr)
    rows_of.write_header(
        sys.stdout,
        "tools/make-log-cosh-table.py",
        [
            f"log(cosh(a)) for 0 <= a < {END}: row i holds the value at a = i / {PER_UNIT} as hi + lo, then the",
            "coefficients of d^1 .. d^8 for a = i / 16 + d, |d| <= 1/32. Worst error of the engine's evaluation on",
            f"the script's grid: {worst:.3f} units in the last place.",
        ],
        "logCosh",
        PER_UNIT,
        rows,
    )


if __name__ == "__main__":
    main()
