// The route decisions and step lists the store writes read back through the
// compact reader, and give exactly what the strict reader gives; damaged or
// differently spelled texts give the strict reader's value or error.

#include "base/record_compact.hpp"
#include "store/compact_text.hpp"
#include "store/route.hpp"
#include "store/run_step.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::store {
namespace {

namespace rec = base::record;

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  std::string text() {
    static const std::vector<std::string> pieces = {
        "a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f", std::string(1, '\0'), "\x01", "\x1f",
        "\x7f", "é", "€", "😀", "\u2028", "{", "}", "[", "]", ":", ",", "kind", "text", "null", "\\u0041"};
    std::string s;
    const std::size_t n = below(4) == 0 ? 0 : below(24);
    for (std::size_t i = 0; i < n; ++i) s += pieces[below(pieces.size())];
    return s;
  }

  double f64() {
    static const double edges[] = {0.0, -0.0, 1.0, -1.0, 0.1, 1e-7, 1e20, 1e21, 1e308,
                                   std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                   std::numeric_limits<double>::denorm_min(), 9007199254740993.0, 123456.789};
    switch (below(3)) {
      case 0: return edges[below(std::size(edges))];
      case 1: return static_cast<double>(static_cast<std::int64_t>(rng_())) / 1000.0;
      default: {
        double d = std::bit_cast<double>((std::uint64_t(rng_()) << 32) | rng_());
        return std::isfinite(d) ? d : 0.5;
      }
    }
  }

  float f32() {
    static const float edges[] = {0.0f, -0.0f, 1.0f, 0.83f, 1.7f, 4.0f, std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN()};
    if (coin()) return edges[below(std::size(edges))];
    return std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
  }

  std::uint64_t u64() {
    static const std::uint64_t edges[] = {0, 1, 40, std::numeric_limits<std::uint64_t>::max(),
                                          std::uint64_t(1) << 53, (std::uint64_t(1) << 63) + 1};
    if (coin()) return edges[below(std::size(edges))];
    return (std::uint64_t(rng_()) << 32) | rng_();
  }

  nlohmann::json value(int depth) {
    switch (below(depth > 0 ? 9 : 7)) {
      case 0: return nullptr;
      case 1: return coin();
      case 2: return u64();
      case 3: return -static_cast<std::int64_t>(u64() >> 1) - 1;
      case 4: return f64();
      case 5:
      case 6: return text();
      case 7: {
        nlohmann::json a = nlohmann::json::array();
        for (std::size_t i = below(4); i > 0; --i) a.push_back(value(depth - 1));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        for (std::size_t i = below(4); i > 0; --i) o[text()] = value(depth - 1);
        return o;
      }
    }
  }

  ModelRef model() { return {text(), text()}; }

  RouteDecision route() {
    RouteDecision r;
    r.chosen = model();
    r.chosen_name = text();
    for (std::size_t i = below(4); i > 0; --i) r.fallbacks.push_back(model());
    if (coin())
      r.classification = Classification{kCategories[below(kCategories.size())], f32(), f32(), text(), u64()};
    r.reason = text();
    r.pinned = coin();
    return r;
  }

  std::vector<RunStep> steps() {
    std::vector<RunStep> out;
    for (std::size_t i = below(5); i > 0; --i) {
      if (coin())
        out.push_back(RunStep::text(text()));
      else
        out.push_back(RunStep::tool(ToolCall{text(), text(), value(3)}, text(), coin(), coin()));
    }
    return out;
  }

  // A damaged or differently spelled copy of a stored text.
  std::string damage(const std::string& s) {
    static const char bytes[] = {'"', '\\', ',', '}', ']', '{', '[', ':', '0', '9', '-', 'e', '.', 'u', 'x',
                                 ' ', '\n', '\0', '\x80', '\xff', '\xc3'};
    std::string d = s;
    const std::size_t at = s.empty() ? 0 : below(s.size());
    switch (below(6)) {
      case 0: d.resize(at); break;
      case 1: d.insert(at, 1, bytes[below(sizeof bytes)]); break;
      case 2:
        if (!d.empty()) d[at] = bytes[below(sizeof bytes)];
        break;
      case 3:
        if (!d.empty()) d.erase(at, 1);
        break;
      case 4: d.insert(at, s.substr(at, below(12))); break;
      default: {
        // Valid JSON spelled otherwise: keys sorted, or spaced out.
        auto v = nlohmann::json::parse(s, nullptr, false);
        if (!v.is_discarded()) d = coin() ? v.dump() : v.dump(1);
      }
    }
    return d;
  }

