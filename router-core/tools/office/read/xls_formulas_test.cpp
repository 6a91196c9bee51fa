/*
 * These tests feed Excel 97-2003 data to the formula reader at three depths: bare token arrays,
 * hand-built record streams and whole workbook files. Small helpers turn hex, record types and row
 * numbers into the bytes the reader takes, so each case states its input beside the text it must
 * give. The file tests write workbooks into temporary directories with Python scripts or
 * LibreOffice, then read them back through read_office_file. Damaged and looping inputs check that
 * reading ends, by keeping what came before or by refusing the data.
 */
#include "tools/office/read/xls_formulas.hpp"

#include "testing/temp_dir.hpp"
#include "tools/office/read/cfb.hpp"
#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/workbook.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace plexa::tools::office::read {
namespace {

namespace fs = std::filesystem;

// Bytes written as hex pairs, blanks ignored.
std::string hex(std::string_view h) {
  // Blanks may stand between pairs but not inside one, since each step takes two characters
  // together. std::stoi throws on a pair that starts with no hex digit, which fails the test that
  // uses it.
  std::string out;
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Token cases refer to these tables by position, so a new entry goes at the end. Of the xti rows,
// 0 gives Data, 1 the range 'Other sheet:Q3', 2 the sheet Jan of prices.xls, 3 the nameless book
// that holds the add-in name, and 4 a deleted sheet. Names count from 1, so tName 2 is Print_Area.
XlsLinks links() {
  XlsLinks l;
  l.sheets = {"Data", "Other sheet", "Q3"};
  l.books.push_back({true, "", {}, {}});
  l.books.push_back({false, "prices.xls", {"Jan"}, {}});
  l.books.push_back({false, "", {}, {"_xlfn.IFERROR"}});
  l.xti = {{0, 0, 0}, {0, 1, 2}, {1, 0, 0}, {2, -2, -2}, {0, -1, -1}};
  l.names = {"Rate", "Print_Area"};
  return l;
}

// Tokens come in postfix order with little-endian numbers: operands first, then the operator that
// joins them. In a reference the top bit of the column field makes the row relative and the next
// bit the column. So 44 0200 0180 has row 2 and column field 0x8001, which gives $B3, while 0x4001
// gives B$3.
TEST(XlsFormulaText, DecodesTokens) {
  struct Case {
    const char* name;
    std::string tokens;
    std::string extra;
    std::optional<std::string> text;
    // The zero-based cell that holds the formula, which matters to the shared cases. At row 5,
    // column 2 (C6), the offsets FFFF and 01 mean one row up and one column right, which gives D5.
    std::uint32_t row = 0, col = 0;
    bool shared = false;
  } cases[] = {
      {"relative cell", hex("24 0000 00C0"), "", "A1"},
      {"absolute cell", hex("24 0200 0100"), "", "$B$3"},
      {"mixed cells", hex("44 0200 0180 44 0200 0140 03"), "", "$B3+B$3"},
      {"area", hex("25 0000 0100 00C0 01C0"), "", "A1:B2"},
      {"whole columns", hex("25 0000 FFFF 0040 02C0"), "", "A:C"},
      {"whole rows", hex("25 0100 0200 00C0 FFC0"), "", "2:3"},
      {"parentheses kept", hex("1E0100 1E0200 03 15 1E0300 05"), "", "(1+2)*3"},
      {"parentheses the order needs", hex("1E0100 1E0200 1E0300 03 05"), "", "1*(2+3)"},
      {"left to right needs none", hex("1E0100 1E0200 04 1E0300 04"), "", "1-2-3"},
      {"right operand of minus", hex("1E0100 1E0200 1E0300 04 04"), "", "1-(2-3)"},
      {"negation binds tighter than power", hex("1E0200 13 1E0200 07"), "", "-2^2"},
      {"percent and comparisons", hex("1E3200 14 1E0100 0C"), "", "50%>=1"},
      {"constants", hex("17 0300 612262 1D01 08 1C07 08 1F000000000000E03F 08"), "", "\"a\"\"b\"&TRUE&#DIV/0!&0.5"},
      {"an error code no spreadsheet writes", hex("1C99"), "", "#DATA!"},
      {"strings in UTF-16", hex("17 0201 AC20 4100"), "", "\"€A\""},
      {"fixed-count functions", hex("21 1300 1E0200 21 1B00"), "", "ROUND(PI(),2)"},
      {"variable-count function", hex("24 0000 00C0 1E0A00 22 02 0400"), "", "SUM(A1,10)"},
      {"if with its jumps", hex("24 0000 00C0 19 02 0700 1E0100 19 08 0300 1E0200 19 08 0300 42 03 0100"), "",
       "IF(A1,1,2)"},
      {"missing argument", hex("24 0000 00C0 16 1E0200 42 03 0100"), "", "IF(A1,,2)"},
      {"attribute sum", hex("25 0000 0200 00C0 00C0 19 10 0000"), "", "SUM(A1:A3)"},
      {"choose with its jump table", hex("1E0200 19 04 0200 0800 0B00 0E00 1E0A00 19 08 0300 1E1400 19 08 0000 42 03 6400"),
       "", "CHOOSE(2,10,20)"},
      {"spaces before an operator and an operand", hex("24 0000 00C0 24 0000 01C0 19 40 0001 03 19 40 0002 24 0100 00C0 03"),
       "", "A1 +B1+  A2"},
      {"union as an argument", hex("24 0000 00C0 24 0000 01C0 10 22 01 0400"), "", "SUM((A1,B1))"},
      {"constant array", hex("60 00000000000000 22 01 0400"),
       hex("01 0100 01 000000000000F03F 01 0000000000000040 02 0100 00 61 04 01 00000000000000"),
       "SUM({1,2;\"a\",TRUE})"},
      {"defined names", hex("23 0100 0000 23 0200 0000 05"), "", "Rate*Print_Area"},
      {"add-in function by its external name", hex("39 0300 0100 0000 24 0000 00C0 1E0000 22 03 FF00"), "",
       "IFERROR(A1,0)"},
      {"3-D references", hex("3A 0000 0000 00C0 3B 0100 0000 0100 0000 0100 22 02 0400"), "",
       "SUM(Data!A1,'Other sheet:Q3'!$A$1:$B$2)"},
      {"another book", hex("3A 0200 0400 0280"), "", "'[prices.xls]Jan'!$C5"},
      {"deleted references", hex("2A 00000000 3C 0000 00000000 03 3A 0400 0000 00C0 03"), "", "#REF!+Data!#REF!+#REF!A1"},
      {"shared: offsets from the cell", hex("2C FFFF 01C0 2D 0000 0300 FFC0 00C0 22 02 0400"), "", "SUM(D5,B6:C9)", 5, 2,
       true},
      {"shared: absolute parts stay", hex("2C 0000 0000 2C 0100 0080 03"), "", "$A$1+$A11", 9, 9, true},
      {"shared: offsets wrap as the sheet does", hex("2C FFFF FFC0"), "", "IV65536", 0, 0, true},
      {"numbers with 15 digits, large and small ones in exponent form",
       hex("1F9C7500883CE4377E 1F350F63BAB4697B43 03 1F9BB16DC978B5D13B 03 1F46D26EF4311F203F 03 1F003D9160E458E143 03"),
       "", "1E+300+123456789012346000+1.5E-20+0.000123+10000000000000000000"},
      {"shared: whole columns and rows", hex("2D 0000 FFFF 0040 0140 2D 0300 0300 0000 FF00 22 02 0400"), "",
       "SUM(C:D,$4:$4)", 7, 2, true},
      {"shared: relative whole rows move", hex("2D 0100 0100 0080 FF80"), "", "9:9", 7, 2, true},
      {"white space beyond any real formula", hex("1E0100") + [] {
         // Each token is well formed and asks for 255 spaces, so 200 of them make 51,000
         // characters from only 800 bytes. The case therefore gives none because of the text's
         // size, not because of a bad token.
         std::string spaces;
         for (int i = 0; i < 200; ++i) spaces += hex("19 40 00FF");
         return spaces;
       }() + hex("1E0200 03"), "", std::nullopt},
      {"truncated reference", hex("24 0000 00"), "", std::nullopt},
      {"token outside cell formulas", hex("18 0100"), "", std::nullopt},
      {"operator without operands", hex("1E0100 03"), "", std::nullopt},
      {"two values left", hex("1E0100 1E0200"), "", std::nullopt},
      {"unknown function", hex("21 0F27"), "", std::nullopt},
      {"variable function called as fixed", hex("1E0100 21 0400"), "", std::nullopt},
      {"name out of range", hex("23 0900 0000"), "", std::nullopt},
      {"array without its data", hex("60 00000000000000"), "", std::nullopt},
      {"a shared formula's pointer", hex("01 0000 0000"), "", std::nullopt},
      {"nothing", "", "", std::nullopt},
      {"parentheses nested beyond any real formula", hex("1E0100") + std::string(20000, '\x15'), "", std::nullopt},
  };
  // One set of tables serves every case. No budget is passed, so the cases that give none do so
  // through the decoder's own limits.
  const XlsLinks l = links();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a token array that cannot be decoded has to give none; an empty
    // string would not match.
    EXPECT_EQ(xls_formula_text(c.tokens, c.extra, l, c.row, c.col, c.shared), c.text);
  }
}

// A BIFF8 record.
std::string rec(std::uint16_t type, std::string_view data) {
  // The header is the type and then the data's length, two bytes each, low byte first: type 0x0809
  // is written as 09 08. Data must stay under 65,536 bytes, since higher bits of the length are
  // dropped.
  std::string out;
  out += static_cast<char>(type & 0xFF);
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(data.size() & 0xFF);
  out += static_cast<char>(data.size() >> 8);
  return out.append(data);
}

// Low byte first, whatever the machine's own order: 40 becomes 28 00 00 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A FORMULA record at (row, 0) with these tokens.
std::string formula(std::uint16_t row, std::string_view tokens) {
  // The row fills one byte, so it must stay below 256. Its high byte, the column and the cell
  // format are zero, then come eight zero bytes of cached value, the number 0, and six more before
  // the token length.
  std::string d = std::string{static_cast<char>(row), 0, 0, 0, 0, 0} + std::string(8, '\0') + std::string(6, '\0');
  // The length's high byte is fixed at zero below, so the tokens must stay under 256 bytes.
  d += static_cast<char>(tokens.size());
  d += '\0';
  return rec(0x0006, d.append(tokens));
}

// Two kinds of damage are told apart. A record that is itself broken ends the sheet, so the sound
// formula after it is not shown either. A record that is whole but whose tokens cannot be decoded
// costs only its own formula: the cell falls back to its cached value and the next records are
// still read.
TEST(XlsFormulaRecords, BadRecordsEndTheSheetsFormulas) {
  const std::string bof = rec(0x0809, hex("0006 1000 0000 0000 0000 0000 0000 0000"));
  const std::string eof = rec(0x000A, "");
  auto workbook = [&](std::string_view sheet_records) {
    // The globals: the sheet list whose one entry points past the globals.
    const std::string sheet_entry_name = hex("04 00") + "Data";
    // The sum is the offset of the sheet's own BOF record: 20 bytes of BOF, 4 of record header, 6
    // of offset and flags, 6 of name and 4 of EOF make 40. A change to the sheet entry's layout
    // has to be repeated here, or the entry points into the wrong record.
    const std::size_t globals = bof.size() + 4 + 6 + sheet_entry_name.size() + eof.size();
    return bof + rec(0x0085, le32(static_cast<std::uint32_t>(globals)) + hex("0000") + sheet_entry_name) + eof + bof +
           std::string(sheet_records);
  };
  const std::string one = formula(0, hex("1E0100"));
  const std::string two = formula(1, hex("1E0200 1E0300 03"));
  struct Case {
    const char* name;
    std::string sheet;
    // An empty string marks a row whose formula is not read; the row still counts towards the
    // sheet's size.
    std::vector<std::string> formulas;  // rows 1, 2, ... in order
  } cases[] = {
      {"whole", one + two + eof, {"1", "2+3"}},
      {"no end record", one + two, {"1", "2+3"}},
      {"a record running past the end", one + two.substr(0, two.size() - 2), {"1"}},
      {"a formula record too short for its tokens", one + rec(0x0006, hex("0100 0000 0F00")) + two, {"1"}},
      {"a token that cannot be read keeps the rest", one + formula(1, hex("18 0000")) + formula(2, hex("1E0400")) + eof,
       {"1", "", "4"}},
      {"a shared formula pointing nowhere", formula(0, hex("01 0500 0000")) + two + eof, {"", "2+3"}},
      {"an embedded chart's substream", one + bof + formula(5, hex("1E0900")) + eof + two + eof, {"1", "2+3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each formula cell also shows its cached value, 0, where no formula is read.
    std::string want = "=== Sheet \"Data\" (" + std::to_string(c.formulas.size()) + " rows × 1 columns) ===";
    // For {"1", "", "4"} this gives A1: =1, A2: 0 and A3: =4.
    for (std::size_t r = 0; r < c.formulas.size(); ++r)
      want += "\nA" + std::to_string(r + 1) + ": " + (c.formulas[r].empty() ? "0" : "=" + c.formulas[r]);
    EXPECT_EQ(xls_stream_text(workbook(c.sheet)), want);
  }
  // With no bytes, or a BOF record cut after the first of its 16 data bytes, there is no workbook
  // and the text is empty.
  EXPECT_EQ(xls_stream_text(""), "");
  EXPECT_EQ(xls_stream_text(bof.substr(0, 5)), "");
}

// Runs the Python script once for the whole suite, and its tests share the one workbook. They must
// leave that file as it is: the damage test changes copies in memory and writes them to a
// directory of its own.
class XlsFormulaFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const auto r = test::python(test::testdata("make_xls_formulas.py"), {(*dir_ / "xlwt.xls").string()});
    ASSERT_EQ(r.status, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Owned by the suite's set-up and tear-down, and valid only between them.
  static testing::TempDir* dir_;
};
testing::TempDir* XlsFormulaFiles::dir_ = nullptr;

// The whole text is compared, so spacing, sheet order and size count too. The size reaches to the
// last used cell: three columns although B is empty.
TEST_F(XlsFormulaFiles, ReadsWhatXlwtWrote) {
  auto text = read_office_file(*dir_ / "xlwt.xls");
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text,
            "=== Sheet \"Data\" (19 rows × 3 columns) ===\n"
            "A1: 1 | C1: =SUM(A1:A3)\n"
            "A2: 2 | C2: =A1+A2*A3\n"
            "A3: 3 | C3: =(A1+A2)*A3\n"
            "C4: =-A1^2\n"
            "C5: =$A$1+A$2+$A3\n"
            "C6: =IF(A1>1,\"big \"\"one\"\"\",\"small\")\n"
            "C7: ='Other sheet'!A1*2\n"
            "C8: =AVERAGE(A1:A3,10)\n"
            "C9: =ROUND(PI(),2)\n"
            "C10: =A1&\"x\"\n"
            "C11: =TRUE\n"
            "C12: =50%\n"
            "C13: =A1<>A2\n"
            "C14: =VLOOKUP(2,A1:A3,1,FALSE)\n"
            "C15: =COUNTIF(A1:A3,\">1\")\n"
            "C16: =SUMPRODUCT(A1:A3,A1:A3)\n"
            "C17: =MAX(A1:A3)-MIN(A1:A3)\n"
            "C18: =LEN(\"abc\")\n"
            "C19: =0.00000015\n\n"
            "=== Sheet \"Other sheet\" (1 rows × 1 columns) ===\n"
            "A1: 5");
}

// Binary mode keeps each byte as stored. A file that cannot be opened gives an empty string, which
// the size check in the next test catches.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Damaged copies of a real workbook: cut short, or with bytes overwritten
// across the container and the records. Each reads to an end or fails to
// open; none crashes or hangs.
TEST_F(XlsFormulaFiles, DamagedFilesNeverCrash) {
  const std::string good = file_bytes(*dir_ / "xlwt.xls");
  ASSERT_GT(good.size(), 2048u);
  // Without a readable stream in the undamaged file, the copies would fail at the container and
  // the record reader would hardly be tested.
  ASSERT_TRUE(compound_stream(good, "Workbook"));
  std::vector<std::string> damaged;
  // The first copy is empty. Steps of 211 and 23 do not divide the 512-byte sectors, so the damage
  // falls at varying places within them.
  for (std::size_t cut = 0; cut < good.size(); cut += 211) damaged.push_back(good.substr(0, cut));
  const char bytes[] = {'\x00', '\xff', '\x7f'};
  for (std::size_t at = 0; at < good.size(); at += 23) {
    std::string d = good;
    // As 23 is no multiple of 3, the offsets 0, 23 and 46 take the bytes 00, 7f and ff in turn,
    // and so on through the file.
    d[at] = bytes[at % 3];
    damaged.push_back(std::move(d));
  }
  testing::TempDir dir;
  std::size_t read = 0;
  // Each copy takes two ways: straight to the record reader, which gets the raw bytes when no
  // stream can be found, and through a file as a user's document would.
  for (const std::string& d : damaged) {
    (void)xls_stream_text(compound_stream(d, "Workbook").value_or(d));
    const fs::path p = dir.write("d.xls", d);
    if (read_office_file(p).ok()) ++read;
  }
  // At least one copy must still open; otherwise the loop would have tested nothing but refusals.
  EXPECT_GT(read, 0u);
}

// Damaged workbooks that fuzzing found, each read to an end without a crash.
TEST(XlsDamagedFiles, ReadToAnEnd) {
  struct Case {
    const char* file;
    const char* why;
  } cases[] = {
      {"damaged_header.xls", "a changed header made the earlier .xls library overrun a stack buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto text = read_office_file(test::testdata(c.file));
    if (text.ok()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // A refusal is accepted as well.
      EXPECT_EQ(text->rfind("=== Sheet", 0), 0u) << *text;
    }
  }
}

TEST(XlsCompoundFile, RefusesWhatIsNoContainer) {
  EXPECT_FALSE(compound_stream("", "Workbook"));
  EXPECT_FALSE(compound_stream(std::string(4096, '\0'), "Workbook"));
  // The signature and a header whose sector chains all point at themselves.
  std::string loop = hex("D0CF11E0A1B11AE1") + std::string(504, '\0');
  // Sector sizes are stored as powers of two: 9 for 512 bytes, 6 for short sectors of 64.
  loop[0x1E] = 9;
  loop[0x20] = 6;
  loop[0x2C] = 1;  // one FAT sector: sector 0
  loop += std::string(512, '\0');
  // 128 entries of 4 bytes fill the one sector after the 512-byte header. The chain from sector 0
  // leads back to sector 0, so a reader that waits for an end mark would never stop.
  for (std::size_t i = 0; i < 128; ++i) loop.replace(512 + 4 * i, 4, le32(0));  // every sector leads to sector 0
  EXPECT_FALSE(compound_stream(loop, "Workbook"));
}

// LibreOffice writes the cells of a filled-down formula as one shared
// formula, and array formulas, names and newer functions its own way.
TEST(XlsFormulaLibreOffice, ReadsWhatLibreOfficeWrote) {
  if (std::getenv("PLEXA_LIBREOFFICE") == nullptr) GTEST_SKIP() << "runs under the libre label";
  testing::TempDir dir;
  auto r = test::python(test::testdata("make_libre_sources.py"), {(dir / "src.xlsx").string()});
  ASSERT_EQ(r.status, 0) << r.out;
  // One source is converted to both formats and must read as the same text, so the two readers are
  // held to each other.
  for (const char* to : {"xls", "xlsx"}) {
    SCOPED_TRACE(to);
    // A directory for each format keeps the converted src.xlsx from overwriting the source of the
    // same name.
    const fs::path out = dir / to;
    // A HOME inside the temporary directory keeps LibreOffice's profile apart from the user's own,
    // and 2>&1 brings its errors into the output shown on failure.
    r = test::run_command("HOME=" + test::shell_quote(dir.str()) + " soffice --headless --convert-to " + to +
                          " --outdir " + test::shell_quote(out.string()) + " " +
                          test::shell_quote((dir / "src.xlsx").string()) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    auto text = read_office_file(out / (std::string("src.") + to));
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    const std::string want_data =
        "=== Sheet \"Data\" (6 rows × 7 columns) ===\n"
        "A1: 1 | B1: =A1*2+$A$1 | C1: =SUM(A$1:A1) | D1: =IF(A1>2,\"big \"\"A1\"\"\",\"small\") | E1: ='Q 3'!A1+1 | "
        "F1: =IFERROR(1/(A1-3),\"none\") | G1: {=SUM(A1:A6*Rate)}\n";
    EXPECT_EQ(text->substr(0, want_data.size()), want_data);
    // Rows further down show that the filled-down formula is worked out for each cell: A1 becomes
    // A4 or A6, while $A$1, A$1 and the quoted "A1" inside the string stay.
    for (const char* line : {"A4: 4 | B4: =A4*2+$A$1 | C4: =SUM(A$1:A4) | D4: =IF(A4>2,\"big \"\"A1\"\"\",\"small\") | "
                             "E4: ='Q 3'!A4+1 | F4: =IFERROR(1/(A4-3),\"none\")\n",
                             "A6: 6 | B6: =A6*2+$A$1 | C6: =SUM(A$1:A6) | D6: =IF(A6>2,\"big \"\"A1\"\"\",\"small\") | "
                             "E6: ='Q 3'!A6+1 | F6: =IFERROR(1/(A6-3),\"none\")\n"})
      EXPECT_NE(text->find(line), std::string::npos) << line << "\n" << *text;
  }
}

}  // namespace
}  // namespace plexa::tools::office::read
