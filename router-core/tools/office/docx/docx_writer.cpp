/*
 * Turns Markdown into a Word document and returns a one-line summary of its contents.
 * write_document checks the arguments and calls convert_markdown, which rewrites page breaks,
 * parses with cmark-gfm and lets Writer walk the tree. Writer collects finished run XML in one
 * buffer; block events flush it to the body as a paragraph, and cell events move it into the open
 * table. Style and list item are set ahead of the paragraph they apply to and used up by the
 * flush, so flushing before changing state is what keeps the output in order. Body, links and list
 * count then go into the package together.
 */
#include "tools/office/docx/docx_writer.hpp"

#include "base/utf8.hpp"
#include "tools/office/docx/package_parts.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/package.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

namespace plexa::tools::office::docx {

namespace {

// An HTML comment reaches Writer as an HTML node and never as visible text. mark_page_breaks
// spells the same text out again, so both must change together.
constexpr std::string_view kPageBreakMarker = "<!--pagebreak-->";

// num_id is filled in for ordered lists only; bullet lists share number 1, chosen when an item is
// entered.
struct ListEntry {
  bool ordered = false;
  std::uint32_t num_id = 0;
};

// Rows are held back until the table ends, because the column grid comes first in the XML and
// depends on the widest row. The cells hold run XML, not plain text.
struct TableState {
  std::vector<std::vector<std::string>> rows;
  std::size_t header_rows = 0;
  bool in_header = false;
};

// The bullet or number waiting for the item's first paragraph; later paragraphs of the same item
// get an indent instead. The level counts from 0.
struct PendingItem {
  std::uint32_t num_id = 0;
  std::size_t level = 0;
};

// offset is the byte in the paragraph buffer where the link's runs begin; index is its place in
// out.links and becomes part of the relationship id.
struct PendingLink {
  std::size_t offset = 0;
  std::size_t index = 0;
};

// The converter's state for one document. Flags are switched, not stacked:
// the end of a span turns its flag off even inside another span of the
// same kind, as Word runs carry no nesting.
class Writer {
 public:
  Converted out;

  // Words are counted per piece of text, so "foo**bar**" counts as two; the summary therefore says
  // "about".
  void push_text(std::string_view text) {
    out.words += base::utf8::split_white_space(text).size();
    paragraph_ += run_xml(text, flags_);
  }

  void end_paragraph() {
    // Inside a table nothing is flushed: the buffer belongs to the current cell and is collected
    // when the cell ends.
    if (table_) return;
    // Both are taken even if nothing gets written below, so they cannot leak into a later
    // paragraph.
    std::optional<std::string> style = std::exchange(style_, std::nullopt);
    std::optional<PendingItem> item = std::exchange(pending_item_, std::nullopt);
    // An empty paragraph is dropped unless an item is waiting, since an empty list item must still
    // show its bullet.
    if (paragraph_.empty() && !item) return;
    std::string props;
    if (style) props += "<w:pStyle w:val=\"" + *style + "\"/>";
    if (item) {
      props += "<w:numPr><w:ilvl w:val=\"" + std::to_string(item->level) +
               "\"/><w:numId w:val=\"" + std::to_string(item->num_id) + "\"/></w:numPr>";
    } else if (style == "ListParagraph") {
      // A further paragraph of an item has no number to indent it, so the indent is written out:
      // 720 twentieths of a point (half an inch) per open list, 1440 in a nested one.
      props += "<w:ind w:left=\"" + std::to_string(720 * std::max<std::size_t>(lists_.size(), 1)) +
               "\"/>";
    }
    out.body += "<w:p><w:pPr>" + props + "</w:pPr>" + paragraph_ + "</w:p>";
    paragraph_.clear();
    // A link still open continues in the next paragraph; what went out
    // already stays unlinked, and its runs never split the XML.
    if (pending_link_) pending_link_->offset = 0;
  }

  // cmark reports containers twice, on enter and on exit, but leaves such as text or code only on
  // enter, so enter must finish those by itself. The last flush writes whatever is still in the
  // buffer.
  void walk(cmark_node* root) {
    cmark_iter* iter = cmark_iter_new(root);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(iter);
      if (ev == CMARK_EVENT_ENTER) enter(node);
      else exit(node);
    }
    cmark_iter_free(iter);
    end_paragraph();
  }

