/*
 * Turns the tool entries a server lists into definitions with names a model can use, and back into
 * a form fit to show. kept_definitions() runs each entry through tool_def(), drops the unusable
 * ones and stores the listed name in the schema, because sanitising can not be undone.
 * public_definitions() takes that key out again on a copy.
 */
#include "tools/mcp/naming.hpp"

#include "base/utf8.hpp"

namespace plexa::tools::mcp {

std::string sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::string valid = base::utf8::is_valid(text) ? std::string(text) : base::utf8::decode_lossy(text);
  for (std::size_t i = 0; i < valid.size();) {
    // next_char() moves i past the whole character, so the loop has no increment of its own.
    const char32_t c = base::utf8::next_char(valid, i);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

std::string tool_prefix(std::string_view plugin_id) {
  // The sanitised text is ASCII, so 20 characters are 20 bytes.
  std::string id = sanitize_name(plugin_id);
  // Cut before the separator is added, so "__" always survives and a prefix has at most 22 bytes.
  if (id.size() > kPrefixIdChars) id.resize(kPrefixIdChars);
  return id + "__";
}

std::optional<ToolDef> tool_def(std::string_view prefix, const nlohmann::json& listed) {
  if (!listed.is_object()) return std::nullopt;
  auto name = listed.find("name");
  if (name == listed.end() || !name->is_string()) return std::nullopt;
  const std::string& listed_name = name->get_ref<const std::string&>();

  ToolDef def;
  def.name = std::string(prefix) + sanitize_name(listed_name);
  auto description = listed.find("description");
  const std::string& text =
      description != listed.end() && description->is_string() ? description->get_ref<const std::string&>() : listed_name;
  def.description = std::string(base::utf8::take_chars(text, kDescriptionChars));
  auto schema = listed.find("inputSchema");
  // Only an absent schema gets the default here; a null one is copied as null and left to
  // kept_definitions().
  def.input_schema = schema != listed.end() ? *schema : nlohmann::json{{"type", "object"}};
  return def;
}

std::vector<ToolDef> kept_definitions(std::string_view prefix, const std::vector<nlohmann::json>& listed) {
  std::vector<ToolDef> out;
  for (const auto& tool : listed) {
    auto def = tool_def(prefix, tool);
    if (!def) continue;
    // A schema that cannot hold the listed name (a text, a number, a list)
    // is replaced by an open object schema, so the tool stays callable.
    if (def->input_schema.is_null()) def->input_schema = nlohmann::json::object();
    // Null has already become {} above, so it passes this check and gets no "type", unlike a text
    // or a list.
    if (!def->input_schema.is_object()) def->input_schema = nlohmann::json{{"type", "object"}};
    // Overwrites a value the server sent under the same key. at() finds the name because
    // tool_def() accepted the entry.
    def->input_schema[std::string(kListedNameKey)] = tool.at("name");
    out.push_back(std::move(*def));
  }
  return out;
}

std::vector<ToolDef> public_definitions(const std::vector<ToolDef>& kept) {
  std::vector<ToolDef> out = kept;
  for (auto& def : out)
    if (def.input_schema.is_object()) def.input_schema.erase(std::string(kListedNameKey));
  return out;
}

}  // namespace plexa::tools::mcp
