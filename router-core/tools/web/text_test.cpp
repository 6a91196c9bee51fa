/*
 * Pins the exact output of the text functions, mostly through tables of input and expected
 * strings. Each table loops over its cases and compares whole strings, so a change of a single
 * space or line break fails. The short functions are tested first, and the page conversion that
 * builds on them comes last.
 */
#include "tools/web/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plexa::tools::web {
namespace {

// One table row; the name goes into SCOPED_TRACE so that a failure tells which row broke.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(DecodeEntities, References) {
  // The length limit is tested from both sides: "#x0000041" has nine bytes and decodes, while the
  // ";" after ten letters lies outside the search window. The value 0x110000 is one above the last
  // code point.
  const Case cases[] = {
      {"basic three", "a &amp; b &lt;c&gt;", "a & b <c>"},
      {"one pass only", "&amp;lt;", "&lt;"},
      {"unknown name", "&copy; &Amp;", "&copy; &Amp;"},
      {"decimal", "&#65;", "A"},
      {"hex lower x", "&#x41;", "A"},
      {"hex upper X", "&#X41;", "A"},
      {"surrogate", "&#xD800;", "&#xD800;"},
      {"above range", "&#x110000;", "&#x110000;"},
      {"one-char names", "&#; &x;", "&#; &x;"},
      {"ten-char name", "&abcdefghij;", "&abcdefghij;"},
      {"nine-char numeric", "&#x0000041;", "A"},
      {"nbsp is a plain space", "a&nbsp;b", "a b"},
      {"dashes and ellipsis", "&mdash;&ndash;&hellip;&quot;&apos;&#39;", "\u2014\u2013\u2026\"''"},
      {"no semicolon", "fish & chips", "fish & chips"},
      {"rest copied after a failed one", "&&amp;", "&&"},
      {"bad hex digit", "&#xG1;", "&#xG1;"},
      {"non-ascii text kept", "caf\u00e9 &amp; cr\u00e8me", "caf\u00e9 & cr\u00e8me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_entities(c.input), c.expected);
  }
}

TEST(CleanText, Fragments) {
  // The last row starts with a made-up "<x", the same trick FindBetweenCi uses to get rid of the
  // attributes of a title tag.
  const Case cases[] = {
      {"tags and runs of spaces", "  <b>Bold</b>   and <i>italic</i><br>\n next  ", "Bold and italic next"},
      {"decoded brackets stay", "&lt;b&gt;x", "<b>x"},
      {"stray > dropped", "a > b", "a b"},
      {"unclosed < drops the rest", "keep <span class=", "keep"},
      {"title tag rest made a tag", "<x id=\"t\">Hello &amp; bye", "Hello & bye"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_text(c.input), c.expected);
  }
}

TEST(CutSnippet, FiveHundredCharacters) {
  EXPECT_EQ(cut_snippet(std::string(501, 'a')), std::string(500, 'a') + "\u2026");
  EXPECT_EQ(cut_snippet(std::string(500, 'a')), std::string(500, 'a'));
  // Each of these characters takes two bytes, so a limit of 500 bytes would already cut after 250
  // of them.
  std::string wide;
  for (int i = 0; i < 501; ++i) wide += "\u00e9";
  std::string head;
  for (int i = 0; i < 500; ++i) head += "\u00e9";
  EXPECT_EQ(cut_snippet(wide), head + "\u2026") << "counts characters, not bytes";
  EXPECT_EQ(cut_snippet(" a \n\t b "), "a b");
}

TEST(FindBetweenCi, MixedCaseMarkers) {
  const std::string page = "<html><HEAD><TITLE lang=en>My Page</Title></HEAD>";
  // The opening marker has no ">" so that a title tag with attributes matches as well; the
  // attributes then come back as part of the result.
  auto raw = find_between_ci(page, "<title", "</title>");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, " lang=en>My Page");
  // Putting "<x" in front gives "<x lang=en>My Page", a complete tag that clean_text removes.
  EXPECT_EQ(clean_text("<x" + std::string(*raw)), "My Page");
  EXPECT_FALSE(find_between_ci("<title>never closed", "<title", "</title>").has_value());
  EXPECT_FALSE(find_between_ci("no marker", "<title", "</title>").has_value());
  EXPECT_EQ(tag_name("h2 class=x"), "h2");
  EXPECT_EQ(tag_name("!--"), "");
}

TEST(HtmlToText, Structure) {
  // Expected strings show the tidied result, not the raw markers. For the list, the walk writes
  // "\n\n- x\n- y\n", and the leading and trailing breaks disappear. The pairs header and head,
  // navbar and nav check that a longer tag name is not taken for an invisible element.
  const Case cases[] = {
      {"two paragraphs", "<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"three breaks", "a<br><br><br>b", "a\n\nb"},
      {"list", "<ul><li>x</li><li>y</li></ul>", "- x\n- y"},
      {"heading then body", "<h2>Title</h2>Body text", "## Title\nBody text"},
      {"table row", "<table><tr><td>a</td><td>b</td></tr></table>", "| a | | b |"},
      {"upper-case script", "x<SCRIPT>var a = '<p>';</SCRIPT>y", "xy"},
      {"unclosed script", "keep<script>drop everything", "keep"},
      {"header is not head", "<header>Top</header>", "Top"},
      {"head holds the title", "<head><title>T</title></head><body>B</body>", "B"},
      {"nav and footer", "<nav>Menu</nav>Main<footer>(c)</footer>", "Main"},
      {"navbar is not nav", "<navbar>Kept</navbar>", "Kept"},
      {"comment", "a<!-- hidden -->b", "ab"},
      {"lone < at the end", "Some text <", "Some text"},
      {"escaped tag stays text", "&lt;p&gt;literal", "<p>literal"},
      {"entities after the walk", "Fish &amp; chips&nbsp;&nbsp;today", "Fish & chips today"},
      {"link keeps its text", "See <a href=\"/x\">the docs</a>.", "See the docs."},
      {"h7 is no heading", "<h7>x</h7>", "x"},
      {"spaces collapse per line", "<div>  a \t b  </div>\n\n\n<div>c</div>", "a b\n\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.input), c.expected);
  }
}

}  // namespace
}  // namespace plexa::tools::web
