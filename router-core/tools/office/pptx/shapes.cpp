/*
 * Builds slide content as DrawingML text by plain string appending. The paragraph functions return
 * finished XML, which the caller passes to a shape function; that function takes the next id from
 * the canvas and appends one element to canvas.xml. Call order is therefore both id order and
 * drawing order, with later shapes on top. Slide text is escaped once, in append_run, while
 * colours, anchors, paragraphs and rows are inserted as given and must already be valid XML.
 */
#include "tools/office/pptx/shapes.hpp"

#include "tools/office/pptx/shared.hpp"

#include <string>

namespace plexa::tools::office::pptx {

namespace {

// Kept apart from append_xfrm because a table frame wraps the same two elements in p:xfrm instead
// of a:xfrm.
void append_offset_extent(std::string& out, const Box& b) {
  out += "<a:off x=\"" + std::to_string(b.x) + "\" y=\"" + std::to_string(b.y) + "\"/><a:ext cx=\"" +
         std::to_string(b.cx) + "\" cy=\"" + std::to_string(b.cy) + "\"/>";
}

void append_xfrm(std::string& out, const Box& b) {
  out += "<a:xfrm>";
  append_offset_extent(out, b);
  out += "</a:xfrm>";
}

// The attributes are written in a fixed order, size, bold, italic, dirty, and the tests compare
// the exact text. False flags are left out, so the run then inherits that setting.
void append_run(std::string& out, std::string_view text, std::int32_t size, std::string_view colour,
                bool bold, bool italic) {
  out += "<a:r><a:rPr lang=\"en-GB\" sz=\"" + std::to_string(size) + "\"";
  if (bold) out += " b=\"1\"";
  if (italic) out += " i=\"1\"";
  out += " dirty=\"0\"><a:solidFill><a:srgbClr val=\"";
  out += colour;
  out += "\"/></a:solidFill></a:rPr><a:t>";
  out += xml_escape(text);
  out += "</a:t></a:r>";
}

constexpr std::string_view kMarker = "**";

}  // namespace

std::string inline_runs(std::string_view line, std::int32_t size, std::string_view colour, bool bold,
                        bool italic) {
  // Pieces between "**" alternate plain and bold, so an odd piece is bold
  // even when the marker that would close it never comes.
  std::string out;
  std::size_t piece = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = line.find(kMarker, start);
    const std::string_view text = line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    // An empty piece writes no run but still counts. In "**x**" piece 0 is empty and x is piece 1,
    // hence bold; skipping the count would swap bold and plain. When bold is already set, the
    // markers just disappear.
    if (!text.empty()) append_run(out, text, size, colour, bold || piece % 2 == 1, italic);
    if (at == std::string_view::npos) break;
    // After a marker at the very end, start equals the line's length. substr accepts that and
    // yields an empty last piece.
    start = at + kMarker.size();
    ++piece;
  }
  return out;
}

std::string text_paragraphs(std::string_view text, std::int32_t size, std::string_view colour, bool bold) {
  // Repeats the size so that a line without runs, such as a blank one or "****", keeps the height
  // of its neighbours.
  const std::string end = "<a:endParaRPr lang=\"en-GB\" sz=\"" + std::to_string(size) + "\" dirty=\"0\"/>";
  const std::vector<std::string_view> lines = text_lines(text);
  // A box is never left without a paragraph.
  if (lines.empty()) return "<a:p>" + end + "</a:p>";
  std::string out;
  for (std::string_view line : lines) {
    // buNone and the left alignment override whatever the shape would inherit from its placeholder
    // or master.
    out += "<a:p><a:pPr algn=\"l\"><a:buNone/></a:pPr>";
    out += inline_runs(line, size, colour, bold, false);
    out += end;
    out += "</a:p>";
  }
  return out;
}

std::string bullet_paragraphs(std::span<const Bullet> items, const DeckTheme& theme, std::int32_t size) {
  // A text body must hold at least one paragraph, so an empty list still yields one.
  if (items.empty()) return "<a:p><a:endParaRPr lang=\"en-GB\" dirty=\"0\"/></a:p>";
  std::string out;
  for (const Bullet& item : items) {
    const bool top = item.level == 0;
    // Widened to 64 bits before multiplying. Levels 0, 1 and 4 give 342900, 685800 and 1714500;
    // the negative indent hangs the bullet 285750 to the left of that margin.
    const std::int64_t margin = std::int64_t{item.level} * 342900 + 342900;
    out += "<a:p><a:pPr marL=\"" + std::to_string(margin) +
           "\" indent=\"-285750\"><a:spcBef><a:spcPts val=\"" + (top ? "1000" : "400") +
           "\"/></a:spcBef><a:buClr><a:srgbClr val=\"" + theme.accent +
           "\"/></a:buClr><a:buFont typeface=\"Arial\"/><a:buChar char=\"" + (top ? "\u2022" : "\u2013") +
           "\"/></a:pPr>";
    // Nested items are three points smaller and muted, in one step: with size 2000, levels 1 and 4
    // both get 1700. The size passed in must therefore stay well above 300.
    out += inline_runs(item.text, top ? size : size - 300, top ? theme.text : theme.muted, false, false);
    out += "</a:p>";
  }
  return out;
}

