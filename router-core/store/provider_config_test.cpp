/*
 * These tests pin the exact JSON of connection records, the reader's error texts and the handling
 * of keys. Most are tables of cases run in a loop, with a trace or name telling which case failed.
 * The written strings are compared byte for byte, so a changed field order or a renamed tag fails
 * here.
 */
#include "store/provider_config.hpp"
#include "store/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

using PC = ProviderConfig;

TEST(ProviderConfig, WritesKindFirstAndEveryField) {
  struct Case {
    PC config;
    std::string json;
  };
  // There is one case for each alternative, with optional fields left as none to show that they
  // are written as null. The first text uses the j delimiter because its label ends in a
  // parenthesis and a quote, which would close a plain raw string.
  const Case cases[] = {
      {PC{PC::Ollama{"ollama-local", "Ollama (this machine)", "http://127.0.0.1:11434"}},
       R"j({"kind":"ollama","id":"ollama-local","label":"Ollama (this machine)","base_url":"http://127.0.0.1:11434"})j"},
      {PC{PC::OpenAiCompat{"o", "O", "http://h/v1", std::nullopt}},
       R"({"kind":"open_ai_compat","id":"o","label":"O","base_url":"http://h/v1","api_key":null})"},
      {PC{PC::Anthropic{"a", "A", ""}}, R"({"kind":"anthropic","id":"a","label":"A","api_key":""})"},
      {PC{PC::CliAgent{"cli-opencode", "opencode", CliAgentKind::OpenCode, "/usr/bin/opencode"}},
       R"({"kind":"cli_agent","id":"cli-opencode","label":"opencode","agent":"open_code","binary":"/usr/bin/opencode"})"},
      {PC{PC::Tenvo{"t", "T", std::nullopt, std::nullopt, std::nullopt}},
       R"({"kind":"tenvo","id":"t","label":"T","deployment_id":null,"base_url":null,"api_key":null})"},
  };
  std::vector<PC> list;
  std::string joined = "[";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.config.serialize(), c.json);
    // Checks the cast in kind() against the written tag, so enumerators and variant alternatives
    // that fall out of step are caught.
    EXPECT_EQ(name(c.config.kind()), nlohmann::json::parse(c.json)["kind"].get<std::string>());
    list.push_back(c.config);
    // The size is 1 while only the opening bracket is present, so the first record gets no comma
    // before it.
    joined += (joined.size() > 1 ? "," : "") + c.json;
  }
  EXPECT_EQ(PC::serialize_list(list), joined + "]");
  // A failed read turns into an empty list, which cannot equal the five records.
  EXPECT_EQ(PC::deserialize(joined + "]").value_or(std::vector<PC>{}), list);
}