 private:
  std::mt19937 rng_;
};

// Whatever the compact reader takes agrees with the strict reader; whether
// it took the text is returned.
template <class T>
bool agrees(const std::string& text) {
  T fast{};
  const bool took = rec::read_compact(text, fast);
  EXPECT_EQ(rec::check_compact<T>(text), took) << text;
  const auto strict = rec::from_text<T>(text);
  const auto stored = rec::from_stored_text<T>(text);
  EXPECT_EQ(stored.ok(), strict.ok()) << text;
  if (stored.ok() && strict.ok()) {
    EXPECT_TRUE(*stored == *strict) << text;
  } else if (!stored.ok() && !strict.ok()) {
    EXPECT_EQ(stored.error().to_string(), strict.error().to_string()) << text;
  }
  if (took) {
    EXPECT_TRUE(strict.ok()) << text << ": " << strict.error().to_string();
    if (strict.ok()) {
      EXPECT_TRUE(fast == *strict) << text;
      EXPECT_EQ(rec::to_text(fast), rec::to_text(*strict)) << text;
      // Taken as the writer's own, the text is what the writer writes.
      if (rec::written_compact<T>(text)) {
        EXPECT_EQ(rec::to_text(*strict), text);
      }
    }
  } else {
    EXPECT_FALSE(rec::written_compact<T>(text)) << text;
  }
  return took;
}

// The writer's own text is taken as such.
template <class T>
bool agrees_as_written(const std::string& text) {
  EXPECT_TRUE(rec::written_compact<T>(text)) << text;
  return agrees<T>(text);
}

TEST(StoredText, WrittenRouteDecisionsReadAsTheStrictReaderReadsThem) {
  Gen g(7);
  for (int i = 0; i < 1500; ++i) {
    const RouteDecision r = g.route();
    const std::string text = r.to_json().value_or("");
    SCOPED_TRACE(text);
    EXPECT_TRUE(agrees_as_written<RouteDecision>(text));
    for (int k = 0; k < 8; ++k) agrees<RouteDecision>(g.damage(text));
  }
}

TEST(StoredText, WrittenStepListsReadAsTheStrictReaderReadsThem) {
  Gen g(11);
  for (int i = 0; i < 1500; ++i) {
    const std::vector<RunStep> steps = g.steps();
    const std::string text = serialize_steps(steps).value_or("");
    SCOPED_TRACE(text);
    EXPECT_TRUE(agrees_as_written<std::vector<RunStep>>(text));
    for (int k = 0; k < 8; ++k) agrees<std::vector<RunStep>>(g.damage(text));
  }
}

// A shape answers for each text as the full check does, whatever came
// before, and so does what it tells of the text being the writer's own.
template <class T>
void shaped_agrees(rec::CompactShape<T>& shape, const std::string& text) {
  const bool readable = shape.check(text);
  EXPECT_EQ(readable, rec::check_compact<T>(text)) << text;
  if (readable && shape.as_written() != rec::AsWritten::Unknown) {
    EXPECT_EQ(shape.as_written() == rec::AsWritten::Yes, rec::written_compact<T>(text)) << text;
  }
}

