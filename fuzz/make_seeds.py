#!/usr/bin/python3
# Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.
# Run again after changing it; the seeds are kept in git. Office files are
# written with stored (uncompressed) entries so that mutations reach the XML.
import io
import json
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def stored_zip(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, text in entries:
            z.writestr(name, text)
    return buf.getvalue()


def restore(data):
    # The same package with every entry stored.
    src = zipfile.ZipFile(io.BytesIO(data))
    return stored_zip([(i.filename, src.read(i.filename)) for i in src.infolist()])


# fuzz_record: the first byte picks the reader.
put("fuzz_record", "json", b"\x00" + b'{"a":[1,-0,1.5e3,"\\u00e9\\ud83d\\ude00",true,null],"b":{}}')
put("fuzz_record", "json_deep", b"\x00" + b"[" * 130 + b"]" * 130)
put("fuzz_record", "agent", b"\x01" + json.dumps({
    "id": "a1", "name": "Lister", "role": "helper", "system_prompt": "Be brief.", "color": "#fff",
    "model": None, "tools": ["files"], "auto_approve": [], "workspace": "", "department": "", "created_at": 5}).encode())
put("fuzz_record", "settings", b"\x02" + b'{"approval_mode":"ask_all","prefer_local":true,"search_provider":"duck_duck_go"}')
put("fuzz_record", "providers", b"\x03" + json.dumps([
    {"kind": "ollama", "id": "o", "label": "Ollama", "base_url": "http://127.0.0.1:11434"},
    {"kind": "open_ai_compat", "id": "x", "label": "X", "base_url": "http://h/v1", "api_key": None}]).encode())
put("fuzz_record", "plugins", b"\x04" + b'[{"id":"fs","name":"Files","command":"npx","args":["-y","x"],"env":{"A":"1"},"enabled":true}]')
put("fuzz_record", "routine", b"\x05" + b'{"id":"r1","agent_id":"a1","name":"Daily","prompt":"Sum up","schedule":{"daily":{"hour":9,"minute":0}},"enabled":true}')
put("fuzz_record", "workspaces", b"\x06" + b'[{"id":"w1","name":"Team","role":"owner"}]')
put("fuzz_record", "account", b"\x07" + b'{"email":"a@b.c","name":"A","workspaces":[]}')
put("fuzz_record", "steps", b"\x08" + b'[{"text":{"text":"hi"}},{"tool":{"call":{"id":"c","name":"list_files","input":{"p":[1]}},"output":"x","is_error":false}}]')
put("fuzz_record", "steps_stored", b"\x08" + b'[{"kind":"text","text":"Let me look.\\n\\u0001\xc3\xa9"},{"kind":"tool","call":{"id":"call_1","name":"read_file","input":{"max_lines":200,"path":"src/main.cpp","x":[-0.0,1e-7,-5,18446744073709551615,null,true]}},"output":"int main() {}","is_error":false,"denied":false}]')
put("fuzz_record", "route_stored", b"\x00" + b'{"chosen":{"provider_id":"ollama-local","model":"qwen2.5-coder:7b"},"chosen_name":"Qwen","fallbacks":[{"provider_id":"openai","model":"gpt-4o-mini"}],"classification":{"category":"code","confidence":0.83,"complexity":1.7,"backend":"tarsi","latency_ms":12},"reason":"code task","pinned":false}')
put("fuzz_record", "steps_floats", b"\x08" + b'[{"kind":"tool","call":{"id":"c","name":"n","input":[98446744073709551615,9.844674407370955e19,0.30000000000000004,2.225073858507201e-308,5e-324]},"output":"","is_error":false}]')
# Two stored texts of one form cut by 0x1E: the second is checked against the first.
route_a = b'{"chosen":{"provider_id":"p","model":"m"},"chosen_name":"M","fallbacks":[],"classification":{"category":"code","confidence":0.5,"complexity":1,"backend":"b","latency_ms":12},"reason":"r","pinned":false}'
put("fuzz_record", "route_pair", b"\x00" + route_a + b"\x1e" + route_a.replace(b"12}", b"123}").replace(b'"r"', b'"r\\n"'))
steps_a = b'[{"kind":"text","text":"a"},{"kind":"tool","call":{"id":"c1","name":"n","input":{"k":[1,2]}},"output":"o","is_error":false,"denied":false}]'
put("fuzz_record", "steps_pair", b"\x08" + steps_a + b"\x1e" + steps_a.replace(b'"c1"', b'"c22"').replace(b"[1,2]", b"[1,2.5e3]"))

# fuzz_stream_lines: kind byte, chunk-size byte, body.
tool_args = json.dumps({"path": "notes.md"})
put("fuzz_stream_lines", "openai", b"\x00\x07" + (
    'data: {"choices":[{"index":0,"delta":{"content":"Hi","reasoning_content":"hm"}}]}\n\n'
    'data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",'
    '"function":{"name":"list_files","arguments":' + json.dumps(tool_args[:5]) + '}}]}}]}\n\n'
    'data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":'
    + json.dumps(tool_args[5:]) + '}}]},"finish_reason":"tool_calls"}],'
    '"usage":{"prompt_tokens":3,"completion_tokens":4}}\n\ndata: [DONE]\n\n').encode())
put("fuzz_stream_lines", "anthropic", b"\x01\x0b" + (
    'event: message_start\ndata: {"type":"message_start","message":{"usage":{"input_tokens":25}}}\n\n'
    'data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}\n\n'
    'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}}\n\n'
    'data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"t"}}\n\n'
    'data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"calc"}}\n\n'
    'data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\\"n\\":"}}\n\n'
    'data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}}\n\n'
    'data: {"type":"content_block_stop","index":1}\n\n'
    'data: {"type":"message_delta","usage":{"output_tokens":7}}\n\n'
    'data: {"type":"message_stop"}\n\n').encode())
put("fuzz_stream_lines", "ollama", b"\x02\x10" + (
    '{"message":{"role":"assistant","content":"Hi","thinking":"t"},"done":false}\n'
    '{"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"calc","arguments":{"n":1}}},'
    '{"function":{"name":"calc","arguments":"{\\"n\\":2}"}}]},"done":false}\n'
    '{"done":true,"prompt_eval_count":5,"eval_count":6}\n').encode())
text = ('Sure.\n<tool_call name="write_file">\n<arg name="path">a.md</arg>\n<arg name="content">\n# T\n</arg>\n'
        '</tool_call>\n<invoke name="calc"><parameter name="n">[1, {"a": 2}]</parameter></invoke>')
put("fuzz_stream_lines", "claude_code", b"\x03\x13" + "\n".join([
    json.dumps({"type": "stream_event", "event": {"type": "content_block_delta",
                                                  "delta": {"type": "text_delta", "text": text[:30]}}}),
    json.dumps({"type": "stream_event", "event": {"type": "content_block_delta",
                                                  "delta": {"type": "text_delta", "text": text[30:]}}}),
    json.dumps({"type": "stream_event", "event": {"type": "content_block_delta",
                                                  "delta": {"type": "thinking_delta", "thinking": "t"}}}),
    json.dumps({"type": "result", "usage": {"input_tokens": 1, "cache_read_input_tokens": 2, "output_tokens": 3}}),
]).encode() + b"\n")
put("fuzz_stream_lines", "opencode", b"\x04\x20" + "\n".join([
    json.dumps({"type": "text", "part": {"text": "Hi"}}),
    json.dumps({"type": "reasoning", "part": {"text": "t"}}),
    json.dumps({"type": "step_finish", "part": {"reason": "stop", "tokens": {"input": 1, "output": 2}}}),
    json.dumps({"type": "error", "error": {"data": {"message": "m"}}}),
]).encode() + b"\n")

# fuzz_tokenizer: flag byte (bit 0 the Unigram definition, bit 1 special tokens), text.
put("fuzz_tokenizer", "ascii", b"\x00Hello, world! What's in my folder?")
put("fuzz_tokenizer", "unicode", "\x03Ünïcödé — 日本語のテキスト 🙂 ﬁ Ⅸ \u200b\t\r\n".encode())
put("fuzz_tokenizer", "marks", "\x01e\u0301 A\u030a  多言語  [CLS] [SEP] <unk> ▁x".encode())

# fuzz_callback: one HTTP request.
body = "state=s3cr3t-state&token=tok%2Bx+y"
put("fuzz_callback", "token", ("POST /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/"
                               "x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)))
put("fuzz_callback", "cancel", "POST /callback?x=1 HTTP/1.1\r\nContent-Length: 26\r\n\r\nstate=s3cr3t-state&error=1")
put("fuzz_callback", "get", "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n")

# fuzz_formula: one cell per line.
put("fuzz_formula", "sums", "1\n2.5\n=SUM(A1:A2)*2\n=IF(A3>5,\"big\",\"small\")\n=A3&\" \"&A4\n")
put("fuzz_formula", "functions", "=ROUND(PI()*2,3)\n=AVERAGE(A1,3,4)\n=MAX(A1:A2)-MIN(1,2)\n=LEN(\"abc\")^2\n"
    "=Sheet1!A1+$A$2\n=IFERROR(1/0,\"x\")\n=AND(TRUE,NOT(FALSE))\n=UPPER(\"x\")\n")
put("fuzz_formula", "cycle", "=A2\n=A1\n=-(-(+A9))%\n")
# Formulas of one shape down both sheets (lines alternate between them).
put("fuzz_formula", "shapes", "1\n5\n2\n6\n=A1*2+Sheet2!A1\n=A1+$A$2\n=A2*2+Sheet2!A2\n=A2+$A$2\n"
    "=A3*2+Sheet2!A3\n=A3+$A$2\n=A4*2+Sheet2!A4\n=A4+$A$2\n=SUM(A$1:A5)\n=\"A5\"&A5\n=SUM(A$1:A6)\n"
    "=\"A6\"&A6\n=A6-A1048576\n=LOG10(A6)\n=A7-A1048576\n=LOG10(A7)\n")

# fuzz_office_read: extension byte (0 docx, 1 xlsx, 2 pptx, 3 ods, 4 xls), file.
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
document = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="%s"><w:body>'
            '<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Plan</w:t></w:r></w:p>'
            '<w:p><w:r><w:t xml:space="preserve">Some </w:t></w:r><w:r><w:rPr><w:b/><w:i/></w:rPr><w:t>bold</w:t>'
            '</w:r><w:r><w:tab/><w:t>&amp; more</w:t><w:br/></w:r></w:p>'
            '<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t>item</w:t>'
            '</w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc><w:tc><w:p/></w:tc></w:tr>'
            '<w:tr><w:tc><w:p/></w:tc><w:tc><w:p><w:r><w:t>b</w:t></w:r></w:p></w:tc></w:tr></w:tbl>'
            '</w:body></w:document>' % W)
put("fuzz_office_read", "document.docx", b"\x00" + stored_zip([
    ("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
                            'content-types"><Default Extension="xml" ContentType="application/xml"/></Types>'),
    ("word/document.xml", document),
]))
try:
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws["A1"] = "Item"
    ws["B1"] = 4
    ws["B2"] = "=SUM(B1)*2"
    ws["C3"] = 0.1
    ws["D3"] = True
    ws.merge_cells("A4:B4")
    buf = io.BytesIO()
    wb.save(buf)
    put("fuzz_office_read", "book.xlsx", b"\x01" + restore(buf.getvalue()))
except ImportError:
    sys.stderr.write("python3-openpyxl missing: no .xlsx seed\n")
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
slide = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld xmlns:p="%s" xmlns:a="%s"><p:cSld><p:spTree>'
         '<p:sp><p:txBody><a:p><a:r><a:t>Title</a:t></a:r></a:p><a:p><a:r><a:t>Point &amp; more</a:t></a:r>'
         '</a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>' % (P, A))
notes = slide.replace("p:sld ", "p:notes ").replace("</p:sld>", "</p:notes>").replace("Title", "Notes")
put("fuzz_office_read", "deck.pptx", b"\x02" + stored_zip([
    ("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
                            'content-types"><Default Extension="xml" ContentType="application/xml"/></Types>'),
    ("ppt/presentation.xml", '<?xml version="1.0"?><p:presentation xmlns:p="%s" xmlns:r="%s"><p:sldIdLst>'
                             '<p:sldId id="256" r:id="rId2"/></p:sldIdLst></p:presentation>' % (P, R)),
    ("ppt/slides/slide1.xml", slide),
    ("ppt/slides/slide2.xml", slide.replace("Title", "Second")),
    ("ppt/notesSlides/notesSlide1.xml", notes),
]))
# Parts nested past the XML reader's depth bound (256), text before it.
put("fuzz_office_read", "deep.docx", b"\x00" + stored_zip([
    ("word/document.xml", '<w:document xmlns:w="%s"><w:body><w:p><w:r><w:t>before</w:t></w:r></w:p><w:p><w:r><w:t>'
                          'open' % W + "<w:r>" * 300),
]))
put("fuzz_office_read", "deep.pptx", b"\x02" + stored_zip([
    ("ppt/slides/slide1.xml", '<p:sld xmlns:p="%s" xmlns:a="%s"><a:p><a:r><a:t>title</a:t></a:r></a:p>' % (P, A) +
     "<a:p>" * 300),
]))
put("fuzz_office_read", "deep.xlsx", b"\x01" + stored_zip([
    ("xl/workbook.xml", '<workbook xmlns:r="urn:r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets>'
                        '</workbook>'),
    ("xl/_rels/workbook.xml.rels", '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>'
                                   '</Relationships>'),
    ("xl/worksheets/sheet1.xml", '<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>first</t></is>'
                                 '</c></row><row r="2">' + "<c>" * 300),
]))
T = "urn:oasis:names:tc:opendocument:xmlns:table:1.0"
TX = "urn:oasis:names:tc:opendocument:xmlns:text:1.0"
O = "urn:oasis:names:tc:opendocument:xmlns:office:1.0"
content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="%s" xmlns:table="%s" '
           'xmlns:text="%s"><office:body><office:spreadsheet><table:table table:name="Data"><table:table-row>'
           '<table:table-cell office:value-type="string"><text:p>Item</text:p></table:table-cell>'
           '<table:table-cell office:value-type="float" office:value="4"><text:p>4</text:p></table:table-cell>'
           '</table:table-row><table:table-row table:number-rows-repeated="3"><table:table-cell '
           'table:number-columns-repeated="2"/><table:table-cell table:formula="of:=[.B1]*2" office:value-type='
           '"float" office:value="8"><text:p>8</text:p></table:table-cell></table:table-row></table:table>'
           '</office:spreadsheet></office:body></office:document-content>' % (O, T, TX))
