/*
 * Checks slide building at two levels. The text tests compare the exact XML of runs, paragraphs
 * and shapes. The layout tests send a JSON slide through compose, which runs compose_slide on a
 * fresh canvas, and then read back the positions, text, warnings, relationships and media it left
 * behind. Small hand-made PNG and JPEG headers stand in for pictures, since just the header is
 * needed to get a size. Expected positions are in EMU and many of them share the same edges, so
 * changing one layout constant can affect several tests.
 */
#include "tools/office/pptx/layouts.hpp"
#include "tools/office/pptx/shapes.hpp"
#include "tools/office/pptx/writer.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

namespace plexa::tools::office::pptx {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The expected run at a fixed size and colour. Flags go between sz and dirty and must bring their
// own leading space. The text must already be escaped.
std::string run(std::string_view text, std::string_view flags = "") {
  return "<a:r><a:rPr lang=\"en-GB\" sz=\"1800\"" + std::string(flags) +
         " dirty=\"0\"><a:solidFill><a:srgbClr val=\"112233\"/></a:solidFill></a:rPr><a:t>" + std::string(text) +
         "</a:t></a:r>";
}

TEST(PptxText, InlineBoldRuns) {
  struct Case {
    const char* name;
    const char* line;
    std::string expected;
  };
  const std::string b = " b=\"1\"";
  // The unpaired case shows that an open marker makes the rest of the line bold. "****" gives
  // three empty pieces and so no run.
  const Case cases[] = {
      {"bold in the middle", "Total **42** sales", run("Total ") + run("42", b) + run(" sales")},
      {"all bold", "**all bold**", run("all bold", b)},
      {"only markers", "****", ""},
      {"unpaired marker", "a **b", run("a ") + run("b", b)},
      {"escaped", "a & <b>", run("a &amp; &lt;b&gt;")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inline_runs(c.line, 1800, "112233", false, false), c.expected);
  }
  EXPECT_EQ(inline_runs("x", 1800, "112233", true, true), run("x", " b=\"1\" i=\"1\""));
}

TEST(PptxText, ParagraphsOfTextsBulletsAndNotes) {
  const std::string end = "<a:endParaRPr lang=\"en-GB\" sz=\"1800\" dirty=\"0\"/>";
  const std::string open = "<a:p><a:pPr algn=\"l\"><a:buNone/></a:pPr>";
  // A carriage return is dropped with its line feed, and the final line break adds no third
  // paragraph.
  EXPECT_EQ(text_paragraphs("one\r\ntwo\n", 1800, "112233", false),
            open + run("one") + end + "</a:p>" + open + run("two") + end + "</a:p>");
  // Empty text has no lines and gets a bare paragraph. A single line break counts as one blank
  // line and gets the usual paragraph properties, as does a line of markers alone.
  EXPECT_EQ(text_paragraphs("", 1800, "112233", false), "<a:p>" + end + "</a:p>");
  EXPECT_EQ(text_paragraphs("\n", 1800, "112233", false), open + end + "</a:p>");
  EXPECT_EQ(text_paragraphs("****", 1800, "112233", false), open + end + "</a:p>");

  DeckTheme theme = deck_theme({});
  // Level 4 checks that the margin keeps growing while size and colour stay those of level 1.
  const std::vector<Bullet> items{{"top", 0}, {"one", 1}, {"four", 4}};
  const std::string list = bullet_paragraphs(items, theme, 2000);
  EXPECT_EQ(list.find("<a:p><a:pPr marL=\"342900\" indent=\"-285750\"><a:spcBef><a:spcPts val=\"1000\"/></a:spcBef>"
                      "<a:buClr><a:srgbClr val=\"305AFF\"/></a:buClr><a:buFont typeface=\"Arial\"/>"
                      "<a:buChar char=\"\u2022\"/></a:pPr><a:r><a:rPr lang=\"en-GB\" sz=\"2000\" dirty=\"0\">"
                      "<a:solidFill><a:srgbClr val=\"1C2230\"/></a:solidFill></a:rPr><a:t>top</a:t></a:r></a:p>"),
            0u);
  EXPECT_NE(list.find("marL=\"685800\" indent=\"-285750\"><a:spcBef><a:spcPts val=\"400\"/>"), std::string::npos);
  EXPECT_NE(list.find("marL=\"1714500\""), std::string::npos);
  EXPECT_NE(list.find("<a:buChar char=\"\u2013\"/></a:pPr><a:r><a:rPr lang=\"en-GB\" sz=\"1700\" dirty=\"0\">"
                      "<a:solidFill><a:srgbClr val=\"5B6472\"/>"),
            std::string::npos);
  EXPECT_EQ(bullet_paragraphs({}, theme, 2000), "<a:p><a:endParaRPr lang=\"en-GB\" dirty=\"0\"/></a:p>");

  const std::string r = "<a:p><a:r><a:rPr lang=\"en-GB\" dirty=\"0\"/><a:t>";
  // The blank middle line stays as a paragraph with an empty run, so the spacing of the notes
  // survives.
  EXPECT_EQ(plain_paragraphs("first\n\nthird"),
            r + "first</a:t></a:r></a:p>" + r + "</a:t></a:r></a:p>" + r + "third</a:t></a:r></a:p>");
  EXPECT_EQ(plain_paragraphs(""), "");
}

TEST(PptxText, ShapesTakeConsecutiveIds) {
  SlideCanvas canvas;
  // The letters P and Q are not valid paragraphs; they show that the shape functions insert what
  // they are given unchanged.
  title_shape(canvas, {1, 2, 3, 4}, "b", "P");
  text_box(canvas, {5, 6, 7, 8}, "ctr", "Q");
  rect_shape(canvas, {0, 0, 9, 9}, "ABCDEF");
  picture_shape(canvas, "rId2", {1, 1, 2, 2});
  const std::vector<std::int64_t> widths{10, 20};
  table_frame(canvas, {0, 0, 30, 40}, widths, "<a:tr h=\"40\"/>");
  // Five shapes starting at id 2 use 2 to 6. A shape that took two ids, or none, would shift the
  // names checked below.
  EXPECT_EQ(canvas.next_id, 7u);
  const std::string& x = canvas.xml;
  EXPECT_EQ(x.find("<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Title 2\"/><p:cNvSpPr><a:spLocks noGrp=\"1\"/>"
                   "</p:cNvSpPr><p:nvPr><p:ph type=\"title\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"1\" "
                   "y=\"2\"/><a:ext cx=\"3\" cy=\"4\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr vert=\"horz\" "
                   "wrap=\"square\" lIns=\"0\" tIns=\"0\" rIns=\"0\" bIns=\"0\" anchor=\"b\"><a:normAutofit/>"
                   "</a:bodyPr><a:lstStyle/>P</p:txBody></p:sp>"),
            0u);
  EXPECT_NE(x.find("<p:cNvPr id=\"3\" name=\"Text 3\"/><p:cNvSpPr txBox=\"1\"/>"), std::string::npos);
  EXPECT_NE(x.find("anchor=\"ctr\"><a:normAutofit/></a:bodyPr><a:lstStyle/>Q</p:txBody>"), std::string::npos);
  EXPECT_NE(x.find("<p:cNvPr id=\"4\" name=\"Shape 4\"/>"), std::string::npos);
  EXPECT_NE(x.find("<p:cNvPr id=\"5\" name=\"Picture 5\"/>"), std::string::npos);
  EXPECT_NE(x.find("<a:blip r:embed=\"rId2\"/>"), std::string::npos);
  EXPECT_NE(x.find("<p:cNvPr id=\"6\" name=\"Table 6\"/>"), std::string::npos);
  EXPECT_NE(x.find("<p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"30\" cy=\"40\"/></p:xfrm>"), std::string::npos);
  EXPECT_NE(x.find("<a:tblGrid><a:gridCol w=\"10\"/><a:gridCol w=\"20\"/></a:tblGrid><a:tr h=\"40\"/></a:tbl>"),
            std::string::npos);
}

TEST(PptxLayout, BulletSizeFollowsTheAmountOfText) {
  auto items = [](std::size_t n, std::size_t chars) { return std::vector<Bullet>(n, Bullet{std::string(chars, 'x'), 0}); };
  struct Case {
    const char* name;
    std::vector<Bullet> items;
    std::int32_t size;
  };
  // Count and length can each lower the size. Five items of 20 characters stay at 2200, while a
  // sixth item or 30 characters per item brings 2000. Eleven items of a single character still
  // drop to 1500, so count alone is enough. The ten-item cases sit on either side of the last
  // length limit.
  const Case cases[] = {
      {"empty", {}, 2200},
      {"five of twenty", items(5, 20), 2200},
      {"six of twenty", items(6, 20), 2000},
      {"five long ones", items(5, 30), 2000},  // weight 500
      {"eight", items(8, 10), 1800},
      {"ten of 30 weigh 999 in floating point", items(10, 30), 1800},
      {"ten heavy", items(10, 40), 1500},
      {"eleven", items(11, 1), 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bullet_size(c.items), c.size);
  }
  // Characters, not bytes: 20 arrows weigh like 20 letters.
  std::string arrows;
  for (int i = 0; i < 20; ++i) arrows += "\u2192";
  // Each arrow takes three bytes in UTF-8, so a byte count would see 60 per item, more than the 30
  // that already lower the size.
  EXPECT_EQ(bullet_size(std::vector<Bullet>(5, Bullet{arrows, 0})), 2200);
}

// Builds the signature and the start of the IHDR chunk, with no checksum or image data. That
// suffices for image_size, but no viewer could open it.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  // The explicit length is needed because the text starts with zero bytes, at which a plain
  // literal would end. The value 13 is the length of the IHDR data: two 4-byte sizes and the 5
  // bytes added last.
  b += std::string("\0\0\0\x0dIHDR", 8);
  // PNG stores numbers with the highest byte first, so 1000 is written as 00 00 03 E8.
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xFF);
  b += std::string(5, '\0');
  return b;
}