// Unlike text_paragraphs, this returns an empty string for empty text, so a caller that needs a
// paragraph must add it.
std::string plain_paragraphs(std::string_view text) {
  std::string out;
  const std::vector<std::string_view> lines = text_lines(text);
  line_paragraphs(lines, out);
  return out;
}

void rect_shape(SlideCanvas& canvas, Box box, std::string_view colour) {
  const std::string id = std::to_string(canvas.take_id());
  std::string& out = canvas.xml;
  out += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + id + "\" name=\"Shape " + id +
         "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>";
  append_xfrm(out, box);
  out += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:solidFill><a:srgbClr val=\"";
  out += colour;
  out += "\"/></a:solidFill><a:ln><a:noFill/></a:ln></p:spPr></p:sp>";
}

// The insets are zero, so text starts exactly at the box edge and lines up with other shapes at
// the same x. The paragraphs must contain at least one a:p.
void text_box(SlideCanvas& canvas, Box box, std::string_view anchor, std::string_view paragraphs) {
  const std::string id = std::to_string(canvas.take_id());
  std::string& out = canvas.xml;
  out += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + id + "\" name=\"Text " + id +
         "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr>";
  append_xfrm(out, box);
  out += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody><a:bodyPr "
         "wrap=\"square\" lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\" anchor=\"";
  out += anchor;
  out += "\"><a:normAutofit/></a:bodyPr><a:lstStyle/>";
  out += paragraphs;
  out += "</p:txBody></p:sp>";
}

// The title placeholder lets presentation programs recognise this text as the slide's title. Its
// own position replaces the one from the layout.
void title_shape(SlideCanvas& canvas, Box box, std::string_view anchor, std::string_view paragraphs) {
  const std::string id = std::to_string(canvas.take_id());
  std::string& out = canvas.xml;
  out += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + id + "\" name=\"Title " + id +
         "\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/></p:cNvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr>"
         "<p:spPr>";
  append_xfrm(out, box);
  out += "</p:spPr><p:txBody><a:bodyPr vert=\"horz\" wrap=\"square\" lIns=\"0\" tIns=\"0\" rIns=\"0\" "
         "bIns=\"0\" anchor=\"";
  out += anchor;
  out += "\"><a:normAutofit/></a:bodyPr><a:lstStyle/>";
  out += paragraphs;
  out += "</p:txBody></p:sp>";
}

// The picture is stretched to fill the box, so the caller must give a box with the picture's
// proportions. The relationship id has to exist among the slide's relationships.
void picture_shape(SlideCanvas& canvas, std::string_view relationship_id, Box box) {
  const std::string id = std::to_string(canvas.take_id());
  std::string& out = canvas.xml;
  out += "<p:pic><p:nvPicPr><p:cNvPr id=\"" + id + "\" name=\"Picture " + id +
         "\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr><p:blipFill>"
         "<a:blip r:embed=\"";
  out += relationship_id;
  out += "\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr>";
  append_xfrm(out, box);
  out += "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
}

// Nothing here checks the widths against the box or the rows. The caller keeps their sum equal to
// box.cx and gives each row one cell per width.
void table_frame(SlideCanvas& canvas, Box box, std::span<const std::int64_t> column_widths,
                 std::string_view rows) {
  const std::string id = std::to_string(canvas.take_id());
  std::string& out = canvas.xml;
  out += "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"" + id + "\" name=\"Table " + id +
         "\"/><p:cNvGraphicFramePr><a:graphicFrameLocks noGrp=\"1\"/></p:cNvGraphicFramePr><p:nvPr/>"
         "</p:nvGraphicFramePr><p:xfrm>";
  append_offset_extent(out, box);
  out += "</p:xfrm><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\">"
         "<a:tbl><a:tblPr firstRow=\"1\" bandRow=\"1\"/><a:tblGrid>";
  for (std::int64_t w : column_widths) out += "<a:gridCol w=\"" + std::to_string(w) + "\"/>";
  out += "</a:tblGrid>";
  out += rows;
  out += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

void title_block(SlideCanvas& canvas, std::string_view title, const DeckTheme& theme) {
  // Anchored at the bottom, so a short title sits just above the underline and a longer one grows
  // upwards. The box ends at 1325880, which leaves 91440 before the underline.
  title_shape(canvas, {640080, 411480, 10911840, 914400}, "b", text_paragraphs(title, 3000, theme.text, true));
  rect_shape(canvas, {640080, 1417320, 731520, 54864}, theme.accent);
}

void slide_number_box(SlideCanvas& canvas, std::uint32_t slide_number, const DeckTheme& theme) {
  // The number written is the field's stored text; a presentation program can replace it when
  // slides move. The box ends at 11551920, the same right edge as the title.
  const std::string paragraph =
      "<a:p><a:pPr algn=\"r\"><a:buNone/></a:pPr><a:fld id=\"{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}\" "
      "type=\"slidenum\"><a:rPr lang=\"en-GB\" sz=\"1000\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"" +
      theme.muted + "\"/></a:solidFill></a:rPr><a:t>" + std::to_string(slide_number) + "</a:t></a:fld></a:p>";
  text_box(canvas, {10637520, 6400800, 914400, 274320}, "ctr", paragraph);
}

}  // namespace plexa::tools::office::pptx
