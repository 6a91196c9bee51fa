#!/usr/bin/env python3
# What python-docx reads from a Word document: the title property, each body
# paragraph as "style | text" (hyperlink text included, a page break as
# "[page]"), each table, the hyperlink targets and the footer field.
import sys
import docx
import docx.table
import docx.text.paragraph
from docx.oxml.ns import qn


def text_of(element):
    out = []
    for e in element.iter(qn("w:t"), qn("w:br")):
        if e.tag == qn("w:t"):
            out.append(e.text or "")
        elif e.get(qn("w:type")) == "page":
            out.append("[page]")
        else:
            out.append("\\n")
    return "".join(out)


d = docx.Document(sys.argv[1])
print("title:", d.core_properties.title)
for child in d.element.body.iterchildren():
    if child.tag == qn("w:p"):
        p = docx.text.paragraph.Paragraph(child, d)
        text = text_of(child)
        if text == "" and child.find(qn("w:pPr")) is None:
            continue
        print("%s | %s" % (p.style.name, text))
    elif child.tag == qn("w:tbl"):
        t = docx.table.Table(child, d)
        print("table | " + " / ".join(" | ".join(c.text for c in row.cells) for row in t.rows))
for rel in d.part.rels.values():
    if rel.reltype.endswith("/hyperlink"):
        print("link:", rel.target_ref)
footer = d.sections[0].footer
instr = "".join(e.text for e in footer._element.iter(qn("w:instrText")))
print("footer:", instr.strip(), footer.paragraphs[0].text)
