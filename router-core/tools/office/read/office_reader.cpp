#include "tools/office/read/office_reader.hpp"

#include "base/utf8.hpp"
#include "tools/file_tools.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/read/xml_events.hpp"
#include "tools/office/read/zip_package.hpp"

#include <algorithm>
#include <limits>

namespace plexa::tools::office::read {

namespace fs = std::filesystem;
using Kind = XmlEvent::Kind;

namespace {

// Word gives list levels 0 to 8; a larger one from a hand-made file still
// indents, but no further than a level Word itself could show.
constexpr std::uint64_t kMaxListIndent = 8;

struct DocxWalk {
  std::string paragraph;
  std::optional<std::string> style;
  bool in_list = false;
  std::uint64_t list_level = 0;
  bool in_text = false;
  std::int32_t table_depth = 0;
  std::vector<std::string> row;
  std::string cell;
  std::string out;

  void write_paragraph() {
    const std::string_view t = base::utf8::trim(paragraph);
    if (t.empty()) return;
    std::string prefix;
    std::string_view suffix;
    if (style && *style == "Title") {
      prefix = "# ";
    } else if (style && *style == "Subtitle") {
      prefix = "_";
      suffix = "_";
    } else if (style && *style == "Quote") {
      prefix = "> ";
    } else if (style && style->rfind("Heading", 0) == 0) {
      std::uint64_t level = parse_unsigned(std::string_view(*style).substr(7)).value_or(1);
      if (level == 0) level = 1;
      prefix = std::string(std::min<std::uint64_t>(level, 6), '#') + " ";
    } else if (in_list) {
      for (std::uint64_t i = 0; i < std::min(list_level, kMaxListIndent); ++i) prefix += "  ";
      prefix += "- ";
    }
    out += prefix;
    out += t;
    out += suffix;
    out += in_list ? "\n" : "\n\n";
  }

  void on(const XmlEvent& ev) {
    switch (ev.kind) {
      case Kind::Start:
        if (ev.name == "t") in_text = true;
        else if (ev.name == "p") {
          paragraph.clear();
          style.reset();
          in_list = false;
          list_level = 0;
        } else if (ev.name == "br") paragraph += '\n';
        else if (ev.name == "tab") paragraph += '\t';
        else if (ev.name == "tbl") ++table_depth;
        else if (ev.name == "tr") row.clear();
        else if (ev.name == "tc") cell.clear();
        else if (ev.name == "ilvl") {
          const auto v = val_attribute(ev);
          list_level = v ? parse_unsigned(*v).value_or(0) : 0;
        } else if (ev.name == "numPr") in_list = true;
        else if (ev.name == "pStyle") {
          const auto v = val_attribute(ev);
          style = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
        }
        return;
      case Kind::Text:
        if (in_text) paragraph += ev.text;
        return;
      case Kind::End:
        if (ev.name == "t") in_text = false;
        else if (ev.name == "p") {
          if (table_depth < 1) {
            write_paragraph();
          } else {
            if (!cell.empty() && !paragraph.empty()) cell += ' ';
            cell += base::utf8::trim(paragraph);
          }
        } else if (ev.name == "tc") {
          std::string escaped;
          for (char c : cell) {
            if (c == '|') escaped += "\\|";
            else escaped += c;
          }
          row.push_back(std::move(escaped));
          cell.clear();
        } else if (ev.name == "tr") {
          out += "| ";
          for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) out += " | ";
            out += row[i];
          }
          out += " |\n";
        } else if (ev.name == "tbl") {
          --table_depth;
          out += '\n';
        }
        return;
    }
  }
};

std::string trimmed_end(std::string text) {
  text.resize(base::utf8::trim_end(text).size());
  return text;
}

}  // namespace

base::Result<std::string> docx_text(std::string_view document_xml) {
  DocxWalk walk;
  PLEXA_TRY(walk_xml(document_xml, [&](const XmlEvent& ev) { walk.on(ev); }));
  return trimmed_end(std::move(walk.out));
}

base::Result<std::string> read_docx(const fs::path& path) {
  const ZipPackage package = PLEXA_TRY(ZipPackage::open(path));
  const std::optional<std::string> xml = package.read_entry("word/document.xml");
  if (!xml) return base::Error("no word/document.xml in this file");
  return docx_text(*xml);
}

std::optional<std::uint64_t> slide_number(std::string_view name) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  constexpr std::string_view kSuffix = ".xml";
  if (name.size() < 21 || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  return parse_unsigned(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

base::Result<std::vector<std::string>> slide_paragraphs(std::string_view xml) {
  std::vector<std::string> paragraphs;
  std::string current;
  bool in_text = false;
  PLEXA_TRY(walk_xml(xml, [&](const XmlEvent& ev) {
    switch (ev.kind) {
      case Kind::Start:
        if (ev.name == "t") in_text = true;
        else if (ev.name == "p") current.clear();
        else if (ev.name == "br") current += '\n';
        return;
      case Kind::Text:
        if (in_text) current += ev.text;
        return;
      case Kind::End:
        if (ev.name == "t") in_text = false;
        else if (ev.name == "p") {
          const std::string_view t = base::utf8::trim(current);
          if (!t.empty()) paragraphs.emplace_back(t);
        }
        return;
    }
  }));
  return paragraphs;
}

base::Result<std::string> read_pptx(const fs::path& path) {
  const ZipPackage package = PLEXA_TRY(ZipPackage::open(path));
  std::vector<std::uint64_t> numbers;
  numbers.reserve(4);
  for (const std::string& name : package.entry_names())
    if (auto n = slide_number(name)) numbers.push_back(*n);
  std::stable_sort(numbers.begin(), numbers.end());

  std::string out;
  for (const std::uint64_t n : numbers) {
    const std::string id = std::to_string(n);
    const std::optional<std::string> slide = package.read_entry("ppt/slides/slide" + id + ".xml");
    if (!slide) continue;
    out += "--- Slide " + id + " ---\n";
    for (const std::string& p : PLEXA_TRY(slide_paragraphs(*slide))) out += p + "\n";

    const std::string rels = package.read_entry("ppt/slides/_rels/slide" + id + ".xml.rels").value_or("");
    constexpr std::string_view kNotes = "notesSlides/";
    const std::size_t at = rels.find(kNotes);
    if (at != std::string::npos) {
      const std::size_t start = at + kNotes.size();
      const std::size_t end = std::min(rels.find('"', start), rels.find(kNotes, start));
      const std::string notes_name = rels.substr(start, end == std::string::npos ? end : end - start);
      if (auto notes = package.read_entry("ppt/notesSlides/" + notes_name)) {
        std::vector<std::string> kept;
        for (std::string& p : PLEXA_TRY(slide_paragraphs(*notes))) {
          // The slide-number field of a notes page is a bare number.
          const auto number = parse_unsigned(p);
          if (number && *number <= std::numeric_limits<std::uint32_t>::max()) continue;
          kept.push_back(std::move(p));
        }
        if (!kept.empty()) {
          out += "Notes: ";
          for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i > 0) out += ' ';
            out += kept[i];
          }
          out += '\n';
        }
      }
    }
    out += '\n';
  }
  return trimmed_end(std::move(out));
}

base::Result<std::string> read_office_file(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext = ascii_lower(ext.substr(1));
  if (ext == "docx") return read_docx(path);
  if (ext == "pptx") return read_pptx(path);
  return read_workbook(path);
}

void install_office_reader() { tools::set_office_reader(&read_office_file); }

}  // namespace plexa::tools::office::read
