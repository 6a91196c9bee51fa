/*
 * Turns Word documents and PowerPoint presentations into bounded plain text with light Markdown
 * marks, and hands other extensions to the workbook reader. The parts of the zip package are
 * walked as XML events, which a small state object gathers into paragraphs, table rows or slides.
 * That text goes to a TextOut, whose result keeps the start and the end when the whole is too
 * long. A call goes from path to open descriptor to format, and one ReadContext passes along the
 * way. It carries the stop request, which is tested after the walks so that a stopped read gives
 * an error and not half a text.
 */
#include "tools/office/read/office_reader.hpp"

#include "base/utf8.hpp"
#include "tools/file_tools.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/read/text_out.hpp"
#include "tools/office/read/xml_events.hpp"
#include "tools/office/read/zip_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace plexa::tools::office::read {

namespace fs = std::filesystem;
using Kind = XmlEvent::Kind;

namespace {

// The trimmed view starts where the text starts, so its size is the new length.
std::string trimmed_end(std::string text) {
  text.resize(base::utf8::trim_end(text).size());
  return text;
}

// Word gives list levels 0 to 8; a larger one from a hand-made file still
// indents, but no further than a level Word itself could show.
constexpr std::uint64_t kMaxListIndent = 8;

// Builds the text of a document from its events. Outside tables a finished paragraph goes straight
// to out; inside one it joins the cell, the cell joins the row, and the row is written when it
// ends.
struct DocxWalk {
  std::string paragraph;
  std::optional<std::string> style;
  bool in_list = false;
  std::uint64_t list_level = 0;
  bool in_text = false;
  std::int32_t table_depth = 0;
  std::vector<std::string> row;
  std::size_t row_bytes = 0;
  bool open_paragraph = false;  // for a walk cut short
  bool open_cell = false;
  std::string cell;
  std::string out;

  // Moves the text written so far to `text`.
  void flush(TextOut& text) {
    text.add(out);
    out.clear();
  }

  // The end of a walk that stopped before the end of the part: what was
  // gathered, the open paragraph included.
  void close_cut() {
    // Inside a table the missing end events are fed innermost first: the paragraph has to join its
    // cell before the cell is escaped and added to the row.
    if (table_depth > 0) {
      if (open_paragraph) on(XmlEvent{XmlEvent::Kind::End, "p", {}, nullptr});
      if (open_cell) on(XmlEvent{XmlEvent::Kind::End, "tc", {}, nullptr});
      if (!row.empty()) on(XmlEvent{XmlEvent::Kind::End, "tr", {}, nullptr});
    } else if (open_paragraph) {
      // An unfinished paragraph is added without heading or list marks.
      out.append(base::utf8::trim(paragraph));
    }
  }

  // Runs at the end of a paragraph, when its style and list properties are known. The style goes
  // before the list, so a heading that is numbered gets its # marks and no dash.
  void write_paragraph() {
    const std::string_view t = base::utf8::trim(paragraph);
    // A blank paragraph leaves nothing behind, not even an empty line.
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
      // The number follows the 7 letters of "Heading": "Heading2" gives "## ". Without a readable
      // number, or with 0, the level is 1, and "Heading9" is held to 6, the deepest heading
      // Markdown has.
      std::uint64_t level = parse_unsigned(std::string_view(*style).substr(7)).value_or(1);
      if (level == 0) level = 1;
      prefix = std::string(std::min<std::uint64_t>(level, 6), '#') + " ";
    } else if (in_list) {
      // Two spaces a level: level 2 gives four spaces before the dash, level 0 none.
      for (std::uint64_t i = 0; i < std::min(list_level, kMaxListIndent); ++i) prefix += "  ";
      prefix += "- ";
    }
    out += prefix;
    out += t;
    out += suffix;
    // List items follow each other line by line; other paragraphs are parted by an empty line.
    out += in_list ? "\n" : "\n\n";
  }

