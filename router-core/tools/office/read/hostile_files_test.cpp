// Office files made to cost time and memory: small files whose cells name one
// long text again and again, repeat counts of billions over many tables,
// formulas that decode without end, sheet lists that name one sheet twenty
// thousand times, and parts that inflate past the bounds. Each read is held
// to what it built (the counters of ReadContext), not to a clock; and what a
// bound left out must be said in the text, with counts that are true.

#include "testing/temp_dir.hpp"
#include "tools/office/package.hpp"
#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/workbook.hpp"
#include "tools/office/read/xls_formulas.hpp"
#include "tools/office/read/xml_events.hpp"
#include "tools/office/read/zip_package.hpp"
#include "tools/office/test_support.hpp"
#include "tools/tool.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

namespace plexa::tools::office::read {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1 << 20;

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }
std::string f64(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// One BIFF record.
std::string rec(std::uint16_t type, std::string_view data) { return le16(type) + le16(static_cast<std::uint16_t>(data.size())).append(data); }

std::string bof(bool globals, std::uint16_t version = 0x0600) {
  return rec(0x0809, le16(version) + le16(globals ? 0x0005 : 0x0010) + std::string(12, '\0'));
}
const std::string kEofRecord = rec(0x000A, "");

// A BIFF8 BOUNDSHEET naming a worksheet at `at`.
std::string boundsheet(std::uint32_t at, std::string_view name) {
  return rec(0x0085, le32(at) + std::string(2, '\0') + static_cast<char>(name.size()) + '\0' + std::string(name));
}

// A workbook stream: the globals (their records, then one BOUNDSHEET per
// entry of `sheet_of`, each naming the sheet substream of that index, or
// offset 0 for -1), then the sheets' substreams.
std::string workbook(const std::string& globals, const std::vector<std::string>& sheets,
                     const std::vector<int>& sheet_of, const std::vector<std::string>& names) {
  std::size_t list = 0;
  for (std::size_t i = 0; i < sheet_of.size(); ++i) list += boundsheet(0, names[i]).size();
  std::vector<std::uint32_t> at;
  std::size_t offset = bof(true).size() + globals.size() + list + kEofRecord.size();
  for (const std::string& s : sheets) {
    at.push_back(static_cast<std::uint32_t>(offset));
    offset += s.size();
  }
  std::string out = bof(true) + globals;
  for (std::size_t i = 0; i < sheet_of.size(); ++i)
    out += boundsheet(sheet_of[i] < 0 ? 0 : at[static_cast<std::size_t>(sheet_of[i])], names[i]);
  out += kEofRecord;
  for (const std::string& s : sheets) out += s;
  return out;
}

// A compound file holding one stream, in 512-byte sectors: the FAT first,
// then the directory, then the stream.
std::string compound_file(std::string stream, std::string_view name) {
  if (stream.size() < 4096) stream.resize(4096, '\0');  // past the mini stream's cutoff
  const std::size_t n = (stream.size() + 511) / 512;
  std::size_t fat = 1;
  while (fat * 128 < n + 1 + fat) ++fat;
  EXPECT_LE(fat, 109u);
  std::string header(512, '\0');
  const unsigned char magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header.data(), magic, 8);
  auto put = [&](std::string& s, std::size_t at, const std::string& bytes) { s.replace(at, bytes.size(), bytes); };
  put(header, 0x18, le16(0x3E) + le16(3) + le16(0xFFFE) + le16(9) + le16(6));
  put(header, 0x2C, le32(static_cast<std::uint32_t>(fat)) + le32(static_cast<std::uint32_t>(fat)) + le32(0) +
                        le32(4096) + le32(0xFFFFFFFE) + le32(0) + le32(0xFFFFFFFE) + le32(0));
  for (std::size_t i = 0; i < 109; ++i) put(header, 0x4C + 4 * i, le32(i < fat ? static_cast<std::uint32_t>(i) : 0xFFFFFFFF));
  std::string table;
  for (std::size_t i = 0; i < fat; ++i) table += le32(0xFFFFFFFD);
  table += le32(0xFFFFFFFE);  // the directory
  for (std::size_t i = 0; i < n; ++i)
    table += le32(i + 1 < n ? static_cast<std::uint32_t>(fat + 2 + i) : 0xFFFFFFFE);
  table.resize(fat * 512, '\xFF');
  auto entry = [&](std::string_view entry_name, char type, std::uint32_t start, std::uint32_t size) {
    std::string e(128, '\0');
    for (std::size_t i = 0; i < entry_name.size(); ++i) e[2 * i] = entry_name[i];
    put(e, 0x40, le16(static_cast<std::uint16_t>(2 * (entry_name.size() + 1))));
    e[0x42] = type;
    put(e, 0x44, le32(0xFFFFFFFF) + le32(0xFFFFFFFF) + le32(type == 5 ? 1 : 0xFFFFFFFF));
    put(e, 0x74, le32(start) + le32(size));
    return e;
  };
  std::string directory = entry("Root Entry", 5, 0xFFFFFFFE, 0) +
                          entry(name, 2, static_cast<std::uint32_t>(fat + 1), static_cast<std::uint32_t>(stream.size()));
  directory.resize(512, '\0');
  stream.resize(n * 512, '\0');
  return header + table + directory + stream;
}