put("fuzz_office_read", "sheet.ods", b"\x03" + stored_zip([
    ("mimetype", "application/vnd.oasis.opendocument.spreadsheet"),
    ("content.xml", content),
]))
put("fuzz_office_read", "deep.ods", b"\x03" + stored_zip([
    ("mimetype", "application/vnd.oasis.opendocument.spreadsheet"),
    ("content.xml", content.replace("<text:p>Item</text:p>", "<text:p>Item</text:p>" + "<text:span>" * 300)),
]))
try:
    import xlwt
    book = xlwt.Workbook()
    sheet = book.add_sheet("Data")
    sheet.write(0, 0, "Item")
    sheet.write(0, 1, 4)
    sheet.write(1, 1, 0.5)
    book.add_sheet("Empty")
    buf = io.BytesIO()
    book.save(buf)
    put("fuzz_office_read", "book.xls", b"\x04" + buf.getvalue())
except ImportError:
    sys.stderr.write("python3-xlwt missing: no .xls seed\n")

# Hand-made .xls seeds: an Excel 5.0/95 "Book" stream, and a BIFF8 one with
# shared strings, a shared formula and an array formula, each in a compound
# file of 512-byte sectors (FAT, directory, then the stream).
import struct


def biff(kind, data):
    return struct.pack("<HH", kind, len(data)) + data


