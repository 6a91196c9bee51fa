#!/usr/bin/env python3
# Writes an Excel 97-2003 workbook whose formulas xlwt compiles itself, for
# the reader tests of .xls formulas.
import sys, xlwt
out = sys.argv[1]
b = xlwt.Workbook()
s = b.add_sheet("Data")
o = b.add_sheet("Other sheet")
o.write(0, 0, 5)
s.write(0, 0, 1); s.write(1, 0, 2); s.write(2, 0, 3)
forms = [
    "SUM(A1:A3)",
    "A1+A2*A3",
    "(A1+A2)*A3",
    "-A1^2",
    "$A$1+A$2+$A3",
    "IF(A1>1,\"big \"\"one\"\"\",\"small\")",
    "'Other sheet'!A1*2",
    "AVERAGE(A1:A3,10)",
    "ROUND(PI(),2)",
    "A1&\"x\"",
    "TRUE",
    "50%",
    "A1<>A2",
    "VLOOKUP(2,A1:A3,1,FALSE)",
    "COUNTIF(A1:A3,\">1\")",
    "SUMPRODUCT(A1:A3,A1:A3)",
    "MAX(A1:A3)-MIN(A1:A3)",
    "LEN(\"abc\")",
    "1.5E-7",
]
for i, f in enumerate(forms):
    s.write(i, 2, xlwt.Formula(f))
b.save(out)
