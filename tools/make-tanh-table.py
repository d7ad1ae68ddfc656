#!/usr/bin/env python3
"""Writes engine/TanhTable.h: tanh(a) for 0 <= a < 1 as one polynomial of degree 8 per thirty-second.

Rows as tools/polynomial_rows.py describes; row 0 is odd and starts at d^1. From a = 1 on the engine uses
1 - 2 / (e^(2 a) + 1), which is as accurate there. The script also evaluates every row in double precision exactly as
the engine does (tanhOfMagnitude in engine/EngineMath.h) and prints the worst error found on a dense grid, in units in
the last place.

Needs Debian's python3-mpmath. Usage: python3 tools/make-tanh-table.py > engine/TanhTable.h
"""
import sys

import mpmath as mp

import polynomial_rows as rows_of

PER_UNIT = 32
END = 1


def main():
    rows = [rows_of.row(mp.tanh, i, PER_UNIT, 1) for i in range(END * PER_UNIT + 1)]
    worst, where = rows_of.worst_error(mp.tanh, rows, PER_UNIT, END, 256)
    print(f"worst error {worst:.3f} ulp at a = {where!r}", file=sys.stderr)
    rows_of.write_header(
        sys.stdout,
        "tools/make-tanh-table.py",
        [
            f"tanh(a) for 0 <= a < {END}: row i holds the value at a = i / {PER_UNIT} as hi + lo, then the",
            "coefficients of d^1 .. d^8 for a = i / 32 + d, |d| <= 1/64. Worst error of the engine's evaluation on",
            f"the script's grid: {worst:.3f} units in the last place.",
        ],
        "tanh",
        PER_UNIT,
        rows,
    )


if __name__ == "__main__":
    main()
