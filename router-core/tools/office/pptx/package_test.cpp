/*
 * These tests build small decks in memory with package_entries and check the returned list of
 * parts, without writing a zip. The helpers turn that list into something easy to compare: names
 * in order, the content of one part, or a count of a substring. Part names are compared as whole
 * ordered lists, so an added, missing or moved part fails, while XML is mostly matched by
 * fragments. The last test follows theme settings through deck_theme into theme_xml and the slide
 * master.
 */
#include "tools/office/pptx/package.hpp"
#include "tools/office/pptx/writer.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace plexa::tools::office::pptx {
namespace {

std::vector<std::string> names(const std::vector<PackageEntry>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.name);
  return out;
}

// The result refers into parts, so the caller's list must outlive it. A missing name records a
// test failure and returns a static empty string, which keeps the reference valid and lets the
// remaining checks run.
const std::string& content(const std::vector<PackageEntry>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return p.content;
  static const std::string none;
  ADD_FAILURE() << "no part " << name;
  return none;
}

// The search resumes one character after each hit, so overlapping matches count too. Callers end
// their text with a space or a quote where a shorter match would also catch longer names.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The smallest slide the package accepts here: no shapes, and rId1 pointing at the one layout.
// Notes left at nullopt mean no notes parts, which the tests rely on for their first and third
// slides.
SlidePart slide(std::optional<std::string> notes = std::nullopt) {
  return SlidePart{slide_xml("FFFFFF", ""), {relationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml")},
                   std::move(notes)};
}

// The parts present in both decks, in zip order. Slides, media and notes follow them, so the tests
// copy this list and append to it.
const std::vector<std::string> kFixed = {
    "[Content_Types].xml", "_rels/.rels", "docProps/core.xml", "docProps/app.xml", "ppt/presentation.xml",
    "ppt/_rels/presentation.xml.rels", "ppt/presProps.xml", "ppt/viewProps.xml", "ppt/tableStyles.xml",
    "ppt/slideMasters/slideMaster1.xml", "ppt/slideMasters/_rels/slideMaster1.xml.rels",
    "ppt/slideLayouts/slideLayout1.xml", "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/theme/theme1.xml"};

TEST(PptxPackage, OneSlideWithoutNotes) {
  const std::vector<SlidePart> slides{slide()};
  const auto parts = package_entries("Deck", deck_theme({}), slides, {});
  std::vector<std::string> expected = kFixed;
  expected.push_back("ppt/slides/slide1.xml");
  expected.push_back("ppt/slides/_rels/slide1.xml.rels");
  EXPECT_EQ(names(parts), expected);
  // Of the 14 fixed parts, the type list itself and the four .rels parts get no Override. That
  // leaves nine, and the slide makes ten.
  EXPECT_EQ(count(content(parts, "[Content_Types].xml"), "<Override "), 10u);
  const std::string& pres = content(parts, "ppt/presentation.xml");
  EXPECT_EQ(pres.find("notesMaster"), std::string::npos);
  // Slide ids start at 256, the lowest value PresentationML allows. The first slide is rId11 with
  // or without a notes master, so adding notes doesn't renumber the slides.
  EXPECT_NE(pres.find("<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId11\"/></p:sldIdLst>"), std::string::npos);
  EXPECT_NE(content(parts, "docProps/app.xml").find("<Slides>1</Slides>"), std::string::npos);
  EXPECT_NE(content(parts, "docProps/core.xml").find("<dc:title>Deck</dc:title>"), std::string::npos);
  EXPECT_EQ(content(parts, "ppt/presProps.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:presentationPr "
            "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
            "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
            "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"/>");
  EXPECT_EQ(content(parts, "_rels/.rels"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
            "Target=\"ppt/presentation.xml\"/><Relationship Id=\"rId2\" "
            "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
            "Target=\"docProps/core.xml\"/><Relationship Id=\"rId3\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
            "Target=\"docProps/app.xml\"/></Relationships>");
}

TEST(PptxPackage, NotesPartsOnlyForSlidesWithNotes) {
  // Only the middle slide has notes. Its text holds both markup characters and a line break, to
  // show the escaping and the paragraph split together.
  const std::vector<SlidePart> slides{slide(), slide("say <this>\nthen that"), slide()};
  const std::vector<MediaFile> media{{"image1.png", "PNG"}, {"image2.jpeg", "JPG"}};
  const auto parts = package_entries("", deck_theme({}), slides, media);
  std::vector<std::string> expected = kFixed;
  for (int i = 1; i <= 3; ++i) {
    expected.push_back("ppt/slides/slide" + std::to_string(i) + ".xml");
    expected.push_back("ppt/slides/_rels/slide" + std::to_string(i) + ".xml.rels");
  }
  // The notes part takes the number of its slide, so the first notes part in this deck is
  // notesSlide2. The notes master brings a second theme part, because a master needs a theme of
  // its own.
  for (const char* n : {"ppt/media/image1.png", "ppt/media/image2.jpeg", "ppt/theme/theme2.xml",
                        "ppt/notesMasters/notesMaster1.xml", "ppt/notesMasters/_rels/notesMaster1.xml.rels",
                        "ppt/notesSlides/notesSlide2.xml", "ppt/notesSlides/_rels/notesSlide2.xml.rels"})
    expected.push_back(n);
  EXPECT_EQ(names(parts), expected);
  EXPECT_EQ(content(parts, "ppt/media/image2.jpeg"), "JPG");

  const std::string& pres = content(parts, "ppt/presentation.xml");
  // The schema fixes this order: slide masters, then notes masters, then slides. Slide ids and
  // relationship ids rise in step, 256 with rId11 up to 258 with rId13.
  EXPECT_NE(pres.find("</p:sldMasterIdLst><p:notesMasterIdLst><p:notesMasterId r:id=\"rId6\"/></p:notesMasterIdLst>"
                      "<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId11\"/><p:sldId id=\"257\" r:id=\"rId12\"/>"
                      "<p:sldId id=\"258\" r:id=\"rId13\"/></p:sldIdLst>"),
            std::string::npos);
  const std::string& rels = content(parts, "ppt/_rels/presentation.xml.rels");
  EXPECT_NE(rels.find("Id=\"rId6\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                      "notesMaster\" Target=\"notesMasters/notesMaster1.xml\"/><Relationship Id=\"rId11\""),
            std::string::npos);
  const std::string& types = content(parts, "[Content_Types].xml");
  // Nine fixed parts, three slides, the notes master, its theme and one notes slide make 15. The
  // two pictures add no Override.
  EXPECT_EQ(count(types, "<Override "), 15u);
  // Here the notes master comes before theme2, the reverse of their order in the zip.
  EXPECT_NE(types.find("<Override PartName=\"/ppt/notesMasters/notesMaster1.xml\" ContentType=\"application/"
                       "vnd.openxmlformats-officedocument.presentationml.notesMaster+xml\"/><Override "
                       "PartName=\"/ppt/theme/theme2.xml\" ContentType=\"application/"
                       "vnd.openxmlformats-officedocument.theme+xml\"/><Override "
                       "PartName=\"/ppt/notesSlides/notesSlide2.xml\""),
            std::string::npos);
  const std::string& notes = content(parts, "ppt/notesSlides/notesSlide2.xml");
  // Two lines become two paragraphs. The runs carry no size or colour, unlike slide text, so they
  // take both from the notes master.
  EXPECT_NE(notes.find("<a:lstStyle/><a:p><a:r><a:rPr lang=\"en-GB\" dirty=\"0\"/><a:t>say &lt;this&gt;</a:t></a:r>"
                       "</a:p><a:p><a:r><a:rPr lang=\"en-GB\" dirty=\"0\"/><a:t>then that</a:t></a:r></a:p>"
                       "</p:txBody>"),
            std::string::npos);
  // The notes part links back to its own slide, again by slide number.
  EXPECT_NE(content(parts, "ppt/notesSlides/_rels/notesSlide2.xml.rels").find("Target=\"../slides/slide2.xml\""),
            std::string::npos);
  EXPECT_NE(content(parts, "docProps/app.xml").find("<Slides>3</Slides>"), std::string::npos);
}

TEST(PptxPackage, ThemeColoursAndFont) {
  ThemeSpec dark;
  dark.dark = true;
  // Spaces and the hash are dropped and the digits raised to upper case, giving 12AB34. The font
  // holds an ampersand to show that theme_xml escapes it.
  dark.accent = " #12ab34 ";
  dark.font = "A&B";
  const DeckTheme t = deck_theme(dark);
  EXPECT_EQ(t.accent, "12AB34");
  const std::string theme = theme_xml(t);
  EXPECT_NE(theme.find("<a:clrScheme name=\"Plexa\"><a:dk1><a:srgbClr val=\"000000\"/></a:dk1><a:lt1><a:srgbClr "
                       "val=\"FFFFFF\"/></a:lt1>"),
            std::string::npos);
  EXPECT_NE(theme.find("<a:accent1><a:srgbClr val=\"12AB34\"/></a:accent1>"), std::string::npos);
  // The typeface appears twice, once for headings and once for body text. The three line styles
  // below are the least a theme's format scheme may hold.
  EXPECT_EQ(count(theme, "<a:latin typeface=\"A&amp;B\"/>"), 2u);
  EXPECT_EQ(count(theme, "<a:ln w="), 3u);
  const std::vector<SlidePart> slides{slide()};
  EXPECT_NE(content(package_entries("", t, slides, {}), "ppt/slideMasters/slideMaster1.xml")
                .find("<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"111318\"/>"),
            std::string::npos);
  // In a light deck dk1 is the deck's text colour, whereas the dark deck above keeps plain black
  // there.
  EXPECT_NE(theme_xml(deck_theme({})).find("<a:dk1><a:srgbClr val=\"1C2230\"/></a:dk1>"), std::string::npos);

  struct Case {
    const char* name;
    ThemeSpec spec;
    std::string accent, font;
  };
  // An accent that isn't six hex digits falls back to the default instead of failing. A blank font
  // does the same, but a font with any visible text is kept exactly, spaces included, unlike the
  // accent, which is trimmed.
  const Case cases[] = {
      {"defaults", {}, "305AFF", "Calibri"},
      {"blue is no colour", {"blue", false, std::nullopt}, "305AFF", "Calibri"},
      {"blank font", {std::nullopt, false, "   "}, "305AFF", "Calibri"},
      {"font kept with its spaces", {"##305aff", false, " Inter "}, "305AFF", " Inter "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeckTheme d = deck_theme(c.spec);
    EXPECT_EQ(d.accent, c.accent);
    EXPECT_EQ(d.font, c.font);
    EXPECT_EQ(d.background, "FFFFFF");
  }
}

}  // namespace
}  // namespace plexa::tools::office::pptx
