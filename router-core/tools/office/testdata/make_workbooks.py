#!/usr/bin/env python3
# Writes the workbook fixtures of the reader tests into a folder: book.xlsx
# (openpyxl) and book.xls (xlwt) with the same first sheet.
import datetime
import os
import sys

import openpyxl
import xlwt

out = sys.argv[1]

wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
ws["A1"] = "Item"
ws["B1"] = "Cost"
ws["A2"] = "Tea | milk"
ws["B2"] = 4
ws["B3"] = "=SUM(B2)"
ws["C3"] = 1234567.0
ws["D3"] = 0.1 + 0.2
ws["E3"] = True
ws["F3"] = datetime.datetime(2024, 1, 1, 18, 0)
ws["G3"] = 2.5e-7
only = wb.create_sheet("Only C5")
only["C5"] = "x"
wb.create_sheet("Empty")
big = wb.create_sheet("Big")
for r in range(1, 91):
    for c in range(1, 51):
        big.cell(row=r, column=c, value=r * 100 + c)
wb.save(os.path.join(out, "book.xlsx"))

book = xlwt.Workbook()
sheet = book.add_sheet("Data")
sheet.write(0, 0, "Item")
sheet.write(0, 1, "Cost")
sheet.write(1, 0, "Tea")
sheet.write(1, 1, 4)
sheet.write(2, 2, 1234567.0)
sheet.write(2, 3, 0.5)
book.add_sheet("Empty")
kinds = book.add_sheet("Kinds")
kinds.write(0, 0, datetime.datetime(2024, 1, 1, 18, 0), xlwt.easyxf(num_format_str="YYYY-MM-DD HH:MM:SS"))
kinds.write(0, 1, datetime.date(2024, 2, 29), xlwt.easyxf(num_format_str="D-MMM-YY"))
kinds.write(0, 2, datetime.time(6, 30, 15), xlwt.easyxf(num_format_str="HH:MM:SS"))
kinds.write(0, 3, 45292.75)
kinds.write(1, 0, True)
kinds.write(1, 1, False)
kinds.write(1, 2, -3)
kinds.write(1, 3, 1.25)
kinds.write(1, 4, 123456789)
kinds.write(2, 0, "Grüße €")
# Long enough that the shared strings run on into CONTINUE records, with a
# two-byte character across the break.
kinds.write(2, 1, "é" * 9000)
kinds.write(2, 2, xlwt.Formula('"a"&"b"'))
kinds.write(2, 3, xlwt.Formula("1/0"))
book.save(os.path.join(out, "book.xls"))