def compound(stream, name):
    stream = stream.ljust(4096, b"\0")
    n = (len(stream) + 511) // 512
    fat = 1
    while fat * 128 < n + 1 + fat:
        fat += 1
    header = bytearray(512)
    header[0:8] = bytes.fromhex("D0CF11E0A1B11AE1")
    header[0x18:0x22] = struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6)
    header[0x2C:0x4C] = struct.pack("<IIIIIIII", fat, fat, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0)
    for i in range(109):
        header[0x4C + 4 * i:0x50 + 4 * i] = struct.pack("<I", i if i < fat else 0xFFFFFFFF)
    table = struct.pack("<I", 0xFFFFFFFD) * fat + struct.pack("<I", 0xFFFFFFFE)
    for i in range(n):
        table += struct.pack("<I", fat + 2 + i if i + 1 < n else 0xFFFFFFFE)
    table = table.ljust(fat * 512, b"\xff")

    def entry(entry_name, kind, start, size):
        e = bytearray(128)
        raw = entry_name.encode("utf-16-le")
        e[0:len(raw)] = raw
        e[0x40:0x43] = struct.pack("<HB", len(raw) + 2, kind)
        e[0x44:0x50] = struct.pack("<III", 0xFFFFFFFF, 0xFFFFFFFF, 1 if kind == 5 else 0xFFFFFFFF)
        e[0x74:0x7C] = struct.pack("<II", start, size)
        return bytes(e)

    directory = (entry("Root Entry", 5, 0xFFFFFFFE, 0) + entry(name, 2, fat + 1, len(stream))).ljust(512, b"\0")
    return bytes(header) + table + directory + stream.ljust(n * 512, b"\0")