TEST(PptxLayout, ImageSizeFromHeaders) {
  std::string jpeg = "\xFF\xD8";
  // The segment length of 4 includes its own two bytes, so two payload bytes follow. A reader that
  // gets this wrong misses the frame behind it.
  jpeg += std::string("\xFF\xE0\x00\x04\x00\x00", 6);           // a segment to skip
  // A JPEG frame gives the height before the width: 01E0 is 480 and 0280 is 640.
  jpeg += std::string("\xFF\xC2\x00\x11\x08\x01\xE0\x02\x80", 9);  // progressive frame, 640 x 480
  jpeg += std::string(8, '\0');
  struct Case {
    const char* name;
    std::string bytes;
    std::pair<std::uint32_t, std::uint32_t> size;
  };
  // Unreadable input never fails; it gives 16 by 9, a usable ratio. The 11-byte JPEG gets this too
  // although its size fields are complete, so the padding added to the other JPEG samples matters.
  // A zero width is raised to 1, which keeps later ratio arithmetic from dividing by zero.
  const Case cases[] = {
      {"png", png_header(1000, 500), {1000, 500}},
      {"png zero width", png_header(0, 7), {1, 7}},
      {"jpeg", jpeg, {640, 480}},
      {"jpeg of 11 bytes", std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80", 11), {16, 9}},
      {"jpeg without a frame", std::string("\xFF\xD8") + std::string(40, 'x'), {16, 9}},
      {"gif", "GIF89a" + std::string(40, '\0'), {16, 9}},
      {"empty", "", {16, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_size(c.bytes), c.size);
  }
}

// One composed slide, for checks of its shapes.
struct Composed {
  base::Status status;
  SlideCanvas canvas;
  // Holds the place of the layout relationship, so the first picture gets rId2 as it would in a
  // real deck.
  std::vector<std::string> rels{"layout"};
  std::vector<MediaFile> media;
  std::vector<std::string> warnings;
};

Composed compose(std::string_view layout, const json& slide, const PictureSource& resolver = {},
                 const ThemeSpec& theme = {}) {
  Composed c;
  SlideSpec spec = base::record::from_value<SlideSpec>(slide).take_value();
  // The context is built from members of c, and the tests later read there what compose_slide
  // added. The number 3 is the slide number that appears in the expected warnings.
  SlideContext ctx{3, c.rels, c.media, c.warnings, resolver};
  c.status = compose_slide(layout, spec, c.canvas, deck_theme(theme), ctx);
  return c;
}

// The (x, y, cx, cy) of every shape, in drawing order.
std::vector<std::array<std::int64_t, 4>> boxes(const std::string& xml) {
  std::vector<std::array<std::int64_t, 4>> out;
  // Matches the inner elements, so table frames are found along with ordinary shapes. Negative
  // values would not match and the shape would be missing from the list. The pattern is compiled
  // once and reused.
  static const std::regex re(R"re(<a:off x="(\d+)" y="(\d+)"/><a:ext cx="(\d+)" cy="(\d+)"/>)re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3]), std::stoll((*it)[4])});
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PptxLayout, BulletSlidesWarnPastEightItems) {
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back("item");
  json eight = nine;
  eight.erase(eight.begin());
  json twelve = nine;
  for (int i = 0; i < 3; ++i) twelve.push_back("item");

  // Nine is the first count that warns and eight the last that doesn't. Two columns of twelve stay
  // silent, so the limit belongs to the single-list layout.
  EXPECT_EQ(compose("bullets", {{"bullets", nine}}).warnings,
            std::vector<std::string>{"slide 3 has 9 bullets; consider splitting it"});
  EXPECT_TRUE(compose("bullets", {{"bullets", eight}}).warnings.empty());
  EXPECT_TRUE(compose("two_column", {{"left", twelve}, {"right", twelve}}).warnings.empty());
  // Any other name is the bullets composition.
  EXPECT_EQ(compose("chart", {{"bullets", nine}}).warnings.size(), 1u);
}

TEST(PptxLayout, BulletBoxSitsBelowTheSubtitle) {
  const auto with = boxes(compose("bullets", {{"title", "T"}, {"subtitle", "S"}, {"bullets", {"a"}}}).canvas.xml);
  ASSERT_EQ(with.size(), 5u);  // title, underline, subtitle, list, slide number
  // Both list boxes end at 6309360, just above the slide number at 6400800. The subtitle pushes
  // the top down by 640080 and the height shrinks by the same amount.
  EXPECT_EQ(with[3], (std::array<std::int64_t, 4>{640080, 2331720, 10911840, 3977640}));
  EXPECT_EQ(with[4], (std::array<std::int64_t, 4>{10637520, 6400800, 914400, 274320}));
  const auto without = boxes(compose("bullets", {{"title", "T"}}).canvas.xml);
  // A slide without bullets still gets its list box: title, underline, list, slide number.
  ASSERT_EQ(without.size(), 4u);
  EXPECT_EQ(without[2], (std::array<std::int64_t, 4>{640080, 1691640, 10911840, 4617720}));
}

TEST(PptxLayout, TwoColumnsWithAndWithoutHeadings) {
  const auto c = compose("two_column", {{"left_title", "Pros"}, {"left", {"a"}}, {"right", {"b"}}});
  const auto b = boxes(c.canvas.xml);
  // Title, underline, left heading, left list, right list, slide number. The missing right heading
  // adds no shape, but the missing title still does.
  ASSERT_EQ(b.size(), 6u);
  // The columns leave a gap of 365760 and the right one ends at 11551920, in line with the title.
  // The heading takes 457200 plus a gap of 91440 from its own list, while the right list starts at
  // the top. Both lists end at 6309360.
  EXPECT_EQ(b[2], (std::array<std::int64_t, 4>{640080, 1691640, 5273040, 457200}));
  EXPECT_EQ(b[3], (std::array<std::int64_t, 4>{640080, 2240280, 5273040, 4069080}));
  EXPECT_EQ(b[4], (std::array<std::int64_t, 4>{6278880, 1691640, 5273040, 4617720}));
  EXPECT_NE(c.canvas.xml.find("b=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"305AFF\"/></a:solidFill></a:rPr>"
                              "<a:t>Pros</a:t>"),
            std::string::npos);
}

TEST(PptxLayout, Tables) {
  {
    SCOPED_TRACE("3 rows of up to 7 columns, a ragged row padded");
    const auto c = compose("table", {{"rows", json::parse(R"([["h1","h2","h3","h4","h5","h6","h7"],[12.5,null,"A & B"],[true]])")}});
    const std::string& x = c.canvas.xml;
    // 10911840 divided by 7 is 1558834 with a remainder that is dropped. The frame below uses the
    // sum of the columns, 10911838, so frame and grid agree.
    EXPECT_EQ(count(x, "<a:gridCol w=\"1558834\"/>"), 7u);
    EXPECT_EQ(count(x, "<a:tc>"), 21u);
    EXPECT_EQ(count(x, "<a:tr h=\"411480\">"), 3u);
    EXPECT_NE(x.find("<p:xfrm><a:off x=\"640080\" y=\"1691640\"/><a:ext cx=\"10911838\" cy=\"1234440\"/></p:xfrm>"),
              std::string::npos);
    // Seven columns bring the smaller text size; the one-cell table at the end of this test gets
    // 1500.
    EXPECT_NE(x.find("sz=\"1200\" b=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"FFFFFF\"/></a:solidFill></a:rPr>"
                     "<a:t>h1</a:t>"),
              std::string::npos);
    EXPECT_NE(x.find("<a:t>12.5</a:t>"), std::string::npos);
    EXPECT_NE(x.find("<a:t>A &amp; B</a:t>"), std::string::npos);
    EXPECT_NE(x.find("<a:t>true</a:t>"), std::string::npos);
    // Header in the accent, odd rows on the background, even rows on the panel;
    // padded cells keep their fill and borders.
    EXPECT_EQ(count(x, "<a:srgbClr val=\"305AFF\"/></a:solidFill></a:tcPr>"), 7u);
    // The pattern includes the closing tcPr, so it counts cell fills and not the header's text,
    // which has the same white.
    EXPECT_EQ(count(x, "<a:srgbClr val=\"FFFFFF\"/></a:solidFill></a:tcPr>"), 7u);
    EXPECT_EQ(count(x, "<a:srgbClr val=\"F4F6FA\"/></a:solidFill></a:tcPr>"), 7u);
    EXPECT_EQ(count(x, "<a:lnB w=\"9525\" cmpd=\"sng\"><a:solidFill><a:srgbClr val=\"D5DAE3\"/></a:solidFill></a:lnB>"),
              21u);
    // Empty cells: the null and four padded ones in the second row, six padded ones in the third.
    EXPECT_EQ(count(x, "<a:endParaRPr lang=\"en-GB\" dirty=\"0\"/>"), 11u);
    EXPECT_TRUE(c.warnings.empty());
  }
  {
    SCOPED_TRACE("15 rows warn and are all drawn");
    json rows = json::array();
    // The braces make each row an array with one number.
    for (int i = 0; i < 15; ++i) rows.push_back({i});
    const auto c = compose("table", {{"rows", rows}});
    EXPECT_EQ(c.warnings, std::vector<std::string>{"slide 3 has 15 table rows; split it so it fits"});
    // The height is 15 times 411480. Starting at 1691640, the table runs beyond the slide's height
    // of 6858000, hence the warning, but no row is dropped.
    EXPECT_NE(c.canvas.xml.find("<a:ext cx=\"10911840\" cy=\"6172200\"/>"), std::string::npos);
    EXPECT_NE(c.canvas.xml.find("sz=\"1200\""), std::string::npos);
  }
  {
    SCOPED_TRACE("no rows");
    const auto c = compose("table", {{"title", "Empty"}});
    EXPECT_EQ(c.warnings, std::vector<std::string>{"slide 3 has the table layout but no rows"});
    EXPECT_EQ(c.canvas.xml.find("graphicFrame"), std::string::npos);
    // Title, underline and slide number remain, so a table slide without rows is still a complete
    // slide.
    EXPECT_EQ(boxes(c.canvas.xml).size(), 3u);
  }
  {
    SCOPED_TRACE("small tables use 1500");
    EXPECT_NE(compose("table", {{"rows", json::parse(R"([["a"]])")}}).canvas.xml.find("sz=\"1500\" b=\"1\""), std::string::npos);
  }
}

TEST(PptxLayout, Quotes) {
  struct Case {
    const char* name;
    json slide;
    std::vector<std::string> present;
  };
  const std::string quote_box = "<a:off x=\"1463040\" y=\"2011680\"/>";
  // The size drops just past 160 characters. Leading spaces, hyphens and dashes in the attribution
  // are replaced by one em dash, so a dash is never doubled, and a subtitle of dashes alone leaves
  // just that dash and a space. An empty quote keeps its box with one empty paragraph. A title
  // becomes the slide's title when there is a quote, and otherwise serves as the quote in an
  // ordinary text box.
  const Case cases[] = {
      {"160 characters", {{"quote", std::string(160, 'q')}}, {"sz=\"3200\" i=\"1\""}},
      {"161 characters", {{"quote", std::string(161, 'q')}}, {"sz=\"2600\" i=\"1\""}},
      {"dash attribution", {{"quote", "Q"}, {"subtitle", "\u2014 Ada"}}, {"<a:t>\u2014 Ada</a:t>"}},
      {"double hyphen attribution", {{"quote", "Q"}, {"subtitle", " -- Ada"}}, {"<a:t>\u2014 Ada</a:t>"}},
      {"only dashes", {{"quote", "Q"}, {"subtitle", "\u2013-"}}, {"<a:t>\u2014 </a:t>"}},
      {"empty quote",
       {{"quote", ""}},
       {quote_box + "<a:ext cx=\"9265920\" cy=\"2560320\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>"
                    "<a:noFill/></p:spPr><p:txBody><a:bodyPr wrap=\"square\" lIns=\"0\" tIns=\"0\" rIns=\"0\" "
                    "bIns=\"0\" anchor=\"ctr\"><a:normAutofit/></a:bodyPr><a:lstStyle/><a:p><a:endParaRPr "
                    "lang=\"en-GB\" sz=\"3200\" dirty=\"0\"/></a:p></p:txBody>"}},
      {"title over the quote", {{"quote", "Q"}, {"title", "Said"}}, {"name=\"Title 2\"", "<a:t>Said</a:t>", "<a:t>\u201C</a:t>"}},
      {"title is the quote", {{"title", "Said"}}, {"name=\"Text 2\"", "i=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"1C2230\"/></a:solidFill></a:rPr><a:t>Said</a:t>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto composed = compose("quote", c.slide);
    for (const std::string& p : c.present) EXPECT_NE(composed.canvas.xml.find(p), std::string::npos) << p;
    // Quote slides carry no slide number in any of these cases.
    EXPECT_EQ(composed.canvas.xml.find("slidenum"), std::string::npos);
  }
}

TEST(PptxLayout, TitleAndSectionSlides) {
  const auto t = compose("title", {{"title", "Deck"}, {"subtitle", "Q3"}, {"bullets", {"ignored"}}});
  // Side strip over the full slide height, accent bar, title, subtitle. The exact list also shows
  // that a title slide has no slide number and no list box, although bullets were given.
  EXPECT_EQ(boxes(t.canvas.xml), (std::vector<std::array<std::int64_t, 4>>{{0, 0, 164592, 6858000},
                                                                            {914400, 1965960, 1097280, 73152},
                                                                            {914400, 2148840, 10363200, 1463040},
                                                                            {914400, 3703320, 10363200, 914400}}));
  EXPECT_EQ(t.canvas.xml.find("ignored"), std::string::npos);
  EXPECT_NE(t.canvas.xml.find("sz=\"4400\" b=\"1\""), std::string::npos);
  const auto s = compose("section", {{"title", "Part 2"}, {"subtitle", "Costs"}});
  // Section text is light even in this light deck, where other text is dark.
  EXPECT_NE(s.canvas.xml.find("sz=\"4000\" b=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"FFFFFF\"/>"), std::string::npos);
  EXPECT_NE(s.canvas.xml.find("<a:srgbClr val=\"E6EBFF\"/></a:solidFill></a:rPr><a:t>Costs</a:t>"), std::string::npos);
}

class PptxImageTest : public ::testing::Test {
 protected:
  // Pictures read as the tool reads them, beneath the test folder.
  PictureSource resolver() {
    if (!tools_) tools_.emplace(LocalTools::create(dir_.path(), true, false).take_value());
    const LocalTools& tools = *tools_;
    return {[&tools](std::string_view p) -> base::Result<fs::path> {
              if (p.starts_with("..")) return base::Error(std::string(p) + " is outside");
              return tools.workspace() / p;
            },
            workspace_pictures(tools).read};
  }
  testing::TempDir dir_;
  std::optional<LocalTools> tools_;
};

TEST_F(PptxImageTest, PlacesAPictureCentredInItsArea) {
  dir_.write("wide.png", png_header(1000, 500));
  const auto c = compose("image", {{"image", "wide.png"}}, resolver());
  ASSERT_TRUE(c.status.ok()) << c.status.error().to_string();
  ASSERT_EQ(c.media.size(), 1u);
  EXPECT_EQ(c.media[0].name, "image1.png");
  // The bytes are copied unchanged; a file with nothing but a header passes, so the picture is not
  // decoded.
  EXPECT_EQ(c.media[0].bytes, png_header(1000, 500));
  EXPECT_EQ(c.rels.back(),
            "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "image\" Target=\"../media/image1.png\"/>");
  const auto b = boxes(c.canvas.xml);
  ASSERT_EQ(b.size(), 4u);  // title, underline, picture, slide number
  // The picture is twice as wide as high, so the height of 4617720 is the limit and the width
  // becomes 9235440. Half of the remaining 1676400 is added to the left edge: 640080 + 838200 =
  // 1478280.
  EXPECT_EQ(b[2], (std::array<std::int64_t, 4>{1478280, 1691640, 9235440, 4617720}));

  // Height 0320 is 800 and width 0190 is 400. The upper-case extension shows that case is ignored,
  // and the stored name becomes jpeg.
  dir_.write("tall.JPG", std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x03\x20\x01\x90", 11) + std::string(8, '\0'));
  const auto tall = compose("image", {{"image", "tall.JPG"}, {"bullets", {"a", "b"}}}, resolver());
  ASSERT_TRUE(tall.status.ok()) << tall.status.error().to_string();
  EXPECT_EQ(tall.media[0].name, "image1.jpeg");
  const auto tb = boxes(tall.canvas.xml);
  ASSERT_EQ(tb.size(), 5u);  // title, underline, list, picture, number
  // With bullets the list takes the left part and is drawn first; the picture gets the area from
  // 6096000 to the right edge.
  EXPECT_EQ(tb[2], (std::array<std::int64_t, 4>{640080, 1691640, 5181600, 4617720}));
  // 400 x 800 in the right-hand area: height bound.
  EXPECT_EQ(tb[3], (std::array<std::int64_t, 4>{6096000 + (5455920 - 2308860) / 2, 1691640, 2308860, 4617720}));
}

TEST_F(PptxImageTest, RefusalsAndWarnings) {
  dir_.write("photo.gif", "GIF89a");
  dir_.write("photo", "x");
  // A folder and a pipe with picture names pass the extension check, so the refusal has to come
  // from the reading step.
  dir_.mkdir("folder.png");
  // Pictures are read beneath the workspace and only from regular files: a
  // FIFO is refused at once, a link is not followed.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  // The link's target is a valid picture inside the same test folder, so it is refused for being a
  // link and not for where it leads.
  dir_.write("elsewhere/secret.png", png_header(10, 10));
  fs::create_symlink(dir_ / "elsewhere/secret.png", dir_ / "link.png");
  struct Case {
    const char* name;
    const char* image;
    const char* error;
  };
  // The messages show which step refused: the path check, then the extension, then the read. The
  // error numbers are those of Linux.
  const Case cases[] = {
      {"outside", "../x.png", "../x.png is outside"},
      {"gif", "photo.gif", "photo.gif: only .png and .jpg images can be placed"},
      {"no extension", "photo", "photo: only .png and .jpg images can be placed"},
      {"missing", "missing.png", "reading missing.png: No such file or directory (os error 2)"},
      {"folder", "folder.png", "reading folder.png: Is a directory (os error 21)"},
      {"fifo", "pipe.png", "reading pipe.png: not a regular file"},
      {"link", "link.png", "reading link.png: Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto composed = compose("image", {{"image", c.image}}, resolver());
    ASSERT_FALSE(composed.status.ok());
    EXPECT_EQ(composed.status.error().to_string(), c.error);
    // A refused picture leaves no media entry behind.
    EXPECT_TRUE(composed.media.empty());
  }
  // A missing image field is just a warning, unlike an image that can't be read, and the slide
  // keeps its title, underline and number.
  const auto none = compose("image", {{"title", "No picture"}}, resolver());
  ASSERT_TRUE(none.status.ok());
  EXPECT_EQ(none.warnings, std::vector<std::string>{"slide 3 has the image layout but no image"});
  EXPECT_EQ(boxes(none.canvas.xml).size(), 3u);
}

}  // namespace
}  // namespace plexa::tools::office::pptx
