// providers_stream: streams 100,000 deltas from a loopback server through each
// streaming client (OpenAI-compatible, in the plain chunks of local servers
// and in those of hosted services; Ollama; Anthropic) into an engine-like
// consumer thread, beside the raw transfer of the same body by the same HTTP
// client alone (the peer), and prints deltas per second and the ratio; the
// headline is the worst ratio of the shapes.
//
// `providers_stream sdk` streams the same OpenAI body through the official
// OpenAI SDK (bench/openai_sdk_stream.mjs under node, npm install in bench/
// first) beside the OpenAI-compatible client, from the same server.
//
// Each side runs several times, alternating, and the median counts: the two
// sides share the machine with whatever else runs on it. The server sends
// with TCP_NODELAY, so neither side waits on a delayed ACK.

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/http_client.hpp"
#include "providers/anthropic.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_compat.hpp"

namespace {

using namespace plexa;

constexpr int kDeltas = 100000;
constexpr int kPerWrite = 100;  // events per server write, as a server flushes them
constexpr int kRounds = 7;

struct Body {
  std::string head;                 // written once before the deltas
  std::string writes;               // kPerWrite delta events
  std::string tail;                 // usage and end marker
  std::string path;                 // the client's chat path
  std::string content_type;
};

Body openai_body() {
  Body b;
  for (int i = 0; i < kPerWrite; ++i)
    b.writes += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok \"}}]}\n\n";
  b.tail = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":100000}}\n\ndata: [DONE]\n\n";
  b.path = "/v1/chat/completions";
  b.content_type = "text/event-stream";
  return b;
}

// As hosted services send it: every chunk carries the service tier, the
// fingerprint, a null usage and a random padding whose length changes from
// chunk to chunk; the first says the role, the last two the finish and usage.
Body hosted_openai_body() {
  Body b;
  const std::string head = "data: {\"id\":\"chatcmpl-CNl2DtEnyPV3HVfXKuOtqh1WdSQ8T\",\"object\":\"chat.completion.chunk\","
                           "\"created\":1765900000,\"model\":\"gpt-4.1-mini-2025-04-14\",\"service_tier\":\"default\","
                           "\"system_fingerprint\":\"fp_6f2eabb9a5\",\"choices\":[";
  const std::string tail_of_choice = ",\"logprobs\":null,\"finish_reason\":";
  const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned seed = 7;
  auto padding = [&] {
    std::string p;
    seed = seed * 1103515245u + 12345u;
    for (unsigned n = 1 + (seed >> 16) % 15; n > 0; --n) {
      seed = seed * 1103515245u + 12345u;
      p += alphabet[(seed >> 16) % 62];
    }
    return p;
  };
  auto chunk = [&](const std::string& choice, const std::string& usage) {
    return head + choice + "],\"usage\":" + usage + ",\"obfuscation\":\"" + padding() + "\"}\n\n";
  };
  b.head = chunk("{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\",\"refusal\":null}" + tail_of_choice + "null}",
                 "null");
  for (int i = 0; i < kPerWrite; ++i)
    b.writes += chunk("{\"index\":0,\"delta\":{\"content\":\"tok \"}" + tail_of_choice + "null}", "null");
  b.tail = chunk("{\"index\":0,\"delta\":{}" + tail_of_choice + "\"stop\"}", "null") +
           chunk("", "{\"prompt_tokens\":10,\"completion_tokens\":100000,\"total_tokens\":100010,"
                     "\"prompt_tokens_details\":{\"cached_tokens\":0,\"audio_tokens\":0},"
                     "\"completion_tokens_details\":{\"reasoning_tokens\":0,\"audio_tokens\":0,"
                     "\"accepted_prediction_tokens\":0,\"rejected_prediction_tokens\":0}}") +
           "data: [DONE]\n\n";
  b.path = "/v1/chat/completions";
  b.content_type = "text/event-stream";
  return b;
}

Body ollama_body() {
  Body b;
  for (int i = 0; i < kPerWrite; ++i)
    b.writes +=
        "{\"model\":\"m\",\"created_at\":\"2026-01-01T00:00:00Z\",\"message\":{\"role\":\"assistant\","
        "\"content\":\"tok \"},\"done\":false}\n";
  b.tail =
      "{\"model\":\"m\",\"created_at\":\"2026-01-01T00:00:00Z\",\"message\":{\"role\":\"assistant\",\"content\":\"\"},"
      "\"done\":true,\"done_reason\":\"stop\",\"prompt_eval_count\":10,\"eval_count\":100000}\n";
  b.path = "/api/chat";
  b.content_type = "application/x-ndjson";
  return b;
}

Body anthropic_body() {
  Body b;
  b.head =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
      "\"role\":\"assistant\",\"content\":[],\"model\":\"m\",\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
      "{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (int i = 0; i < kPerWrite; ++i)
    b.writes +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
        "{\"type\":\"text_delta\",\"text\":\"tok \"}}\n\n";
  b.tail =
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
      "\"usage\":{\"output_tokens\":100000}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  b.path = "/v1/messages";
  b.content_type = "text/event-stream";
  return b;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The server runs in a process of its own, as a real peer does: in this one,
// its allocator's trimming (madvise) would flush the TLBs of the client's
// threads too and slow the client by the server's doing.
struct Server {
  pid_t child = -1;
  int port = 0;
  explicit Server(const Body& body) {
    int ports[2];
    if (::pipe(ports) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    child = ::fork();
    if (child < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (child == 0) {
      ::close(ports[0]);
      serve(body, ports[1]);
      ::_exit(0);
    }
    ::close(ports[1]);
    if (::read(ports[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port) || port <= 0) {
      std::fprintf(stderr, "the server did not start\n");
      std::exit(1);
    }
    ::close(ports[0]);
  }
  ~Server() {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  static void serve(const Body& body, int report) {
    httplib::Server http;
    // Each write here is smaller than a loopback segment, so with Nagle's
    // algorithm on a write could wait for the client's delayed ACK (about
    // 40 ms) and the raw side would measure that stall, not the transfer.
    http.set_tcp_nodelay(true);
    http.Post(body.path, [&body](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(body.content_type, [&body, sent = -1](size_t, httplib::DataSink& sink) mutable {
        if (sent < 0) {
          sent = 0;
          if (!body.head.empty()) return sink.write(body.head.data(), body.head.size());
        }
        if (sent < kDeltas / kPerWrite) {
          ++sent;
          return sink.write(body.writes.data(), body.writes.size());
        }
        sink.write(body.tail.data(), body.tail.size());
        sink.done();
        return true;
      });
    });
    int port = http.bind_to_any_port("127.0.0.1");
    if (::write(report, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
    ::close(report);
    http.listen_after_bind();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// The peer: the same body through the HTTP client, bytes only.
double raw_seconds(const Server& server, const Body& body, std::size_t& bytes) {
  base::HttpClient client;
  auto start = std::chrono::steady_clock::now();
  bytes = 0;
  auto stream = client.open(base::HttpRequest::post(server.url(body.path), "{}"));
  if (!stream.ok()) {
    std::fprintf(stderr, "raw request failed: %s\n", stream.error().to_string().c_str());
    std::exit(1);
  }
  while (true) {
    auto chunk = stream->next_chunk();
    if (!chunk.ok() || !*chunk) break;
    bytes += (*chunk)->size();
  }
  return seconds_since(start);
}

// The client: every delta reaches a consumer on another thread, as in a turn.
double client_seconds(const providers::Provider& provider) {
  providers::ChatRequest request;
  request.messages.push_back(providers::ChatMessage{store::Role::User, "go", {}, {}, std::nullopt});
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>();
  int deltas = 0, done = 0;
  std::size_t text_bytes = 0;
  auto start = std::chrono::steady_clock::now();
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (auto e = rx.recv()) {
      if (auto* d = e->get<store::StreamEvent::Delta>()) {
        ++deltas;
        text_bytes += d->text.size();
      }
      if (e->get<store::StreamEvent::Done>()) ++done;
    }
  });
  auto status = provider.chat("m", request, std::move(tx));
  consumer.join();
  double s = seconds_since(start);
  if (!status.ok() || deltas != kDeltas || text_bytes != 4u * kDeltas || done != 1) {
    std::fprintf(stderr, "%s stream failed: %s (%d deltas, %d done)\n", provider.label().c_str(),
                 status.ok() ? "ok" : status.error().to_string().c_str(), deltas, done);
    std::exit(1);
  }
  return s;
}

// client / raw of one shape; the lowest is the headline.
double measure(const char* name, const Body& body,
               const std::function<std::unique_ptr<providers::Provider>(const Server&)>& make) {
  Server server(body);
  auto provider = make(server);
  std::vector<double> raw, client;
  std::size_t bytes = 0;
  for (int i = 0; i < kRounds; ++i) {
    raw.push_back(raw_seconds(server, body, bytes));
    client.push_back(client_seconds(*provider));
  }
  double raw_s = median(raw), client_s = median(client);
  std::printf("%s: %d deltas (%zu bytes), median of %d\n", name, kDeltas, bytes, kRounds);
  std::printf("  client:                  %9.0f deltas/s (%.1f ms)\n", kDeltas / client_s, client_s * 1000);
  std::printf("  raw HTTP transfer (peer): %9.0f deltas/s (%.1f ms)\n", kDeltas / raw_s, raw_s * 1000);
  std::printf("  client / raw: %.2f\n", raw_s / client_s);
  // PLEXA_BENCH_VERBOSE=1 shows every round, to tell a slow round from a slow side.
  if (std::getenv("PLEXA_BENCH_VERBOSE")) {
    for (int i = 0; i < kRounds; ++i)
      std::printf("  round %d: client %.1f ms, raw %.1f ms\n", i, client[i] * 1000, raw[i] * 1000);
  }
  return raw_s / client_s;
}

// The SDK side: node times each of its rounds itself, from the request to the
// last delta, and prints "<seconds> <deltas> <text bytes>" a line; one
// process runs every round, so only the first pays for node's warm-up.
std::vector<double> sdk_seconds(const Server& server) {
  std::string command = "node " PLEXA_SOURCE_DIR "/bench/openai_sdk_stream.mjs " + server.url("/v1") + " " +
                        std::to_string(kRounds);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) {
    std::fprintf(stderr, "could not start node\n");
    std::exit(1);
  }
  std::vector<double> rounds;
  double seconds = 0;
  long deltas = 0, bytes = 0;
  while (std::fscanf(out, "%lf %ld %ld", &seconds, &deltas, &bytes) == 3) {
    if (deltas != kDeltas || bytes != 4L * kDeltas) {
      std::fprintf(stderr, "the SDK saw %ld deltas, %ld bytes\n", deltas, bytes);
      std::exit(1);
    }
    rounds.push_back(seconds);
  }
  if (::pclose(out) != 0 || rounds.size() != static_cast<std::size_t>(kRounds)) {
    std::fprintf(stderr, "the SDK run failed (npm install in bench/ first?)\n");
    std::exit(1);
  }
  return rounds;
}

void measure_sdk() {
  Body body = openai_body();
  Server server(body);
  providers::OpenAiCompatProvider provider("bench", "Bench", server.url("/v1"), std::nullopt);
  std::vector<double> client;
  for (int i = 0; i < kRounds; ++i) client.push_back(client_seconds(provider));
  std::vector<double> sdk = sdk_seconds(server);
  double client_s = median(client), sdk_s = median(sdk);
  std::printf("OpenAI-compatible against the official OpenAI SDK: %d deltas, median of %d\n", kDeltas, kRounds);
  std::printf("  client:                  %9.0f deltas/s (%.1f ms)\n", kDeltas / client_s, client_s * 1000);
  std::printf("  OpenAI SDK (node):       %9.0f deltas/s (%.1f ms)\n", kDeltas / sdk_s, sdk_s * 1000);
  std::printf("  client / SDK: %.1f\n", sdk_s / client_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (only == "sdk") {
    measure_sdk();
    return 0;
  }
  auto openai = [](const Server& s) {
    return std::make_unique<providers::OpenAiCompatProvider>("bench", "Bench", s.url("/v1"), std::nullopt);
  };
  // The worst shape is what some user gets: it is the headline.
  double worst = 0;
  const char* worst_name = nullptr;
  auto shape = [&](const char* key, const char* name, const Body& body, const auto& make) {
    if (!only.empty() && only != key) return;
    double ratio = measure(name, body, make);
    if (!worst_name || ratio < worst) worst = ratio, worst_name = name;
  };
  shape("openai", "OpenAI-compatible", openai_body(), openai);
  shape("hosted", "OpenAI-compatible, hosted chunks", hosted_openai_body(), openai);
  shape("ollama", "Ollama", ollama_body(), [](const Server& s) {
    return std::make_unique<providers::OllamaProvider>("bench", "Bench", s.url(""));
  });
  shape("anthropic", "Anthropic", anthropic_body(), [](const Server& s) {
    return std::make_unique<providers::AnthropicProvider>("bench", "Bench", "key", s.url("/v1"));
  });
  if (worst_name) std::printf("headline: client / raw %.2f, the worst of the shapes (%s; goal >= 0.5)\n", worst, worst_name);
  return 0;
}