def xls_stream(version, globals_records, sheet_records, sheet_name):
    bof_globals = biff(0x0809, struct.pack("<HH", version, 5) + bytes(12))
    eof = biff(0x000A, b"")
    if version == 0x0500:
        entry = lambda at: biff(0x0085, struct.pack("<IBBB", at, 0, 0, len(sheet_name)) + sheet_name)
    else:
        entry = lambda at: biff(0x0085, struct.pack("<IBBBB", at, 0, 0, len(sheet_name), 0) + sheet_name)
    at = len(bof_globals) + len(globals_records) + len(entry(0)) + len(eof)
    sheet = biff(0x0809, struct.pack("<HH", version, 0x10) + bytes(12)) + sheet_records + eof
    return bof_globals + globals_records + entry(at) + eof + sheet


def cell(kind, row, col, data):
    return biff(kind, struct.pack("<HHH", row, col, 0) + data)


def formula_record(row, col, value, tokens):
    return cell(0x0006, row, col, struct.pack("<dHI", value, 0, 0) + struct.pack("<H", len(tokens)) + tokens)


label = "Gr\u00fc\u00dfe".encode("cp1252")
book95 = xls_stream(0x0500, biff(0x0042, struct.pack("<H", 1252)),
                    cell(0x0204, 0, 0, struct.pack("<H", len(label)) + label) +
                    cell(0x0203, 0, 1, struct.pack("<d", 2.5)) +
                    formula_record(1, 0, 7.0, bytes.fromhex("1E0700")) +
                    biff(0x0207, struct.pack("<H", 2) + b"ab"), "Daten".encode())
