#!/usr/bin/env python3
# Has LibreOffice recalculate every formula of a workbook (a private profile
# set to recalculate on load, converting to .ods) and prints, for each formula
# cell, the result cached in the workbook beside LibreOffice's own, as JSON:
# {"Sheet!A1": {"formula": ..., "ours": ..., "libre": ...}}.
import json
import os
import subprocess
import sys
import zipfile
import xml.etree.ElementTree as ET

import openpyxl
from openpyxl.utils import get_column_letter

T = "urn:oasis:names:tc:opendocument:xmlns:table:1.0"
O = "urn:oasis:names:tc:opendocument:xmlns:office:1.0"
TX = "urn:oasis:names:tc:opendocument:xmlns:text:1.0"

RECALC_ALWAYS = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
"""


def normal(v):
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, int):
        return float(v)
    return v


def libre_values(book, work):
    profile = os.path.join(work, "profile")
    os.makedirs(os.path.join(profile, "user"), exist_ok=True)
    with open(os.path.join(profile, "user", "registrymodifications.xcu"), "w") as f:
        f.write(RECALC_ALWAYS)
    subprocess.run(["soffice", "--headless", "--norestore", "-env:UserInstallation=file://" + profile,
                    "--convert-to", "ods", "--outdir", work, book],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240)
    ods = os.path.join(work, os.path.splitext(os.path.basename(book))[0] + ".ods")
    root = ET.fromstring(zipfile.ZipFile(ods).read("content.xml"))
    values = {}
    for table in root.iter("{%s}table" % T):
        name = table.get("{%s}name" % T)
        r = 0
        for row in table.iter("{%s}table-row" % T):
            rows = int(row.get("{%s}number-rows-repeated" % T, "1"))
            c = 0
            for cell in row:
                cols = int(cell.get("{%s}number-columns-repeated" % T, "1"))
                kind = cell.get("{%s}value-type" % O)
                if kind in ("float", "percentage", "currency"):
                    v = float(cell.get("{%s}value" % O))
                elif kind == "boolean":
                    v = "TRUE" if cell.get("{%s}boolean-value" % O) == "true" else "FALSE"
                elif kind == "string" or cell.find("{%s}p" % TX) is not None:
                    v = "\n".join("".join(p.itertext()) for p in cell.iter("{%s}p" % TX))
                else:
                    v = None
                if v is not None and rows == 1 and cols == 1:
                    values["%s!%s%d" % (name, get_column_letter(c + 1), r + 1)] = v
                c += cols
            r += rows
    return values


def main(book, work):
    formulas = openpyxl.load_workbook(book)
    cached = openpyxl.load_workbook(book, data_only=True)
    libre = libre_values(book, work)
    out = {}
    for ws in formulas.worksheets:
        for row in ws.iter_rows():
            for c in row:
                if c.data_type != "f":
                    continue
                key = "%s!%s" % (ws.title, c.coordinate)
                out[key] = {"formula": c.value, "ours": normal(cached[ws.title][c.coordinate].value),
                            "libre": normal(libre.get(key))}
    return out


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1], sys.argv[2]), ensure_ascii=False))
