#!/usr/bin/env python3
# Writes the workbook that the reader tests give LibreOffice to convert: a
# formula filled down each column (LibreOffice keeps such a column as one
# shared formula), a reference to a sheet whose name needs quotes, a newer
# function, an array formula and a defined name.
import sys

import openpyxl
from openpyxl.workbook.defined_name import DefinedName

wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Data"
for r in range(1, 7):
    ws.cell(row=r, column=1, value=r)
    ws.cell(row=r, column=2, value=f"=A{r}*2+$A$1")
    ws.cell(row=r, column=3, value=f"=SUM(A$1:A{r})")
    ws.cell(row=r, column=4, value=f'=IF(A{r}>2,"big ""A1""","small")')
    ws.cell(row=r, column=5, value=f"='Q 3'!A{r}+1")
    ws.cell(row=r, column=6, value=f'=IFERROR(1/(A{r}-3),"none")')
ws["G1"] = "=SUM(A1:A6*Rate)"
ws.formula_attributes["G1"] = {"t": "array", "ref": "G1"}
q = wb.create_sheet("Q 3")
for r in range(1, 7):
    q.cell(row=r, column=1, value=r * 10)
q["B1"] = 0.5
wb.defined_names.append(DefinedName("Rate", attr_text="'Q 3'!$B$1"))
wb.save(sys.argv[1])
