#pragma once
// One page as readable text for a model: fetched directly first, and through
// an Ollama backend's web-fetch service when that fails or reads too short
// (pages that need JavaScript or refuse plain clients).

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tools/web/search.hpp"

namespace plexa::tools::web {

inline constexpr std::size_t kMaxPageBytes = 5'000'000;
// A direct result with fewer characters is offered to Ollama first.
inline constexpr std::size_t kEnoughPageChars = 400;

struct FetchedPage {
  std::string url;   // the address shown: after redirects, or as requested
  std::string text;
};

// "URL: <address>\n\n<text>", the text cut to `max_chars` characters.
base::Result<std::string> fetch(const WebClient& client, const std::vector<SearchBackend>& backends,
                                std::string_view url, std::size_t max_chars, std::stop_token stop = {});

base::Result<FetchedPage> fetch_direct(const WebClient& client, std::string_view url, std::stop_token stop = {});

// `backend` must be OllamaLocal or OllamaCloud.
base::Result<std::string> fetch_via_ollama(const WebClient& client, const SearchBackend& backend,
                                           std::string_view url, std::stop_token stop = {});

}  // namespace plexa::tools::web
