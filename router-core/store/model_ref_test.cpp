/*
 * Covers reading a model reference as object, array, optional and list, from text and from parsed
 * values, and the joining of its text key. Errors are compared word for word, including the column
 * for text input.
 */
#include "store/model_ref.hpp"
#include "store/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

TEST(ModelRef, ReadsBothFormsWithTheReadersMessages) {
  const ModelRef q{"ollama-local", "qwen3:8b"};
  // Keys may come in any order and unknown ones are skipped, but both fields are required; {}
  // names provider_id because it comes first in the schema. A repeated key is caught as soon as it
  // is read, at column 20, where the second "model" ends. Duplicate keys and trailing characters
  // exist only in text, since a parsed value can hold neither.
  const std::vector<test::ReadCase<ModelRef>> cases = {
      {"array", R"(["ollama-local","qwen3:8b"])", "", q},
      {"object, keys swapped, extra key", R"({"model":"qwen3:8b","provider_id":"ollama-local","x":[{}]})", "", q},
      {"only model", R"({"model":"m"})", "missing field `provider_id` at line 1 column 13"},
      {"empty object", "{}", "missing field `provider_id` at line 1 column 2"},
      {"duplicate", R"({"model":"a","model":"b","provider_id":"p"})", "duplicate field `model` at line 1 column 20", {}, "-"},
      {"one element", R"(["p"])", "invalid length 1, expected struct ModelRef with 2 elements at line 1 column 5"},
      {"three elements", R"(["p","m","x"])", "trailing characters at line 1 column 10",
       {}, "invalid length 3, expected fewer elements in array"},
      {"number member", R"({"provider_id":1,"model":"m"})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {"string", R"("p/m")", "invalid type: string \"p/m\", expected struct ModelRef at line 1 column 5"},
      {"null", "null", "invalid type: null, expected struct ModelRef at line 1 column 4"},
      {"trailing", R"(["p","m"] x)", "trailing characters at line 1 column 11", {}, "-"},
  };
  test::check_reads(cases, [](std::string_view t) { return ModelRef::deserialize(t); },
                    [](const nlohmann::json& v) { return ModelRef::deserialize(v); },
                    [](const ModelRef& m) { return m.to_json_text(); });
  EXPECT_EQ(q.to_json_text(), R"({"provider_id":"ollama-local","model":"qwen3:8b"})");
}

TEST(ModelRef, KeyKeepsEverySlashOfTheModelName) {
  EXPECT_EQ((ModelRef{"ollama-local", "llama3.1:8b"}).key(), "ollama-local/llama3.1:8b");
  // Only the first slash is the joint; the other two belong to the model name and are not escaped.
  EXPECT_EQ((ModelRef{"or", "meta/llama/3"}).key(), "or/meta/llama/3");
  EXPECT_EQ((ModelRef{" a", "b "}).key(), " a/b ");
}

TEST(ModelRef, OptionalAndListReaders) {
  // The fallback is a real reference, so a failed read could not pass for none.
  EXPECT_EQ(ModelRef::deserialize_option("null").value_or(ModelRef{}), std::nullopt);
  // The cast picks the JSON pointer overload; a bare nullptr would fit the const char* one equally
  // well.
  EXPECT_EQ(ModelRef::deserialize_option(static_cast<const nlohmann::json*>(nullptr)).value_or(ModelRef{}), std::nullopt);
  // A default-constructed JSON value is null.
  const nlohmann::json null_value;
  EXPECT_EQ(ModelRef::deserialize_option(&null_value).value_or(ModelRef{}), std::nullopt);
  EXPECT_EQ(ModelRef::deserialize(null_value).error().to_string(), "invalid type: null, expected struct ModelRef");
  const nlohmann::json pair = nlohmann::json::array({"p", "m"});
  EXPECT_EQ(ModelRef::deserialize_option(&pair).value_or(std::nullopt), (ModelRef{"p", "m"}));

  auto list = ModelRef::deserialize_list(R"([["a","b"],{"provider_id":"c","model":"d"}])");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<ModelRef>{{"a", "b"}, {"c", "d"}}));
  // One bad element fails the whole list, and column 16 is the closing bracket of ["c"].
  EXPECT_EQ(ModelRef::deserialize_list(R"([["a","b"],["c"]])").error().to_string(),
            "invalid length 1, expected struct ModelRef with 2 elements at line 1 column 16");
  EXPECT_EQ(ModelRef::deserialize_list(nlohmann::json::object()).error().to_string(),
            "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace plexa::store