 private:
  // cmark returns null for a node without such text, and a string_view must not be built from
  // null. The view is valid only while the tree lives.
  static std::string_view literal(cmark_node* node) {
    const char* s = cmark_node_get_literal(node);
    return s != nullptr ? std::string_view(s) : std::string_view();
  }
  static std::string_view type_string(cmark_node* node) {
    const char* s = cmark_node_get_type_string(node);
    return s != nullptr ? std::string_view(s) : std::string_view();
  }
  // Tight list items carry their inline content without paragraphs of their
  // own in the event stream this converter follows.
  static bool in_tight_item(cmark_node* paragraph) {
    cmark_node* item = cmark_node_parent(paragraph);
    // Only a direct child of an item counts; a paragraph in a quote inside a tight item is handled
    // as a normal one.
    if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
    cmark_node* list = cmark_node_parent(item);
    return list != nullptr && cmark_node_get_list_tight(list) != 0;
  }

  // Other HTML is dropped. The open paragraph is flushed first so that its text stays ahead of the
  // break.
  void html(std::string_view text) {
    if (text.find(kPageBreakMarker) == std::string_view::npos) return;
    end_paragraph();
    out.body += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
    ++out.page_breaks;
  }

  void enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
        push_text(literal(node));
        return;
      case CMARK_NODE_CODE: {
        // A code span has no exit event, so the flags are put back here. Restoring the saved set
        // leaves a surrounding bold or italic as it was.
        const RunFlags saved = flags_;
        flags_.code = true;
        push_text(literal(node));
        flags_ = saved;
        return;
      }
      case CMARK_NODE_SOFTBREAK:
        // A line end inside a paragraph separates words; without the blank they would run
        // together.
        push_text(" ");
        return;
      case CMARK_NODE_LINEBREAK:
        paragraph_ += "<w:r><w:br/></w:r>";
        return;
      case CMARK_NODE_HTML_INLINE:
        html(literal(node));
        return;
      case CMARK_NODE_HTML_BLOCK: {
        // One event per line of the block, as a line-wise parser reports it.
        std::string_view rest = literal(node);
        // "a\nb\n" gives the two lines a and b; the final line break leaves nothing over and ends
        // the loop.
        while (!rest.empty()) {
          const std::size_t nl = rest.find('\n');
          html(rest.substr(0, nl));
          rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        return;
      }
      case CMARK_NODE_CODE_BLOCK:
        // Code goes straight to the body, so the text before it has to be written first.
        end_paragraph();
        write_code_block(literal(node));
        return;
      case CMARK_NODE_PARAGRAPH:
        if (in_tight_item(node)) return;
        // With an item pending, the buffer may already hold its checkbox, which has to stay and
        // lead the item's first paragraph.
        if (!pending_item_ && !paragraph_.empty()) end_paragraph();
        // An item has set the style already. Otherwise a quote wins over a surrounding list.
        if (!style_) {
          if (quote_depth_ > 0) style_ = "Quote";
          else if (!lists_.empty()) style_ = "ListParagraph";
        }
        return;
      case CMARK_NODE_HEADING: {
        end_paragraph();
        ++out.headings;
        const int level = cmark_node_get_heading_level(node);
        // Levels 5 and 6 share the style of level 4.
        style_ = "Heading" + std::to_string(std::clamp(level, 1, 4));
        return;
      }
      case CMARK_NODE_BLOCK_QUOTE:
        end_paragraph();
        ++quote_depth_;
        return;
      case CMARK_NODE_LIST: {
        // Writes the text of the outer item before a nested list begins, while that item's number
        // is still pending.
        end_paragraph();
        ListEntry entry;
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          entry.ordered = true;
          // The first ordered list gets 2, the second 3, as 1 stands for bullets. A number of its
          // own keeps a list from continuing the count of an earlier one.
          entry.num_id = out.ordered_lists + 2;
          ++out.ordered_lists;
        }
        lists_.push_back(entry);
        return;
      }
      case CMARK_NODE_ITEM: {
        end_paragraph();
        // The conditional yields a copy, not a reference into lists_, and the const reference
        // keeps that copy alive.
        const ListEntry& list = lists_.empty() ? ListEntry{} : lists_.back();
        // The level is the nesting depth less one, so a list within a list has level 1. Word
        // numbering ends at level 8, and deeper lists stay there.
        pending_item_ = PendingItem{list.ordered ? list.num_id : 1,
                                    std::min<std::size_t>(lists_.empty() ? 0 : lists_.size() - 1, 8)};
        style_ = "ListParagraph";
        // A task item has the ordinary item type; only its type string tells it apart. The box
        // goes into the buffer now, ahead of the item's text.
        if (type_string(node) == "tasklist")
          push_text(cmark_gfm_extensions_get_tasklist_item_checked(node) ? "☑ " : "☐ ");
        return;
      }
      case CMARK_NODE_EMPH:
        flags_.italic = true;
        return;
      case CMARK_NODE_STRONG:
        flags_.bold = true;
        return;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(node);
        // The index is read before the address is appended, so it names the new entry. A missing
        // address is stored as empty text to keep the positions in step.
        pending_link_ = PendingLink{paragraph_.size(), out.links.size()};
        out.links.emplace_back(url != nullptr ? url : "");
        flags_.link = true;
        return;
      }
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(node);
        // The alternative text follows as child nodes, giving "[image: a.png] a cat".
        push_text("[image: " + std::string(url != nullptr ? url : "") + "] ");
        return;
      }
      default:
        break;
    }
    // The table and strikethrough extensions receive their type values when they are registered,
    // so they cannot be case labels and are told apart by name.
    const std::string_view type = type_string(node);
    if (type == "strikethrough") {
      flags_.strike = true;
    } else if (type == "table") {
      // Must come before the table is set up: with a table open, end_paragraph returns without
      // writing.
      end_paragraph();
      table_.emplace();
    } else if (type == "table_header") {
      if (table_) {
        table_->in_header = true;
        table_->rows.emplace_back();
      }
    } else if (type == "table_row") {
      if (table_) table_->rows.emplace_back();
    } else if (type == "table_cell") {
      // Starts the cell with an empty buffer, so that what is collected at its end is the cell's
      // own text.
      paragraph_.clear();
      if (table_ && table_->in_header) flags_.bold = true;
    }
  }

  void exit(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        // The text stays in the buffer until the item ends or another block flushes it.
        if (in_tight_item(node)) return;
        end_paragraph();
        return;
      case CMARK_NODE_HEADING:
      case CMARK_NODE_ITEM:
        end_paragraph();
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        end_paragraph();
        if (quote_depth_ > 0) --quote_depth_;
        return;
      case CMARK_NODE_LIST:
        // The flush comes before the pop because the indent is worked out from the number of open
        // lists.
        end_paragraph();
        if (!lists_.empty()) lists_.pop_back();
        return;
      case CMARK_NODE_EMPH:
        flags_.italic = false;
        return;
      case CMARK_NODE_STRONG:
        flags_.bold = false;
        return;
      case CMARK_NODE_LINK:
        flags_.link = false;
        if (auto link = std::exchange(pending_link_, std::nullopt)) {
          // If the link opened at byte 100 and the buffer now has 160, the last 60 are wrapped.
          // The minimum keeps substr in range, which throws for a start past the end.
          const std::size_t at = std::min(link->offset, paragraph_.size());
          std::string inner = paragraph_.substr(at);
          paragraph_.resize(at);
          // The package has to define a relationship under this same id for the link to resolve.
          paragraph_ += "<w:hyperlink r:id=\"rIdL" + std::to_string(link->index) + "\">" + inner +
                        "</w:hyperlink>";
        }
        return;
      default:
        break;
    }
    const std::string_view type = type_string(node);
    if (type == "strikethrough") {
      flags_.strike = false;
    } else if (type == "table") {
      write_table();
    } else if (type == "table_header") {
      if (table_) {
        table_->in_header = false;
        // The header row has been added to rows by now, so the count includes it.
        table_->header_rows = table_->rows.size();
      }
    } else if (type == "table_cell") {
      std::string cell = std::move(paragraph_);
      // A moved-from string has no specified content, so it is emptied explicitly.
      paragraph_.clear();
      if (table_) {
        if (table_->in_header) flags_.bold = false;
        if (!table_->rows.empty()) table_->rows.back().push_back(std::move(cell));
      }
    }
  }

  void write_code_block(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Fresh flags keep any surrounding formatting out of the code. These lines bypass push_text
    // and are not counted as words.
    RunFlags code;
    code.code = true;
    // The body runs at least once, so an empty block still gives one paragraph. With the trailing
    // line breaks gone, "a\n\nb\n" gives three: a, an empty one and b.
    for (;;) {
      const std::size_t nl = text.find('\n');
      out.body += "<w:p><w:pPr><w:pStyle w:val=\"Code\"/></w:pPr>" +
                  run_xml(text.substr(0, nl), code) + "</w:p>";
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }

  void write_table() {
    TableState table = std::move(*table_);
    // Closing the table here lets end_paragraph write again for what follows.
    table_.reset();
    // At least one column, so the division below never has a zero divisor.
    std::size_t columns = 1;
    for (const auto& row : table.rows) columns = std::max(columns, row.size());
    // Whole-number division: three columns get 3008 each and the remainder is dropped.
    const std::string width = std::to_string(9026 / columns);
    std::string& b = out.body;
    b += "<w:tbl><w:tblPr><w:tblStyle w:val=\"TableGrid\"/><w:tblW w:w=\"5000\" w:type=\"pct\"/>"
         "<w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"0\" "
         "w:lastColumn=\"0\" w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>";
    for (std::size_t c = 0; c < columns; ++c) b += "<w:gridCol w:w=\"" + width + "\"/>";
    b += "</w:tblGrid>";
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const bool header = r < table.header_rows;
      const char* shading = header ? "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"EEF1F6\"/>" : "";
      b += "<w:tr>";
      if (header) b += "<w:trPr><w:tblHeader/></w:trPr>";
      // A row shorter than the widest is filled up with empty cells. Each still contains a
      // paragraph, which the format requires of every cell.
      for (std::size_t c = 0; c < columns; ++c) {
        b += "<w:tc><w:tcPr><w:tcW w:w=\"" + width + "\" w:type=\"dxa\"/>" + shading +
             "</w:tcPr><w:p><w:pPr><w:spacing w:before=\"40\" w:after=\"40\"/></w:pPr>";
        if (c < table.rows[r].size()) b += table.rows[r][c];
        b += "</w:p></w:tc>";
      }
      b += "</w:tr>";
    }
    // The empty paragraph separates this table from one directly after it; Word would otherwise
    // show the two as one.
    b += "</w:tbl><w:p/>";
    ++out.tables;
  }

  // Run XML of the open paragraph or cell, already escaped; whatever is appended must be complete
  // elements, as a link may wrap any tail of it.
  std::string paragraph_;
  std::optional<std::string> style_;
  std::optional<PendingItem> pending_item_;
  std::optional<PendingLink> pending_link_;
  // Open lists, outermost first; its size gives both the item level and the indent.
  std::vector<ListEntry> lists_;
  // Set from the start to the end of a table, and by being set it stops paragraph output.
  std::optional<TableState> table_;
  // A counter and not a flag, because quotes nest and leaving an inner one must not end the outer.
  std::size_t quote_depth_ = 0;
  RunFlags flags_;
};

