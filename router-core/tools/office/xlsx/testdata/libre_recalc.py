#!/usr/bin/env python3
# Has LibreOffice recalculate every formula of a workbook (a private profile
# set to recalculate on load, saving a new .xlsx) and prints, for each
# formula cell, the result cached in the workbook beside LibreOffice's own,
# each as [type, value] with type n (number), s (text), b (logical),
# e (error) or none (no cached result), as JSON:
# {"Sheet!A1": {"formula": ..., "ours": [...], "libre": [...]}}.
import json
import os
import subprocess
import sys

import openpyxl

RECALC_ALWAYS = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
"""


def typed(cell):
    v = cell.value
    if v is None:
        return ["none", None]
    if isinstance(v, bool):
        return ["b", v]
    if cell.data_type == "e":
        return ["e", v]
    if isinstance(v, (int, float)):
        return ["n", float(v)]
    return ["s", v]


def recalculated(book, work):
    profile = os.path.join(work, "profile")
    os.makedirs(os.path.join(profile, "user"), exist_ok=True)
    with open(os.path.join(profile, "user", "registrymodifications.xcu"), "w") as f:
        f.write(RECALC_ALWAYS)
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    subprocess.run(["soffice", "--headless", "--norestore", "-env:UserInstallation=file://" + profile,
                    "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", out, book],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    return os.path.join(out, os.path.basename(book))


def main(book, work):
    formulas = openpyxl.load_workbook(book)
    cached = openpyxl.load_workbook(book, data_only=True)
    libre = openpyxl.load_workbook(recalculated(book, work), data_only=True)
    out = {}
    for ws in formulas.worksheets:
        for row in ws.iter_rows():
            for c in row:
                if c.data_type != "f":
                    continue
                out["%s!%s" % (ws.title, c.coordinate)] = {
                    "formula": c.value,
                    "ours": typed(cached[ws.title][c.coordinate]),
                    "libre": typed(libre[ws.title][c.coordinate]),
                }
    return out


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1], sys.argv[2]), ensure_ascii=False))
