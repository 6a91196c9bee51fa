// providers_stream: streams 100,000 Server-Sent Events from a loopback server
// through the OpenAI-compatible client and prints events per second, beside
// the raw transfer of the same body by the HTTP client alone (the peer).

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "base/http_client.hpp"
#include "providers/openai_compat.hpp"

namespace {

constexpr int kEvents = 100000;
constexpr int kBatch = 100;

const std::string kEvent = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok \"}}]}\n\n";

std::string batch() {
  std::string out;
  for (int i = 0; i < kBatch; ++i) out += kEvent;
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  using namespace plexa;
  httplib::Server server;
  const std::string body_batch = batch();
  const std::string tail =
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":100000}}\n\ndata: [DONE]\n\n";
  server.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&, sent = 0](size_t, httplib::DataSink& sink) mutable {
      if (sent < kEvents / kBatch) {
        ++sent;
        return sink.write(body_batch.data(), body_batch.size());
      }
      sink.write(tail.data(), tail.size());
      sink.done();
      return true;
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";

  // Peer: the same body through the HTTP client, bytes only.
  base::HttpClient raw_client;
  auto raw_start = std::chrono::steady_clock::now();
  std::size_t raw_bytes = 0;
  {
    auto stream = raw_client.open(base::HttpRequest::post(base + "/chat/completions", "{}"));
    if (!stream.ok()) {
      std::fprintf(stderr, "raw request failed: %s\n", stream.error().to_string().c_str());
      return 1;
    }
    while (true) {
      auto chunk = stream->next_chunk();
      if (!chunk.ok() || !*chunk) break;
      raw_bytes += (*chunk)->size();
    }
  }
  double raw_s = seconds_since(raw_start);

  providers::OpenAiCompatProvider provider("bench", "Bench", base, std::nullopt);
  providers::ChatRequest request;
  request.messages.push_back(providers::ChatMessage{store::Role::User, "go", {}, {}, std::nullopt});
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>();
  int deltas = 0, done = 0;
  auto start = std::chrono::steady_clock::now();
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (auto e = rx.recv()) {
      if (e->get<store::StreamEvent::Delta>()) ++deltas;
      if (e->get<store::StreamEvent::Done>()) ++done;
    }
  });
  auto status = provider.chat("m", request, std::move(tx));
  consumer.join();
  double client_s = seconds_since(start);
  server.stop();
  listener.join();

  if (!status.ok() || deltas != kEvents || done != 1) {
    std::fprintf(stderr, "stream failed: %s (%d deltas, %d done)\n",
                 status.ok() ? "ok" : status.error().to_string().c_str(), deltas, done);
    return 1;
  }
  double client_rate = kEvents / client_s;
  double raw_rate = kEvents / raw_s;
  std::printf("providers_stream: %d SSE events (%zu bytes)\n", kEvents, raw_bytes);
  std::printf("  OpenAI-compatible client: %.0f events/s (%.1f ms)\n", client_rate, client_s * 1000);
  std::printf("  raw HTTP transfer (peer): %.0f events/s (%.1f ms)\n", raw_rate, raw_s * 1000);
  std::printf("  client / raw: %.2f\n", client_rate / raw_rate);
  return 0;
}