struct ParserFree {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
// Freeing the root frees the whole tree, so only the root may be owned this way.
struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Missing, not a string and blank all count as absent. Text that is kept is returned untrimmed.
std::optional<std::string> non_blank_text(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (base::utf8::trim(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string run_xml(std::string_view text, const RunFlags& flags) {
  std::string props;
  if (flags.link) props += "<w:rStyle w:val=\"Hyperlink\"/>";
  // Word reads run properties in the schema's order only: fonts, bold,
  // italic, strike, then shading.
  if (flags.code) props += "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/>";
  if (flags.bold) props += "<w:b/>";
  if (flags.italic) props += "<w:i/>";
  if (flags.strike) props += "<w:strike/>";
  if (flags.code) props += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";
  std::string out = "<w:r>";
  if (!props.empty()) out += "<w:rPr>" + props + "</w:rPr>";
  // Without "preserve" Word drops blanks at the ends of a run, and "a **b**" would lose the gap
  // between its two runs.
  out += "<w:t xml:space=\"preserve\">";
  append_xml_escaped(out, text);
  out += "</w:t></w:r>";
  return out;
}

std::vector<std::string> mark_page_breaks(std::string_view markdown) {
  std::vector<std::string> lines;
  while (!markdown.empty()) {
    const std::size_t nl = markdown.find('\n');
    std::string_view line = markdown.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The added line breaks leave blank lines around the marker: "a\n---\nb" becomes
    // "a\n\n<!--pagebreak-->\n\nb". The blank line ends the paragraph before it, where plain
    // Markdown would have made "a" a heading. Four dashes are left as they are.
    if (base::utf8::trim(line) == "---") lines.emplace_back("\n<!--pagebreak-->\n");
    else lines.emplace_back(line);
    markdown = nl == std::string_view::npos ? std::string_view() : markdown.substr(nl + 1);
  }
  return lines;
}

Converted convert_markdown(std::string_view markdown) {
  std::string joined;
  const std::vector<std::string> lines = mark_page_breaks(markdown);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }

  // Extensions are found by name only after this registration; before it the lookup below would
  // return null.
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, ParserFree> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    // An extension that is not found is skipped, and its syntax then stays ordinary text.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), joined.data(), joined.size());
  std::unique_ptr<cmark_node, NodeFree> root(cmark_parser_finish(parser.get()));
  // The parser splits text at every character that might open a span;
  // merged, one text event is one run, as a reader of the source sees it.
  cmark_consolidate_text_nodes(root.get());

  Writer writer;
  writer.walk(root.get());
  // A member is not moved out implicitly on return, so without the move the whole body would be
  // copied.
  return std::move(writer.out);
}

base::Result<std::string> write_document(const nlohmann::json& input,
                                         const std::filesystem::path& path, int folder_fd) {
  // Points into the input to avoid a copy. Empty text is accepted; only a missing or non-string
  // value is an error.
  const nlohmann::json* markdown = nullptr;
  if (input.is_object()) {
    auto it = input.find("markdown");
    if (it != input.end() && it->is_string()) markdown = &*it;
  }
  if (markdown == nullptr) return base::Error("missing string argument `markdown`");
  const std::optional<std::string> title = non_blank_text(input, "title");
  const std::optional<std::string> subtitle = non_blank_text(input, "subtitle");
  bool page_numbers = true;
  if (input.is_object()) {
    auto it = input.find("page_numbers");
    // Only a boolean false turns the numbers off; the text "false" or a 0 leaves them on.
    if (it != input.end() && it->is_boolean() && !it->get<bool>()) page_numbers = false;
  }

  std::string body;
  const RunFlags plain;
  // Title and subtitle are written outside the converter, so they do not count towards the words
  // or headings.
  if (title) body += "<w:p><w:pPr><w:pStyle w:val=\"Title\"/></w:pPr>" + run_xml(*title, plain) + "</w:p>";
  if (subtitle)
    body += "<w:p><w:pPr><w:pStyle w:val=\"Subtitle\"/></w:pPr>" + run_xml(*subtitle, plain) + "</w:p>";
  // Must stay alive until the package is written, as the parts are given a pointer to its links.
  const Converted doc = convert_markdown(markdown->get_ref<const std::string&>());
  body += doc.body;

  PLEXA_TRY(write_package(folder_fd, path, package_parts({body, &doc.links, doc.ordered_lists, page_numbers,
                                                title ? std::string_view(*title) : ""})));

  // Reached only when the package was written. Words are named even at zero, other counts only
  // above it: "about 120 words, 2 tables".
  std::string summary = "about " + std::to_string(doc.words) + " words";
  if (doc.headings > 0) summary += ", " + std::to_string(doc.headings) + " headings";
  if (doc.tables > 0) summary += ", " + std::to_string(doc.tables) + " tables";
  if (doc.page_breaks > 0) summary += ", " + std::to_string(doc.page_breaks) + " page breaks";
  return summary;
}

}  // namespace plexa::tools::office::docx
