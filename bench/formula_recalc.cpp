// formula_recalc: the formula evaluator over generated workbooks of about
// 100,000 formula cells each, from a fresh evaluator, beside LibreOffice
// recalculating the same file headless (the peer: a hard recalculation of the
// loaded workbook through UNO, formula_libre.py). The values of both must be
// the same (formula_values.py compares every cell from column D on, and its
// type). Four workbooks:
//   windows  each row sums and counts over a window of the ten rows above it
//   ledger   a header, 20,000 rows of five formulas over their own row, and
//            summaries over the whole of the formula columns beside them
//   ordered  20,000 keys, each counting the texts below it in a table of
//            1,000 accented words: COUNTIF(table,"<"&key)
//   lookup   50,000 rows, each summing a table of 1,000 rows by its region
//
//   formula_recalc [work folder]     (prints seconds of each side and the ratio of the medians)
//   formula_recalc --ours windows|ledger|ordered|lookup [times]   (only our side, 20 times: for a profiler)

#include "base/temp_folder.hpp"
#include "tools/office/formula/evaluator.hpp"
#include "tools/office/xlsx/writer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace formula = plexa::tools::office::formula;
using nlohmann::json;

std::string cell(const char* col, int row) { return std::string(col) + std::to_string(row); }
// "=" and a cell's name, appended rather than prepended: GCC 12 warns of an
// overlap that cannot happen in the prepend.
std::string formula_at(const char* col, int row) { return std::string("=").append(cell(col, row)); }

// Each row: a number, a fraction, a label; then arithmetic, a nested IF
// with ROUND, a SUM over a 10-row window of two columns and a COUNTIF over
// a 10-row window of labels with LEN.
json windows() {
  constexpr int kRows = 25000;  // four formulas a row
  json out = json::array();
  for (int r = 1; r <= kRows; ++r) {
    int from = std::max(1, r - 9);
    out.push_back(json::array({
        r,
        (r % 7) + 0.5,
        "item" + std::to_string(r % 10),
        formula_at("A", r) + "*2+" + cell("B", r),
        "=IF(" + cell("D", r) + ">100,ROUND(" + cell("D", r) + "/3,2),\"small\")",
        "=SUM(" + cell("A", from) + ":" + cell("B", r) + ")",
        "=COUNTIF(" + cell("C", from) + ":" + cell("C", r) + ",\"item1*\")+LEN(" + cell("C", r) + ")",
    }));
  }
  return out;
}