put("fuzz_office_read", "book95.xls", b"\x04" + compound(book95, "Book"))

sst = biff(0x00FC, struct.pack("<II", 2, 2) + struct.pack("<HB", 3, 0) + b"abc" + struct.pack("<HB", 2, 1) + "\u20acx".encode("utf-16-le"))
shared = formula_record(0, 1, 1.0, bytes.fromhex("01 0000 0100"))
tokens = bytes.fromhex("2C 0000 FFC0 2D 0000 FFFF 0040 0040 19 40 0002 03")
shared += biff(0x04BC, struct.pack("<HHBBHH", 0, 2, 1, 1, 0, len(tokens)) + tokens)
shared += formula_record(1, 1, 2.0, bytes.fromhex("01 0000 0100")) + formula_record(2, 1, 3.0, bytes.fromhex("01 0000 0100"))
shared += formula_record(0, 3, 4.0, bytes.fromhex("01 0000 0300"))
tokens = bytes.fromhex("25 0000 0100 00C0 00C0 1F 9C7500883CE4377E 05")
shared += biff(0x0221, struct.pack("<HHBBHIH", 0, 1, 3, 3, 0, 0, len(tokens)) + tokens)
shared += formula_record(1, 3, 5.0, bytes.fromhex("01 0000 0300"))
shared += cell(0x00FD, 3, 0, struct.pack("<I", 0)) + cell(0x00FD, 4, 0, struct.pack("<I", 1))
put("fuzz_office_read", "formulas.xls", b"\x04" + compound(xls_stream(0x0600, sst, shared, b"Data"), "Workbook"))

# fuzz_mcp: one line of a server's output.
put("fuzz_mcp", "result", '{"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"a"},'
    '{"type":"image","data":"x"},{"type":"resource","resource":{"uri":"f","text":"t"}}],"isError":true}}')
put("fuzz_mcp", "structured", '{"result":{"content":[],"structuredContent":{"a":[1,2]}},"jsonrpc":"2.0","id":4}')
put("fuzz_mcp", "error", '{"jsonrpc":"2.0","id":5,"error":{"code":-1,"message":"bad"}}')
put("fuzz_mcp", "ping", '{"jsonrpc":"2.0","id":"p1","method":"ping"}')
put("fuzz_mcp", "roots", '{"jsonrpc":"2.0","id":7.5,"method":"roots/list"}')
put("fuzz_mcp", "deep", '{"result":' + "[" * 200 + "]" * 200 + ',"jsonrpc":"2.0","id":6}')
put("fuzz_mcp", "noise", "log text on stdout")