  void on(const XmlEvent& ev) {
    switch (ev.kind) {
      case Kind::Start:
        if (ev.name == "t") in_text = true;
        else if (ev.name == "p") {
          // The properties come as elements inside the paragraph, so those of the last one are
          // cleared here and must not leak into this one.
          open_paragraph = true;
          paragraph.clear();
          style.reset();
          in_list = false;
          list_level = 0;
        } else if (ev.name == "br") paragraph += '\n';
        else if (ev.name == "tab") paragraph += '\t';
        else if (ev.name == "tbl") ++table_depth;
        else if (ev.name == "tr") {
          row.clear();
          row_bytes = 0;
        }
        else if (ev.name == "tc") {
          open_cell = true;
          cell.clear();
        }
        else if (ev.name == "ilvl") {
          const auto v = val_attribute(ev);
          // The level alone makes no list item; in_list is set by numPr.
          list_level = v ? parse_unsigned(*v).value_or(0) : 0;
        } else if (ev.name == "numPr") in_list = true;
        else if (ev.name == "pStyle") {
          const auto v = val_attribute(ev);
          style = v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
        }
        return;
      case Kind::Text:
        // Only text inside a t element counts. It is appended, as one run may come in several
        // events and a paragraph may have many runs.
        if (in_text) paragraph += ev.text;
        return;
      case Kind::End:
        if (ev.name == "t") in_text = false;
        else if (ev.name == "p") {
          open_paragraph = false;
          if (table_depth < 1) {
            write_paragraph();
          } else {
            // The paragraphs of a cell are joined by a space, "a" and "b" to "a b", as a line end
            // would break the table row.
            if (!cell.empty() && !paragraph.empty()) cell += ' ';
            cell += base::utf8::trim(paragraph);
          }
        } else if (ev.name == "tc") {
          open_cell = false;
          std::string escaped;
          for (char c : cell) {
            // A bare bar would read as the border of a cell.
            if (c == '|') escaped += "\\|";
            else escaped += c;
          }
          row_bytes += escaped.size();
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

}  // namespace

// Joins the text and the note within kMaxTextBytes. The view gives the start and the end of the
// text and its full size, which may be more than the two together hold.
std::string TextOut::result() const {
  const BoundedText::View v = text_.trimmed();
  std::string after;
  // The empty line before the note is left out when there is no text.
  if (!note_.empty()) after = (v.size > 0 ? "\n\n" : "") + note_;
  if (v.size <= kMaxTextBytes) {
    std::string whole(v.head);
    // Head and tail may overlap in a short text, so only the bytes after the head are taken: with
    // a size of 10 and a head of 6, the last 4 of the tail.
    whole.append(v.tail.substr(v.tail.size() - (v.size - v.head.size())));
    return truncate_middle(whole + after, kMaxTextBytes);
  }
  // The note goes behind the tail before the cut to a third of the limit, so it stays at the end
  // of the result. The subtraction below needs at least that many bytes in the suffix.
  std::string suffix = std::string(v.tail) + after;
  suffix.erase(0, suffix.size() - kMaxTextBytes / 3);
  // The size passed is that of the whole text, with the bytes that are no longer held.
  return truncate_middle_of(v.head, suffix, v.size + after.size(), kMaxTextBytes);
}

// Works on XML already in memory, without the size bound and the stop check that read_docx has.
base::Result<std::string> docx_text(std::string_view document_xml) {
  DocxWalk walk;
  PLEXA_TRY(walk_xml(document_xml, [&](const XmlEvent& ev) { walk.on(ev); }));
  return trimmed_end(std::move(walk.out));
}

base::Result<std::string> read_docx(base::UniqueFd file, ReadContext& context) {
  const ZipPackage package = PLEXA_TRY(ZipPackage::open(std::move(file), &context));
  DocxWalk walk;
  TextOut text(context);
  XmlEntry entry = package.walk_entry(
      "word/document.xml",
      [&](const XmlEvent& ev) {
        walk.on(ev);
        // Text moves on in blocks of about 64 KiB, so the walk does not hold a long document
        // whole.
        if (walk.out.size() >= (64u << 10)) walk.flush(text);
      },
      [&] { return context.stopped(); });
  // Asked before the end of the entry is looked at, so a stop gives its own error whatever state
  // the part was left in.
  if (context.stopped()) return base::Error(std::string(kStoppedError));
  if (entry.end == EntryEnd::Missing) return base::Error("no word/document.xml in this file");
  PLEXA_TRY(std::move(entry.xml));
  if (entry.end != EntryEnd::Whole) {
    // Has to come before the last flush, as it adds to the walk's out.
    walk.close_cut();
    text.set_note(std::string(entry.end == EntryEnd::TooDeep ? kTooDeepNote : kCutNote));
  }
  walk.flush(text);
  return text.result();
}

std::optional<std::uint64_t> slide_number(std::string_view name) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  constexpr std::string_view kSuffix = ".xml";
  // The prefix has 16 characters and the suffix 4, so 21 leaves at least one for the number and
  // the length below cannot wrap. "ppt/slides/slide12.xml" gives 12.
  if (name.size() < 21 || name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  return parse_unsigned(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
}

namespace {

// Gathers the paragraphs of a slide or of its notes, trimmed and without blank ones.
struct SlideWalk {
  std::vector<std::string> paragraphs;
  std::size_t bytes = 0;  // of paragraphs
  std::string current;
  // Lets a slide that was cut give its unfinished paragraph too.
  bool open = false;  // current is a paragraph not yet ended
  bool in_text = false;

  std::size_t open_bytes() const { return open ? current.size() : 0; }

  void on(const XmlEvent& ev) {
    switch (ev.kind) {
      case Kind::Start:
        if (ev.name == "t") in_text = true;
        else if (ev.name == "p") {
          current.clear();
          open = true;
        }
        else if (ev.name == "br") current += '\n';
        return;
      case Kind::Text:
        if (in_text) current += ev.text;
        return;
      case Kind::End:
        if (ev.name == "t") in_text = false;
        else if (ev.name == "p") {
          open = false;
          const std::string_view t = base::utf8::trim(current);
          if (!t.empty()) {
            paragraphs.emplace_back(t);
            bytes += t.size() + 1;
          }
        }
        return;
    }
  }
};

}  // namespace

base::Result<std::vector<std::string>> slide_paragraphs(std::string_view xml) {
  SlideWalk walk;
  PLEXA_TRY(walk_xml(xml, [&](const XmlEvent& ev) { walk.on(ev); }));
  // The move is needed: a member of a local object is not moved by a plain return.
  return std::move(walk.paragraphs);
}

base::Result<std::string> read_pptx(base::UniqueFd file, ReadContext& context) {
  const ZipPackage package = PLEXA_TRY(ZipPackage::open(std::move(file), &context));
  std::vector<std::uint64_t> numbers;
  numbers.reserve(4);
  for (const std::string& name : package.entry_names())
    if (auto n = slide_number(name)) numbers.push_back(*n);
  // Sorted as numbers, so slide 10 comes after slide 2; by name it would come before.
  std::stable_sort(numbers.begin(), numbers.end());

  TextOut text(context);
  std::string out;
  for (const std::uint64_t n : numbers) {
    if (context.stopped()) return base::Error(std::string(kStoppedError));
    // Hands over the slide before this one; the last is handed over after the loop.
    text.add(out);
    out.clear();
    const std::string id = std::to_string(n);
    SlideWalk walk;
    XmlEntry slide = package.walk_entry(
        "ppt/slides/slide" + id + ".xml", [&](const XmlEvent& ev) { walk.on(ev); },
        [&] { return context.stopped(); });
    if (context.stopped()) return base::Error(std::string(kStoppedError));
    // The name was rebuilt from the number; one that no entry has is passed over and does not fail
    // the read.
    if (slide.end == EntryEnd::Missing) continue;
    PLEXA_TRY(std::move(slide.xml));
    out += "--- Slide " + id + " ---\n";
    for (const std::string& p : walk.paragraphs) {
      out += p;
      out += '\n';
    }
    // A cut slide ends the whole read: its notes and the slides after it are left out, and the
    // note tells so.
    if (slide.end != EntryEnd::Whole) {
      if (walk.open) out.append(base::utf8::trim(walk.current));
      text.add(out);
      text.set_note(std::string(slide.end == EntryEnd::TooDeep ? kTooDeepNote : kCutNote));
      return text.result();
    }

    const std::string rels = package.read_entry("ppt/slides/_rels/slide" + id + ".xml.rels").value_or("");
    constexpr std::string_view kNotes = "notesSlides/";
    const std::size_t at = rels.find(kNotes);
    if (at != std::string::npos) {
      const std::size_t start = at + kNotes.size();
      // The name ends at the closing quote: "../notesSlides/notesSlide3.xml" gives
      // "notesSlide3.xml". A search that finds nothing returns the largest value, so the smaller
      // one is the match, if there is one.
      const std::size_t end = std::min(rels.find('"', start), rels.find(kNotes, start));
      const std::string notes_name = rels.substr(start, end == std::string::npos ? end : end - start);
      // Notes that cannot be read are passed over, but notes that are read and are not valid XML
      // fail the whole read.
      if (auto notes = package.read_entry("ppt/notesSlides/" + notes_name)) {
        std::vector<std::string> kept;
        for (std::string& p : PLEXA_TRY(slide_paragraphs(*notes))) {
          // The slide-number field of a notes page is a bare number.
          const auto number = parse_unsigned(p);
          // "12" is dropped, while 4294967296 is past the limit and stays as text.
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
  if (context.stopped()) return base::Error(std::string(kStoppedError));
  text.add(out);
  return text.result();
}

// The extension comes without its dot and in either case. Anything but docx and pptx goes to
// read_workbook.
base::Result<std::string> read_office_fd(base::UniqueFd file, std::string_view extension, ReadContext& context) {
  const std::string ext = ascii_lower(std::string(extension));
  base::Result<std::string> text = ext == "docx"   ? read_docx(std::move(file), context)
                                   : ext == "pptx" ? read_pptx(std::move(file), context)
                                                   : read_workbook(std::move(file), ext, context);
  // A stop goes before whatever the reader gave, be it text or another error.
  if (context.stopped()) return base::Error(std::string(kStoppedError));
  return text;
}

base::Result<std::string> read_office_fd(base::UniqueFd file, std::string_view extension, std::stop_token stop) {
  ReadContext context{std::move(stop), {}};
  return read_office_fd(std::move(file), extension, context);
}

base::Result<std::string> read_office_file(const fs::path& path, ReadContext& context) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the type check
  // below then turns it down.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno).context(opening_context(path));
  struct stat st;
  // Asks the open descriptor and not the path, so the file that is checked is the one that is
  // read.
  if (::fstat(fd.get(), &st) != 0) return os_error(errno).context(opening_context(path));
  if (!S_ISREG(st.st_mode)) return base::Error("not a regular file").context(opening_context(path));
  std::string ext = path.extension().string();
  // The path gives ".docx" with its dot, while read_office_fd compares without it.
  if (!ext.empty()) ext.erase(0, 1);
  return read_office_fd(std::move(fd), ext, context);
}

base::Result<std::string> read_office_file(const fs::path& path) {
  ReadContext context;
  return read_office_file(path, context);
}

// The lambda holds no state; its stop token picks the overload that makes a fresh ReadContext for
// each read.
void install_office_reader() {
  tools::set_office_reader([](base::UniqueFd file, std::string_view extension, std::stop_token stop) {
    return read_office_fd(std::move(file), extension, std::move(stop));
  });
}

}  // namespace plexa::tools::office::read
