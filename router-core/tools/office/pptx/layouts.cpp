/*
 * Turns one slide's specification into shapes on the canvas. compose_slide picks a composition by
 * layout name; each places boxes at fixed EMU positions (914400 to the inch) and leaves the
 * paragraph and shape XML mostly to shared helpers. Bullets, columns, tables and images start with
 * the title block and end with the slide number. The image composition also appends a media file
 * and a relationship to the context, numbered by the current length of those lists.
 */
#include "tools/office/pptx/layouts.hpp"

#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "tools/file_tools.hpp"
#include "tools/office/pptx/shared.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace plexa::tools::office::pptx {

namespace {

// The content area of the layouts with a title block.
constexpr std::int64_t kLeft = 640080;
constexpr std::int64_t kTop = 1691640;
constexpr std::int64_t kWidth = 10911840;
constexpr std::int64_t kBottom = 6309360;
// Equals kBottom - kTop (6309360 - 1691640), so a picture can fill the content area exactly;
// change the three together.
constexpr std::int64_t kPictureHeight = 4617720;
constexpr std::int64_t kRowHeight = 411480;

std::string slide_text(std::uint32_t n) { return "slide " + std::to_string(n); }

void compose_title(const SlideSpec& s, SlideCanvas& canvas, const DeckTheme& theme) {
  rect_shape(canvas, {0, 0, 164592, 6858000}, theme.accent);
  rect_shape(canvas, {914400, 1965960, 1097280, 73152}, theme.accent);
  title_shape(canvas, {914400, 2148840, 10363200, 1463040}, "t",
              text_paragraphs(s.title.value_or(""), 4400, theme.text, true));
  if (s.subtitle)
    text_box(canvas, {914400, 3703320, 10363200, 914400}, "t", text_paragraphs(*s.subtitle, 2200, theme.muted, false));
}

// Takes no theme: the text is fixed white and near white, so it needs a dark slide background,
// which is set apart from the shapes.
void compose_section(const SlideSpec& s, SlideCanvas& canvas) {
  title_shape(canvas, {914400, 2286000, 10363200, 1280160}, "b",
              text_paragraphs(s.title.value_or(""), 4000, "FFFFFF", true));
  if (s.subtitle)
    text_box(canvas, {914400, 3703320, 10363200, 914400}, "t", text_paragraphs(*s.subtitle, 2000, "E6EBFF", false));
}

// The text size follows from the items alone, not from the box, so a narrow column gets the same
// size as a full-width list.
void bullet_list_box(SlideCanvas& canvas, Box box, std::span<const Bullet> items, const DeckTheme& theme) {
  text_box(canvas, box, "t", bullet_paragraphs(items, theme, bullet_size(items)));
}

void compose_bullets(const SlideSpec& s, SlideCanvas& canvas, const DeckTheme& theme, SlideContext& ctx) {
  title_block(canvas, s.title.value_or(""), theme);
  const std::vector<Bullet> items = normalize_bullets(s.bullets);
  if (items.size() > 8)
    ctx.warnings.push_back(slide_text(ctx.number) + " has " + std::to_string(items.size()) +
                           " bullets; consider splitting it");
  std::int64_t top = kTop;
  if (s.subtitle) {
    text_box(canvas, {kLeft, kTop, kWidth, 548640}, "t", text_paragraphs(*s.subtitle, 1800, theme.muted, false));
    // Subtitle box bottom plus a gap: 1691640 + 548640 + 91440 = 2331720. The list loses the same
    // amount of height.
    top = 2331720;
  }
  bullet_list_box(canvas, {kLeft, top, kWidth, kBottom - top}, items, theme);
  slide_number_box(canvas, ctx.number, theme);
}

void compose_two_column(const SlideSpec& s, SlideCanvas& canvas, const DeckTheme& theme, SlideContext& ctx) {
  title_block(canvas, s.title.value_or(""), theme);
  const std::pair<const std::vector<nlohmann::json>*, const std::optional<std::string>*> columns[] = {
      {&s.left, &s.left_title}, {&s.right, &s.right_title}};
  for (std::int64_t index = 0; index < 2; ++index) {
    const auto& [list, heading] = columns[index];
    // The step is the column width plus a gap, 5273040 + 365760, so the second column ends at
    // 11551920, the right edge of the content area.
    const std::int64_t x = kLeft + index * 5638800;
    std::int64_t top = kTop;
    if (*heading) {
      text_box(canvas, {x, kTop, 5273040, 457200}, "t", text_paragraphs(**heading, 2000, theme.accent, true));
      top = 2240280;
    }
    // The normalized list is a temporary that lives until this call returns, so the span must not
    // be kept. Each column gets its own text size.
    bullet_list_box(canvas, {x, top, 5273040, kBottom - top}, normalize_bullets(*list), theme);
  }
  slide_number_box(canvas, ctx.number, theme);
}

// Null gives an empty cell and a string goes in without JSON quotes. The result is not yet
// escaped; compose_table does that.
std::string cell_text(const nlohmann::json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return base::json::to_text(v);
}

void append_border(std::string& out, std::string_view name, std::string_view colour) {
  out += "<a:";
  out += name;
  out += " w=\"9525\" cmpd=\"sng\"><a:solidFill><a:srgbClr val=\"";
  out += colour;
  out += "\"/></a:solidFill></a:";
  out += name;
  out += ">";
}

void compose_table(const SlideSpec& s, SlideCanvas& canvas, const DeckTheme& theme, SlideContext& ctx) {
  title_block(canvas, s.title.value_or(""), theme);
  const auto& rows = s.rows;
  if (rows.empty()) {
    ctx.warnings.push_back(slide_text(ctx.number) + " has the table layout but no rows");
  } else {
    if (rows.size() > 14)
      ctx.warnings.push_back(slide_text(ctx.number) + " has " + std::to_string(rows.size()) +
                             " table rows; split it so it fits");
    // Starts at 1 so that rows which are all empty do not lead to a division by zero; otherwise
    // the widest row sets the count.
    std::size_t columns = 1;
    for (const auto& row : rows) columns = std::max(columns, row.size());
    // Integer division drops the remainder: 7 columns get 1558834 each, 10911838 in total. The
    // frame below uses that total, so it matches the grid.
    const std::int64_t width = kWidth / static_cast<std::int64_t>(columns);
    const std::int32_t size = rows.size() <= 10 && columns <= 6 ? 1500 : 1200;
    const std::string size_text = std::to_string(size);
    std::string xml;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const bool header = r == 0;
      const std::string& fill = header ? theme.accent : r % 2 == 1 ? theme.background : theme.panel;
      const std::string& colour = header ? std::string("FFFFFF") : theme.text;
      xml += "<a:tr h=\"" + std::to_string(kRowHeight) + "\">";
      for (std::size_t c = 0; c < columns; ++c) {
        const std::string text = c < rows[r].size() ? cell_text(rows[r][c]) : std::string();
        xml += "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/><a:p>";
        if (text.empty()) {
          xml += "<a:endParaRPr lang=\"en-GB\" dirty=\"0\"/>";
        } else {
          xml += "<a:r><a:rPr lang=\"en-GB\" sz=\"" + size_text + "\"" + (header ? " b=\"1\"" : "") +
                 " dirty=\"0\"><a:solidFill><a:srgbClr val=\"" + colour + "\"/></a:solidFill></a:rPr><a:t>" +
                 xml_escape(text) + "</a:t></a:r>";
        }
        xml += "</a:p></a:txBody><a:tcPr marL=\"91440\" marR=\"91440\" marT=\"45720\" marB=\"45720\" "
               "anchor=\"ctr\">";
        // DrawingML fixes the order inside the cell properties: left, right, top and bottom line,
        // then the fill.
        for (std::string_view name : {"lnL", "lnR", "lnT", "lnB"}) append_border(xml, name, theme.line);
        xml += "<a:solidFill><a:srgbClr val=\"" + fill + "\"/></a:solidFill></a:tcPr></a:tc>";
      }
      xml += "</a:tr>";
    }
    const std::vector<std::int64_t> widths(columns, width);
    table_frame(canvas,
                {kLeft, kTop, static_cast<std::int64_t>(columns) * width,
                 static_cast<std::int64_t>(rows.size()) * kRowHeight},
                widths, xml);
  }
  slide_number_box(canvas, ctx.number, theme);
}

