/*
 * Pins down the two URL encoders and the guesses made from a model's name alone, as tables of
 * input and expected result. Rows such as bge-RERANKER and GPT-4o require the guesses to cope with
 * upper case.
 */
#include <gtest/gtest.h>

#include "providers/model_names.hpp"
#include "providers/url_encode.hpp"

namespace plexa::providers {
namespace {

TEST(UrlEncode, ComponentAndFormDifferOnlyInSpaceAndPlus) {
  struct Case {
    std::string in, component, form;
  };
  // Among these rows only the space differs, %20 against +; a literal + is %2B in both, so it
  // can't be mistaken for a space. Escaping goes byte by byte: the two UTF-8 bytes C3 A9 give
  // %C3%A9. The last row states its length, or the string would end at the zero byte.
  const Case cases[] = {
      {"a b/\xC3\xA9", "a%20b%2F%C3%A9", "a+b%2F%C3%A9"},
      {"1+1", "1%2B1", "1%2B1"},
      {"", "", ""},
      {"~-._AZaz09", "~-._AZaz09", "~-._AZaz09"},
      {"*(\n", "%2A%28%0A", "%2A%28%0A"},
      {std::string("\0\xff", 2), "%00%FF", "%00%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encode_component(c.in), c.component);
    EXPECT_EQ(form_urlencode(c.in), c.form);
  }
}

TEST(ModelNames, NonChatModels) {
  struct Case {
    const char* name;
    bool non_chat;
  };
  const Case cases[] = {
      {"image-gen-3", true},   {"text-embedding-3-small", true}, {"gpt-4o-mini", false},
      {"bge-RERANKER", true},  {"whisper-1", true},              {"tts-1-hd", true},
      {"dall-e-3", true},      {"gpt-image", true},              {"omni-moderation-latest", true},
      {"llama3.1:8b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_non_chat_model(c.name), c.non_chat);
  }
}

TEST(ModelNames, GuessCaps) {
  struct Case {
    const char* name;
    bool vision, thinking;
  };
  const Case cases[] = {
      {"qwen2.5-vl-7b", true, false},  {"gemma-3-27b", true, false},     {"o3-mini", false, true},
      {"deepseek-reasoner", false, true}, {"GPT-4o", true, false},        {"gpt-5", true, false},
      {"Grok-2-Vision", true, false},  {"llava:13b", true, false},       {"gemma4", true, false},
      {"text-embedding-3-small", false, false}, {"o4-mini", false, true}, {"llama3.1:8b", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caps caps = guess_caps(c.name);
    EXPECT_EQ(caps.vision, c.vision);
    EXPECT_EQ(caps.thinking, c.thinking);
    // Tools are expected, and the context length left unset, for every row, the embedding model
    // included.
    EXPECT_TRUE(caps.tools);
    EXPECT_FALSE(caps.context_len);
  }
}

TEST(ModelNames, GuessParamsB) {
  struct Case {
    const char* name;
    std::optional<float> billions;
  };
  // The number directly before a b counts, and the first such one wins: mixtral-8x7b gives 7, not
  // 56, and model-70b-8b gives 70. 1.2.3 is not one number, so it gives nothing.
  const Case cases[] = {
      {"llama3.1:8b", 8.0f},       {"Qwen3-30B-A3B", 30.0f},       {"mixtral-8x7b", 7.0f},
      {"deepseek-r1:1.5b", 1.5f},  {"embed-large", std::nullopt}, {"gpt-4o", std::nullopt},
      {"Qwen2.5-72B-Instruct", 72.0f}, {"model-70b-8b", 70.0f},    {"ab", std::nullopt},
      {"b", std::nullopt},         {"v1.2.3b", std::nullopt},      {"x-.b", std::nullopt},
      {"phi-.5b", 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guess_params_b(c.name), c.billions);
  }
}

}  // namespace
}  // namespace plexa::providers
