/*
 * Turns stored records into text with no state between calls, so the same input gives the same
 * output apart from the local time zone and the machine's shell. One path builds the system prompt
 * from an agent, its tools and the chunk summaries. Another starts at tool_step_label, whose
 * labels with_tools_used joins into a note; history_messages and transcript both take message text
 * through that note, so a model and a transcript reader see the same account of tool use. Times
 * pass through local_tm, and an instant it can't convert comes out as an empty string.
 */
#include "engine/prompt.hpp"

#include <time.h>

#include <cstdio>

#include "base/utf8.hpp"
#include "tools/command.hpp"
#include "tools/tool.hpp"

namespace plexa::engine {
namespace {

// Indexed directly by tm_wday, which counts from Sunday as 0, so the order matters; the month
// tables follow tm_mon, where January is 0.
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kMonthsShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDot = " \xC2\xB7 ";  // " · "

std::optional<struct tm> local_tm(std::int64_t ms) {
  // Rounds towards the earlier second on both sides of the epoch. Plain division would turn -1 ms
  // into second 0; here (1 + 999) / 1000 is 1, negated to -1, while -1000 ms also stays at -1.
  time_t s = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  struct tm tm {};
  if (!localtime_r(&s, &tm)) return std::nullopt;
  return tm;
}

const char* role_label(store::Role role) {
  switch (role) {
    case store::Role::System: return "System";
    case store::Role::User: return "User";
    case store::Role::Assistant: return "Assistant";
    case store::Role::Tool: return "Tool";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "User";
}

bool has_tool(const std::vector<store::ToolDef>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.name == name) return true;
  return false;
}

}  // namespace

std::string format_local_long(std::int64_t ms) {
  auto tm = local_tm(ms);
  if (!tm) return {};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %d %s %d, %02d:%02d", kWeekdays[tm->tm_wday], tm->tm_mday, kMonths[tm->tm_mon],
                tm->tm_year + 1900, tm->tm_hour, tm->tm_min);
  return buf;
}

std::string format_local_short(std::int64_t ms) {
  auto tm = local_tm(ms);
  if (!tm) return {};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d %s %02d:%02d", tm->tm_mday, kMonthsShort[tm->tm_mon], tm->tm_hour, tm->tm_min);
  return buf;
}

// Sections are appended in a fixed order: instructions, identity and time, tools, then chunks.
// What the model is told depends on the tool names passed in, so the list must match what the turn
// really offers.
std::string build_system_prompt(const store::Agent& agent, const std::filesystem::path& workspace,
                                const std::vector<store::ToolDef>& tools, const std::vector<store::Chunk>& chunks,
                                std::int64_t now_ms) {
  std::string out;
  std::string_view instructions = base::utf8::trim(agent.instructions);
  // Instructions made only of whitespace add nothing, not even the blank line, and the prompt then
  // opens with the identity sentence.
  if (!instructions.empty()) {
    out += instructions;
    out += "\n\n";
  }
  out += "You are " + agent.name + ", an AI agent. Current local time: " + format_local_long(now_ms) + ".";
  if (!tools.empty()) {
    out += "\n\nYou can use tools. Use them when they help, then give a short answer saying what you did.";
    if (has_tool(tools, "read_file") || has_tool(tools, "run_command"))
      out += " Your workspace folder is " + workspace.string() +
             "; relative paths resolve there and the user can open files you save there. Save deliverables "
             "(reports, drafts, code) as files when that's useful, and mention their paths.";
    // The command tool runs whatever shell this machine really has; say which,
    // so the model writes commands for it.
    if (has_tool(tools, "run_command")) out += " " + tools::platform_sentence(tools::chosen_shell());
    out += " You can only act through these tools: never claim to have sent an email or message, posted, or "
           "bought anything unless a tool did it. Prepare drafts instead.";
  } else {
    out += "\n\nYou have no tools in this reply: you can't create or read files, run commands or browse. Never "
           "write tool calls or claim to have done any of these. Answer directly, giving any file contents inline, "
           "and say so if the request needs a tool.";
  }
  if (!chunks.empty()) {
    // The promise that messages after the summaries are verbatim, and that chunks run oldest
    // first, rests on the caller: chunks are written in the order given, without sorting.
    out += "\n\n## Earlier in this conversation\nOlder messages were compressed into numbered chunks to save space; "
           "their summaries follow, oldest first, and the messages after them are verbatim. ";
    // Naming open_chunk to a model that lacks it would invite a call that can't be made, so the
    // wording follows the tool list.
    out += has_tool(tools, "open_chunk")
               ? "When you need exact details from a chunk (wording, numbers, code, file contents, decisions), call "
                 "open_chunk with its number before answering."
               : "Rely on these summaries; the full text can't be reopened with this model.";
    out += "\n";
    for (const auto& c : chunks) {
      out += "\n[Chunk " + std::to_string(c.seq) + std::string(kDot) + c.title + std::string(kDot) +
             std::to_string(c.messages) + " messages]\n";
      out += base::utf8::trim(c.summary);
      out += "\n";
    }
  }
  return out;
}

