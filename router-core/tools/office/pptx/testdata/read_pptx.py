#!/usr/bin/env python3
# Opens each .pptx named the way a consumer walks it (content types, then the
# relationships from the package root down) and prints what it found as JSON:
# every structural problem, and per slide in presentation order its shapes,
# texts, pictures, table and notes. Only the standard library is used, so the
# check runs wherever python3 does.
import json
import posixpath
import sys
import zipfile
import xml.etree.ElementTree as ET

NS = {
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "p": "http://schemas.openxmlformats.org/presentationml/2006/main",
    "ct": "http://schemas.openxmlformats.org/package/2006/content-types",
    "rel": "http://schemas.openxmlformats.org/package/2006/relationships",
}
R_ID = "{%s}id" % NS["r"]
R_EMBED = "{%s}embed" % NS["r"]
DOC_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
PML = "application/vnd.openxmlformats-officedocument.presentationml."

# The content type a relationship of each kind must point at.
EXPECTED_TYPE = {
    DOC_REL + "officeDocument": PML + "presentation.main+xml",
    DOC_REL + "slide": PML + "slide+xml",
    DOC_REL + "slideMaster": PML + "slideMaster+xml",
    DOC_REL + "slideLayout": PML + "slideLayout+xml",
    DOC_REL + "notesMaster": PML + "notesMaster+xml",
    DOC_REL + "notesSlide": PML + "notesSlide+xml",
    DOC_REL + "theme": "application/vnd.openxmlformats-officedocument.theme+xml",
    DOC_REL + "presProps": PML + "presProps+xml",
    DOC_REL + "viewProps": PML + "viewProps+xml",
    DOC_REL + "tableStyles": PML + "tableStyles+xml",
    DOC_REL + "extended-properties": "application/vnd.openxmlformats-officedocument.extended-properties+xml",
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties":
        "application/vnd.openxmlformats-package.core-properties+xml",
}

problems = []
rels = {}  # relationships part name -> {id: (type, resolved target)}


def problem(text):
    problems.append(text)


def rels_name(part):
    d, f = posixpath.split(part)
    return posixpath.join(d, "_rels", f + ".rels")


def main(path):
    z = zipfile.ZipFile(path)
    if z.testzip() is not None:
        problem("corrupt entry %s" % z.testzip())
    names = z.namelist()
    if len(names) != len(set(names)):
        problem("repeated part names")
    trees = {}
    for n in names:
        if n.endswith((".xml", ".rels")):
            try:
                trees[n] = ET.fromstring(z.read(n))
            except ET.ParseError as e:
                problem("%s is not well-formed: %s" % (n, e))

    # Content types: every part has one, every override names a part.
    types = {}
    ct = trees.get("[Content_Types].xml")
    if ct is None:
        problem("no [Content_Types].xml")
        ct = ET.Element("Types")
    defaults = {d.get("Extension").lower(): d.get("ContentType") for d in ct.findall("ct:Default", NS)}
    overrides = {o.get("PartName"): o.get("ContentType") for o in ct.findall("ct:Override", NS)}
    for part in overrides:
        if part[1:] not in names:
            problem("override for missing part %s" % part)
    for n in names:
        if n == "[Content_Types].xml":
            continue
        base = posixpath.basename(n)
        ext = base.rsplit(".", 1)[1].lower() if "." in base else ""
        t = overrides.get("/" + n) or defaults.get(ext)
        if t is None:
            problem("no content type for %s" % n)
        types[n] = t

    # Relationships: every target exists and has the content type its kind
    # asks for; ids are unique; every part is reached from the root.
    reached = set()

    def walk(source):
        rn = "_rels/.rels" if source == "" else rels_name(source)
        if rn in rels or rn not in names:
            return
        tree = trees.get(rn)
        if tree is None:
            return
        reached.add(rn)
        rels[rn] = {}
        base = posixpath.dirname(source)
        for r in tree.findall("rel:Relationship", NS):
            rid, rtype, target = r.get("Id"), r.get("Type"), r.get("Target")
            if rid in rels[rn]:
                problem("%s repeats the id %s" % (rn, rid))
            full = posixpath.normpath(posixpath.join(base, target))
            rels[rn][rid] = (rtype, full)
            if full not in names:
                problem("%s %s points at missing %s" % (rn, rid, full))
                continue
            want = EXPECTED_TYPE.get(rtype)
            if want is not None and types.get(full) != want:
                problem("%s %s: %s has type %s" % (rn, rid, full, types.get(full)))
            if rtype == DOC_REL + "image" and not (types.get(full) or "").startswith("image/"):
                problem("%s %s: picture %s has type %s" % (rn, rid, full, types.get(full)))
            if full not in reached:
                reached.add(full)
                walk(full)

    reached.add("[Content_Types].xml")
    walk("")
    for n in names:
        if n not in reached:
            problem("%s is not reached by any relationship" % n)

    root = rels.get("_rels/.rels", {})
    main_part = next((t for (k, t) in root.values() if k == DOC_REL + "officeDocument"), None)
    out = {"parts": names, "problems": problems, "slides": []}
    if main_part is None or main_part not in trees:
        problem("no presentation part")
        return out
    pres = trees[main_part]
    size = pres.find("p:sldSz", NS)
    out["size"] = [int(size.get("cx")), int(size.get("cy"))] if size is not None else None
    ids = set()
    for sid in pres.findall("p:sldIdLst/p:sldId", NS):
        if int(sid.get("id")) < 256 or sid.get("id") in ids:
            problem("bad slide id %s" % sid.get("id"))
        ids.add(sid.get("id"))
        target = rel_of(main_part, sid.get(R_ID))
        if target is None or target[0] != DOC_REL + "slide":
            problem("slide id %s has no slide relationship" % sid.get("id"))
            continue
        out["slides"].append(read_slide(target[1], trees))
    for mid in pres.findall("p:sldMasterIdLst/p:sldMasterId", NS) + pres.findall(
            "p:notesMasterIdLst/p:notesMasterId", NS):
        if rel_of(main_part, mid.get(R_ID)) is None:
            problem("master %s has no relationship" % mid.get(R_ID))
    theme = trees.get("ppt/theme/theme1.xml")
    if theme is not None:
        out["theme"] = {
            "accent1": theme.find(".//a:clrScheme/a:accent1/a:srgbClr", NS).get("val"),
            "dk1": theme.find(".//a:clrScheme/a:dk1/a:srgbClr", NS).get("val"),
            "font": theme.find(".//a:majorFont/a:latin", NS).get("typeface"),
        }
    core = trees.get("docProps/core.xml")
    if core is not None:
        title = core.find("{http://purl.org/dc/elements/1.1/}title")
        out["title"] = title.text if title is not None else None
    return out