// "-- Ada", "— Ada" and "Ada" all become "— Ada".
std::string attribution(std::string_view subtitle) {
  std::string_view rest = base::utf8::trim(subtitle);
  // Peels dashes and spaces one at a time in whatever mix they come; the first other character
  // ends it, so a hyphen inside a name stays.
  for (;;) {
    if (rest.starts_with('-') || rest.starts_with(' ')) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\u2013") || rest.starts_with("\u2014")) {
      rest.remove_prefix(3);
    } else {
      break;
    }
  }
  return "\u2014 " + std::string(rest);
}

void compose_quote(const SlideSpec& s, SlideCanvas& canvas, const DeckTheme& theme) {
  const std::string quote = s.quote ? *s.quote : s.title.value_or("");
  if (s.quote && s.title)
    title_shape(canvas, {914400, 548640, 10363200, 548640}, "b", text_paragraphs(*s.title, 2000, theme.muted, true));
  text_box(canvas, {914400, 1188720, 1828800, 1371600}, "t", text_paragraphs("\u201C", 12000, theme.accent, true));
  const std::int32_t size = base::utf8::char_count(quote) <= 160 ? 3200 : 2600;
  const std::vector<std::string_view> lines = text_lines(quote);
  std::string paragraphs;
  // A text body needs at least one paragraph, so a quote with no lines gets an empty one.
  if (lines.empty()) paragraphs = text_paragraphs("", size, theme.text, false);
  for (std::string_view line : lines)
    paragraphs += "<a:p><a:pPr algn=\"l\"><a:buNone/></a:pPr>" + inline_runs(line, size, theme.text, false, true) +
                  "</a:p>";
  text_box(canvas, {1463040, 2011680, 9265920, 2560320}, "ctr", paragraphs);
  if (s.subtitle)
    text_box(canvas, {1463040, 4754880, 9265920, 548640}, "t",
             text_paragraphs(attribution(*s.subtitle), 1800, theme.muted, false));
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Converting a double beyond the integer range is undefined, so values from 2^63 upwards are cut
// to the maximum first.
std::int64_t saturating_i64(double v) {
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

// Fits the picture into its area and centres it. Each error return comes before the two push_back
// calls, so a failure adds no media file or relationship, though the title and bullets are already
// on the canvas.
base::Status compose_image(const SlideSpec& s, SlideCanvas& canvas, const DeckTheme& theme, SlideContext& ctx) {
  title_block(canvas, s.title.value_or(""), theme);
  const std::vector<Bullet> items = normalize_bullets(s.bullets);
  std::int64_t area_x = kLeft;
  std::int64_t area_w = kWidth;
  if (!items.empty()) {
    bullet_list_box(canvas, {kLeft, kTop, 5181600, kPictureHeight}, items, theme);
    area_x = 6096000;
    area_w = 5455920;
  }
  if (!s.image) {
    ctx.warnings.push_back(slide_text(ctx.number) + " has the image layout but no image");
  } else {
    const std::string& written = *s.image;
    const std::filesystem::path path = PLEXA_TRY(ctx.pictures.resolve(written));
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    ext = ascii_lower(base::utf8::decode_lossy(ext));
    if (ext != "png" && ext != "jpg" && ext != "jpeg")
      return base::Error(written + ": only .png and .jpg images can be placed");
    std::string bytes = PLEXA_TRY_CTX(ctx.pictures.read(path), "reading " + written);
    // jpg is stored as jpeg because content_types declares only the png and jpeg extensions for
    // pictures.
    const std::string stored = ext == "png" ? "png" : "jpeg";
    const auto [w, h] = image_size(bytes);
    // The smaller ratio wins so that both sides fit. A 1600 x 900 picture without bullets:
    // min(6819.9, 5130.8) = 5130.8, giving about 8209280 x 4617720 at x = 1991360. Small pictures
    // are enlarged too.
    const double scale = std::min(static_cast<double>(area_w) / w, static_cast<double>(kPictureHeight) / h);
    const std::int64_t cx = saturating_i64(w * scale);
    const std::int64_t cy = saturating_i64(h * scale);
    const std::int64_t x = area_x + (area_w - cx) / 2;
    const std::int64_t y = kTop + (kPictureHeight - cy) / 2;
    // Both numbers are one past the current list length, so they must be taken before the
    // push_back calls. With two files stored, the next is image3.
    const std::string name = "image" + std::to_string(ctx.media.size() + 1) + "." + stored;
    const std::string id = "rId" + std::to_string(ctx.relationships.size() + 1);
    ctx.media.push_back(MediaFile{name, std::move(bytes)});
    ctx.relationships.push_back(relationship(id, "image", "../media/" + name));
    picture_shape(canvas, id, {x, y, cx, cy});
  }
  slide_number_box(canvas, ctx.number, theme);
  return base::ok();
}

// Reads a big-endian number; the caller makes sure that at + 3 lies inside b. The casts keep bytes
// from 0x80 up from being sign-extended.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} << 24 | std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 | std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

std::uint32_t be16(std::string_view b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} << 8 | std::uint32_t{static_cast<unsigned char>(b[at + 1])};
}

// 0xC4, 0xC8 and 0xCC are left out: they mark Huffman tables, a reserved code and arithmetic
// coding settings, not a frame header.
bool start_of_frame(unsigned char m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF);
}

