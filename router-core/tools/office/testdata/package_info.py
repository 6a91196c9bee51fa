#!/usr/bin/env python3
# Prints what a real zip reader sees in a package: one line per entry with its
# name, compression, date and whether an XML part is well-formed.
import sys
import zipfile
import xml.dom.minidom

with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        print("CORRUPT", bad)
    for info in z.infolist():
        data = z.read(info.filename)
        xml_state = "-"
        if info.filename.endswith((".xml", ".rels")):
            try:
                xml.dom.minidom.parseString(data)
                xml_state = "well-formed"
            except Exception as e:  # noqa: BLE001
                xml_state = "malformed: %s" % e
        kind = "deflate" if info.compress_type == zipfile.ZIP_DEFLATED else str(info.compress_type)
        print("%s %s %04d-%02d-%02d %s" % (info.filename, kind, *info.date_time[:3], xml_state))
