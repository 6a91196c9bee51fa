#pragma once
// The "web" tool group: web_search over the turn's ordered backend list and
// web_fetch for one page. Immutable after construction; its one HTTP client
// is shared by every call, so calls may run at the same time.

#include <cstddef>
#include <string>
#include <vector>

#include "tools/tool.hpp"
#include "tools/web/search.hpp"

namespace plexa::tools::web {

inline constexpr std::string_view kUserAgent = "Mozilla/5.0 (compatible; Plexa/0.1; local AI agent)";
inline constexpr std::chrono::seconds kRequestTimeout{25};
inline constexpr std::size_t kOutputBytes = 220'000;

class WebTools : public ToolProvider {
 public:
  // An empty list becomes DuckDuckGo, then Wikipedia.
  static WebTools create(std::vector<SearchBackend> backends, Endpoints endpoints = {});

  const std::vector<SearchBackend>& backends() const { return backends_; }
  const WebClient& client() const { return client_; }

  std::vector<ToolDef> definitions() const override;
  ToolOutput call(const std::string& name, const nlohmann::json& input, std::stop_token stop = {}) override;

 private:
  WebTools(std::vector<SearchBackend> backends, WebClient client)
      : backends_(std::move(backends)), client_(std::move(client)) {}

  ToolOutput web_search(const nlohmann::json& input, std::stop_token stop) const;
  ToolOutput web_fetch(const nlohmann::json& input, std::stop_token stop) const;

  std::vector<SearchBackend> backends_;
  WebClient client_;
};

}  // namespace plexa::tools::web