std::string sheet_xml(const std::string& rows) {
  return "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" + rows +
         "</sheetData></worksheet>";
}

base::Status write_xlsx(const fs::path& path, const std::vector<std::string>& sheets, const std::string& strings) {
  std::string list, rels;
  std::vector<PackageEntry> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    list += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    parts.push_back({"xl/worksheets/sheet" + n + ".xml", sheets[i]});
  }
  parts.push_back({"xl/workbook.xml", "<workbook xmlns:r=\"urn:r\"><sheets>" + list + "</sheets></workbook>"});
  parts.push_back({"xl/_rels/workbook.xml.rels", "<Relationships>" + rels + "</Relationships>"});
  if (!strings.empty()) parts.push_back({"xl/sharedStrings.xml", strings});
  return write_package(path, parts);
}

// A package whose one big entry python writes piece by piece: `head`, then
// `python_rows` (an expression over i giving the i-th piece) for i in
// range(count), then `tail`; other entries are given whole.
void write_streamed_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& whole,
                        const std::string& entry, const std::string& head, const std::string& python_piece,
                        std::size_t count, const std::string& tail) {
  std::string args;
  for (const auto& [name, content] : whole) args += name + "\x1f" + content + "\x1e";
  const auto r = test::python_code(
      "import sys, zipfile\n"
      "path, whole, entry, head, count, tail, piece = sys.argv[1:]\n"
      "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
      "  for item in whole.split('\\x1e'):\n"
      "    if item:\n"
      "      name, content = item.split('\\x1f')\n"
      "      z.writestr(name, content)\n"
      "  with z.open(entry, 'w') as f:\n"
      "    f.write(head.encode())\n"
      "    n = int(count)\n"
      "    step = 10000\n"
      "    make = eval('lambda i: ' + piece)\n"
      "    for s in range(0, n, step):\n"
      "      f.write(''.join(map(make, range(s, min(n, s + step)))).encode())\n"
      "    f.write(tail.encode())\n",
      {path.string(), args, entry, head, std::to_string(count), tail, python_piece});
  ASSERT_EQ(r.status, 0) << r.out;
}

struct Hostile {
  const char* name;
  const char* file;
  std::function<void(const fs::path&)> make;
  std::uint64_t most_built;           // bytes of text built
  std::uint64_t most_cells;           // cell entries kept
  std::vector<std::string> contains;  // in the text
  std::string ends_with;
};

