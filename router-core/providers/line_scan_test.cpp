/*
 * Checks the three line readers against a slower reading of the same line through parse_json. Each
 * side's result is brought to a common form, a Reading or a list of texts, and the two are
 * compared only when the reader took the line, since declining is always allowed. The tables of
 * written lines also fix whether a line must be taken, while the seeded generators build and
 * damage lines and then demand a minimum number of taken ones. The last test sets a reader against
 * itself, once with a kept Shape and once without, so it also notices a difference in what is
 * declined.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "providers/json_util.hpp"
#include "providers/line_scan.hpp"

namespace plexa::providers {
namespace {

using nlohmann::json;

// What the JSON path of the OpenAI-compatible client reads from one line:
// its text events in order, and whether anything else in it would count.
struct Reading {
  // Ordered by kind of text, not by where the members stand in the line, and without empty texts.
  // An absent, a null and an empty text therefore all look the same here.
  std::vector<std::pair<char, std::string>> events;  // 't' thinking, 'd' delta
  // The fast readers have no way to report any of these, so a taken line for which the JSON
  // reading sets this fails the test.
  bool other = false;  // an error, usage, finish reason or tool calls
  bool operator==(const Reading&) const = default;
};

// None means only that the parser refused the line. A valid line with nothing to send gives an
// empty Reading instead, so the two cases stay apart for the caller.
std::optional<Reading> json_path(const std::string& payload) {
  auto value = parse_json(payload);
  if (!value) return std::nullopt;
  Reading r;
  // An error counts only when it carries a string "message"; any other "error" member leaves the
  // flag alone.
  if (const json* error = member(*value, "error"); error && string_member(*error, "message")) r.other = true;
  // A null usage has to count as absent: hosted services put it on ordinary text chunks, the fast
  // reader takes those, and flagging it would fail them.
  if (const json* usage = member(*value, "usage"); usage && !usage->is_null()) r.other = true;
  const json* choices = member(*value, "choices");
  // This must come before front(), which is undefined on an empty array. The flags gathered so far
  // are kept: {"choices":[],"usage":{"prompt_tokens":1}} returns no events but with other set.
  if (!choices || !choices->is_array() || choices->empty()) return r;
  // Later choices are not looked at here. The table below expects the fast reader to decline a
  // line with two of them.
  const json& choice = choices->front();
  if (auto reason = member(choice, "finish_reason"); reason && reason->is_string()) r.other = true;
  const json* delta = member(choice, "delta");
  if (!delta) return r;
  // The order of this list decides the order of the events. For
  // {"content":"a","reasoning_content":"r","reasoning":"s"} the result is t:r, t:s, d:a, although
  // "content" stands first in the line.
  for (const char* key : {"reasoning_content", "reasoning"})
    if (auto text = string_member(*delta, key); text && !text->empty()) r.events.emplace_back('t', *text);
  if (auto text = string_member(*delta, "content"); text && !text->empty()) r.events.emplace_back('d', *text);
  // An empty array counts as well, because only the type is tested.
  if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) r.other = true;
  return r;
}

// Turns the reader's three optional texts into the same Reading that json_path builds. The flag
// other stays false, as a taken line is supposed to hold nothing that would set it.
std::optional<Reading> fast_path(const std::string& payload) {
  auto chunk = line_scan::openai_text_chunk(payload);
  if (!chunk) return std::nullopt;
  Reading r;
  // The order has to match the key list in json_path, or a line with both reasoning texts would
  // compare unequal.
  for (auto* text : {&chunk->reasoning_content, &chunk->reasoning})
    if (*text && !(*text)->empty()) r.events.emplace_back('t', **text);
  if (chunk->content && !chunk->content->empty()) r.events.emplace_back('d', *chunk->content);
  return r;
}

// The fast path may decline anything; what it takes must be exactly what the
// JSON path reads, from a line the JSON parser accepts.
void expect_same(const std::string& payload, std::optional<bool> taken = std::nullopt) {
  // Prints the line with any failure below; without it a failure among thousands of generated
  // lines could not be traced to its input.
  SCOPED_TRACE(payload);
  auto fast = fast_path(payload);
  // Tests whether an expectation was given, not what it is: a passed false still gets here and
  // demands a decline. Generated lines pass none, since whether they are taken is not known
  // beforehand.
  if (taken) {
    EXPECT_EQ(fast.has_value(), *taken);
  }
  if (!fast) return;
  auto plain = json_path(payload);
  // Has to be an ASSERT because plain is dereferenced next. It leaves only this helper, so a
  // calling loop runs on unless it checks for failures itself.
  ASSERT_TRUE(plain.has_value()) << "taken although the JSON parser refuses it";
  EXPECT_FALSE(plain->other);
  EXPECT_EQ(fast->events, plain->events);
}

// Pastes its arguments in unchecked, so the caller supplies the commas: choice_extra starts with
// one and top_extra ends with one. chunk("{}", ",\"finish_reason\":null") gives
// {"choices":[{"index":0,"delta":{},"finish_reason":null}]}.
std::string chunk(const std::string& delta, const std::string& choice_extra = "",
                  const std::string& top_extra = "") {
  return "{" + top_extra + "\"choices\":[{\"index\":0,\"delta\":" + delta + choice_extra + "}]}";
}

TEST(LineScan, HandWrittenLinesReadAsTheJsonPathReadsThem) {
  struct Case {
    std::string payload;
    bool taken;
  };
  // Ends in a comma because it is used as top_extra, directly before "choices".
  const std::string real_head =
      "\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"gpt\","
      "\"system_fingerprint\":\"fp_1\",";
  const std::vector<Case> cases = {
      {chunk(R"({"content":"tok "})"), true},
      {chunk(R"({"content":""})"), true},
      {chunk(R"({"content":null})"), true},
      {chunk(R"({})"), true},
      {chunk(R"({"role":"assistant","content":"","refusal":null})", ",\"logprobs\":null,\"finish_reason\":null",
             real_head),
       true},
      {chunk(R"({"reasoning":"hmm","content":"a"})"), true},
      {chunk(R"({"content":"a","reasoning_content":"r","reasoning":"s"})"), true},
      {chunk(R"({"content":"line\nbreak \"q\" \\ \/ \b\f\r\t"})"), true},
      {chunk(R"({"content":"\u00e9\u4E2D\ud83d\ude00 \u0000 end"})"), true},
      {chunk("{\"content\":\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\"}"), true},
      {chunk(R"({"con\u0074ent":"escaped key"})"), true},
      {" \t\r\n" + chunk(R"( { "content" : "spaced" } )") + " \n", true},
      {"{\"system_fingerprint\":null,\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", true},
      {"{\"created\":-0,\"choices\":[{\"index\":12,\"delta\":{\"content\":\"x\"}}]}", true},
      // As hosted services send every chunk.
      {chunk(R"({"content":"tok "})", ",\"logprobs\":null,\"finish_reason\":null",
             real_head + "\"service_tier\":\"default\",\"usage\":null,\"obfuscation\":\"k9\","),
       true},
      {"{\"id\":\"c\",\"service_tier\":null,\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}],"
       "\"usage\":null,\"obfuscation\":\"Zq3\\u00e9\"}",
       true},
      {chunk(R"({"content":"a"})", "", "\"usage\":null,"), true},
      // Declined: finish, usage, errors, tool calls, other keys and types.
      {chunk(R"({})", ",\"finish_reason\":\"stop\""), false},
      {"{\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}", false},
      {chunk(R"({"content":"a"})", "", "\"usage\":{\"prompt_tokens\":1},"), false},
      {chunk(R"({"content":"a"})", "", "\"usage\":null,\"usage\":null,"), false},
      {chunk(R"({"content":"a"})", "", "\"obfuscation\":null,"), false},
      {chunk(R"({"content":"a"})", "", "\"obfuscation\":1,"), false},
      {chunk(R"({"content":"a"})", "", "\"service_tier\":[],"), false},
      {"{\"error\":{\"message\":\"boom\"}}", false},
      {chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]})"), false},
      {chunk(R"({"content":"a","content":"b"})"), false},
      {chunk(R"({"content":"a"})", "", "\"model\":\"m\",\"model\":\"n\","), false},
      {chunk(R"({"content":"a","audio":null})"), false},
      {chunk(R"({"content":5})"), false},
      {chunk(R"({"content":["a"]})"), false},
      {chunk(R"({"refusal":"no"})"), false},
      {chunk(R"({"content":"a"})", ",\"logprobs\":{\"content\":[]}"), false},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\"}},{\"delta\":{\"content\":\"b\"}}]}", false},
      {"{\"choices\":[]}", false},
      {"{}", false},
      {"{\"choices\":[{\"index\":1.0,\"delta\":{\"content\":\"a\"}}]}", false},
      {"{\"choices\":[{\"index\":01,\"delta\":{\"content\":\"a\"}}]}", false},
      // Malformed: the JSON path reports these, so the fast path must not take them.
      {chunk(R"({"content":"\x"})"), false},
      {chunk(R"({"content":"\u12"})"), false},
      {chunk(R"({"content":"\ud83d"})"), false},
      {chunk(R"({"content":"\ud83d\u0041"})"), false},
      {chunk(R"({"content":"\ude00"})"), false},
      {chunk("{\"content\":\"raw\ttab\"}"), false},
      {chunk("{\"content\":\"bad \xC0\xAF\"}"), false},
      {chunk("{\"content\":\"bad \xED\xA0\x80\"}"), false},
      {chunk("{\"content\":\"bad \xF4\x90\x80\x80\"}"), false},
      {chunk("{\"content\":\"cut \xE4\xB8\"}"), false},
      {chunk(R"({"content":"a"})") + " x", false},
      {chunk(R"({"content":"a"})") + "}", false},
      {chunk(R"({"content":"a",})"), false},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\"}}]", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"a", false},
      {"\xEF\xBB\xBF" + chunk(R"({"content":"bom"})"), false},
      {"", false},
  };
  // For the lines marked false only the decline is checked, as expect_same returns before it runs
  // the JSON reading.
  for (const auto& c : cases) expect_same(c.payload, c.taken);
}

// Generated lines: random texts with every kind of escape and byte, and
// random cuts and byte changes of well-formed lines.
TEST(LineScan, GeneratedAndDamagedLinesNeverDiffer) {
  // The fixed seed gives the same numbers on each run, so a failure can be repeated. An added
  // piece or an extra draw changes the lines that follow.
  std::mt19937 rng(19);
  const std::vector<std::string> pieces = {
      "a",      " ",       "tok",     "\\n",     "\\\"",    "\\\\",   "\\/",     "\\u0041", "\\u00e9",
      "\\uD83D\\uDE00",    "\\ud800", "\\udfff", "\\u",     "\\q",    "\xC3\xA9", "\xF0\x9F\x98\x80",
      "\xE2\x82",          "\x80",    "\x01",    "\"",      "{",      "}",       ",",       ":",
      "\\uDBFF\\uDFFF",    "\\b\\f\\r\\t",       "\xEF\xBF\xBF",      "\xED\x9F\xBF",
  };
  // Joins 0 to 7 pieces; 0 gives the empty text, which the readers keep but a Reading drops.
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  // "x" stands for an unknown key. Keys are drawn independently, so repeated ones turn up too, and
  // both kinds must be declined.
  const std::vector<std::string> keys = {"content", "reasoning", "reasoning_content", "role", "refusal", "x"};
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string delta = "{";
    int members = static_cast<int>(rng() % 4);
    for (int m = 0; m < members; ++m) {
      if (m) delta += ",";
      delta += "\"" + keys[rng() % keys.size()] + "\":";
      // One value in five is null and one in five a number, which no text member may hold; the
      // other three are strings.
      switch (rng() % 5) {
        case 0: delta += "null"; break;
        case 1: delta += "7"; break;
        default: delta += "\"" + text() + "\"";
      }
    }
    delta += "}";
    std::string line = chunk(delta, rng() % 3 ? "" : ",\"finish_reason\":null");
    // About a quarter of the lines are damaged, after they were built whole, so the fault can fall
    // on structure as well as inside a text.
    if (rng() % 4 == 0) {
      // Damage: cut, drop or change one byte.
      std::size_t at = rng() % line.size();
      // A cut at position 0 leaves an empty line. The last case can draw the byte that was already
      // there, so a damaged line may still be valid and taken.
      switch (rng() % 3) {
        case 0: line.resize(at); break;
        case 1: line.erase(at, 1); break;
        default: line[at] = static_cast<char>(rng() % 256);
      }
    }
    // Read once more just for the count, since expect_same does not tell whether the line was
    // taken.
    if (fast_path(line)) ++taken;
    expect_same(line);
    // Stops at the first line that differs; otherwise one fault could be reported for thousands of
    // lines.
    if (::testing::Test::HasFailure()) return;
  }
  // The generator must reach the fast path often, or the check proves little.
  EXPECT_GT(taken, 2000);
}

// The Ollama client's JSON path, read the same way.
std::optional<Reading> ollama_json_path(const std::string& line) {
  auto value = parse_json(line);
  if (!value) return std::nullopt;
  Reading r;
  // Here the error is a plain string, unlike the OpenAI form, where it is an object with a
  // "message".
  if (string_member(*value, "error")) r.other = true;
  // A missing message is no fault: "{}" gives an empty Reading, and the table below expects the
  // reader to take that line.
  if (const json* message = member(*value, "message")) {
    if (auto text = string_member(*message, "thinking"); text && !text->empty()) r.events.emplace_back('t', *text);
    if (auto text = string_member(*message, "content"); text && !text->empty()) r.events.emplace_back('d', *text);
    if (const json* calls = member(*message, "tool_calls"); calls && calls->is_array()) r.other = true;
  }
  // Only a true boolean marks the last line. With null or 0 the flag stays unset, yet the reader
  // must still decline, which the table checks through its taken column.
  if (const json* done = member(*value, "done"); done && done->is_boolean() && done->get<bool>()) r.other = true;
  return r;
}

// Follows the same contract as expect_same: an optional demand on taking, then a comparison only
// for taken lines.
void expect_same_ollama(const std::string& line, std::optional<bool> taken = std::nullopt) {
  SCOPED_TRACE(line);
  auto fast = line_scan::ollama_text_line(line);
  if (taken) {
    EXPECT_EQ(fast.has_value(), *taken);
  }
  if (!fast) return;
  auto plain = ollama_json_path(line);
  ASSERT_TRUE(plain.has_value()) << "taken although the JSON parser refuses it";
  EXPECT_FALSE(plain->other);
  Reading r;
  // Thinking goes in before content, as in ollama_json_path, whichever came first in the line.
  if (fast->thinking && !fast->thinking->empty()) r.events.emplace_back('t', *fast->thinking);
  if (fast->content && !fast->content->empty()) r.events.emplace_back('d', *fast->content);
  EXPECT_EQ(r.events, plain->events);
}

// Inserts done as raw text rather than as a boolean, so a test can pass "null", "0" or the broken
// literal "fals".
std::string ollama_line(const std::string& message, const std::string& done = "false") {
  return "{\"model\":\"m\",\"created_at\":\"2026-01-01T00:00:00Z\",\"message\":" + message +
         ",\"done\":" + done + "}";
}

TEST(LineScan, OllamaLinesReadAsTheJsonPathReadsThem) {
  struct Case {
    std::string line;
    bool taken;
  };
  // Both members may be missing, but a "done" that is present must be exactly false; being merely
  // not true is not enough.
  const std::vector<Case> cases = {
      {ollama_line(R"({"role":"assistant","content":"tok "})"), true},
      {ollama_line(R"({"role":"assistant","content":""})"), true},
      {ollama_line(R"({"role":"assistant","content":"","thinking":"so \u00e9\ud83d\ude00"})"), true},
      {ollama_line(R"({"content":null})"), true},
      {R"({"message":{"content":"x"}})", true},
      {"{}", true},
      {ollama_line(R"({"content":"a"})", "true"), false},
      {ollama_line(R"({"content":"a"})", "null"), false},
      {ollama_line(R"({"content":"a"})", "0"), false},
      {ollama_line(R"({"content":"a","tool_calls":[]})"), false},
      {ollama_line(R"({"content":"a","images":null})"), false},
      {ollama_line(R"({"content":"a","content":"b"})"), false},
      {ollama_line(R"({"content":1})"), false},
      {R"({"error":"model not found"})", false},
      {R"({"message":{"content":"x"},"done":false,"done":false})", false},
      {R"({"message":{"content":"x"},"done":fals})", false},
      {R"({"message":{"content":"\ud800"}})", false},
      {R"({"message":{"content":"x"}} {})", false},
      {R"({"message":{"content":"x"})", false},
  };
  for (const auto& c : cases) expect_same_ollama(c.line, c.taken);

  std::mt19937 rng(11);
  // A lone backslash escapes whatever piece comes next: before the quote it keeps the string open,
  // and before "\n" it makes an escaped backslash and a plain n. Byte 7F may stand raw in a JSON
  // string, while 1F may not.
  const std::vector<std::string> pieces = {"a", " ", "\\n", "\\u00e9", "\\uD83D\\uDE00", "\\ud800",
                                           "\xC3\xA9", "\xE2\x82", "\"", "\\", "\x7F", "\x1F"};
  const std::vector<std::string> keys = {"content", "thinking", "role", "x"};
  const std::vector<std::string> dones = {"false", "true", "null", "fals"};
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string message = "{";
    int members = static_cast<int>(rng() % 4);
    for (int m = 0; m < members; ++m) {
      if (m) message += ",";
      message += "\"" + keys[rng() % keys.size()] + "\":";
      if (rng() % 5 == 0) {
        message += "null";
        continue;
      }
      message += "\"";
      for (int n = static_cast<int>(rng() % 6); n > 0; --n) message += pieces[rng() % pieces.size()];
      message += "\"";
    }
    message += "}";
    // One line in eight draws its "done" from the whole list, and a quarter of those draw "false"
    // again. So about 3 lines in 32 carry another value, and the rest stay able to be taken.
    std::string line = ollama_line(message, dones[rng() % 8 == 0 ? rng() % dones.size() : 0]);
    if (rng() % 4 == 0) {
      std::size_t at = rng() % line.size();
      switch (rng() % 3) {
        case 0: line.resize(at); break;
        case 1: line.erase(at, 1); break;
        default: line[at] = static_cast<char>(rng() % 256);
      }
    }
    if (line_scan::ollama_text_line(line)) ++taken;
    expect_same_ollama(line);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(taken, 2000);
}

// The Anthropic client's JSON path for one line: the text event it sends,
// if any, and whether the line is anything but a text or thinking delta.
std::optional<Reading> anthropic_json_path(const std::string& payload) {
  auto event = parse_json(payload);
  if (!event) return std::nullopt;
  Reading r;
  // A missing or non-string type compares unequal as well and so counts as another event.
  if (string_member(*event, "type") != "content_block_delta") {
    r.other = true;
    return r;
  }
  auto delta_type = string_at(*event, {"delta", "type"});
  if (delta_type == "text_delta") {
    // Unlike the two readings above, this one keeps an empty text as an event. A text_delta
    // without its text gives no event at all, and the reader is expected to decline it.
    if (auto text = string_at(*event, {"delta", "text"})) r.events.emplace_back('d', *text);
  } else if (delta_type == "thinking_delta") {
    if (auto text = string_at(*event, {"delta", "thinking"})) r.events.emplace_back('t', *text);
  } else {
    r.other = true;
  }
  return r;
}

void expect_same_anthropic(const std::string& payload, std::optional<bool> taken = std::nullopt) {
  SCOPED_TRACE(payload);
  auto fast = line_scan::anthropic_text_delta(payload);
  if (taken) {
    EXPECT_EQ(fast.has_value(), *taken);
  }
  if (!fast) return;
  auto plain = anthropic_json_path(payload);
  ASSERT_TRUE(plain.has_value()) << "taken although the JSON parser refuses it";
  EXPECT_FALSE(plain->other);
  // A taken line stands for exactly one event, so this also fails when the JSON reading finds no
  // text, or finds one of the other kind.
  std::vector<std::pair<char, std::string>> events = {{fast->thinking ? 't' : 'd', fast->text}};
  EXPECT_EQ(events, plain->events);
}

std::string anthropic_delta(const std::string& delta) {
  return "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":" + delta + "}";
}

TEST(LineScan, AnthropicLinesReadAsTheJsonPathReadsThem) {
  struct Case {
    std::string payload;
    bool taken;
  };
  // Members may come in any order, so the reader may meet a text before the type that says what it
  // is, and the whole delta before the outer type.
  const std::vector<Case> cases = {
      {anthropic_delta(R"({"type":"text_delta","text":"tok "})"), true},
      {anthropic_delta(R"({"type":"text_delta","text":""})"), true},
      {anthropic_delta(R"({"text":"first \u00e9\ud83d\ude00","type":"text_delta"})"), true},
      {anthropic_delta(R"({"type":"thinking_delta","thinking":"hmm"})"), true},
      {R"({"delta":{"type":"text_delta","text":"x"},"type":"content_block_delta"})", true},
      {anthropic_delta(R"({"type":"input_json_delta","partial_json":"{\"a"})"), false},
      {anthropic_delta(R"({"type":"signature_delta","signature":"abc"})"), false},
      {anthropic_delta(R"({"type":"text_delta","text":null})"), false},
      {anthropic_delta(R"({"type":"text_delta"})"), false},
      {anthropic_delta(R"({"type":"text_delta","thinking":"x"})"), false},
      {anthropic_delta(R"({"type":"text_delta","text":"a","text":"b"})"), false},
      {anthropic_delta(R"({"type":"text_delta","text":"a","citations":[]})"), false},
      {R"({"type":"content_block_stop","index":0})", false},
      {R"({"type":"message_stop"})", false},
      {R"({"type":"content_block_delta","type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})",
       false},
      {anthropic_delta(R"({"type":"text_delta","text":"\x"})"), false},
      {anthropic_delta(R"({"type":"text_delta","text":"a"})") + ",", false},
  };
  for (const auto& c : cases) expect_same_anthropic(c.payload, c.taken);

  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", " ", "\\n", "\\u00e9", "\\uD83D\\uDE00", "\\udc00",
                                           "\xC3\xA9", "\xF0\x9F", "\"", "\\", "\x1F"};
  const std::vector<std::string> keys = {"type", "text", "thinking", "x"};
  const std::vector<std::string> types = {"text_delta", "thinking_delta", "input_json_delta"};
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    // The type is written first and may be drawn again as a later member, which makes a repeated
    // key that must be declined even if both values agree.
    std::string delta = "{\"type\":\"" + types[rng() % types.size()] + "\"";
    int members = static_cast<int>(rng() % 3);
    for (int m = 0; m < members; ++m) {
      delta += ",";
      std::string key = keys[rng() % keys.size()];
      delta += "\"" + key + "\":";
      if (key == "type") {
        delta += "\"" + types[rng() % types.size()] + "\"";
        continue;
      }
      delta += "\"";
      for (int n = static_cast<int>(rng() % 6); n > 0; --n) delta += pieces[rng() % pieces.size()];
      delta += "\"";
    }
    delta += "}";
    std::string line = anthropic_delta(delta);
    if (rng() % 4 == 0) {
      std::size_t at = rng() % line.size();
      switch (rng() % 3) {
        case 0: line.resize(at); break;
        case 1: line.erase(at, 1); break;
        default: line[at] = static_cast<char>(rng() % 256);
      }
    }
    if (line_scan::anthropic_text_delta(line)) ++taken;
    expect_same_anthropic(line);
    if (::testing::Test::HasFailure()) return;
  }
  // The bar is lower than in the other generators because fewer lines fit. A line needs one of two
  // usable types out of three, exactly one further member out of 0 to 2, and the one key in four
  // that matches: 2/3 * 1/3 * 1/4 is 1/18, about 1100 of 20000 before faulty texts and damage.
  EXPECT_GT(taken, 200);
}


// A stream read with a kept form: each line must read exactly as it reads on
// its own. The lines share a form and differ in their values (texts, ids,
// time stamps), now and then in a null for a text, an extra member, a space,
// or a damaged byte.
TEST(LineScan, LinesReadByTheFormReadAsOnTheirOwn) {
  using Texts = std::vector<std::optional<std::string>>;
  using Read = std::function<std::optional<Texts>(std::string_view, line_scan::Shape*)>;
  struct Case {
    const char* name;
    // Fills a line's form: text(), checked() and a choice among variants.
    std::function<std::string(const std::function<std::string()>& text, const std::function<std::string()>& checked,
                              unsigned variant)>
        line;
    Read read;
  };
  // These adapters bring each reader's result to one list with fixed places. A null stays none and
  // an empty string stays a value, so the comparison is stricter than one by Reading.
  auto openai = [](std::string_view l, line_scan::Shape* shape) -> std::optional<Texts> {
    auto r = line_scan::openai_text_chunk(l, shape);
    if (!r) return std::nullopt;
    return Texts{r->content, r->reasoning, r->reasoning_content};
  };
  auto ollama = [](std::string_view l, line_scan::Shape* shape) -> std::optional<Texts> {
    auto r = line_scan::ollama_text_line(l, shape);
    if (!r) return std::nullopt;
    return Texts{r->content, r->thinking};
  };
  auto anthropic = [](std::string_view l, line_scan::Shape* shape) -> std::optional<Texts> {
    auto r = line_scan::anthropic_text_delta(l, shape);
    if (!r) return std::nullopt;
    // The second place carries the kind, not a text, so a replay that mixed up thinking and plain
    // text would show even when the text itself is equal.
    return Texts{r->text, r->thinking ? std::optional<std::string>("thinking") : std::nullopt};
  };
  const std::vector<Case> cases = {
      {"openai",
       [](auto& text, auto& checked, unsigned v) {
         std::string delta = v % 5 == 0 ? "{\"content\":null}" : "{\"content\":" + text() + "}";
         // Replaces the delta chosen above when both conditions hold: variant 15 is divisible by 5
         // and leaves 1 on division by 7, so it gets the two texts and not the null.
         if (v % 7 == 1) delta = "{\"reasoning\":" + text() + ",\"content\":" + text() + "}";
         return "{\"id\":" + checked() + ",\"object\":\"chat.completion.chunk\",\"created\":1700000000," +
                "\"model\":" + checked() + ",\"choices\":[{\"index\":0,\"delta\":" + delta +
                (v % 11 == 2 ? ",\"finish_reason\":null" : "") + "}]}";
       },
       openai},
      // Hosted: the padding of "obfuscation" changes its length on every chunk.
      {"openai hosted",
       [](auto& text, auto& checked, unsigned v) {
         // The changes here, a stop reason, a real usage object or the opening role chunk, lie
         // outside the string values and so must not be read by the previous line's form.
         std::string delta = v % 5 == 0 ? "{\"role\":\"assistant\",\"content\":\"\",\"refusal\":null}"
                                        : "{\"content\":" + text() + "}";
         return "{\"id\":" + checked() + ",\"object\":\"chat.completion.chunk\",\"created\":1700000000," +
                "\"model\":\"gpt\",\"service_tier\":\"default\",\"system_fingerprint\":" + checked() +
                ",\"choices\":[{\"index\":0,\"delta\":" + delta + ",\"logprobs\":null,\"finish_reason\":" +
                (v % 11 == 2 ? "\"stop\"" : "null") + "}],\"usage\":" +
                (v % 13 == 4 ? "{\"prompt_tokens\":1}" : "null") + ",\"obfuscation\":" + checked() + "}";
       },
       openai},
      {"ollama",
       [](auto& text, auto& checked, unsigned v) {
         std::string thinking = v % 6 == 0 ? ",\"thinking\":" + text() : "";
         return "{\"model\":\"m\",\"created_at\":" + checked() + ",\"message\":{\"role\":" + checked() +
                ",\"content\":" + (v % 9 == 1 ? "null" : text()) + thinking + "},\"done\":" +
                (v % 13 == 2 ? "true" : "false") + "}";
       },
       ollama},
      {"anthropic",
       [](auto& text, auto&, unsigned v) {
         std::string kind = v % 5 == 0 ? "\"thinking_delta\",\"thinking\":" : "\"text_delta\",\"text\":";
         // The index is a number, not one of the string values, so changing it from 0 to 1 must
         // lead to a full reading.
         return "{\"type\":\"content_block_delta\",\"index\":" + std::string(v % 7 == 1 ? "1" : "0") +
                ",\"delta\":{\"type\":" + kind + text() + "}}";
       },
       anthropic},
  };
  // The first three must stay plain, with no escape and no fault, because value() draws mostly
  // from them by index.
  const std::vector<std::string> pieces = {"tok", " ", "a", "\\n", "\\\"", "\\u00e9", "\\uD83D\\uDE00",
                                           "\\ud800", "\\q", "\xC3\xA9", "\xE2\x82", "\x01", "\"", "\\"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded anew for each case, so adding or reordering cases does not change the lines of the
    // others.
    std::mt19937 rng(23);
    // Mostly plain values, now and then a faulty or unusual one.
    auto value = [&] {
      // The quotes belong to the value, so the result can be put straight after a colon. With 0 to
      // 3 pieces its length changes from line to line, which moves the bytes after it.
      std::string v = "\"";
      for (int n = static_cast<int>(rng() % 4); n > 0; --n)
        v += rng() % 4 ? pieces[rng() % 3] : pieces[rng() % pieces.size()];
      return v + "\"";
    };
    std::function<std::string()> text = value;
    // Two times in three the same fixed string, otherwise a random one, so that both unchanged and
    // changed checked values come up.
    std::function<std::string()> checked = [&] { return rng() % 3 ? std::string("\"x-1\"") : value(); };
    // One form lasts for all lines of a case, including the declined and damaged ones, so a form
    // spoilt by a bad line would show up in a later one.
    line_scan::Shape shape;
    int taken = 0;
    for (int i = 0; i < 20000; ++i) {
      // Variant 3 meets none of the remainder conditions in the four generators and so gives their
      // ordinary line. About one line in sixteen departs from it, which keeps long runs of lines
      // with the same form.
      unsigned variant = rng() % 16 == 0 ? static_cast<unsigned>(rng()) : 3;
      std::string line = c.line(text, checked, variant);
      // Between two tokens the space leaves the line valid but unlike the form; inside a string it
      // only changes the value; within a literal it breaks the line.
      if (rng() % 16 == 0) line.insert(rng() % line.size(), " ");
      if (rng() % 16 == 0) {
        std::size_t at = rng() % line.size();
        switch (rng() % 3) {
          case 0: line.resize(at); break;
          case 1: line.erase(at, 1); break;
          default: line[at] = static_cast<char>(rng() % 256);
        }
      }
      SCOPED_TRACE(line);
      // The reading without a form is the reference. The comparison covers declines too: a line
      // refused on its own must also be refused with the form, and the other way round.
      auto alone = c.read(line, nullptr);
      ASSERT_EQ(c.read(line, &shape), alone);
      if (alone) ++taken;
    }
    // Most lines must have been read by the form, or the check proves little.
    EXPECT_GT(shape.replays(), 5000u);
    // Two declines also compare equal, so more than half of the lines must actually have been
    // taken for the comparison to mean anything.
    EXPECT_GT(taken, 10000);
  }
}

}  // namespace
}  // namespace plexa::providers
