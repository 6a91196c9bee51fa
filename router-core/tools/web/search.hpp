#pragma once
// Web search over an ordered list of backends: each is asked in turn, the
// first with at least one result answers, and when none does the caller gets
// either nothing or one error listing what each backend said.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_client.hpp"

namespace plexa::tools::web {

struct OllamaLocal {
  std::string base_url;
  bool operator==(const OllamaLocal&) const = default;
};
struct OllamaCloud {
  std::string api_key;
  bool operator==(const OllamaCloud&) const = default;
};
struct Tavily {
  std::string api_key;
  bool operator==(const Tavily&) const = default;
};
struct Brave {
  std::string api_key;
  bool operator==(const Brave&) const = default;
};
struct Searxng {
  std::string base_url;
  bool operator==(const Searxng&) const = default;
};
struct DuckDuckGo {
  bool operator==(const DuckDuckGo&) const = default;
};
struct Wikipedia {
  bool operator==(const Wikipedia&) const = default;
};

// Equal when the same variant holds the same text.
struct SearchBackend {
  std::variant<OllamaLocal, OllamaCloud, Tavily, Brave, Searxng, DuckDuckGo, Wikipedia> kind;

  template <class T>
  const T* get() const { return std::get_if<T>(&kind); }
  // The name the model and the user see, e.g. "Brave Search".
  std::string_view label() const;
  bool operator==(const SearchBackend&) const = default;
};

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const SearchResult&) const = default;
};

// The public addresses of the hosted services, replaceable so tests can put a
// loopback server behind each one.
struct Endpoints {
  std::string ollama = "https://ollama.com";
  std::string tavily = "https://api.tavily.com";
  std::string brave = "https://api.search.brave.com";
  std::string duckduckgo = "https://lite.duckduckgo.com";
  std::string wikipedia = "https://en.wikipedia.org";
};

// The one HTTP client of a web tool group with its per-request time-out.
// Copies share the client, which is safe for concurrent use.
struct WebClient {
  std::shared_ptr<const base::HttpClient> http;
  std::optional<std::chrono::milliseconds> timeout;
  Endpoints endpoints;

  // The response of a request sent with the group's time-out; transport
  // failures only, any status is a response. A body (decompressed) longer
  // than a page may be (kMaxPageBytes, unless the request sets its own
  // bound) fails the request.
  base::Result<base::HttpResponse> send(base::HttpRequest request, std::stop_token stop) const;
  // The same, returning at the head with the body still to read.
  base::Result<base::HttpStream> open(base::HttpRequest request, std::stop_token stop) const;
};

// "HTTP status client error (404 Not Found) for url (URL)" for 400 to 599.
base::Status check_status(const base::HttpResponse& response);

struct SearchAnswer {
  std::vector<SearchResult> results;
  std::string label;
};

// Tries the backends one after another; `max_results` is 1 to 20.
base::Result<SearchAnswer> search(const WebClient& client, const std::vector<SearchBackend>& backends,
                                  std::string_view query, std::size_t max_results, std::stop_token stop = {});

// One backend's query: its results, possibly none.
base::Result<std::vector<SearchResult>> query_backend(const WebClient& client, const SearchBackend& backend,
                                                      std::string_view query, std::size_t max_results,
                                                      std::stop_token stop = {});

// The hits of a DuckDuckGo lite results page, in page order.
std::vector<SearchResult> parse_duckduckgo(std::string_view html);

// Letters, digits and "-._~" unchanged, space as "+", every other byte %XX.
std::string form_urlencode(std::string_view text);

// The mappings of one element of a results array.
std::optional<SearchResult> map_result_item(const nlohmann::json& item, std::string_view snippet_key);
SearchResult map_brave_item(const nlohmann::json& item);
SearchResult map_wikipedia_item(const nlohmann::json& item, std::string_view wikipedia_base);

// The address without its trailing slashes.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace plexa::tools::web
