// formula_recalc: the formula evaluator over a generated workbook of 100,000
// formula cells, from a fresh evaluator, beside LibreOffice recalculating the
// same file headless (the peer: a hard recalculation of the loaded workbook
// through UNO, formula_libre.py). The values of both must be the same
// (formula_values.py compares every cell and its type).
//
//   formula_recalc [work folder]     (prints seconds of each side and the ratio)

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

constexpr int kRows = 25000;  // four formulas a row

std::string cell(const char* col, int row) { return std::string(col) + std::to_string(row); }

// Each row: a number, a fraction, a label; then arithmetic, a nested IF
// with ROUND, a SUM over a 10-row window of two columns and a COUNTIF over
// a 10-row window of labels with LEN.
json rows() {
  json out = json::array();
  for (int r = 1; r <= kRows; ++r) {
    int from = std::max(1, r - 9);
    out.push_back(json::array({
        r,
        (r % 7) + 0.5,
        "item" + std::to_string(r % 10),
        "=" + cell("A", r) + "*2+" + cell("B", r),
        "=IF(" + cell("D", r) + ">100,ROUND(" + cell("D", r) + "/3,2),\"small\")",
        "=SUM(" + cell("A", from) + ":" + cell("B", r) + ")",
        "=COUNTIF(" + cell("C", from) + ":" + cell("C", r) + ",\"item1*\")+LEN(" + cell("C", r) + ")",
    }));
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The evaluator's cells for the generated rows, as the writer builds them.
formula::CellMap cell_map(const json& data) {
  formula::CellMap cells;
  for (std::size_t r = 0; r < data.size(); ++r) {
    for (std::size_t c = 0; c < data[r].size(); ++c) {
      const json& v = data[r][c];
      auto key = formula::cell_key("Sheet1", std::uint32_t(r), std::uint16_t(c));
      if (v.is_number()) cells[key] = formula::CellContent::of_value(formula::Value::of_number(v.get<double>()));
      else if (v.get_ref<const std::string&>().starts_with('=')) cells[key] = formula::CellContent::of_formula(v.get<std::string>());
      else cells[key] = formula::CellContent::of_value(formula::Value::of_text(v.get<std::string>()));
    }
  }
  return cells;
}

// One evaluation of every formula cell, from a fresh evaluator.
double evaluate_once(const formula::CellMap& cells, std::size_t& computed) {
  formula::CellMap copy = cells;
  auto t = std::chrono::steady_clock::now();
  formula::Evaluator ev(std::move(copy), {"Sheet1"});
  computed = 0;
  for (std::uint32_t r = 0; r < kRows; ++r)
    for (std::uint16_t c = 3; c < 7; ++c)
      if (ev.evaluate_cell("Sheet1", r, c)) ++computed;
  return seconds_since(t);
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "plexa-formula-recalc";
  fs::remove_all(work);
  fs::create_directories(work);
  const json data = rows();
  const fs::path book = work / "book.xlsx";
  auto written = plexa::tools::office::xlsx::write_workbook(json{{"sheets", json::array({{{"rows", data}}})}}, book);
  if (!written.ok()) {
    std::fprintf(stderr, "write: %s\n", written.error().to_string().c_str());
    return 1;
  }

  const formula::CellMap cells = cell_map(data);
  std::vector<double> ours;
  std::size_t computed = 0;
  for (int i = 0; i < 5; ++i) ours.push_back(evaluate_once(cells, computed));
  std::sort(ours.begin(), ours.end());

  // LibreOffice loads the file without recalculating, then recalculates
  // every formula three times (formula_libre.py); its best time counts.
  const std::string source = PLEXA_SOURCE_DIR;
  const fs::path recalculated = work / "libre.xlsx";
  const fs::path times = work / "libre-times.txt";
  if (run("/usr/bin/python3 " + source + "/bench/formula_libre.py " + quote(book) + " " + quote(work) + " " +
          quote(recalculated) + " > " + quote(times)) != 0) {
    std::fprintf(stderr, "LibreOffice failed\n");
    return 1;
  }
  std::vector<double> libre_runs;
  std::ifstream in(times);
  for (double t; in >> t;) libre_runs.push_back(t);
  if (libre_runs.empty()) return 1;
  double libre = *std::min_element(libre_runs.begin(), libre_runs.end());
  int same = run("/usr/bin/python3 " + source + "/bench/formula_values.py " + quote(book) + " " + quote(recalculated));

  std::printf("formula cells evaluated: %zu of %d\n", computed, kRows * 4);
  std::printf("ours (best of 5):        %.3f s (median %.3f s)\n", ours.front(), ours[ours.size() / 2]);
  std::printf("LibreOffice recalc:      %.3f s (best of %zu; first %.3f s)\n", libre, libre_runs.size(), libre_runs[0]);
  std::printf("ratio ours / LibreOffice: %.2f\n", ours.front() / libre);
  std::printf("values: %s\n", same == 0 ? "the same" : "DIFFERENT");
  return same == 0 ? 0 : 1;
}
