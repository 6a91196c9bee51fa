// Ids must equal those of the reference tokenizers library, recorded by
// bench/tokenizer_reference.mjs: real published definitions of several
// model families on a varied text set, and one small definition per
// component option.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "router/tokenizer/tokenizer.hpp"

namespace plexa::router::tokenizer {
namespace {

// Encodes recorded texts and requires the recorded ids, both plain and with special tokens. Each
// test reads a JSON array from testdata and builds one tokenizer per entry, from a definition file
// or from a definition held in the entry, then passes it with the entry's cases to check_cases. A
// definition that fails to load ends its test, while wrong ids are reported and the run goes on.
nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file fails here without stopping; parsing the empty text then throws, which ends the
  // test.
  EXPECT_TRUE(in) << "missing " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

std::string testdata(const std::string& name) {
  return std::string(PLEXA_SOURCE_DIR) + "/router-core/router/tokenizer/testdata/" + name;
}

std::string resolve(const std::string& file) {
  // The prefix is five characters, so deps:a/b.json becomes .deps/node_modules/a/b.json. Other
  // names are looked up in testdata.
  if (file.rfind("deps:", 0) == 0) return std::string(PLEXA_SOURCE_DIR) + "/.deps/node_modules/" + file.substr(5);
  return testdata(file);
}

// Compares every case of a definition; returns the number of mismatches.
int check_cases(const Tokenizer& tok, const nlohmann::json& cases) {
  int bad = 0;
  for (const auto& c : cases) {
    const std::string text = c["text"].get<std::string>();
    SCOPED_TRACE(nlohmann::json(text).dump());
    auto plain = tok.encode(text);
    auto special = tok.encode(text, true);
    if (!plain.ok() || !special.ok()) {
      ADD_FAILURE() << (plain.ok() ? special.error() : plain.error()).to_string();
      ++bad;
      continue;
    }
    auto want = c["ids"].get<std::vector<std::uint32_t>>();
    auto want_special = c["ids_special"].get<std::vector<std::uint32_t>>();
    EXPECT_EQ(*plain, want);
    EXPECT_EQ(*special, want_special);
    // A case can add two, one for each id list.
    bad += (*plain != want) + (*special != want_special);
  }
  return bad;
}

TEST(TokenizerParity, PublishedDefinitionsMatchTheReference) {
  auto all = read_json(testdata("parity_expected.json"));
  // With a nearly empty list the loop below would pass while comparing little or nothing.
  ASSERT_GE(all.size(), 3u);
  for (const auto& d : all) {
    const std::string name = d["name"].get<std::string>();
    SCOPED_TRACE(name);
    auto tok = Tokenizer::from_file(resolve(d["file"].get<std::string>()));
    ASSERT_TRUE(tok.ok()) << tok.error().to_string() << " (scripts/setup installs the published definitions)";
    EXPECT_EQ(check_cases(*tok, d["cases"]), 0) << name;
  }
}

TEST(TokenizerParity, EveryComponentOptionMatchesTheReference) {
  auto all = read_json(testdata("component_cases.json"));
  ASSERT_FALSE(all.empty());
  for (const auto& c : all) {
    const std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    auto tok = Tokenizer::from_json(c["definition"].dump());
    ASSERT_TRUE(tok.ok()) << tok.error().to_string();
    EXPECT_EQ(check_cases(*tok, c["cases"]), 0) << name;
  }
}

}  // namespace
}  // namespace plexa::router::tokenizer
