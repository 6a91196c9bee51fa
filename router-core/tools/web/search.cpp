#include "tools/web/search.hpp"

#include "tools/web/fetch.hpp"

#include <algorithm>

#include "base/http_status.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "tools/web/text.hpp"

namespace plexa::tools::web {
namespace {

constexpr std::size_t kFailureChars = 160;
// DuckDuckGo's advertisement redirect; its results are not search hits.
constexpr std::string_view kDuckDuckGoAdPath = "duckduckgo.com/y.js";

std::string string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const nlohmann::json* array_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

base::Result<nlohmann::json> decode_json(const base::HttpResponse& response) {
  return base::json::parse_bounded(response.body).context("error decoding response body");
}

// The status check and JSON body shared by the JSON backends; `status_context`
// goes in front of a status error only.
base::Result<nlohmann::json> json_answer(const WebClient& client, base::HttpRequest request, std::stop_token stop,
                                         std::string_view status_context = {}) {
  auto response = PLEXA_TRY(client.send(std::move(request), stop));
  if (auto status = check_status(response); !status.ok()) {
    base::Error e = std::move(status).take_error();
    return status_context.empty() ? std::move(e) : std::move(e).context(std::string(status_context));
  }
  return decode_json(response);
}

std::vector<SearchResult> generic_results(const nlohmann::json& answer) {
  std::vector<SearchResult> out;
  if (const auto* items = array_member(answer, "results"))
    for (const auto& item : *items)
      if (auto r = map_result_item(item, "content")) out.push_back(std::move(*r));
  return out;
}

nlohmann::json query_body(std::string_view query, std::size_t max_results) {
  return {{"query", std::string(query)}, {"max_results", max_results}};
}

base::HttpRequest post_json(std::string url, const nlohmann::json& body) {
  return base::HttpRequest::post(std::move(url), body.dump());
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return base::utf8::decode_lossy(bytes);
}

// The href value of an opening tag, entities decoded; empty when there is none.
std::string href_of(std::string_view tag) {
  std::size_t at = tag.find("href=");
  if (at == std::string_view::npos) return {};
  std::string_view rest = tag.substr(at + 5);
  std::string_view value;
  if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
    std::size_t close = rest.find(rest[0], 1);
    if (close == std::string_view::npos) return {};
    value = rest.substr(1, close - 1);
  } else {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] != '>') {
      std::size_t next = i;
      char32_t c = base::utf8::next_char(rest, next);
      if (base::utf8::is_white_space(c)) break;
      i = next;
    }
    value = rest.substr(0, i);
  }
  return decode_entities(value);
}

std::string resolve_duckduckgo_link(std::string link) {
  std::size_t at = link.find("uddg=");
  if (at != std::string::npos) {
    std::string_view target = std::string_view(link).substr(at + 5);
    target = target.substr(0, target.find('&'));
    return percent_decode_lossy(target);
  }
  if (link.rfind("//", 0) == 0) return "https:" + link;
  return link;
}

base::Result<std::vector<SearchResult>> query_duckduckgo(const WebClient& client, std::string_view query,
                                                         std::stop_token stop) {
  auto response = PLEXA_TRY(client.send(
      base::HttpRequest::get(trim_trailing_slashes(client.endpoints.duckduckgo) + "/lite/?q=" + form_urlencode(query)),
      stop));
  PLEXA_TRY(check_status(response));
  const std::string page = base::utf8::decode_lossy(response.body);
  auto results = parse_duckduckgo(page);
  if (results.empty() && page.find("botnet") != std::string::npos)
    return base::Error("refuses automated searches from this machine");
  return results;
}

}  // namespace

std::string_view SearchBackend::label() const {
  static constexpr std::string_view kLabels[] = {
      "Ollama web search (app)", "Ollama web search", "Tavily", "Brave Search", "SearXNG", "DuckDuckGo", "Wikipedia",
  };
  return kLabels[kind.index()];
}