# fuzz_updater: the first byte picks the reader (0 the release document, 1 a
# signature's decoded text). Signed with the key fuzz_updater.cpp makes from
# the same seed, over the package text it checks.
try:
    import base64
    import hashlib
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    signer = Ed25519PrivateKey.from_private_bytes(b"plexa fuzz update signing seed!!")

    def minisign(data, prehash=False, trusted="timestamp:1 file:plexa"):
        message = hashlib.blake2b(data, digest_size=64).digest() if prehash else data
        sig = signer.sign(message)
        glob = signer.sign(sig + trusted.encode())
        return ("untrusted comment: signature from minisign secret key\n" +
                base64.b64encode((b"ED" if prehash else b"Ed") + b"fuzzkey1" + sig).decode() +
                "\ntrusted comment: " + trusted + "\n" + base64.b64encode(glob).decode() + "\n")

    good = minisign(b"package")
    signature = base64.b64encode(good.encode()).decode()
    put("fuzz_updater", "platforms", b"\x00" + json.dumps({
        "version": "0.2.0", "notes": "n", "pub_date": "2026-12-01T00:00:00Z",
        "platforms": {"linux-x86_64": {"url": "https://h/p", "signature": signature},
                      "windows-x86_64": {"url": "https://h/w", "signature": "t"}}}).encode())
    put("fuzz_updater", "top_level", b"\x00" + json.dumps(
        {"version": "0.2.0", "url": "https://h/top", "signature": signature}).encode())
    put("fuzz_updater", "same_version", b"\x00" + b'{"version":"0.1.1","url":"https://h/top","signature":"s"}')
    put("fuzz_updater", "prerelease", b"\x00" + b'{"version":"v1.0.0-alpha.2+b","platforms":{"linux-x86_64":{"url":"u"}}}')
    put("fuzz_updater", "deep", b"\x00" + b'{"version":"0.2.0","x":' + b"[" * 200 + b"]" * 200 + b"}")
    put("fuzz_updater", "signature", b"\x01" + good.encode())
    put("fuzz_updater", "signature_prehashed", b"\x01" + minisign(b"package", True).encode())
    put("fuzz_updater", "signature_other_comment", b"\x01" + good.replace("file:plexa", "file:other").encode())
except ImportError:
    sys.stderr.write("python3-cryptography missing: no fuzz_updater seeds\n")
# fuzz_read_plain: read size, first line shown, lines shown, answer bound
# (0 the real one), then the file.
put("fuzz_read_plain", "crlf", b"\x02\x00\x05\x00" + b"one\r\ntwo\rthree\r\n\r\nlast")
put("fuzz_read_plain", "broken_utf8", b"\x00\x01\xff\x00" + b"\xe2\x82\n\xf0\x9f\x98\x80\xc3\x28\xed\xa0\x80\r\n\xff")
put("fuzz_read_plain", "many_lines", b"\x85\x03\x04\x00" + b"a\n" * 3000)
put("fuzz_read_plain", "nul_at_head_end", b"\x8a\x00\x02\x00" + b"x" * 7999 + b"\x00\n" + b"y\n")
put("fuzz_read_plain", "past_end", b"\x07\xff\x01\x00" + b"short\n")
# Lines longer than a small bound, cut as they come: CRs and broken
# sequences at the reads' ends and at the cut.
put("fuzz_read_plain", "long_line_cut", b"\x05\x00\xff\x03" + b"ab\xe2\x82" * 40 + b"\r" * 3 + b"\r\n" +
    "\u20ac".encode() * 50 + b"\nend\r")
put("fuzz_read_plain", "lines_then_long", b"\x83\x02\x10\x01" + b"short\n" * 20 + b"y" * 3000 + b"\r\n")
# fuzz_http_body: coding byte, piece-size byte, step byte, then the encoded body.
import zlib
def gz(data):
    c = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
    return c.compress(data) + c.flush()
put("fuzz_http_body", "gzip", b"\x01\x00\x00" + gz(b"hello, world\n" * 200))
put("fuzz_http_body", "gzip_zeros", b"\x01\x10\x01" + gz(b"\x00" * (1 << 20)))
put("fuzz_http_body", "gzip_two_members", b"\x01\x02\x03" + gz(b"one\n") + gz(b"two\n"))
put("fuzz_http_body", "deflate_zlib", b"\x02\x01\x00" + zlib.compress(b"zlib wrapped " * 50))
put("fuzz_http_body", "deflate_raw", b"\x02\x01\x00" + zlib.compress(b"raw deflate " * 50)[2:-4])
put("fuzz_http_body", "gzip_gzip", b"\x03\x04\x02" + gz(gz(b"twice " * 300)))
put("fuzz_http_body", "identity", b"\x00\x00\x00" + b"as is")
