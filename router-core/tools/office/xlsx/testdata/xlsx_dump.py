#!/usr/bin/env python3
# Prints, as one JSON object, what openpyxl reads from a workbook: every
# sheet's cells (formula or value, cached result, number format, font, fill,
# alignment, border), merges, frozen pane, validations, tables, filter,
# column widths and charts, and the application named in docProps/app.xml.
import json
import sys
import zipfile

import openpyxl


def colour(c):
    if c is None or c.rgb is None or not isinstance(c.rgb, str):
        return None
    return c.rgb[-6:]


def title_text(t):
    if t is None or t.tx is None or t.tx.rich is None:
        return None
    return "".join(r.t for p in t.tx.rich.p for r in (p.r or []))


def ref(source):
    if source is None:
        return None
    for attr in ("numRef", "strRef"):
        r = getattr(source, attr, None)
        if r is not None:
            return r.f
    return None


path = sys.argv[1]
wb = openpyxl.load_workbook(path)
cached = openpyxl.load_workbook(path, data_only=True)
out = {"sheets": [], "parts": []}
with zipfile.ZipFile(path) as z:
    out["parts"] = z.namelist()
    out["app"] = z.read("docProps/app.xml").decode("utf-8")
for ws in wb.worksheets:
    cws = cached[ws.title]
    sheet = {"name": ws.title, "cells": {}, "merges": sorted(str(m) for m in ws.merged_cells.ranges),
             "freeze": ws.freeze_panes, "filter": ws.auto_filter.ref, "widths": {},
             "validations": [], "tables": [], "charts": []}
    for row in ws.iter_rows():
        for c in row:
            if c.value is None and not c.has_style:
                continue
            cell = {"value": c.value, "type": c.data_type, "cached": cws[c.coordinate].value,
                    "format": c.number_format, "bold": c.font.b, "italic": c.font.i,
                    "color": colour(c.font.color), "size": c.font.sz,
                    "fill": colour(c.fill.fgColor) if c.fill.fill_type == "solid" else None,
                    "align": c.alignment.horizontal, "wrap": c.alignment.wrap_text,
                    "border": c.border.left.style}
            if c.hyperlink is not None:
                cell["link"] = c.hyperlink.target or c.hyperlink.location
            sheet["cells"][c.coordinate] = cell
    for key, dim in ws.column_dimensions.items():
        if dim.width:
            sheet["widths"][key] = dim.width
    for dv in ws.data_validations.dataValidation:
        sheet["validations"].append({"type": dv.type, "range": str(dv.sqref), "list": dv.formula1})
    for table in ws.tables.values():
        sheet["tables"].append({"ref": table.ref,
                                "columns": [c.name for c in table.tableColumns]})
    for ch in ws._charts:
        anchor = ch.anchor._from
        sheet["charts"].append({
            "kind": type(ch).__name__,
            "grouping": getattr(ch, "grouping", None),
            "bar_dir": getattr(ch, "barDir", None),
            "title": title_text(ch.title),
            "x_title": title_text(getattr(getattr(ch, "x_axis", None), "title", None)),
            "y_title": title_text(getattr(getattr(ch, "y_axis", None), "title", None)),
            "at": [anchor.row, anchor.col],
            "series": [{"values": ref(s.val) or ref(getattr(s, "yVal", None)),
                        "categories": ref(s.cat) or ref(getattr(s, "xVal", None)),
                        "name": (s.tx.strRef.f if s.tx is not None and s.tx.strRef is not None
                                 else (s.tx.v if s.tx is not None else None))}
                       for s in ch.series],
        })
    out["sheets"].append(sheet)
print(json.dumps(out, default=str))
