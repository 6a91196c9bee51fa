/*
 * Builds the prompt text an agent reads and takes the calls back out of its reply. build_prompt
 * joins a header, the tool descriptions and the messages, with earlier calls written in the same
 * tagged form the model is asked to use. While a reply streams in, StreamingGate releases text up
 * to the first open marker and keeps the rest; parse_tool_calls reads such held text block by
 * block. Both rely on find_marker, so they agree on where a block begins.
 */
#include "providers/cli_protocol.hpp"

#include <array>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "providers/json_util.hpp"

namespace plexa::providers::cli_agent {
namespace {

constexpr std::string_view kHeader =
    "Continue this conversation as the Assistant. Reply to the latest user message, using any tool results "
    "that follow it.\n\n";

constexpr std::array<std::string_view, 17> kToolsSection = {
    "## Tools",
    "Plexa runs tools for you. Your own built-in tools are switched off and the working directory you were "
    "started in is an empty scratch folder: ignore it, and work only through the tools below. To call a tool, "
    "write a block like this in your reply:",
    "",
    "<tool_call name=\"write_file\">",
    "<arg name=\"path\">notes/plan.md</arg>",
    "<arg name=\"content\">",
    "# Plan",
    "...",
    "</arg>",
    "</tool_call>",
    "",
    "- Write string values exactly as they are: no quotes, no escaping. Write numbers, booleans, arrays and "
    "objects as JSON.",
    "- You can make several calls in one reply. Stop writing straight after your last </tool_call>: Plexa runs "
    "the calls and gives you their output as <tool_result> blocks. Never write a <tool_result> yourself, and "
    "never claim a tool did something before you have seen its result.",
    "- When you don't need a tool, just answer, without any <tool_call>.",
    "",
    "Available tools:",
    "",
};

struct Syntax {
  std::string_view open;
  std::string_view close;
  std::string_view arg_open;
  std::string_view arg_close;
};

// The prompt teaches the first form only, but replies in either are read. streamable_prefix spells
// out both open markers and their lengths again, so a change here has to be made there too.
constexpr std::array<Syntax, 2> kSyntaxes = {{
    {"<tool_call", "</tool_call>", "<arg", "</arg>"},
    {"<invoke", "</invoke>", "<parameter", "</parameter>"},
}};

std::string trim_end(std::string_view text) { return std::string(base::utf8::trim_end(text)); }

void append_message(std::string& out, const ChatMessage& m, const std::vector<ChatMessage>& all) {
  switch (m.role) {
    case store::Role::System:
      out += "System: ";
      out += m.content;
      out += "\n\n";
      break;
    case store::Role::User:
      out += "User: ";
      out += m.content;
      out += "\n\n";
      break;
    case store::Role::Assistant:
      out += "Assistant: ";
      out += trim_end(m.content);
      for (const auto& call : m.tool_calls) {
        out += "\n\n<tool_call name=\"";
        out += call.name;
        out += "\">\n";
        if (call.input.is_object()) {
          // nlohmann objects iterate in ascending key order.
          for (const auto& [key, value] : call.input.items()) {
            out += "<arg name=\"";
            out += key;
            out += "\">";
            // Strings go in raw and other values as JSON, so the number 3 and the string "3" are
            // both written as 3.
            out += value.is_string() ? value.get_ref<const std::string&>() : compact(value);
            out += "</arg>\n";
          }
        }
        out += "</tool_call>";
      }
      out += "\n\n";
      break;
    case store::Role::Tool: {
      std::string name;
      // A result carries only the call's id, so the name is looked up across the whole
      // conversation; without an id or a matching call it is written as an empty name.
      if (m.tool_call_id) name = tool_result_name(all, *m.tool_call_id).value_or("");
      out += "<tool_result name=\"";
      out += name;
      out += "\">\n";
      out += trim_end(m.content);
      out += "\n</tool_result>\n\n";
      break;
    }
  }
}

// Earliest open marker of either syntax, with its syntax.
std::optional<std::pair<std::size_t, const Syntax*>> find_marker(std::string_view text) {
  std::optional<std::pair<std::size_t, const Syntax*>> best;
  for (const auto& s : kSyntaxes) {
    auto pos = text.find(s.open);
    if (pos != std::string_view::npos && (!best || pos < best->first)) best = {{pos, &s}};
  }
  return best;
}

// At most one line end goes from each side, so a value written on lines of its own loses just the
// breaks next to its tags: "\n# T\n\n" becomes "# T\n". The two-character form is tested first, or
// a stray \r would stay at the end.
void strip_one_line_end(std::string_view& raw) {
  if (raw.starts_with("\r\n")) raw.remove_prefix(2);
  else if (raw.starts_with("\n")) raw.remove_prefix(1);
  if (raw.ends_with("\r\n")) raw.remove_suffix(2);
  else if (raw.ends_with("\n")) raw.remove_suffix(1);
}

bool typed_as_string(const nlohmann::json* schema, const std::string& name) {
  if (!schema || !schema->is_object()) return false;
  auto props = schema->find("properties");
  if (props == schema->end() || !props->is_object()) return false;
  auto prop = props->find(name);
  if (prop == props->end() || !prop->is_object()) return false;
  // A type given as a list, such as ["string", "null"], does not count as a string, so its value
  // is tried as JSON first.
  auto type = prop->find("type");
  return type != prop->end() && type->is_string() && type->get_ref<const std::string&>() == "string";
}

// A value that is not JSON is the text itself; one nested past the bound is
// refused, as every connection kind refuses it.
base::Result<nlohmann::json> typed_value(const nlohmann::json* schema, const std::string& name,
                                         std::string_view raw) {
  // Asked before any parsing, so 42 for a string property stays the text "42", and text full of
  // brackets never meets the nesting bound.
  if (typed_as_string(schema, name)) return nlohmann::json(std::string(raw));
  auto parsed = parse_json_or_error(base::utf8::trim(raw));
  if (parsed.ok() || base::json::is_too_deep(parsed.error())) return parsed;
  return nlohmann::json(std::string(raw));
}

}  // namespace

std::optional<std::string> tool_result_name(const std::vector<ChatMessage>& messages, std::string_view call_id) {
  for (const auto& m : messages)
    for (const auto& call : m.tool_calls)
      if (call.id == call_id) return call.name;
  return std::nullopt;
}

std::string build_prompt(const ChatRequest& request) {
  // A lone message goes out untouched, whatever its role: no header, no label, no trimming.
  if (request.messages.size() == 1 && request.tools.empty()) return request.messages.front().content;
  std::string out(kHeader);
  if (!request.tools.empty()) {
    for (auto line : kToolsSection) {
      out += line;
      out += '\n';
    }
    for (const auto& tool : request.tools) {
      out += "<tool name=\"";
      out += tool.name;
      out += "\">\n";
      out += base::utf8::trim(tool.description);
      out += "\nArguments (JSON Schema): ";
      out += compact(tool.input_schema);
      out += "\n</tool>\n\n";
    }
  }
  for (const auto& m : request.messages) append_message(out, m, request.messages);
  return out;
}

std::optional<std::string> attr_value(std::string_view header) {
  auto pos = header.find("name=");
  if (pos == std::string_view::npos) return std::nullopt;
  pos += 5;
  if (pos >= header.size() || (header[pos] != '"' && header[pos] != '\'')) return std::nullopt;
  char quote = header[pos];
  auto end = header.find(quote, pos + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(header.substr(pos + 1, end - pos - 1));
}

std::size_t streamable_prefix(std::string_view held) {
  // Only the last < matters: a marker holds no second <, so an earlier one can no longer grow into
  // one. For "Hello <too" the answer is 6, which shows "Hello " and keeps "<too".
  auto lt = held.rfind('<');
  if (lt == std::string_view::npos) return held.size();
  auto tail = held.substr(lt);
  if ((tail.size() <= 10 && std::string_view("<tool_call").starts_with(tail)) ||
      (tail.size() <= 7 && std::string_view("<invoke").starts_with(tail)))
    return lt;
  return held.size();
}

std::string StreamingGate::push(std::string_view piece) {
  held_ += piece;
  if (marker_) return {};
  std::size_t cut;
  if (auto marker = find_marker(held_)) {
    marker_ = true;
    cut = marker->first;
  } else {
    cut = streamable_prefix(held_);
  }
  std::string out = held_.substr(0, cut);
  held_.erase(0, cut);
  return out;
}

base::Result<std::vector<store::ToolCall>> parse_tool_calls(std::string_view held,
                                                            const std::vector<store::ToolDef>& tools,
                                                            std::uint64_t stamp_ns) {
  std::vector<store::ToolCall> calls;
  std::string_view rest = held;
  while (auto marker = find_marker(rest)) {
    const Syntax& syn = *marker->second;
    rest.remove_prefix(marker->first + syn.open.size());
    std::optional<std::string> name;
    if (auto gt = rest.find('>'); gt != std::string_view::npos) name = attr_value(rest.substr(0, gt));
    auto closing = rest.find(syn.close);
    // Without a quoted name or a closing tag the search goes on just behind this marker, so a
    // later complete block still counts. rest has already shrunk, so the loop cannot stall.
    if (!name || closing == std::string_view::npos) continue;

    std::string_view inner = rest.substr(0, closing);
    std::string_view body;
    // inner has no > when the header runs straight into the closing tag; no argument can be read
    // then, and the call gets an empty object.
    if (auto gt = inner.find('>'); gt != std::string_view::npos) body = inner.substr(gt + 1);
    else body = inner.empty() ? inner : inner.substr(1);

    const nlohmann::json* schema = nullptr;
    for (const auto& t : tools)
      if (t.name == *name) {
        schema = &t.input_schema;
        break;
      }

    nlohmann::json args = nlohmann::json::object();
    while (true) {
      auto open = body.find(syn.arg_open);
      if (open == std::string_view::npos) break;
      body.remove_prefix(open);
      auto gt = body.find('>');
      auto close = body.find(syn.arg_close);
      // A tag that lacks its > or its closing tag, or has them in the wrong order, ends the
      // argument loop; the call is still made with the arguments read so far.
      if (gt == std::string_view::npos || close == std::string_view::npos || close < gt) break;
      if (auto arg_name = attr_value(body.substr(0, gt))) {
        std::string_view raw = body.substr(gt + 1, close - gt - 1);
        strip_one_line_end(raw);
        // A value nested too deep leaves the function here, and the calls collected so far go with
        // it. A repeated name overwrites the earlier value.
        args[*arg_name] = PLEXA_TRY(typed_value(schema, *arg_name, raw));
      }
      body.remove_prefix(close + syn.arg_close.size());
    }

    // The count is read before the insert, so numbers start at 0 and skipped blocks use none up.
    calls.push_back(store::ToolCall{"cli_" + std::to_string(stamp_ns) + "_" + std::to_string(calls.size()),
                                    *name, std::move(args)});
    // closing still counts from the start of rest, which has not moved since. Jumping past the
    // whole block keeps a marker quoted inside an argument from being read as a call.
    rest.remove_prefix(closing + syn.close.size());
  }
  return calls;
}

}  // namespace plexa::providers::cli_agent
