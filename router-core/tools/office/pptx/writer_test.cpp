/*
 * Writes real .pptx files into a temporary folder and checks what an independent Python reader
 * finds in them, rather than comparing XML. The fixture supplies the picture source, the write
 * call and the reader, and its small helpers pull texts, shape names and titles out of the
 * reader's JSON. The tests cover a full deck, the choice of layout, relationship numbering,
 * escaping and failures that must leave an existing file alone. The last one opens the full deck
 * with LibreOffice and runs only when its environment variable is set.
 */
#include "tools/office/pptx/writer.hpp"

#include "testing/temp_dir.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::tools::office::pptx {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A small real PNG (40 x 20, one colour), so that readers that decode
// pictures can open it too.
void copy_png(const fs::path& to) {
  // The target may lie in a folder such as pics/ that does not exist yet.
  fs::create_directories(to.parent_path());
  fs::copy_file(fs::path(PLEXA_SOURCE_DIR) / "router-core/tools/office/pptx/testdata/chart.png", to,
                fs::copy_options::overwrite_existing);
}

// Every layout once, with notes, a picture, a table and two warnings.
json full_deck() {
  // Nine bullets are enough to draw the "consider splitting it" warning.
  json bullets = json::array();
  for (int i = 1; i <= 9; ++i) bullets.push_back("Point " + std::to_string(i));
  // Only the section slide and the last one name their layout; the others leave it to
  // chosen_layout. The last asks for a table without rows, which gives the second warning.
  return {
      {"path", "ignored.pptx"},
      {"theme", {{"accent", "#12ab34"}, {"font", "Inter"}}},
      {"slides",
       {
           {{"title", "Q3 Review"}, {"subtitle", "Finance & Ops"}, {"notes", "Welcome everyone\n\nthen start"}},
           {{"title", "Highlights"}, {"bullets", bullets}},
           {{"layout", "section"}, {"title", "Numbers"}},
           {{"title", "Revenue"}, {"rows", json::parse(R"([["Region", "Q3"], ["North", 12.5], ["South", null]])")}},
           {{"title", "Compare"}, {"left_title", "Pros"}, {"left", {"fast"}}, {"right", {"cheap", "  - small"}}},
           {{"quote", "Simplicity is **prerequisite**"}, {"subtitle", "-- Dijkstra"}},
           {{"title", "Chart"}, {"image", "pics/chart.png"}, {"notes", "Point at the **peak**"}},
           {{"layout", "table"}, {"title", "Later"}},
       }},
  };
}

// Tests write first and read afterwards; pictures must be copied into dir_ before the write that
// places them.
class PptxWriterTest : public ::testing::Test {
 protected:
  // Pictures read as the tool reads them, beneath the test folder.
  PictureSource pictures() {
    // Created once and then kept, because the sources handed out refer to it; creating it anew on
    // each call would leave earlier ones dangling.
    if (!tools_) tools_.emplace(LocalTools::create(dir_.path(), true, false).take_value());
    const LocalTools& tools = *tools_;
    return {[&tools](std::string_view p) -> base::Result<fs::path> {
              if (p.find("..") != std::string_view::npos) return base::Error(std::string(p) + " is outside this workspace");
              return tools.workspace() / p;
            },
            workspace_pictures(tools).read};
  }

  base::Result<std::string> write(const json& input, const std::string& name = "deck.pptx") {
    return write_presentation(input, dir_ / name, pictures());
  }