std::pair<std::uint32_t, std::uint32_t> raw_image_size(std::string_view b) {
  constexpr std::pair<std::uint32_t, std::uint32_t> unknown{16, 9};
  // After the 8-byte signature come the length and type of the IHDR chunk, 4 bytes each, so the
  // width is at 16 and the height at 20.
  if (b.size() > 24 && b.starts_with("\x89PNG")) return {be32(b, 16), be32(b, 20)};
  if (b.size() < 12 || !b.starts_with("\xFF\xD8")) return unknown;
  std::size_t at = 2;
  while (at + 9 < b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) {
      ++at;
      continue;
    }
    const auto marker = static_cast<unsigned char>(b[at + 1]);
    if (start_of_frame(marker)) return {be16(b, at + 7), be16(b, at + 5)};
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 leads
    // to 20.
    at += 2 + be16(b, at + 2);
  }
  return unknown;
}

}  // namespace

// Each item weighs its characters plus 25, the sum is divided by 0.55, and a step needs both count
// and weight within its limits. Five items of 20 characters give 225 / 0.55 = 409, so 22 pt; with
// 40 characters each the weight is 590, so 20 pt. From 11 items on it is 15 pt.
std::int32_t bullet_size(std::span<const Bullet> items) {
  double total = 0;
  for (const Bullet& b : items) total += static_cast<double>(base::utf8::char_count(b.text) + 25);
  const auto weight = static_cast<std::uint64_t>(total / 0.55);
  const std::size_t n = items.size();
  if (n <= 5 && weight < 450) return 2200;
  if (n <= 7 && weight < 700) return 2000;
  if (n < 11 && weight < 1000) return 1800;
  return 1500;
}

// A header may state 0; raising it to 1 keeps compose_image from dividing by zero.
std::pair<std::uint32_t, std::uint32_t> image_size(std::string_view bytes) {
  auto [w, h] = raw_image_size(bytes);
  return {std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1)};
}

base::Status compose_slide(std::string_view layout, const SlideSpec& slide, SlideCanvas& canvas,
                           const DeckTheme& theme, SlideContext& context) {
  if (layout == "title") {
    compose_title(slide, canvas, theme);
  } else if (layout == "section") {
    compose_section(slide, canvas);
  } else if (layout == "two_column") {
    compose_two_column(slide, canvas, theme, context);
  } else if (layout == "table") {
    compose_table(slide, canvas, theme, context);
  } else if (layout == "quote") {
    compose_quote(slide, canvas, theme);
  } else if (layout == "image") {
    return compose_image(slide, canvas, theme, context);
  } else {
    compose_bullets(slide, canvas, theme, context);
  }
  return base::ok();
}

}  // namespace plexa::tools::office::pptx