TEST(StoredText, ShapedChecksAnswerAsFullChecks) {
  Gen g(5);
  rec::CompactShape<RouteDecision> routes;
  rec::CompactShape<std::vector<RunStep>> step_lists;
  // The same, telling the writer's own texts on every check.
  rec::CompactShape<RouteDecision> told_routes{rec::CompactShape<RouteDecision>::TellAlways{}};
  rec::CompactShape<std::vector<RunStep>> told_step_lists{rec::CompactShape<std::vector<RunStep>>::TellAlways{}};
  auto both_routes = [&](const std::string& text) {
    shaped_agrees(routes, text);
    shaped_agrees(told_routes, text);
    if (told_routes.check(text)) {
      EXPECT_NE(told_routes.as_written(), rec::AsWritten::Unknown);
    }
  };
  auto both_step_lists = [&](const std::string& text) {
    shaped_agrees(step_lists, text);
    shaped_agrees(told_step_lists, text);
    if (told_step_lists.check(text)) {
      EXPECT_NE(told_step_lists.as_written(), rec::AsWritten::Unknown);
    }
  };
  for (int i = 0; i < 1500; ++i) {
    // Neighbours of one form: the same record with one or two values changed,
    // as the rows of a chat mostly are, then damaged copies of each.
    const RouteDecision r = g.route();
    RouteDecision near = r;
    near.reason = g.text();
    if (near.classification && g.coin()) {
      near.classification->latency_ms = g.u64();
      near.classification->confidence = g.f32();
      near.classification->category = kCategories[g.below(kCategories.size())];
    }
    if (g.coin()) near.chosen.model = g.text();
    const std::vector<RunStep> s = g.steps();
    std::vector<RunStep> near_steps = s;
    for (auto& step : near_steps) {
      if (auto* text = std::get_if<RunStep::Text>(&step.step)) text->text = g.text();
      if (auto* tool = std::get_if<RunStep::Tool>(&step.step)) {
        if (g.coin()) tool->output = g.text();
        if (g.coin()) tool->call.input = g.value(2);
        tool->is_error = g.coin();
      }
    }
    for (const std::string& text : {r.to_json().value_or(""), near.to_json().value_or("")}) {
      both_routes(text);
      for (int k = 0; k < 4; ++k) {
        both_routes(g.damage(text));
        both_routes(text);
      }
    }
    for (const std::string& text : {serialize_steps(s).value_or(""), serialize_steps(near_steps).value_or("")}) {
      both_step_lists(text);
      for (int k = 0; k < 4; ++k) {
        both_step_lists(g.damage(text));
        both_step_lists(text);
      }
    }
  }
}

TEST(StoredText, InputsAtTheNestingLimitStayReadable) {
  // A call's input sits three levels deep; the writer keeps 124 more levels
  // as JSON and turns a deeper input into its text.
  for (int levels : {123, 124, 125}) {
    SCOPED_TRACE(levels);
    nlohmann::json input = nlohmann::json::array();
    for (int k = 1; k < levels; ++k) input = nlohmann::json::array({input});
    const std::string text =
        serialize_steps({RunStep::tool(ToolCall{"c", "n", input}, "", false)}).value_or("");
    EXPECT_TRUE(agrees_as_written<std::vector<RunStep>>(text));
  }
}

TEST(StoredText, OlderAndForeignSpellingsReadStrictly) {
  struct Case {
    std::string name, text;
  };
  const std::vector<Case> cases = {
      {"tool without denied", R"([{"kind":"tool","call":{"id":"i","name":"n","input":[1]},"output":"o","is_error":false}])"},
      {"kind after the fields", R"([{"text":"hi","kind":"text"}])"},
      {"array forms", R"([["text","t"],["tool",["i","n",{}],"o",true]])"},
      {"category as an object", R"({"chosen":{"provider_id":"p","model":"m"},"chosen_name":"","fallbacks":[],)"
                                R"("classification":{"category":{"code":null},"confidence":1,"complexity":2,)"
                                R"("backend":"b","latency_ms":3},"reason":"","pinned":false})"},
      {"escaped key", R"({"chosen":{"provider_id":"p","model":"m"},"chosen_name":"","fallbacks":[],)"
                      R"("classification":null,"reason":"","pinned":false,"\u0070inned":true})"},
      {"pinned missing", R"({"chosen":{"provider_id":"p","model":"m"},"chosen_name":"","fallbacks":[],)"
                         R"("classification":null,"reason":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.front() == '[')
      EXPECT_FALSE(agrees<std::vector<RunStep>>(c.text));
    else
      EXPECT_FALSE(agrees<RouteDecision>(c.text));
  }
}

}  // namespace
}  // namespace plexa::store