def paragraphs(tx_body):
    return ["".join(t.text or "" for t in p.iter("{%s}t" % NS["a"])) for p in tx_body.findall("a:p", NS)]


def rel_of(source, rid):
    return rels.get(rels_name(source), {}).get(rid)


def read_slide(part, trees):
    tree = trees[part]
    slide = {"part": part, "shapes": [], "notes": None, "layout": None}
    bg = tree.find("p:cSld/p:bg/p:bgPr/a:solidFill/a:srgbClr", NS)
    slide["background"] = bg.get("val") if bg is not None else None
    seen = set()
    for el in tree.find("p:cSld/p:spTree", NS):
        tag = el.tag.split("}")[1]
        if tag in ("nvGrpSpPr", "grpSpPr"):
            continue
        c_nv = el.find(".//p:cNvPr", NS)
        shape = {"kind": tag, "id": int(c_nv.get("id")), "name": c_nv.get("name")}
        if shape["id"] in seen:
            problem("%s repeats the shape id %d" % (part, shape["id"]))
        seen.add(shape["id"])
        off = el.find(".//a:off", NS)
        ext = el.find(".//a:ext", NS)
        if off is not None and ext is not None:
            shape["box"] = [int(off.get("x")), int(off.get("y")), int(ext.get("cx")), int(ext.get("cy"))]
        ph = el.find("p:nvSpPr/p:nvPr/p:ph", NS)
        shape["title"] = ph is not None and ph.get("type") == "title"
        body = el.find("p:txBody", NS)
        if body is not None:
            shape["text"] = paragraphs(body)
        blip = el.find(".//a:blip", NS)
        if blip is not None:
            r = rel_of(part, blip.get(R_EMBED))
            if r is None or r[0] != DOC_REL + "image":
                problem("%s: picture %s has no image relationship" % (part, blip.get(R_EMBED)))
            else:
                shape["picture"] = r[1]
        tbl = el.find(".//a:tbl", NS)
        if tbl is not None:
            grid = tbl.findall("a:tblGrid/a:gridCol", NS)
            rows = []
            for tr in tbl.findall("a:tr", NS):
                cells = tr.findall("a:tc", NS)
                if len(cells) != len(grid):
                    problem("%s: a table row has %d cells for %d columns" % (part, len(cells), len(grid)))
                rows.append(["".join(paragraphs(tc.find("a:txBody", NS))) for tc in cells])
            shape["table"] = rows
        slide["shapes"].append(shape)
    for rid, (kind, target) in rels.get(rels_name(part), {}).items():
        if kind == DOC_REL + "slideLayout":
            slide["layout"] = target
        if kind == DOC_REL + "notesSlide":
            notes = trees.get(target)
            body = None
            for sp in notes.findall(".//p:sp", NS) if notes is not None else []:
                ph = sp.find("p:nvSpPr/p:nvPr/p:ph", NS)
                if ph is not None and ph.get("type") == "body":
                    body = sp.find("p:txBody", NS)
            slide["notes"] = paragraphs(body) if body is not None else []
            back = rels.get(rels_name(target), {})
            if not any(k == DOC_REL + "slide" and t == part for (k, t) in back.values()):
                problem("%s does not point back at %s" % (target, part))
    slide["rels"] = [[rid, kind.replace(DOC_REL, ""), target]
                     for rid, (kind, target) in rels.get(rels_name(part), {}).items()]
    if slide["layout"] is None:
        problem("%s has no slide layout" % part)
    return slide


if __name__ == "__main__":
    # One report per file named, in order, so a test pays python's start once.
    reports = []
    for name in sys.argv[1:]:
        problems.clear()
        rels.clear()
        report = main(name)
        report["problems"] = list(problems)
        reports.append(report)
    print(json.dumps(reports, indent=1, ensure_ascii=False))