// A sales ledger: region, quantity and price; net, tax, gross, a band and the
// unit price from the row's own cells; and, beside the first rows, totals
// and counts over every row of the formula columns. Prices are in quarters
// and the tax in whole units, so that the totals are exact: LibreOffice adds
// with a compensated sum, and a sum of 20,000 cents differs from the plain
// one in the fifteenth digit.
json ledger() {
  constexpr int kRows = 20000;  // five formulas a row
  const char* regions[] = {"north", "south", "east", "west"};
  const std::string last = std::to_string(kRows + 1);
  const json summaries[][2] = {
      {"Net", "=SUM(D2:D" + last + ")"},
      {"Mean gross", "=AVERAGE(F2:F" + last + ")"},
      {"Dearest unit", "=MAX(H2:H" + last + ")"},
      {"High rows", "=COUNTIF(G2:G" + last + ",\"high\")"},
      {"North gross", "=SUMIF(A2:A" + last + ",\"north\",F2:F" + last + ")"},
  };
  json out = json::array();
  out.push_back(json::array({"Region", "Qty", "Price", "Net", "Tax", "Gross", "Band", "Unit", summaries[0][0],
                             summaries[0][1]}));
  for (int i = 0; i < kRows; ++i) {
    int r = i + 2;
    json row = json::array({
        regions[i % 4],
        1 + i % 23,
        ((i * 37) % 1000) / 4.0 + 1,
        formula_at("B", r) + "*" + cell("C", r),
        "=ROUND(" + cell("D", r) + "*0.2,0)",
        formula_at("D", r) + "+" + cell("E", r),
        "=IF(" + cell("F", r) + ">500,\"high\",\"low\")",
        formula_at("F", r) + "/" + cell("B", r),
    });
    if (i + 1 < int(std::size(summaries))) {
      row.push_back(summaries[i + 1][0]);
      row.push_back(summaries[i + 1][1]);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// A word of two to four syllables, some accented, all in lower case and
// without digits, spaces or marks, where Excel's order and LibreOffice's
// agree.
std::string word(unsigned n) {
  static const char* syllables[] = {"ca", "fé", "ré", "su", "mé", "na", "ïv", "ço", "ba", "zü",
                                    "lo", "ñu", "pê", "dà", "ko", "vi", "tø", "gr", "ès", "ha"};
  std::string out;
  unsigned parts = 2 + n % 3;
  for (unsigned i = 0; i < parts; ++i) {
    out += syllables[n % 20];
    n = n / 20 + n * 7 + 3;
  }
  return out;
}

json ordered() {
  constexpr int kTable = 1000, kKeys = 20000;
  json out = json::array();
  out.push_back(json::array({"Word", "Key", nullptr, "Below"}));
  for (int i = 0; i < kKeys; ++i) {
    const int r = i + 2;
    json row = json::array({i < kTable ? json(word(unsigned(i) * 2654435761u)) : json(nullptr),
                            word(unsigned(i) * 40503u + 17u), nullptr,
                            "=COUNTIF($A$2:$A$" + std::to_string(kTable + 1) + ",\"<\"&" + cell("B", r) + ")"});
    out.push_back(std::move(row));
  }
  return out;
}

json lookup() {
  constexpr int kTable = 1000, kRows = 50000;
  const char* regions[] = {"north", "south", "east", "west", "north east", "south west", "centre", "islands"};
  json out = json::array();
  out.push_back(json::array({"Region", "Amount", "Key", "Total"}));
  const std::string table = std::to_string(kTable + 1);
  for (int i = 0; i < kRows; ++i) {
    const int r = i + 2;
    out.push_back(json::array({i < kTable ? json(regions[(i * 5) % 8]) : json(nullptr),
                               i < kTable ? json((i * 37) % 400 / 4.0) : json(nullptr), regions[(i * 3) % 8],
                               "=SUMIF($A$2:$A$" + table + "," + cell("C", r) + ",$B$2:$B$" + table + ")"}));
  }
  return out;
}

json shape_of(const std::string& name) {
  if (name == "windows") return windows();
  if (name == "ordered") return ordered();
  if (name == "lookup") return lookup();
  return ledger();
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Book {
  json data;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> formulas;  // row by row, as the writer asks
};

Book book_of(json data) {
  Book book;
  for (std::size_t r = 0; r < data.size(); ++r)
    for (std::size_t c = 0; c < data[r].size(); ++c)
      if (data[r][c].is_string() && data[r][c].get_ref<const std::string&>().starts_with('='))
        book.formulas.emplace_back(std::uint32_t(r), std::uint16_t(c));
  book.data = std::move(data);
  return book;
}

// The evaluator's cells for the generated rows, built as the writer builds
// them: row by row into a fresh list of the sheet's cells.
std::vector<formula::SheetCells> cells_of(const json& data) {
  std::vector<formula::SheetCells> sheets(1);
  sheets[0].sheet = "Sheet1";
  auto& cells = sheets[0].cells;
  for (std::size_t r = 0; r < data.size(); ++r) {
    for (std::size_t c = 0; c < data[r].size(); ++c) {
      const json& v = data[r][c];
      formula::CellContent content;
      if (v.is_null()) continue;
      if (v.is_number()) content = formula::CellContent::of_value(formula::Value::of_number(v.get<double>()));
      else if (v.get_ref<const std::string&>().starts_with('=')) content = formula::CellContent::of_formula(v.get<std::string>());
      else content = formula::CellContent::of_value(formula::Value::of_text(v.get<std::string>()));
      cells.push_back({std::uint32_t(r), std::uint16_t(c), std::move(content)});
    }
  }
  return sheets;
}

// One evaluation of every formula cell, from a fresh evaluator.
double evaluate_once(const Book& book, std::size_t& computed) {
  std::vector<formula::SheetCells> cells = cells_of(book.data);
  auto t = std::chrono::steady_clock::now();
  formula::Evaluator ev(std::move(cells), {"Sheet1"});
  computed = 0;
  for (auto [r, c] : book.formulas)
    if (ev.evaluate_cell("Sheet1", r, c)) ++computed;
  return seconds_since(t);
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Writes, evaluates and recalculates one workbook; false when anything failed
// or the values differ.
bool measure(const char* name, const json& data, const fs::path& work) {
  fs::create_directories(work);
  const fs::path file = work / "book.xlsx";
  auto written = plexa::tools::office::xlsx::write_workbook(json{{"sheets", json::array({{{"rows", data}}})}}, file);
  if (!written.ok()) {
    std::fprintf(stderr, "%s: write: %s\n", name, written.error().to_string().c_str());
    return false;
  }

  const Book book = book_of(data);  // a copy: the workbook was written from `data`
  std::vector<double> ours;
  std::size_t computed = 0;
  for (int i = 0; i < 7; ++i) ours.push_back(evaluate_once(book, computed));
  std::sort(ours.begin(), ours.end());

  // LibreOffice loads the file without recalculating, then recalculates
  // every formula three times (formula_libre.py); its best time counts.
  const std::string source = PLEXA_SOURCE_DIR;
  const fs::path recalculated = work / "libre.xlsx";
  const fs::path times = work / "libre-times.txt";
  if (run("/usr/bin/python3 " + source + "/bench/formula_libre.py " + quote(file) + " " + quote(work) + " " +
          quote(recalculated) + " > " + quote(times)) != 0) {
    std::fprintf(stderr, "%s: LibreOffice failed\n", name);
    return false;
  }
  std::vector<double> libre_runs;
  std::ifstream in(times);
  for (double t; in >> t;) libre_runs.push_back(t);
  if (libre_runs.empty()) return false;
  std::vector<double> libre_sorted = libre_runs;
  std::sort(libre_sorted.begin(), libre_sorted.end());
  std::printf("== %s\n", name);
  std::fflush(stdout);
  int same = run("/usr/bin/python3 " + source + "/bench/formula_values.py " + quote(file) + " " + quote(recalculated));

  std::printf("formula cells evaluated: %zu of %zu\n", computed, book.formulas.size());
  std::printf("ours (best of %zu):        %.3f s (median %.3f s, worst %.3f s)\n", ours.size(), ours.front(),
              ours[ours.size() / 2], ours.back());
  std::printf("LibreOffice recalc:      %.3f s (best of %zu, median %.3f s; first %.3f s)\n", libre_sorted.front(),
              libre_sorted.size(), libre_sorted[libre_sorted.size() / 2], libre_runs[0]);
  std::printf("ratio ours / LibreOffice (medians): %.2f\n", ours[ours.size() / 2] / libre_sorted[libre_sorted.size() / 2]);
  std::printf("values: %s\n", same == 0 ? "the same" : "DIFFERENT");
  std::fflush(stdout);
  return same == 0 && computed == book.formulas.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Our side alone, many times over, for a profiler.
  if (argc > 2 && std::string(argv[1]) == "--ours") {
    const std::string shape = argv[2];
    const Book book = book_of(shape_of(shape));
    std::size_t computed = 0;
    std::vector<double> runs;
    const int times = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
    for (int i = 0; i < times; ++i) runs.push_back(evaluate_once(book, computed));
    std::sort(runs.begin(), runs.end());
    std::printf("%s: best %.3f s, median %.3f s, %zu cells\n", shape.c_str(), runs.front(), runs[runs.size() / 2],
                computed);
    return 0;
  }
  fs::path work = argc > 1 ? fs::path(argv[1]) : plexa::base::temp_folder() / "plexa-formula-recalc";
  fs::remove_all(work);
  bool ok = measure("windows", windows(), work / "windows");
  ok = measure("ledger", ledger(), work / "ledger") && ok;
  ok = measure("ordered", ordered(), work / "ordered") && ok;
  ok = measure("lookup", lookup(), work / "lookup") && ok;
  return ok ? 0 : 1;
}
