#!/usr/bin/env python3
# Compares the cached formula results of two workbooks cell by cell, with
# their types (numbers at 15 significant digits, which LibreOffice stores);
# prints the first differences and exits 1 when there are any.
import sys

import openpyxl


def typed(v, data_type):
    if v is None:
        return ("none", None)
    if isinstance(v, bool):
        return ("b", v)
    if data_type == "e":
        return ("e", v)
    if isinstance(v, (int, float)):
        return ("n", float(v))
    return ("s", v)


ours = openpyxl.load_workbook(sys.argv[1], data_only=True, read_only=True).worksheets[0]
libre = openpyxl.load_workbook(sys.argv[2], data_only=True, read_only=True).worksheets[0]
bad = 0
cells = 0
for a_row, b_row in zip(ours.iter_rows(), libre.iter_rows()):
    for a, b in zip(a_row[3:], b_row[3:]):
        cells += 1
        x, y = typed(a.value, a.data_type), typed(b.value, b.data_type)
        same = x[0] == y[0] and (x[1] == y[1] or (x[0] == "n" and abs(x[1] - y[1]) <= abs(y[1]) * 1e-14))
        if not same:
            bad += 1
            if bad <= 5:
                print("differs:", a.coordinate, x, y)
print("compared %d formula cells, %d differ" % (cells, bad))
sys.exit(1 if bad else 0)