TEST(HostileFiles, ReadsStayWithinTheirBoundsAndSayWhatWasLeftOut) {
  const std::string mib(kMiB, 'x');
  std::vector<Hostile> cases;
  cases.push_back({"a 1 MiB shared string named by 1000 cells", "strings.xlsx",
                   [&](const fs::path& p) {
                     std::string rows;
                     for (int r = 1; r <= 1000; ++r)
                       rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
                               "\" t=\"s\"><v>0</v></c></row>";
                     ASSERT_TRUE(write_xlsx(p, {sheet_xml(rows)}, "<sst><si><t>" + mib + "</t></si></sst>").ok());
                     ASSERT_LT(fs::file_size(p), 8000u);
                   },
                   kMaxWorkbookText + 2 * kMiB, 1000,
                   {"=== Sheet \"S1\" (1000 rows × 1 columns) ===\nA1: xxx"},
                   "… [the rest of the workbook is not read: its text is longer than read_file reads]"});
  cases.push_back({"an .xls shared string of 60,000 characters named by 11,000 label cells", "labels.xls",
                   [&](const fs::path& p) {
                     // The string runs on through CONTINUE records, each opening with its flags byte.
                     std::string sst = le32(1) + le32(1) + le16(60000) + '\0';
                     std::string text(60000, 'y');
                     std::string globals = rec(0x00FC, sst + text.substr(0, 8000));
                     for (std::size_t at = 8000; at < text.size(); at += 8000)
                       globals += rec(0x003C, '\0' + text.substr(at, 8000));
                     std::string sheet = bof(false);
                     for (std::uint16_t r = 0; r < 11000; ++r) sheet += rec(0x00FD, le16(r) + le16(0) + le16(0) + le32(0));
                     sheet += kEofRecord;
                     std::ofstream(p, std::ios::binary)
                         << compound_file(workbook(globals, {sheet}, {0}, {"Labels"}), "Workbook");
                   },
                   kMaxWorkbookText + 2 * kMiB, 11000,
                   {"=== Sheet \"Labels\" (11000 rows × 1 columns) ===\nA1: yyy"},
                   "… [the rest of the workbook is not read: its text is longer than read_file reads]"});
  cases.push_back({"tables without end, each repeating a cell a million times", "tables.ods",
                   [&](const fs::path& p) {
                     std::string tables;
                     for (int t = 0; t < 40; ++t)
                       tables += "<table:table table:name=\"T" + std::to_string(t) +
                                 "\"><table:table-row table:number-rows-repeated=\"1000000\"><table:table-cell "
                                 "office:value-type=\"string\" table:number-columns-repeated=\"1000\"><text:p>" +
                                 std::string(200, 'z') + "</text:p></table:table-cell></table:table-row></table:table>";
                     ASSERT_TRUE(write_package(p, {{"content.xml",
                                                    "<office:document-content xmlns:office=\"urn:o\" xmlns:table=\"urn:t\" "
                                                    "xmlns:text=\"urn:x\"><office:body><office:spreadsheet>" +
                                                        tables + "</office:spreadsheet></office:body></office:document-content>"}})
                                     .ok());
                   },
                   kMaxWorkbookText + kMiB, kMaxWorkbookCells,
                   {"=== Sheet \"T0\" (1000 rows × 1000 columns) ===\nA1: zzz", "… 996000 more cells not shown\n"},
                   std::string(kCellBoundNote)});
  cases.push_back({"20,000 cells of one shared formula padded with white space", "shared.xls",
                   [&](const fs::path& p) {
                     // B1 = A1 + A1 + ... with 255 spaces before each operand:
                     // 2.6 KB of text to decode, and to move for every cell shown.
                     std::string tokens = std::string("\x2C") + le16(0) + le16(0xC000 | 0xFF);
                     for (int i = 0; i < 10; ++i)
                       tokens += std::string("\x19\x40") + le16(0xFF00) + "\x2C" + le16(0) + le16(0xC000 | 0xFF) + "\x03";
                     std::string sheet = bof(false);
                     for (std::uint16_t r = 0; r < 20000; ++r) {
                       const std::string cell = le16(r) + le16(1) + le16(0) + f64(r) + le16(0) + le32(0);
                       sheet += rec(0x0006, cell + le16(5) + "\x01" + le16(0) + le16(1));
                       if (r == 0)
                         sheet += rec(0x04BC, le16(0) + le16(19999) + "\x01\x01" + le16(0) + le16(static_cast<std::uint16_t>(tokens.size())) + tokens);
                     }
                     sheet += kEofRecord;
                     std::ofstream(p, std::ios::binary)
                         << compound_file(workbook("", {sheet}, {0}, {"Shared"}), "Workbook");
                   },
                   // 4000 moved formulas of 2.6 KB; decoding the group for each
                   // would add a hundred MiB of steps.
                   12 * kMiB, 40000,
                   {"=== Sheet \"Shared\" (20000 rows × 2 columns) ===\nB1: =A1+   ", "\nB2: =A2+   ",
                    "\n… 16000 more cells not shown"},
                   ""});
  cases.push_back({"a sheet list naming one sheet 20,000 times, and the globals", "list.xls",
                   [&](const fs::path& p) {
                     std::string sheet = bof(false);
                     for (std::uint16_t r = 0; r < 100; ++r) sheet += rec(0x0203, le16(r) + le16(0) + le16(0) + f64(r));
                     sheet += kEofRecord;
                     std::vector<int> of(20001, 0);
                     of[0] = -1;
                     std::vector<std::string> names = {"G"};
                     for (int i = 0; i < 20000; ++i) names.push_back("N" + std::to_string(i));
                     std::ofstream(p, std::ios::binary) << compound_file(workbook("", {sheet}, of, names), "Workbook");
                   },
                   kMaxWorkbookText + kMiB, 400,
                   {"=== Sheet \"G\" (0 rows × 0 columns) ===\n… its cells are not read: the sheet list points it at "
                    "the workbook's own records\n",
                    "=== Sheet \"N1\" (0 rows × 0 columns) ===\n… its cells are not read: the sheet list gives it the "
                    "records of sheet \"N0\"\n"},
                   ""});
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir / c.file;
    c.make(path);
    ReadContext context;
    auto text = read_office_file(path, context);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_LE(text->size(), kMaxTextBytes + 40);
    EXPECT_LE(context.stats.built, c.most_built);
    EXPECT_LE(context.stats.cells, c.most_cells);
    EXPECT_LE(context.stats.inflated, kMaxPackageInflate);
    for (const std::string& part : c.contains) EXPECT_NE(text->find(part), std::string::npos) << part;
    if (!c.ends_with.empty()) {
      ASSERT_GE(text->size(), c.ends_with.size());
      EXPECT_EQ(text->substr(text->size() - c.ends_with.size()), c.ends_with);
    }
  }
}