TEST(ProviderConfig, ReadsWithTheReadersMessages) {
  // The agent list has "open_code" and the kind list "open_ai_compat"; the near misses "opencode"
  // and "openai" are tried below.
  const std::string kinds = "expected one of `ollama`, `open_ai_compat`, `anthropic`, `cli_agent`, `tenvo`";
  const std::string agents = "expected one of `claude_code`, `codex`, `gemini`, `hermes`, `open_code`";
  const PC ollama{PC::Ollama{"i", "l", "u"}};
  // Errors about the tag carry a line and column, while those about a field inside the record do
  // not. In {"kind":"openai","id":"i"} column 16 is the closing quote of "openai". Lengths in the
  // array errors leave out the tag: ["open_ai_compat","i","l","u"] counts as 3 of the 4 elements
  // needed. The duplicate cases depend on the text form, since a parsed nlohmann object keeps one
  // member per name.
  const std::vector<test::ReadCase<PC>> cases = {
      {"kind last", R"({"id":"i","label":"l","base_url":"u","kind":"ollama"})", "", ollama},
      {"extra member", R"({"kind":"ollama","id":"i","label":"l","base_url":"u","model":"x"})", "", ollama},
      {"openai without key", R"({"kind":"open_ai_compat","id":"i","label":"l","base_url":"u"})", "",
       PC{PC::OpenAiCompat{"i", "l", "u", std::nullopt}}},
      {"tenvo with three nones", R"({"kind":"tenvo","id":"i","label":"l"})", "",
       PC{PC::Tenvo{"i", "l", std::nullopt, std::nullopt, std::nullopt}}},
      {"tenvo array", R"(["tenvo","i","l"])", "", PC{PC::Tenvo{"i", "l", std::nullopt, std::nullopt, std::nullopt}}},
      {"agent as unit map", R"({"kind":"cli_agent","id":"i","label":"l","agent":{"codex":null},"binary":"/b"})", "",
       PC{PC::CliAgent{"i", "l", CliAgentKind::Codex, "/b"}}},
      {"anthropic null key", R"({"kind":"anthropic","id":"i","label":"l","api_key":null})",
       "invalid type: null, expected a string"},
      {"openai array without key", R"(["open_ai_compat","i","l","u"])",
       "invalid length 3, expected struct variant ProviderConfig::OpenAiCompat with 4 elements"},
      {"ollama array too long", R"(["ollama","i","l","u","x"])",
       "invalid length 4, expected 3 elements in sequence"},
      {"unknown agent", R"({"kind":"cli_agent","id":"i","label":"l","agent":"opencode","binary":"/b"})",
       "unknown variant `opencode`, " + agents},
      {"agent as number", R"({"kind":"cli_agent","id":"i","label":"l","agent":1,"binary":"/b"})",
       "invalid type: integer `1`, expected string or map"},
      {"agent as empty map", R"({"kind":"cli_agent","id":"i","label":"l","agent":{},"binary":"/b"})",
       "invalid value: map, expected map with a single key"},
      {"unknown kind", R"({"kind":"openai","id":"i"})", "unknown variant `openai`, " + kinds + " at line 1 column 16"},
      {"kind not a string", R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {"no kind", R"({"id":"i"})", "missing field `kind` at line 1 column 10"},
      {"empty array", "[]", "missing field `kind` at line 1 column 2"},
      {"two kinds", R"({"kind":"ollama","kind":"ollama"})", "duplicate field `kind` at line 1 column 23", {}, "-"},
      {"missing base_url", R"({"kind":"ollama","id":"i","label":"l"})", "missing field `base_url`"},
      {"missing id and label", R"({"kind":"ollama"})", "missing field `id`"},
      {"duplicate label", R"({"kind":"ollama","label":"a","label":"b"})", "duplicate field `label`", {}, "-"},
      {"string", R"("ollama")", "invalid type: string \"ollama\", expected internally tagged enum ProviderConfig at line 1 column 8"},
  };
  // Each case goes through both entry points, text and parsed value, and the last function
  // supplies the way to write a record.
  test::check_reads(cases, [](std::string_view t) { return PC::from_json(t); },
                    [](const nlohmann::json& v) { return PC::from_command_arg(v); },
                    [](const PC& p) { return p.serialize(); });
  // A single record is not accepted as a list of one.
  EXPECT_EQ(PC::deserialize(R"({"kind":"ollama"})").error().to_string(),
            "invalid type: map, expected a sequence at line 1 column 0");
  // The column counts from the start of the whole list, not of the failing record: 66 is the
  // closing quote of "x" in the second one. One bad record fails the entire read.
  EXPECT_EQ(PC::deserialize(R"([{"kind":"ollama","id":"i","label":"l","base_url":"u"},{"kind":"x"}])").error().to_string(),
            "unknown variant `x`, " + kinds + " at line 1 column 66");
}

TEST(ProviderConfig, KeysComeOutAndGoBackIn) {
  struct Case {
    const char* name;
    PC config;
    std::optional<std::string> key;
    PC without;
  };
  // The key " k " shows that blanks are kept, and the empty OpenAiCompat key shows that "" comes
  // out as no key and leaves none behind.
  const Case cases[] = {
      {"openai key", PC{PC::OpenAiCompat{"o", "O", "u", "sk-1"}}, "sk-1", PC{PC::OpenAiCompat{"o", "O", "u", std::nullopt}}},
      {"openai empty key", PC{PC::OpenAiCompat{"o", "O", "u", ""}}, std::nullopt,
       PC{PC::OpenAiCompat{"o", "O", "u", std::nullopt}}},
      {"anthropic key", PC{PC::Anthropic{"a", "A", " k "}}, " k ", PC{PC::Anthropic{"a", "A", ""}}},
      {"tenvo key", PC{PC::Tenvo{"t", "T", "d", "e", "k"}}, "k", PC{PC::Tenvo{"t", "T", "d", "e", std::nullopt}}},
      {"ollama", PC{PC::Ollama{"i", "l", "u"}}, std::nullopt, PC{PC::Ollama{"i", "l", "u"}}},
      {"cli agent", PC{PC::CliAgent{"c", "C", CliAgentKind::Gemini, "/g"}}, std::nullopt,
       PC{PC::CliAgent{"c", "C", CliAgentKind::Gemini, "/g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [copy, key] = c.config.split_secret();
    EXPECT_EQ(copy, c.without);
    EXPECT_EQ(key, c.key);
    // Only records that gave up a key are restored. The empty-key case would not come back equal,
    // since putting none back gives none, not "".
    if (c.key) { EXPECT_EQ(copy.with_secret(key), c.config); }
  }
  // Passing none removes an existing key: Anthropic ends with "", OpenAiCompat with none.
  const PC anthropic{PC::Anthropic{"a", "A", "old"}};
  EXPECT_EQ(anthropic.with_secret(std::nullopt), (PC{PC::Anthropic{"a", "A", ""}}));
  const PC openai{PC::OpenAiCompat{"o", "O", "u", "old"}};
  EXPECT_EQ(openai.with_secret(std::nullopt), (PC{PC::OpenAiCompat{"o", "O", "u", std::nullopt}}));
  const PC ollama{PC::Ollama{"i", "l", "u"}};
  // An Ollama record has nowhere to put a key, so it comes back unchanged.
  EXPECT_EQ(ollama.with_secret("k"), ollama);
}

TEST(ProviderConfig, AgentKindTable) {
  // The fallback differs from the expected value, so a failed lookup cannot pass unnoticed.
  EXPECT_EQ(cli_agent_kind_from_name("open_code").value_or(CliAgentKind::Codex), CliAgentKind::OpenCode);
  EXPECT_EQ(executable(CliAgentKind::OpenCode), "opencode");
  EXPECT_EQ(detected_label(CliAgentKind::ClaudeCode), "Claude Code");
  EXPECT_EQ(provider_kind_from_name("tenvo").value_or(ProviderKind::Ollama), ProviderKind::Tenvo);
  EXPECT_EQ(provider_kind_from_name("Tenvo").error().to_string(),
            "unknown variant `Tenvo`, expected one of `ollama`, `open_ai_compat`, `anthropic`, `cli_agent`, `tenvo`");
}

}  // namespace
}  // namespace plexa::store
