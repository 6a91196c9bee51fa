/*
 * Checks parse_config against accepted and rejected texts. Accepted ones are compared as whole
 * records, so a field that should have kept its default is checked too; for rejected ones a part
 * of the message is enough.
 */
#include "router/tarsi/config.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace plexa::router::tarsi {
namespace {

TEST(TarsiConfig, ReadsObjectsAndArrays) {
  struct Case {
    const char* name;
    const char* text;
    TarsiConfig expected;
  };
  TarsiConfig lengths;
  lengths.max_len = 256;
  lengths.head_max_len = 64;
  TarsiConfig temps;
  temps.temperature = {0.5f, 2.0f, 3.0f};
  temps.temperature_by_options = {{"choice:3-5", 2.0f}, {"score:11+", 1.5f}};
  // The array [256, 64] must give the same record as the object with those two keys, with both
  // temperature fields left at their defaults.
  TarsiConfig array_two = lengths;
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"white space around", " \n{ }\t\r\n", {}},
      {"lengths", R"({"head_max_len": 64, "max_len": 256})", lengths},
      {"temperatures", R"({"temperature": [0.5, 2, 3.0],
                           "temperature_by_options": {"choice:3-5": 2, "score:11+": 1.5}})", temps},
      {"unknown keys skipped", R"({"comment": {"any": [1, null]}, "max_len": 256, "x": null,
                                   "head_max_len": 64})", lengths},
      {"empty array", "[]", {}},
      {"array, trailing values default", "[256, 64]", array_two},
      {"array of four", R"([512, 192, [0.5, 2, 3], {"choice:3-5": 2, "score:11+": 1.5}])", temps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_config(c.text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
  }
}

// 1e40 is above the largest float, about 3.4e38, and is accepted as infinity instead of being
// refused, so code that uses a temperature can meet an infinite one.
TEST(TarsiConfig, HugeTemperatureBecomesInfinite) {
  auto r = parse_config(R"({"temperature": [1e40, 1, 1]})").take_value();
  EXPECT_TRUE(std::isinf(r.temperature[0]));
}

TEST(TarsiConfig, RejectsMalformedValues) {
  struct Case {
    const char* name;
    const char* text;
    const char* mentions;  // a part of the message
  };
  // The message must mention the offending value or key, which shows that the intended check
  // failed and not some other one. An empty string is found in any message, so the last case asks
  // for a failure alone.
  const Case cases[] = {
      {"repeated key", R"({"max_len": 1, "max_len": 2})", "max_len"},
      {"negative length", R"({"max_len": -1})", "-1"},
      {"fractional length", R"({"head_max_len": 1.5})", "1.5"},
      {"length as text", R"({"max_len": "512"})", "512"},
      {"null length", R"({"max_len": null})", "null"},
      {"two temperatures", R"({"temperature": [1.0, 2.0]})", "2"},
      {"four temperatures", R"({"temperature": [1, 2, 3, 4]})", "4"},
      {"temperature not a number", R"({"temperature": [1, "2", 3]})", "2"},
      {"bucket value not a number", R"({"temperature_by_options": {"choice:2": true}})", "true"},
      {"trailing text", "{} x", "trailing characters"},
      {"not an object", "5", "5"},
      {"syntax error", R"({"max_len": )", "line 1"},
      {"array too long", "[1, 2, [1, 1, 1], {}, 5]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_config(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find(c.mentions), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace plexa::router::tarsi