// Excel 5.0/95 keeps its workbook in a "Book" stream, with 8-bit strings in
// the workbook's code page: the values are read, formulas by their results.
TEST(OlderWorkbooks, Excel95ValuesAreRead) {
  const std::string name = "\xDC" "bersicht";  // Übersicht in code page 1252
  const std::string sheet_entry = le32(0) + '\0' + '\0' + static_cast<char>(name.size()) + name;
  const std::string globals_head = bof(true, 0x0500) + rec(0x0042, le16(1252));
  const std::size_t sheet_at = globals_head.size() + 4 + sheet_entry.size() + kEofRecord.size();
  const std::string label = "Gr\xFC\xDF" "e \x80";  // Grüße €
  const std::string cell = le16(1) + le16(0) + le16(0) + f64(7) + le16(0) + le32(0);
  const std::string stream =
      globals_head + rec(0x0085, le32(static_cast<std::uint32_t>(sheet_at)) + sheet_entry.substr(4)) + kEofRecord +
      bof(false, 0x0500) + rec(0x0204, le16(0) + le16(0) + le16(0) + le16(static_cast<std::uint16_t>(label.size())) + label) +
      rec(0x0203, le16(0) + le16(1) + le16(0) + f64(2.5)) + rec(0x0006, cell + le16(3) + "\x1E\x07\x00") + kEofRecord;
  testing::TempDir dir;
  std::ofstream(dir / "old.xls", std::ios::binary) << compound_file(stream, "Book");
  auto text = read_office_file(dir / "old.xls");
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text, "=== Sheet \"Übersicht\" (2 rows × 2 columns) ===\nA1: Grüße € | B1: 2.5\nA2: 7");
}

// A label of an Excel 95 book in the given code page, as read_file shows it.
std::string excel95_label(std::uint16_t codepage, const std::string& label) {
  const std::string name = "S";
  const std::string sheet_entry = le32(0) + '\0' + '\0' + static_cast<char>(name.size()) + name;
  const std::string globals_head = bof(true, 0x0500) + rec(0x0042, le16(codepage));
  const std::size_t sheet_at = globals_head.size() + 4 + sheet_entry.size() + kEofRecord.size();
  const std::string stream =
      globals_head + rec(0x0085, le32(static_cast<std::uint32_t>(sheet_at)) + sheet_entry.substr(4)) + kEofRecord +
      bof(false, 0x0500) + rec(0x0204, le16(0) + le16(0) + le16(0) + le16(static_cast<std::uint16_t>(label.size())) + label) +
      kEofRecord;
  testing::TempDir dir;
  std::ofstream(dir / "old.xls", std::ios::binary) << compound_file(stream, "Book");
  auto text = read_office_file(dir / "old.xls");
  if (!text.ok()) return "error: " + text.error().to_string();
  const std::string head = "=== Sheet \"S\" (1 rows × 1 columns) ===\nA1: ";
  return text->rfind(head, 0) == 0 ? text->substr(head.size()) : *text;
}

