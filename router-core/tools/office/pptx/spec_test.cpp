/*
 * Checks the reader and its helpers without writing any file: which JSON shapes parse_spec takes,
 * the exact wording when it refuses one, how list items become bullets, and the line and XML
 * helpers. The larger tests are tables of named cases, with SCOPED_TRACE putting the case name
 * into a failure message. Expected values are spelled out in full, so a change in wording or in a
 * single byte of XML shows up here.
 */
#include "tools/office/pptx/spec.hpp"

#include <gtest/gtest.h>

namespace plexa::tools::office::pptx {
namespace {

using nlohmann::json;

TEST(PptxSpec, ReadsObjectsArraysAndDefaults) {
  {
    SCOPED_TRACE("empty object and empty array read as an empty deck");
    // An array with no elements leaves every field at its default, just as an object with no keys
    // does.
    for (const json& input : {json::object(), json::array()}) {
      auto spec = parse_spec(input);
      ASSERT_TRUE(spec.ok()) << spec.error().to_string();
      EXPECT_TRUE(spec->slides.empty());
      EXPECT_FALSE(spec->theme.accent);
      EXPECT_FALSE(spec->theme.dark);
      EXPECT_FALSE(spec->theme.font);
    }
  }
  {
    SCOPED_TRACE("keyed form with unknown keys, nulls and a slide array");
    // The third slide is an array in field order: layout, title, subtitle. The theme array stops
    // after accent and dark, so font keeps its default. "path" is no field of Spec and is passed
    // over.
    auto spec = parse_spec(json::parse(R"({"path":"x.pptx","slides":[{},
        {"Layout":"table","title":null,"bullets":["a",1,null],"rows":[[1,"b"],[]],"notes":"n"},
        ["quote","T","S"]],"theme":["#112233",true]})"));
    ASSERT_TRUE(spec.ok()) << spec.error().to_string();
    ASSERT_EQ(spec->slides.size(), 3u);
    const SlideSpec& empty = spec->slides[0];
    EXPECT_FALSE(empty.layout || empty.title || empty.subtitle || empty.quote || empty.image || empty.notes);
    EXPECT_TRUE(empty.bullets.empty() && empty.rows.empty());
    const SlideSpec& second = spec->slides[1];
    EXPECT_FALSE(second.layout);  // keys are case-sensitive
    EXPECT_FALSE(second.title);
    // The null survives parsing; it is normalize_bullets that drops it later.
    EXPECT_EQ(second.bullets, (std::vector<json>{"a", 1, nullptr}));
    ASSERT_EQ(second.rows.size(), 2u);
    EXPECT_EQ(second.rows[0], (std::vector<json>{1, "b"}));
    EXPECT_EQ(second.notes, "n");
    const SlideSpec& third = spec->slides[2];
    EXPECT_EQ(third.layout, "quote");
    EXPECT_EQ(third.title, "T");
    EXPECT_EQ(third.subtitle, "S");
    EXPECT_EQ(spec->theme.accent, "#112233");
    EXPECT_TRUE(spec->theme.dark);
    EXPECT_FALSE(spec->theme.font);
  }
}

TEST(PptxSpec, RefusalsNameTheJsonKinds) {
  struct Case {
    const char* name;
    const char* input;
    const char* error;
  };
  // The overlong slide has 13 entries for 12 fields, each of a kind its field accepts (null for an
  // optional, [] for a list), so that only the length can be refused. In the byte order case
  // "title" is written first, but nlohmann::json keeps object keys sorted, so "bullets" is met
  // first and its 7 is reported.
  const Case cases[] = {
      {"top level text", R"("deck")", R"(invalid type: string "deck", expected struct Spec)"},
      {"slides as object", R"({"slides":{}})", "invalid type: map, expected a sequence"},
      {"slides null", R"({"slides":null})", "invalid type: null, expected a sequence"},
      {"slide as text", R"({"slides":["x"]})", R"(invalid type: string "x", expected struct SlideSpec)"},
      {"slide array too long", R"({"slides":[[null,null,null,[],[],[],null,null,[],null,null,null,null]]})",
       "invalid length 13, expected fewer elements in array"},
      {"bullets null", R"({"slides":[{"bullets":null}]})", "invalid type: null, expected a sequence"},
      {"title a number", R"({"slides":[{"title":5}]})", "invalid type: integer `5`, expected a string"},
      {"dark null", R"({"theme":{"dark":null}})", "invalid type: null, expected a boolean"},
      {"theme text", R"({"theme":"dark"})", R"(invalid type: string "dark", expected struct ThemeSpec)"},
      {"row not an array", R"({"slides":[{"rows":[[1],"x"]}]})", R"(invalid type: string "x", expected a sequence)"},
      {"first wrong key in byte order", R"({"slides":[{"title":5,"bullets":7}]})",
       "invalid type: integer `7`, expected a sequence"},
      {"float title", R"({"slides":[{"title":1.5}]})", "invalid type: floating point `1.5`, expected a string"},
      {"boolean in a text field", R"({"slides":[{"notes":true,"image":"a\"b"}], "theme":{"font":"x\\y"}})",
       "invalid type: boolean `true`, expected a string"},
      {"spec array too long", R"([[],{},3])", "invalid length 3, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = parse_spec(json::parse(c.input));
    ASSERT_FALSE(spec.ok());
    // The bare reader error, without the "invalid presentation" context that write_presentation
    // puts in front.
    EXPECT_EQ(spec.error().to_string(), c.error);
  }
}