  // What the package reader found in each file; fails the test on any
  // structural problem.
  std::vector<json> read_all(const std::vector<std::string>& names) {
    const fs::path script = fs::path(PLEXA_SOURCE_DIR) / "router-core/tools/office/pptx/testdata/read_pptx.py";
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back((dir_ / n).string());
    // One Python run reads all the files, so a table of decks costs a single interpreter start.
    test::Run r = test::python(script, paths);
    EXPECT_EQ(r.status, 0) << r.out;
    // Parsing without exceptions turns broken reader output into a discarded value, reported below
    // as a test failure together with the output itself.
    json out = json::parse(r.out, nullptr, false);
    if (out.is_discarded() || out.size() != names.size()) {
      ADD_FAILURE() << r.out;
      // One empty object per name keeps the vector at the length callers index into, such as [0]
      // in read().
      return std::vector<json>(names.size(), json::object());
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(out[i]["problems"], json::array()) << names[i] << ": " << out[i]["problems"].dump(1);
    return out;
  }

  json read(const std::string& name = "deck.pptx") { return read_all({name})[0]; }

  // One entry per paragraph, not per shape; shapes without a "text" key add nothing.
  static std::vector<std::string> texts(const json& slide) {
    std::vector<std::string> out;
    for (const json& shape : slide["shapes"])
      if (shape.contains("text"))
        for (const json& p : shape["text"]) out.push_back(p.get<std::string>());
    return out;
  }

  static std::vector<std::string> shape_names(const json& slide) {
    std::vector<std::string> out;
    for (const json& shape : slide["shapes"]) out.push_back(shape["name"].get<std::string>());
    return out;
  }

  // Takes the first paragraph of the first shape marked as title; a slide without such a shape,
  // like the quote slide, gives nullopt.
  static std::optional<std::string> title(const json& slide) {
    for (const json& shape : slide["shapes"])
      if (shape["title"].get<bool>()) return shape["text"][0].get<std::string>();
    return std::nullopt;
  }

  // Declared before tools_, so it is destroyed after it and the folder outlasts the tools that
  // work in it.
  testing::TempDir dir_;
  std::optional<LocalTools> tools_;
};

TEST_F(PptxWriterTest, AFullDeckOpensWithEverySlideInPlace) {
  copy_png(dir_ / "pics/chart.png");
  const json input = full_deck();
  auto summary = write(input);
  ASSERT_TRUE(summary.ok()) << summary.error().to_string();
  // The warnings are joined by "; ", and the first also has a semicolon of its own, so the text
  // cannot simply be split at it.
  EXPECT_EQ(*summary,
            "8 slides with speaker notes. Check: slide 2 has 9 bullets; consider splitting it; slide 8 has the "
            "table layout but no rows");
  // A finished write leaves no temporary file beside the deck.
  EXPECT_FALSE(fs::exists(dir_ / "deck.tmp-office"));

  const json deck = read();
  // In EMU, 914400 to the inch: 13.333 by 7.5 inches, which is 16:9.
  EXPECT_EQ(deck["size"], json({12192000, 6858000}));
  EXPECT_EQ(deck["title"], "Q3 Review");
  // The accent comes back without its hash and in capitals, and dk1 is the light theme's text
  // colour.
  EXPECT_EQ(deck["theme"], json({{"accent1", "12AB34"}, {"dk1", "1C2230"}, {"font", "Inter"}}));
  const json& slides = deck["slides"];
  ASSERT_EQ(slides.size(), 8u);
  for (const json& s : slides) EXPECT_EQ(s["layout"], "ppt/slideLayouts/slideLayout1.xml");

  EXPECT_EQ(title(slides[0]), "Q3 Review");
  EXPECT_EQ(texts(slides[0]), (std::vector<std::string>{"Q3 Review", "Finance & Ops"}));
  // The number in a shape name runs on across kinds, starting at 2 on each slide.
  EXPECT_EQ(shape_names(slides[0]), (std::vector<std::string>{"Shape 2", "Shape 3", "Title 4", "Text 5"}));
  // The blank line in the notes survives as an empty paragraph.
  EXPECT_EQ(slides[0]["notes"], json({"Welcome everyone", "", "then start"}));

  EXPECT_EQ(title(slides[1]), "Highlights");
  std::vector<std::string> expected{"Highlights"};
  for (int i = 1; i <= 9; ++i) expected.push_back("Point " + std::to_string(i));
  // The slide's own number is the last text; the title slide above has none.
  expected.push_back("2");
  EXPECT_EQ(texts(slides[1]), expected);
  EXPECT_TRUE(slides[1]["notes"].is_null());

  // A section slide is filled with the accent, other slides with the theme background.
  EXPECT_EQ(slides[2]["background"], "12AB34");
  EXPECT_EQ(slides[1]["background"], "FFFFFF");
  EXPECT_EQ(title(slides[2]), "Numbers");

  // The table follows the title and one plain shape. Its cells are all text: 12.5 becomes "12.5"
  // and null an empty cell.
  const json& table = slides[3]["shapes"][2];
  EXPECT_EQ(table["kind"], "graphicFrame");
  EXPECT_EQ(table["table"], json::parse(R"([["Region", "Q3"], ["North", "12.5"], ["South", ""]])"));

  // No right_title was given, so nothing stands between "fast" and "cheap"; "  - small" has lost
  // its marker.
  EXPECT_EQ(texts(slides[4]), (std::vector<std::string>{"Compare", "Pros", "fast", "cheap", "small", "5"}));

  // A quote slide has no title shape. The bold markers are gone from the text and the leading "--"
  // has become a dash.
  EXPECT_EQ(title(slides[5]), std::nullopt);
  EXPECT_EQ(texts(slides[5]),
            (std::vector<std::string>{"\u201C", "Simplicity is prerequisite", "\u2014 Dijkstra"}));

  const json& picture = slides[6]["shapes"][2];
  EXPECT_EQ(picture["kind"], "pic");
  EXPECT_EQ(picture["picture"], "ppt/media/image1.png");
  // The 40 x 20 picture keeps its 2:1 shape, 9235440 by 4617720, and is centred in a width of
  // 10911840: half the spare 1676400 is 838200, so its left edge is at 1478280.
  EXPECT_EQ(picture["box"], json({640080 + (10911840 - 9235440) / 2, 1691640, 9235440, 4617720}));
  // Notes are plain text, so the stars stay.
  EXPECT_EQ(slides[6]["notes"], json({"Point at the **peak**"}));

  // Without rows no table is placed; just the title and the slide number remain.
  EXPECT_EQ(texts(slides[7]), (std::vector<std::string>{"Later", "8"}));
}

TEST_F(PptxWriterTest, LayoutChoiceWithoutALayoutName) {
  copy_png(dir_ / "p.png");
  struct Case {
    const char* name;
    json slides;
    std::vector<std::string> last_slide_shapes;
  };
  // Where a title slide comes first, it keeps the slide under test clear of the rule for opening
  // slides. Layout names are matched exactly: "Title" gives the same shapes as a bullets slide,
  // and without a warning.
  const Case cases[] = {
      {"only a title after the first: bullets with an empty list",
       {{{"title", "A"}}, {{"title", "B"}}},
       {"Title 2", "Shape 3", "Text 4", "Text 5"}},
      {"rows win over an image", {{{"title", "A"}}, {{"rows", json::parse(R"([["x"]])")}, {"image", "p.png"}}},
       {"Title 2", "Shape 3", "Table 4", "Text 5"}},
      {"an image wins over a quote", {{{"title", "A"}}, {{"image", "p.png"}, {"quote", "q"}}},
       {"Title 2", "Shape 3", "Picture 4", "Text 5"}},
      {"an empty quote is still a quote", {{{"title", "A"}}, {{"quote", ""}}}, {"Text 2", "Text 3"}},
      {"columns", {{{"title", "A"}}, {{"right", {"r"}}}}, {"Title 2", "Shape 3", "Text 4", "Text 5", "Text 6"}},
      {"a capital T is no title layout", {{{"layout", "Title"}, {"title", "A"}}},
       {"Title 2", "Shape 3", "Text 4", "Text 5"}},
      {"a first slide with bullets is a bullets slide", {{{"title", "A"}, {"bullets", {"x"}}}},
       {"Title 2", "Shape 3", "Text 4", "Text 5"}},
      {"a first slide with only a title is a title slide", {{{"title", "A"}}},
       {"Shape 2", "Shape 3", "Title 4"}},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files.push_back("deck" + std::to_string(files.size()) + ".pptx");
    auto summary = write({{"slides", c.slides}}, files.back());
    ASSERT_TRUE(summary.ok()) << summary.error().to_string();
    // An exact match also proves that no case raised a warning; the wording stays "1 slides" for a
    // single slide.
    EXPECT_EQ(*summary, std::to_string(c.slides.size()) + " slides");
  }
  // Read only after all the decks are written, in one go; files and cases share their index.
  const std::vector<json> decks = read_all(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(decks[i]["slides"].size(), cases[i].slides.size());
    EXPECT_EQ(shape_names(decks[i]["slides"].back()), cases[i].last_slide_shapes);
  }
}

TEST_F(PptxWriterTest, PictureAndNotesRelationshipIds) {
  copy_png(dir_ / "a.png");
  // The third slide's notes are only blanks and must count as none; the fourth places the first
  // slide's picture again.
  auto summary = write({{"slides",
                         {{{"layout", "image"}, {"title", "Pic"}, {"image", "a.png"}, {"notes", "n"}},
                          {{"title", "Text"}, {"notes", "m"}},
                          {{"title", "Blank notes"}, {"notes", "  \n \n"}},
                          {{"image", "a.png"}}}}});
  ASSERT_TRUE(summary.ok()) << summary.error().to_string();
  EXPECT_EQ(*summary, "4 slides with speaker notes");
  const json deck = read();
  EXPECT_TRUE(deck["slides"][2]["notes"].is_null());
  // Pictures are numbered across the deck, so the second one is image2 although it sits on slide
  // 4.
  EXPECT_EQ(deck["slides"][3]["shapes"][2]["picture"], "ppt/media/image2.png");
  // Both slides show the same file: it is stored twice.
  std::vector<std::string> parts = deck["parts"];
  // Notes parts take the number of their slide.
  EXPECT_NE(std::find(parts.begin(), parts.end(), "ppt/notesSlides/notesSlide2.xml"), parts.end());
  EXPECT_EQ(std::find(parts.begin(), parts.end(), "ppt/notesSlides/notesSlide3.xml"), parts.end());

  // Picture before notes: the notes take the next free id, rId3 here and rId2 on the slide without
  // a picture.
  EXPECT_EQ(deck["slides"][0]["rels"], json::parse(R"([["rId1", "slideLayout", "ppt/slideLayouts/slideLayout1.xml"],
      ["rId2", "image", "ppt/media/image1.png"], ["rId3", "notesSlide", "ppt/notesSlides/notesSlide1.xml"]])"));
  EXPECT_EQ(deck["slides"][1]["rels"], json::parse(R"([["rId1", "slideLayout", "ppt/slideLayouts/slideLayout1.xml"],
      ["rId2", "notesSlide", "ppt/notesSlides/notesSlide2.xml"]])"));
}

TEST_F(PptxWriterTest, DarkThemeAndEscapedText) {
  // The \x01 is a character XML 1.0 does not allow, so it must be dropped, leaving "az"; the other
  // special characters must read back unchanged.
  auto summary = write({{"theme", {{"dark", true}, {"font", "A&B \"Sans\""}}},
                        {"slides", {{{"title", "<Tom & \"Jerry\">"}, {"bullets", {"a\x01z", "x > y"}}}}}});
  ASSERT_TRUE(summary.ok()) << summary.error().to_string();
  const json deck = read();
  // Black, not the light F2F4F7 that the dark theme uses for its text.
  EXPECT_EQ(deck["theme"]["dk1"], "000000");
  EXPECT_EQ(deck["theme"]["font"], "A&B \"Sans\"");
  EXPECT_EQ(deck["title"], "<Tom & \"Jerry\">");
  EXPECT_EQ(deck["slides"][0]["background"], "111318");
  EXPECT_EQ(texts(deck["slides"][0]), (std::vector<std::string>{"<Tom & \"Jerry\">", "az", "x > y", "1"}));
}

TEST_F(PptxWriterTest, FailuresWriteNothing) {
  // An earlier file at the output path shows that a failed call neither replaces nor truncates it.
  dir_.write("old.pptx", "previous deck");
  struct Case {
    const char* name;
    json input;
    const char* error;
  };
  // The picture cases fail on slide 2, after slide 1 has been built, and the message names that
  // slide. No a.gif exists here, yet the error speaks of its type, so the extension is judged
  // before the file is read.
  const Case cases[] = {
      {"no slides", json::object(), "a presentation needs at least one slide"},
      {"empty slides", {{"slides", json::array()}}, "a presentation needs at least one slide"},
      {"slides as text", {{"slides", "one"}},
       "invalid presentation: expected `slides`: invalid type: string \"one\", expected a sequence"},
      {"not an object", 42, "invalid presentation: expected `slides`: invalid type: integer `42`, expected struct Spec"},
      {"missing picture", {{"slides", {{{"title", "A"}}, {{"image", "gone.png"}}}}},
       "slide 2: reading gone.png: No such file or directory (os error 2)"},
      {"picture outside", {{"slides", {{{"title", "A"}}, {{"image", "../x.png"}}}}}, "slide 2: ../x.png is outside this workspace"},
      {"gif", {{"slides", {{{"layout", "image"}, {"image", "a.gif"}}}}},
       "slide 1: a.gif: only .png and .jpg images can be placed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write(c.input, "old.pptx");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(dir_.read("old.pptx"), "previous deck");
    // A failure leaves no temporary file either.
    EXPECT_FALSE(fs::exists(dir_ / "old.tmp-office"));
  }
}

// LibreOffice is a heavy peer: this runs under the CTest label "libre", which
// sets PLEXA_LIBREOFFICE.
TEST_F(PptxWriterTest, LibreOfficeOpensEveryLayout) {
  if (std::getenv("PLEXA_LIBREOFFICE") == nullptr) GTEST_SKIP() << "runs under the libre label";
  copy_png(dir_ / "pics/chart.png");
  ASSERT_TRUE(write(full_deck()).ok());
  const fs::path script = fs::path(PLEXA_SOURCE_DIR) / "router-core/tools/office/pptx/testdata/read_odp.py";
  const fs::path work = dir_.mkdir("libreoffice");
  // The script gets the deck and a work folder of its own inside the test folder.
  test::Run r = test::python(script, {(dir_ / "deck.pptx").string(), work.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  const json slides = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(slides.is_array()) << r.out;
  ASSERT_EQ(slides.size(), 8u);
  // A JSON null stands for the quote slide's missing title.
  const json none = nullptr;
  const json titles = {"Q3 Review", "Highlights", "Numbers", "Revenue", "Compare", none, "Chart", "Later"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(slides[i]["title"], titles[i]) << i;
  EXPECT_EQ(slides[0]["texts"], json({"Finance & Ops"}));
  EXPECT_EQ(slides[0]["notes"], json({"Welcome everyone", "", "then start"}));
  // Nine bullets and the slide number; the title is compared separately above.
  EXPECT_EQ(slides[1]["texts"].size(), 10u);
  EXPECT_EQ(slides[3]["tables"], json::parse(R"([[["Region", "Q3"], ["North", "12.5"], ["South", ""]]])"));
  // The slide number appears here as the placeholder "<number>", where the package reader saw "5".
  EXPECT_EQ(slides[4]["texts"], json({"Pros", "fast", "cheap", "small", "<number>"}));
  EXPECT_EQ(slides[5]["texts"], json({"\u201C", "Simplicity is prerequisite", "\u2014 Dijkstra"}));
  EXPECT_EQ(slides[6]["pictures"], 1);
  EXPECT_EQ(slides[6]["notes"], json({"Point at the **peak**"}));
}

}  // namespace
}  // namespace plexa::tools::office::pptx