// Each code page's text keeps its last character, also where the converter
// holds a character back to see whether a combining mark follows.
TEST(OlderWorkbooks, Excel95TextKeepsItsLastCharacterInEveryCodePage) {
  const struct {
    std::uint16_t codepage;
    std::string bytes;
    std::string text;
  } cases[] = {
      {1258, "Vi\xEAt", "Viêt"},
      {1258, "caf\xE9", "café"},
      {1255, "caf\xE9", "cafי"},
      {1255, "\xF9\xEC\xE5\xED", "שלום"},
      {1252, "caf\xE9", "café"},
      {1250, "\xA3\xF3" "d\x9F", "Łódź"},
      {1251, "\xEC\xE8\xF0", "мир"},
      {1253, "\xE1\xE2\xE3", "αβγ"},
      {1254, "\xE7\xF0", "çğ"},
      {10000, "caf\x8E", "café"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.codepage) + " " + c.text);
    EXPECT_EQ(excel95_label(c.codepage, c.bytes), c.text);
  }
}

// Every cell of an .xls array formula shows it in braces; a cell outside
// the array that points at it shows its value.
TEST(XlsArrays, EveryCellOfTheArrayShowsItsFormula) {
  std::string sheet = bof(false);
  for (std::uint16_t r = 0; r < 3; ++r) {
    const std::string cell = le16(r) + le16(1) + le16(0) + f64(r * 10) + le16(0) + le32(0);
    sheet += rec(0x0006, cell + le16(5) + "\x01" + le16(0) + le16(1));
    if (r == 0)  // ARRAY over B1:B2: A1:A2*10
      sheet += rec(0x0221, le16(0) + le16(1) + "\x01\x01" + le16(0) + le32(0) + le16(13) + "\x25" + le16(0) + le16(1) +
                               le16(0xC000) + le16(0xC000) + "\x1E" + le16(10) + "\x05");
  }
  sheet += kEofRecord;
  EXPECT_EQ(xls_stream_text(workbook("", {sheet}, {0}, {"A"})),
            "=== Sheet \"A\" (3 rows × 2 columns) ===\nB1: {=A1:A2*10}\nB2: {=A1:A2*10}\nB3: 20");
}

const std::vector<std::pair<std::string, std::string>> kOneSheetBook = {
    {"xl/workbook.xml", "<workbook xmlns:r=\"urn:r\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
    {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
};

// A sheet of 100,000 long rows inflates past the bound: the header counts the rows
// read, the count of cells not shown is theirs, and a note says where the
// reading stopped.
TEST(HostileFiles, ASheetCutByTheInflateBoundSaysWhereAndCountsTrue) {
  testing::TempDir dir;
  write_streamed_zip(dir / "rows.xlsx", kOneSheetBook, "xl/worksheets/sheet1.xml",
                     "<worksheet><sheetData>",
                     "'<row r=\"%d\"><c r=\"A%d\" t=\"inlineStr\"><is><t>%0400d</t></is></c><c r=\"B%d\"><v>1</v></c>"
                     "</row>' % (i+1, i+1, i, i+1)",
                     100000, "</sheetData></worksheet>");
  ReadContext context;
  auto text = read_office_file(dir / "rows.xlsx", context);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*text, m, std::regex("\\((\\d+) rows × 2 columns\\)"))) << text->substr(0, 200);
  const std::uint64_t rows = std::stoull(m[1]);
  EXPECT_GT(rows, 50000u);
  EXPECT_LT(rows, 100000u);
  ASSERT_TRUE(std::regex_search(*text, m, std::regex("… (\\d+) more cells not shown\n… the rest of this sheet after ([AB])(\\d+) "
                                                     "is not read: it inflates to more than read_file reads$")))
      << text->substr(text->size() - 300);
  // The last cell read is the last of the rows counted.
  EXPECT_EQ(std::stoull(m[3]), rows);
  EXPECT_EQ(std::stoull(m[1]), 2 * rows - (m[2] == "A" ? 1 : 0) - kMaxSheetCells);
  EXPECT_EQ(context.stats.cells, 2 * rows - (m[2] == "A" ? 1 : 0));
  EXPECT_LE(context.stats.inflated, kMaxEntryInflate + 4096);
}

