/*
 * Turns raw HTTP exchanges into what providers need: a parsed JSON answer, or an online/offline
 * status with latency. A listing passes through open, status check, bounded read and parse in that
 * order, and the first failure is returned at once. The status probe looks only at the response
 * head and never reads the body. The remaining helpers make call ids and tidy addresses, and only
 * the id counter keeps state between calls.
 */
#include "providers/http_util.hpp"

#include "base/clock.hpp"
#include "base/http_status.hpp"
#include "providers/json_util.hpp"

namespace plexa::providers {

base::Result<std::string> read_body(base::HttpStream& stream, std::size_t max_bytes, std::stop_token stop) {
  std::string body;
  while (auto chunk = PLEXA_TRY(stream.next_chunk(stop))) {
    body += *chunk;
    // Checked after appending, so the text can briefly exceed the limit by one chunk; a body of
    // exactly max_bytes passes.
    if (body.size() > max_bytes)
      return base::Error("response body is larger than " + std::to_string(max_bytes) + " bytes");
  }
  return body;
}

base::Result<nlohmann::json> fetch_json(const base::HttpClient& client, const base::HttpRequest& request,
                                        std::stop_token stop) {
  base::HttpRequest bounded = request;
  // A limit set by the caller is kept, but read_body below still refuses anything over
  // kListBodyBytes, so a larger one gains nothing.
  if (!bounded.max_body_bytes) bounded.max_body_bytes = kListBodyBytes;
  auto stream = PLEXA_TRY(sse::check_status(PLEXA_TRY(client.open(bounded, stop)), stop));
  auto body = PLEXA_TRY(read_body(stream, kListBodyBytes, stop));
  return PLEXA_TRY_CTX(parse_json_or_error(body), "error decoding response body");
}

ProviderStatus probe_status(const base::HttpClient& client, base::HttpRequest request,
                            std::initializer_list<int> rejected_codes, std::stop_token stop) {
  auto started = std::chrono::steady_clock::now();
  auto opened = client.open(request, stop);
  if (!opened.ok()) return ProviderStatus::down(opened.error().chain().front());
  const auto& head = opened->head();
  if (head.success()) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(head.received_at - started).count();
    // Clamped before the cast, because a negative latency would wrap to a huge unsigned number.
    return ProviderStatus::up(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
  }
  for (int code : rejected_codes)
    if (head.status == code) return ProviderStatus::down("API key rejected");
  return ProviderStatus::down("HTTP " + base::http_status_text(head.status));
}

std::string generated_call_id() {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: only the number's uniqueness matters, and it keeps two ids made in
  // the same millisecond apart.
  auto n = counter.fetch_add(1, std::memory_order_relaxed);
  return "call_" + std::to_string(base::now_ms()) + "_" + std::to_string(n);
}

std::string_view host_part(std::string_view base_url) {
  auto scheme = base_url.find("://");
  if (scheme == std::string_view::npos) return base_url;
  auto rest = base_url.substr(scheme + 3);
  auto second = rest.find("://");
  return second == std::string_view::npos ? rest : rest.substr(0, second);
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace plexa::providers
