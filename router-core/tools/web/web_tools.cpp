/*
 * Exposes web search and page fetch as two callable tools. A call is dispatched by name, its
 * arguments are read from JSON, and the work is passed to search or fetch with the shared client
 * and backend list. Failures come back as error outputs, and successful text is cut to a byte
 * limit before it is returned.
 */
#include "tools/web/web_tools.hpp"

#include <algorithm>

#include "tools/web/fetch.hpp"

namespace plexa::tools::web {
namespace {

// A non-negative JSON integer, else none: "5", -3 and 2.5 all count as absent.
std::optional<std::uint64_t> count_arg(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // An integer built from a C++ int is stored as signed even when it is positive, so the unsigned
  // check above does not catch it.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Only the string argument is listed as required; the count may be left out, and its description
// tells the model the default.
nlohmann::json schema(const char* required, const char* count, const char* count_description) {
  return {{"type", "object"},
          {"properties",
           {{required, {{"type", "string"}}}, {count, {{"type", "integer"}, {"description", count_description}}}}},
          {"required", nlohmann::json::array({required})}};
}

// Numbers results from 1 and gives each one three lines, with no line feed after the last. An
// empty snippet still leaves its three spaces of indent.
std::string format_results(const SearchAnswer& answer) {
  if (answer.results.empty()) return "No results.";
  std::string out = "Results from " + answer.label + ":\n";
  for (std::size_t i = 0; i < answer.results.size(); ++i) {
    const auto& r = answer.results[i];
    if (i) out += "\n";
    out += std::to_string(i + 1) + ". " + r.title + "\n   " + r.url + "\n   " + r.snippet;
  }
  return out;
}

}  // namespace

WebTools WebTools::create(std::vector<SearchBackend> backends, Endpoints endpoints) {
  // The order matters: search tries the backends from first to last.
  if (backends.empty()) backends = {SearchBackend{DuckDuckGo{}}, SearchBackend{Wikipedia{}}};
  base::HttpClientOptions options;
  options.user_agent = std::string(kUserAgent);
  WebClient client{std::make_shared<const base::HttpClient>(std::move(options)), kRequestTimeout, std::move(endpoints)};
  return WebTools(std::move(backends), std::move(client));
}

std::vector<ToolDef> WebTools::definitions() const {
  return {
      {"web_search", "Search the web. Returns titles, URLs and snippets; use web_fetch to read a result.",
       schema("query", "max_results", "Default 8")},
      {"web_fetch", "Fetch a web page and return its readable text.", schema("url", "max_chars", "Default 20000")},
  };
}

ToolOutput WebTools::call(const std::string& name, const nlohmann::json& input, std::stop_token stop) {
  // Names must match exactly; "web_search " with a trailing space is an unknown tool.
  if (name == "web_search") return web_search(input, stop);
  if (name == "web_fetch") return web_fetch(input, stop);
  return ToolOutput::error("unknown tool " + name);
}

ToolOutput WebTools::web_search(const nlohmann::json& input, std::stop_token stop) const {
  auto query = str_arg(input, "query");
  if (!query.ok()) return ToolOutput::from_error(query.error());
  const std::uint64_t asked = count_arg(input, "max_results").value_or(8);
  // Clamping happens in 64 bits, before the cast, so a huge number cannot wrap to a small one.
  // Zero becomes 1, 50 becomes 20, and an absent or unusable value has already become 8.
  const auto max_results = static_cast<std::size_t>(std::clamp<std::uint64_t>(asked, 1, 20));
  auto answer = search(client_, backends_, *query, max_results, stop);
  if (!answer.ok()) return ToolOutput::from_error(answer.error());
  return ToolOutput::ok(truncate_middle(format_results(*answer), kOutputBytes));
}

ToolOutput WebTools::web_fetch(const nlohmann::json& input, std::stop_token stop) const {
  auto url = str_arg(input, "url");
  if (!url.ok()) return ToolOutput::from_error(url.error());
  const auto given = count_arg(input, "max_chars");
  // The clamp applies only to a usable number: 10 becomes 500 and 1,000,000 becomes 200,000, while
  // "100" as a string gives the default of 20,000.
  const auto max_chars = static_cast<std::size_t>(given ? std::clamp<std::uint64_t>(*given, 500, 200'000) : 20'000);
  auto page = fetch(client_, backends_, *url, max_chars, stop);
  if (!page.ok()) return ToolOutput::from_error(page.error());
  // max_chars counts characters but this limit counts bytes: 200,000 four-byte characters would be
  // 800,000 bytes, so both limits are needed.
  return ToolOutput::ok(truncate_middle(*page, kOutputBytes));
}

}  // namespace plexa::tools::web