TEST(PptxSpec, NormalizesBullets) {
  struct Case {
    const char* name;
    json item;
    std::vector<Bullet> expected;
  };
  // Levels follow from bytes: ten spaces give 10 / 2 = 5, capped to 4, and a no-break space is two
  // bytes, so level 1. In "- *x" the marker run ends at the space, which keeps the star. A level
  // of 1.0 is a float, not an integer, and counts as 0.
  const Case cases[] = {
      {"plain", "Revenue", {{"Revenue", 0}}},
      {"two spaces and a dash", "  - Costs", {{"Costs", 1}}},
      {"four spaces and a bullet", "    \u2022 Deep", {{"Deep", 2}}},
      {"ten spaces cap at four", "          far", {{"far", 4}}},
      {"no-break space counts two bytes", "\u00A0x", {{"x", 1}}},
      {"dash before a digit is a marker", "-5 degrees", {{"5 degrees", 0}}},
      {"only the first run of markers", "** bold** later", {{"bold** later", 0}}},
      {"markers go before the second trim", "- *x", {{"*x", 0}}},
      {"empty, blank and marker-only items are skipped", "   ", {}},
      {"marker only", " - ", {}},
      {"null", nullptr, {}},
      {"object untrimmed", json{{"text", " a "}, {"level", 1}}, {{" a ", 1}}},
      {"object level capped", json{{"text", "a"}, {"level", 9}}, {{"a", 4}}},
      {"object level float", json{{"text", "a"}, {"level", 1.0}}, {{"a", 0}}},
      {"object level negative", json{{"text", "a"}, {"level", -1}}, {{"a", 0}}},
      {"object without text", json{{"level", 1}}, {}},
      {"object with empty text", json{{"text", ""}}, {}},
      {"true", true, {{"true", 0}}},
      {"integer", 3, {{"3", 0}}},
      {"float", 2.5, {{"2.5", 0}}},
      {"array", json::array({1}), {{"[1]", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each item gets a list of its own, so the array case arrives as one item, [1], and not as the
    // list itself.
    const std::vector<json> items{c.item};
    EXPECT_EQ(normalize_bullets(items), c.expected);
  }
  // Skipped items leave no gap: five items give three bullets, still in order.
  const std::vector<json> mixed{"a", nullptr, "", "  b", json{{"text", "c"}}};
  EXPECT_EQ(normalize_bullets(mixed), (std::vector<Bullet>{{"a", 0}, {"b", 1}, {"c", 0}}));
}

TEST(PptxSpec, LinesAndLineParagraphs) {
  // The empty line between two LFs is kept as an entry of its own.
  EXPECT_EQ(text_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(text_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(text_lines("\n"), (std::vector<std::string_view>{""}));
  // Without an LF behind it the CR is ordinary text and stays.
  EXPECT_EQ(text_lines("a\r"), (std::vector<std::string_view>{"a\r"}));
  EXPECT_TRUE(text_lines("").empty());

  std::string out;
  // The empty second line must still give a paragraph, or blank lines in the notes would vanish.
  // Double quotes are escaped, apostrophes are not.
  const std::vector<std::string_view> lines{"x<y & \"z\" 'q'", ""};
  line_paragraphs(lines, out);
  EXPECT_EQ(out,
            "<a:p><a:r><a:rPr lang=\"en-GB\" dirty=\"0\"/><a:t>x&lt;y &amp; &quot;z&quot; 'q'</a:t></a:r></a:p>"
            "<a:p><a:r><a:rPr lang=\"en-GB\" dirty=\"0\"/><a:t></a:t></a:r></a:p>");

  std::string types;
  // The entries come out in list order with nothing between them.
  const std::vector<std::pair<std::string, std::string>> overrides{{"/a.xml", "t/a"}, {"/b.xml", "t/b"}};
  content_type_overrides(overrides, types);
  EXPECT_EQ(types, "<Override PartName=\"/a.xml\" ContentType=\"t/a\"/><Override PartName=\"/b.xml\" ContentType=\"t/b\"/>");
}

}  // namespace
}  // namespace plexa::tools::office::pptx