base::Result<base::HttpResponse> WebClient::send(base::HttpRequest request, std::stop_token stop) const {
  request.timeout = timeout;
  // Decompressed bytes count: a small gzip answer may inflate to gigabytes.
  if (!request.max_body_bytes) request.max_body_bytes = kMaxPageBytes;
  return http->send(request, stop);
}

base::Result<base::HttpStream> WebClient::open(base::HttpRequest request, std::stop_token stop) const {
  request.timeout = timeout;
  if (!request.max_body_bytes) request.max_body_bytes = kMaxPageBytes;
  return http->open(request, stop);
}

base::Status check_status(const base::HttpResponse& response) {
  const int status = response.status();
  if (status < 400 || status > 599) return base::ok();
  return base::Error("HTTP status " + std::string(status < 500 ? "client" : "server") + " error (" +
                     base::http_status_text(status) + ") for url (" + response.head.url + ")");
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<SearchResult> map_result_item(const nlohmann::json& item, std::string_view snippet_key) {
  std::string url = string_member(item, "url");
  if (url.empty()) return std::nullopt;
  return SearchResult{clean_text(string_member(item, "title")), std::move(url),
                      cut_snippet(clean_text(string_member(item, snippet_key)))};
}

SearchResult map_brave_item(const nlohmann::json& item) {
  return {clean_text(string_member(item, "title")), string_member(item, "url"),
          cut_snippet(clean_text(string_member(item, "description")))};
}

SearchResult map_wikipedia_item(const nlohmann::json& item, std::string_view wikipedia_base) {
  std::string title = string_member(item, "title");
  std::string path = title;
  std::replace(path.begin(), path.end(), ' ', '_');
  return {title + " (Wikipedia)", trim_trailing_slashes(wikipedia_base) + "/wiki/" + form_urlencode(path),
          cut_snippet(clean_text(string_member(item, "snippet")))};
}

std::vector<SearchResult> parse_duckduckgo(std::string_view html) {
  std::vector<SearchResult> out;
  std::size_t p = 0;
  while (true) {
    std::size_t link_at = html.find("result-link", p);
    if (link_at == std::string_view::npos) break;
    std::size_t anchor = link_at;
    if (link_at > p) {
      std::size_t a = html.substr(0, link_at).rfind("<a");
      if (a != std::string_view::npos && a >= p) anchor = a;
    }
    std::size_t gt = html.find('>', link_at);
    if (gt == std::string_view::npos) break;
    std::string_view opening = html.substr(anchor, gt - anchor);

    std::size_t close_a = html.find("</a>", gt + 1);
    std::string title =
        close_a == std::string_view::npos ? std::string() : clean_text(html.substr(gt + 1, close_a - gt - 1));
    std::string link = resolve_duckduckgo_link(href_of(opening));

    const std::size_t look_from = close_a == std::string_view::npos ? gt : close_a;
    std::string_view rest = html.substr(look_from);
    std::string snippet;
    std::size_t snip = rest.find("result-snippet");
    if (snip != std::string_view::npos && rest.find("result-link") > snip) {
      std::size_t start = rest.find('>', snip);
      if (start != std::string_view::npos) {
        std::size_t end = rest.find("</td>", start + 1);
        if (end != std::string_view::npos) snippet = clean_text(rest.substr(start + 1, end - start - 1));
      }
    }
    if (!link.empty() && link.find(kDuckDuckGoAdPath) == std::string::npos)
      out.push_back({std::move(title), std::move(link), std::move(snippet)});
    p = look_from;
  }
  return out;
}

base::Result<std::vector<SearchResult>> query_backend(const WebClient& client, const SearchBackend& backend,
                                                      std::string_view query, std::size_t max_results,
                                                      std::stop_token stop) {
  const std::size_t up_to_10 = std::min<std::size_t>(max_results, 10);
  const std::size_t up_to_20 = std::min<std::size_t>(max_results, 20);
  const Endpoints& ends = client.endpoints;
  if (const auto* b = backend.get<OllamaLocal>()) {
    auto answer = PLEXA_TRY(json_answer(
        client, post_json(trim_trailing_slashes(b->base_url) + "/api/experimental/web_search", query_body(query, up_to_10)),
        stop, "is the Ollama app signed in to its Ollama account?"));
    return generic_results(answer);
  }
  if (const auto* b = backend.get<OllamaCloud>()) {
    auto request = post_json(trim_trailing_slashes(ends.ollama) + "/api/web_search", query_body(query, up_to_10));
    request.header("Authorization", "Bearer " + b->api_key);
    return generic_results(PLEXA_TRY(json_answer(client, std::move(request), stop)));
  }
  if (const auto* b = backend.get<Tavily>()) {
    auto request = post_json(trim_trailing_slashes(ends.tavily) + "/search", query_body(query, up_to_20));
    request.header("Authorization", "Bearer " + b->api_key);
    return generic_results(PLEXA_TRY(json_answer(client, std::move(request), stop)));
  }
  if (const auto* b = backend.get<Brave>()) {
    auto request = base::HttpRequest::get(trim_trailing_slashes(ends.brave) + "/res/v1/web/search?q=" +
                                          form_urlencode(query) + "&count=" + std::to_string(up_to_20));
    request.header("X-Subscription-Token", b->api_key).header("Accept", "application/json");
    auto answer = PLEXA_TRY(json_answer(client, std::move(request), stop));
    std::vector<SearchResult> out;
    if (answer.is_object() && answer.contains("web"))
      if (const auto* items = array_member(answer["web"], "results"))
        for (const auto& item : *items) out.push_back(map_brave_item(item));
    return out;
  }
  if (const auto* b = backend.get<Searxng>()) {
    auto answer = PLEXA_TRY(json_answer(
        client,
        base::HttpRequest::get(trim_trailing_slashes(b->base_url) + "/search?q=" + form_urlencode(query) +
                               "&format=json"),
        stop, "SearXNG must have the JSON output format enabled"));
    return generic_results(answer);
  }
  if (backend.get<DuckDuckGo>()) return query_duckduckgo(client, query, stop);

  auto answer = PLEXA_TRY(json_answer(
      client,
      base::HttpRequest::get(trim_trailing_slashes(ends.wikipedia) +
                             "/w/api.php?action=query&list=search&format=json&srlimit=" + std::to_string(up_to_10) +
                             "&srsearch=" + form_urlencode(query)),
      stop));
  std::vector<SearchResult> out;
  if (answer.is_object() && answer.contains("query"))
    if (const auto* items = array_member(answer["query"], "search"))
      for (const auto& item : *items) out.push_back(map_wikipedia_item(item, ends.wikipedia));
  return out;
}

base::Result<SearchAnswer> search(const WebClient& client, const std::vector<SearchBackend>& backends,
                                  std::string_view query, std::size_t max_results, std::stop_token stop) {
  std::vector<std::string> failures;
  bool only_empty = true;
  for (const auto& backend : backends) {
    auto results = query_backend(client, backend, query, max_results, stop);
    const std::string label(backend.label());
    if (!results.ok()) {
      const std::string why = results.error().to_string();
      failures.push_back(label + ": " + std::string(base::utf8::take_chars(why, kFailureChars)));
      // An error cut to 160 characters may itself end in "no results".
      if (!failures.back().ends_with("no results")) only_empty = false;
      continue;
    }
    if (results->empty()) {
      failures.push_back(label + ": no results");
      continue;
    }
    auto hits = std::move(results).take_value();
    if (hits.size() > max_results) hits.resize(max_results);
    return SearchAnswer{std::move(hits), label};
  }
  if (only_empty) return SearchAnswer{{}, "all search providers"};
  std::string joined;
  for (const auto& f : failures) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  return base::Error("web search failed (" + joined +
                     "). Sign the Ollama app in to its Ollama account, or ask the user to add a search provider "
                     "under Tools \u2192 Web search. web_fetch still works for known URLs.");
}

}  // namespace plexa::tools::web
