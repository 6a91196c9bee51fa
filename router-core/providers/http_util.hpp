#pragma once
// Glue between the HTTP client and the provider clients.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "providers/model_info.hpp"
#include "providers/sse.hpp"

namespace plexa::providers {

// A response body as the line reader's chunk source.
class HttpChunkSource : public sse::ChunkSource {
 public:
  HttpChunkSource(base::HttpStream stream, std::stop_token stop) : stream_(std::move(stream)), stop_(stop) {}
  base::Result<std::optional<std::string>> next_chunk() override { return stream_.next_chunk(stop_); }
  bool chunk_ready() override { return stream_.ready(); }

 private:
  base::HttpStream stream_;
  std::stop_token stop_;
};

// A whole, bounded body.
// What one answer of a model server may bring, counted as decoded bytes
// inside the transfer: a model list or a model's details, and a whole streamed
// chat (long answers with reasoning run to tens of megabytes).
inline constexpr std::size_t kListBodyBytes = 32u << 20;
inline constexpr std::size_t kChatStreamBytes = 256u << 20;

base::Result<std::string> read_body(base::HttpStream& stream, std::size_t max_bytes, std::stop_token stop = {});

// A listing answer: the status check, a bounded body, then JSON.
base::Result<nlohmann::json> fetch_json(const base::HttpClient& client, const base::HttpRequest& request,
                                        std::stop_token stop);

// The status check shared by the HTTP clients: online with the latency up to
// the head, "API key rejected" for the given codes, "HTTP <status>" for any
// other failed status, the transport error's first message when there was no
// answer.
ProviderStatus probe_status(const base::HttpClient& client, base::HttpRequest request,
                            std::initializer_list<int> rejected_codes, std::stop_token stop);

// "call_<ms>_<n>" for a tool call the server sent without an id; n counts
// across the whole process.
std::string generated_call_id();

// The part of a base address after its scheme ("localhost:1234/v1").
std::string_view host_part(std::string_view base_url);

std::string trim_trailing_slashes(std::string url);

}  // namespace plexa::providers
