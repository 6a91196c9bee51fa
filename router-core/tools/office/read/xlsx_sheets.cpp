// Excel 2007+ workbooks (xlsx, xlsm): the sheet list of xl/workbook.xml, the
// shared strings, and each worksheet's cells with their formulas.

#include "tools/office/office_common.hpp"
#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/workbook.hpp"
#include "tools/office/read/xml_events.hpp"
#include "tools/office/read/zip_package.hpp"

#include <charconv>
#include <map>

namespace plexa::tools::office::read {

namespace {

using Kind = XmlEvent::Kind;

std::optional<std::string_view> attribute_by_local(const XmlEvent& ev, std::string_view local) {
  if (ev.attributes == nullptr) return std::nullopt;
  for (const char** a = ev.attributes; a[0] != nullptr; a += 2)
    if (local_name(a[0]) == local) return std::string_view(a[1]);
  return std::nullopt;
}

constexpr std::string_view kErrors[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!",
                                        "#NUM!",   "#REF!", "#VALUE!"};

std::string error_text(std::string_view raw) {
  for (std::string_view e : kErrors)
    if (raw == e) return std::string(e);
  return "#DATA!";
}

// Shared strings: the text of each si, phonetic runs left out.
base::Result<std::vector<std::string>> shared_strings(const ZipPackage& package) {
  std::vector<std::string> strings;
  bool in_t = false;
  int phonetic = 0;
  XmlEntry entry = package.walk_entry("xl/sharedStrings.xml", [&](const XmlEvent& ev) {
    if (ev.kind == Kind::Start) {
      if (ev.name == "si") strings.emplace_back();
      else if (ev.name == "t") in_t = true;
      else if (ev.name == "rPh") ++phonetic;
    } else if (ev.kind == Kind::End) {
      if (ev.name == "t") in_t = false;
      else if (ev.name == "rPh") --phonetic;
    } else if (in_t && phonetic == 0 && !strings.empty()) {
      strings.back() += ev.text;
    }
  });
  if (entry.end == EntryEnd::Missing) return std::vector<std::string>{};
  PLEXA_TRY(std::move(entry.xml));
  return strings;
}

std::string part_path(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

// Excel's own limit is 8192 characters.
constexpr std::size_t kMaxSharedFormula = 32 * 1024;

struct CellScan {
  std::optional<CellRef> at;
  std::string type;
  std::string v, f, inline_text;
  std::optional<std::string> shared_group;  // si of a shared formula
  bool has_v = false, in_v = false, in_f = false, in_is = false, in_t = false;
};

// A worksheet that cannot be read leaves what was read of it.
void read_cells(const ZipPackage& package, const std::string& part, const std::vector<std::string>& strings,
                Sheet& sheet) {
  CellScan c;
  // Shared formulas: each group's first cell with its formula, and the
  // other cells, which take it once the sheet is read.
  std::map<std::string, std::pair<CellRef, std::string>> groups;
  std::vector<std::pair<CellRef, std::string>> members;
  std::uint32_t row = 0;
  std::uint32_t next_col = 0;
  (void)package.walk_entry(part, [&](const XmlEvent& ev) {
    if (ev.kind == Kind::Start) {
      if (ev.name == "row") {
        if (auto r = ev.attribute("r")) {
          if (auto n = parse_unsigned(*r); n && *n >= 1 && *n <= 0x100000000ull) row = static_cast<std::uint32_t>(*n - 1);
        }
        next_col = 0;
      } else if (ev.name == "c") {
        c = CellScan{};
        if (auto r = ev.attribute("r")) c.at = parse_cell_ref(*r);
        if (!c.at) c.at = CellRef{row, static_cast<std::uint16_t>(std::min<std::uint32_t>(next_col, 16383))};
        if (auto t = ev.attribute("t")) c.type = std::string(*t);
      } else if (ev.name == "v") {
        c.in_v = true;
        c.has_v = true;
      } else if (ev.name == "f") {
        c.in_f = true;
        if (ev.attribute("t").value_or("") == "shared") {
          if (auto si = ev.attribute("si")) c.shared_group = std::string(*si);
        }
      } else if (ev.name == "is") {
        c.in_is = true;
      } else if (ev.name == "t" && c.in_is) {
        c.in_t = true;
      }
      return;
    }
    if (ev.kind == Kind::Text) {
      if (c.in_v) c.v += ev.text;
      else if (c.in_f) c.f += ev.text;
      else if (c.in_t) c.inline_text += ev.text;
      return;
    }
    if (ev.name == "v") c.in_v = false;
    else if (ev.name == "f") c.in_f = false;
    else if (ev.name == "t") c.in_t = false;
    else if (ev.name == "is") c.in_is = false;
    else if (ev.name == "row") row += 1;
    else if (ev.name == "c" && c.at) {
      row = c.at->row;
      next_col = std::uint32_t{c.at->col} + 1;
      std::optional<std::string> value;
      if (c.type == "inlineStr") {
        value = c.inline_text;
      } else if (c.has_v) {
        if (c.type == "s") {
          if (auto i = parse_unsigned(c.v); i && *i < strings.size()) value = strings[*i];
        } else if (c.type == "str" || c.type == "d") {
          value = c.v;
        } else if (c.type == "b") {
          value = c.v == "1" || c.v == "true" ? "true" : "false";
        } else if (c.type == "e") {
          value = error_text(c.v);
        } else if (!c.v.empty()) {
          double d = 0;
          const auto res = std::from_chars(c.v.data(), c.v.data() + c.v.size(), d);
          value = res.ec == std::errc() && res.ptr == c.v.data() + c.v.size() ? number_text(d) : c.v;
        }
      }
      if (c.shared_group) {
        if (!c.f.empty()) groups.try_emplace(*c.shared_group, *c.at, c.f);
        else members.emplace_back(*c.at, *c.shared_group);
      }
      if (!value && c.f.empty()) return;
      SheetCell& cell = sheet.cells[{c.at->row, c.at->col}];
      if (value) cell.value = std::move(value);
      if (!c.f.empty()) cell.formula = c.f;
    }
  });
  // Moving a formula costs its length, so only the cells that are shown take
  // theirs; the others, a million perhaps, are only counted. A first cell's
  // formula longer than any Excel writes is not shared out.
  std::map<std::pair<std::uint32_t, std::uint32_t>, const std::pair<CellRef, std::string>*> pending;
  for (const auto& [at, group] : members) {
    auto g = groups.find(group);
    if (g == groups.end() || g->second.second.size() > kMaxSharedFormula) continue;
    sheet.cells[{at.row, at.col}];
    pending[{at.row, at.col}] = &g->second;
  }
  std::size_t shown = 0;
  for (auto& [key, cell] : sheet.cells) {
    if (pending.empty() || shown++ == kMaxSheetCells) break;
    auto p = pending.find(key);
    if (p == pending.end()) continue;
    const auto& [first, formula] = *p->second;
    cell.formula = shift_formula(formula, std::int64_t{key.first} - first.row, std::int64_t{key.second} - first.col);
  }
}

}  // namespace

base::Result<std::vector<Sheet>> read_xlsx_sheets(const std::filesystem::path& path) {
  const ZipPackage package = PLEXA_TRY(ZipPackage::open_archive(path));
  const std::optional<std::string> workbook = package.read_entry("xl/workbook.xml");
  if (!workbook) return base::Error("no xl/workbook.xml in this file");

  std::vector<std::pair<std::string, std::string>> listed;  // name, relationship id
  PLEXA_TRY(walk_xml(*workbook, [&](const XmlEvent& ev) {
    if (ev.kind != Kind::Start || ev.name != "sheet") return;
    listed.emplace_back(std::string(ev.attribute("name").value_or("")),
                        std::string(attribute_by_local(ev, "id").value_or("")));
  }));

  std::map<std::string, std::string> targets;
  if (auto rels = package.read_entry("xl/_rels/workbook.xml.rels")) {
    PLEXA_TRY(walk_xml(*rels, [&](const XmlEvent& ev) {
      if (ev.kind != Kind::Start || ev.name != "Relationship") return;
      targets[std::string(ev.attribute("Id").value_or(""))] = part_path(ev.attribute("Target").value_or(""));
    }));
  }
  const std::vector<std::string> strings = PLEXA_TRY(shared_strings(package));

  std::vector<Sheet> sheets;
  for (auto& [name, id] : listed) {
    Sheet sheet;
    sheet.name = name;
    auto target = targets.find(id);
    if (target != targets.end()) {
      read_cells(package, target->second, strings, sheet);
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace plexa::tools::office::read