// A shared-string part of 44 MB: the cells that name strings past the bound
// are still cells, shown without a value, and a note says why.
TEST(HostileFiles, CellsNamingStringsPastTheBoundAreCountedAndNoted) {
  testing::TempDir dir;
  auto book = kOneSheetBook;
  book.emplace_back("xl/worksheets/sheet1.xml",
                    "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
                    "</row><row r=\"2\"><c r=\"A2\" t=\"s\"><v>199998</v></c><c r=\"B2\" t=\"s\"><v>199999</v></c>"
                    "</row></sheetData></worksheet>");
  write_streamed_zip(dir / "strings.xlsx", book, "xl/sharedStrings.xml", "<sst>",
                     "'<si><t>string number %0200d</t></si>' % i", 200000, "</sst>");
  auto text = read_office_file(dir / "strings.xlsx");
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text,
            "=== Sheet \"S\" (2 rows × 2 columns) ===\n"
            "A1: string number " + std::string(200, '0') + " | B1: string number " + std::string(199, '0') + "1\n"
            "A2:  | B2: \n"
            "… 2 cells name shared strings that are not read (the strings part inflates to more than read_file reads), "
            "so they show no value");
}

// Parts nested two million elements deep (a few KB once compressed): the
// walk stops at the depth bound, having fed expat little more than one
// inflated piece past it, and the text read before it is shown with a note.
TEST(HostileFiles, ADeeplyNestedPartStopsAtTheDepthBoundWithANote) {
  const std::string sheet_head =
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>first</t></is></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>";
  const struct {
    const char* file;
    std::vector<std::pair<std::string, std::string>> whole;
    const char* entry;
    std::string head;
    std::string text;
  } cases[] = {
      {"deep.docx", {}, "word/document.xml",
       "<w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>before</w:t></w:r></w:p><w:p><w:r><w:t>open",
       "before\n\nopen\n\n" + std::string(kTooDeepNote)},
      {"deep.pptx", {}, "ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>title</a:t></a:r></a:p><a:p><a:t>",
       "--- Slide 1 ---\ntitle\n\n" + std::string(kTooDeepNote)},
      {"deep.xlsx", kOneSheetBook, "xl/worksheets/sheet1.xml", sheet_head,
       "=== Sheet \"S\" (1 rows × 1 columns) ===\nA1: first\n… the rest of this sheet after A1 is not read: it nests "
       "deeper than 256 levels"},
      {"deep-strings.xlsx",
       {kOneSheetBook[0], kOneSheetBook[1],
        {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                                     "<c r=\"B1\" t=\"s\"><v>1</v></c></row></sheetData></worksheet>"}},
       "xl/sharedStrings.xml", "<sst><si><t>one</t></si>",
       "=== Sheet \"S\" (1 rows × 2 columns) ===\nA1: one | B1: \n… 1 cells name shared strings that are not read "
       "(the strings part nests deeper than 256 levels), so they show no value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir dir;
    write_streamed_zip(dir / c.file, c.whole, c.entry, c.head, "'<a>' * 1000", 2000, "");
    ReadContext context;
    auto text = read_office_file(dir / c.file, context);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(*text, c.text);
    EXPECT_LE(context.stats.inflated, 4 * 65536u) << "expat was fed past the depth bound";
  }
  // A part read whole names the bound in its error.
  std::string deep = "<a>";
  for (int i = 0; i < kMaxXmlDepth; ++i) deep += "<b>";
  const base::Status too_deep = walk_xml(deep, [](const XmlEvent&) {});
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().to_string(), "the XML nests deeper than 256 levels");
  std::string fits;
  for (int i = 0; i < kMaxXmlDepth; ++i) fits += "<b>";
  for (int i = 0; i < kMaxXmlDepth; ++i) fits += "</b>";
  EXPECT_TRUE(walk_xml(fits, [](const XmlEvent&) {}).ok());
}

}  // namespace
}  // namespace plexa::tools::office::read
