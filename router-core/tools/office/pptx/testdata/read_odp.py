#!/usr/bin/env python3
# Has LibreOffice open a .pptx (converting it to .odp in a private profile)
# and prints what it made of each slide as JSON: the title, the texts of the
# other shapes, table cells, whether a picture was embedded, and the notes.
import json
import os
import subprocess
import sys
import zipfile
import xml.etree.ElementTree as ET

D = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
T = "urn:oasis:names:tc:opendocument:xmlns:text:1.0"
P = "urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
TB = "urn:oasis:names:tc:opendocument:xmlns:table:1.0"
XL = "http://www.w3.org/1999/xlink"


def texts(el):
    return ["".join(p.itertext()) for p in el.iter("{%s}p" % T)]


def main(deck, work):
    profile = "file://" + os.path.join(work, "profile")
    subprocess.run(["soffice", "--headless", "--norestore", "-env:UserInstallation=" + profile,
                    "--convert-to", "odp", "--outdir", work, deck],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240)
    odp = os.path.join(work, os.path.splitext(os.path.basename(deck))[0] + ".odp")
    z = zipfile.ZipFile(odp)
    root = ET.fromstring(z.read("content.xml"))
    slides = []
    for page in root.iter("{%s}page" % D):
        slide = {"title": None, "texts": [], "tables": [], "pictures": 0, "notes": []}
        for el in page:
            tag = el.tag.split("}")[1]
            if tag == "notes":
                for frame in el:
                    if frame.get("{%s}class" % P) == "notes":
                        slide["notes"] = texts(frame)
                continue
            if el.get("{%s}class" % P) == "title":
                slide["title"] = "\n".join(texts(el))
                continue
            table = el.find("{%s}table" % TB)
            if table is not None:
                slide["tables"].append([["".join(texts(c)) for c in row.iter("{%s}table-cell" % TB)]
                                        for row in table.iter("{%s}table-row" % TB)])
                continue
            for image in el.iter("{%s}image" % D):
                href = image.get("{%s}href" % XL, "")
                if href.startswith("Pictures/") and href.endswith(".png") and href in z.namelist():
                    slide["pictures"] += 1
            slide["texts"] += [t for t in texts(el) if t]
        slides.append(slide)
    return slides


if __name__ == "__main__":
    print(json.dumps(main(sys.argv[1], sys.argv[2]), indent=1, ensure_ascii=False))
