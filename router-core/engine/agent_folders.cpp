/*
 * Finds the folder an agent works in: its own workspace setting if it has one, otherwise a folder
 * under the given agents directory, named after the agent. agent_folder_chars maps the name
 * character by character, and agent_folder_name then tidies the dashes and falls back to the
 * agent's id.
 */
#include "engine/agent_folders.hpp"

#include <unicode/uchar.h>

#include <cctype>
#include <cstdlib>

#include "base/temp_folder.hpp"
#include "base/utf8.hpp"

namespace fs = std::filesystem;

namespace plexa::engine {

fs::path agents_root() {
  // A variable counts as set even when empty; its value is used untrimmed.
  if (const char* home = std::getenv("HOME")) return fs::path(home) / "Agents";
  if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile) / "Agents";
  return base::temp_folder() / "agents";
}

void agent_folder_chars(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = base::utf8::next_char(text, i);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c < 0x80) {
      out += (std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(c) : '-');
    } else {
      auto cat = u_charType(static_cast<UChar32>(c));
      bool numeric = cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
      // Letters and numbers of any script keep their bytes; only ASCII letters are lowered, so É
      // stays É.
      if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || numeric)
        out.append(text.substr(start, i - start));
      else
        out += '-';
    }
  }
}

std::string agent_folder_name(std::string_view name, std::string_view fallback) {
  std::string mapped;
  agent_folder_chars(base::utf8::trim(name), mapped);
  std::string out;
  std::size_t i = 0;
  // Joins the non-empty pieces between dashes with single ones: "My  Agent!" is mapped to
  // "my--agent-" and ends as "my-agent".
  while (i <= mapped.size()) {
    std::size_t dash = mapped.find('-', i);
    if (dash == std::string::npos) dash = mapped.size();
    if (dash > i) {
      if (!out.empty()) out += '-';
      out.append(mapped, i, dash - i);
    }
    i = dash + 1;
  }
  // A name with no letter or number, such as "!!!", leaves nothing and takes the fallback.
  return out.empty() ? std::string(fallback) : out;
}

fs::path agent_workspace(const fs::path& agents_dir, const store::Agent& agent) {
  std::string_view ws = base::utf8::trim(agent.workspace);
  if (!ws.empty()) {
    const char* home = std::getenv("HOME");
    // Only a leading "~/" is expanded; a lone "~", or any path when HOME is unset or not UTF-8, is
    // used as written.
    if (ws.size() >= 2 && ws.substr(0, 2) == "~/" && home && base::utf8::is_valid(home))
      return fs::path(std::string(home) + "/" + std::string(ws.substr(2)));
    return fs::path(std::string(ws));
  }
  return agents_dir / agent_folder_name(agent.name, agent.id);
}

}  // namespace plexa::engine