// A step that isn't a tool call has no label, which lets callers skip it.
std::optional<std::string> tool_step_label(const store::RunStep& step) {
  const auto* tool = step.as_tool();
  if (!tool) return std::nullopt;
  std::optional<std::string> value;
  if (tool->call.input.is_object()) {
    // Key order is priority: the first one holding a string wins, so a path is shown ahead of a
    // url. A key with another type is passed over, as in {"path": 3, "url": "x"}, which shows x.
    for (const char* key : {"path", "command", "url", "query"}) {
      auto it = tool->call.input.find(key);
      if (it != tool->call.input.end() && it->is_string()) {
        value = it->get<std::string>();
        break;
      }
    }
  }
  // A declined call is labelled as such even when it is also flagged as an error.
  std::string suffix = tool->denied ? " (declined)" : tool->is_error ? " (failed)" : "";
  // The cut applies to the value alone, so the suffix survives a long command.
  if (value) return tool->call.name + " " + std::string(base::utf8::take_chars(*value, 120)) + suffix;
  return tool->call.name + suffix;
}

std::string with_tools_used(const store::StoredMessage& message) {
  std::string joined;
  for (const auto& step : message.steps()) {
    if (auto label = tool_step_label(step)) {
      if (!joined.empty()) joined += "; ";
      joined += *label;
    }
  }
  if (joined.empty()) return message.content;
  // Blank content is dropped instead of leaving empty lines ahead of the note.
  if (!base::utf8::trim(message.content).empty()) return message.content + "\n\n[Tools used: " + joined + "]";
  return "[Tools used: " + joined + "]";
}

// Earlier tool calls reach the model as the bracketed text note, not as structured calls; order is
// kept, one output per input.
std::vector<providers::ChatMessage> history_messages(const std::vector<store::StoredMessage>& messages) {
  std::vector<providers::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    providers::ChatMessage cm;
    cm.role = m.role;
    cm.content = with_tools_used(m);
    cm.images = m.images;
    out.push_back(std::move(cm));
  }
  return out;
}

std::string transcript(const std::vector<store::StoredMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += "[";
    out += role_label(m.role);
    out += kDot;
    out += format_local_short(m.created_at);
    if (!m.images.empty()) out += std::string(kDot) + std::to_string(m.images.size()) + " image(s)";
    out += "]\n";
    // Each message is limited before the whole is, so one huge message can't use up the room of
    // the others.
    out += tools::truncate_middle(with_tools_used(m), 12'000);
    out += "\n\n";
  }
  // trim_end yields a prefix of out, so its length is enough to drop the blank line left by the
  // last entry.
  out.resize(base::utf8::trim_end(out).size());
  return tools::truncate_middle(out, 24'000);
}

std::string chat_title(std::string_view text) {
  std::string_view chosen;
  bool found = false;
  std::size_t start = 0;
  // The <= lets start equal the size, as for empty text or after a final newline; substr then
  // gives an empty line and the loop ends.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = base::utf8::trim(line);
    if (!trimmed.empty()) {
      chosen = trimmed;
      found = true;
      break;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!found) return "New chat";
  std::string_view head = base::utf8::take_chars(chosen, 48);
  std::string title(head);
  // Both views start at the same byte, so a shorter head means characters were cut: 49 letters
  // become 48 plus the ellipsis, while 48 stay as they are.
  if (head.size() < chosen.size()) title += "\xE2\x80\xA6";  // "…"
  return title;
}

// Removes complete blocks one at a time until no pair is left. Both searches restart at the
// beginning, so an unclosed block, or a closing tag ahead of the first opening one, ends the loop
// with the remaining text untouched.
std::string strip_think(std::string_view text) {
  std::string out(text);
  for (;;) {
    std::size_t open = out.find("<think>");
    std::size_t close = out.find("</think>");
    if (open == std::string::npos || close == std::string::npos || close < open) break;
    // The 8 is the length of "</think>", so the closing tag goes too.
    out.erase(open, close + 8 - open);
  }
  return out;
}

}  // namespace plexa::engine
