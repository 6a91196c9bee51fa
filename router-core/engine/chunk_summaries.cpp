#include "engine/chunk_summaries.hpp"

#include <deque>
#include <exception>
#include <thread>

#include "base/channel.hpp"
#include "base/trace.hpp"
#include "base/utf8.hpp"
#include "engine/engine.hpp"
#include "engine/prompt.hpp"
#include "engine/routines.hpp"
#include "router/route.hpp"

namespace plexa::engine {
namespace {

constexpr std::string_view kTitlePrefix = "title:";

bool is_title_line(std::string_view line) {
  if (line.size() < kTitlePrefix.size()) return false;
  for (std::size_t i = 0; i < kTitlePrefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTitlePrefix[i]) return false;
  }
  return true;
}

std::string_view trim_marks(std::string_view s) {
  auto mark = [](char c) { return c == '*' || c == '"'; };
  while (!s.empty() && mark(s.front())) s.remove_prefix(1);
  while (!s.empty() && mark(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string default_chunk_title() { return std::string(kDefaultChunkTitle); }

std::string_view strip_title_prefix(std::string_view line) { return line.substr(kTitlePrefix.size()); }

std::vector<ChunkJob> Engine::chunk_transcript(const std::vector<MessageChunk>& chunks) {
  std::vector<ChunkJob> jobs;
  jobs.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    std::vector<store::StoredMessage> messages;
    messages.reserve(chunk.size());
    for (const auto* m : chunk) messages.push_back(*m);
    jobs.push_back(ChunkJob{transcript(messages), extract_summary(chunk)});
  }
  return jobs;
}

providers::ChatRequest summary_request(std::string_view transcript_text, const store::Settings& settings) {
  providers::ChatRequest request;
  providers::ChatMessage system;
  system.role = store::Role::System;
  system.content = std::string(kCompressionPrompt);
  providers::ChatMessage user;
  user.role = store::Role::User;
  user.content = std::string(transcript_text);
  request.messages = {std::move(system), std::move(user)};
  request.pinned = settings.compression_model;
  request.temperature = kSummaryTemperature;
  return request;
}

base::Result<TitledSummary> read_summary(std::string_view reply_text) {
  const std::string stripped = strip_think(reply_text);
  const std::string_view text = base::utf8::trim(stripped);
  if (text.empty()) return base::Error("empty summary");
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return TitledSummary{default_chunk_title(), std::string(text)};
  const std::string_view line = text.substr(0, nl);
  if (!is_title_line(base::utf8::trim_start(line))) return TitledSummary{default_chunk_title(), std::string(text)};
  const std::string_view title = trim_marks(base::utf8::trim(strip_title_prefix(base::utf8::trim_start(line))));
  return TitledSummary{
      title.empty() ? default_chunk_title() : std::string(base::utf8::take_chars(title, kChunkTitleChars)),
      std::string(base::utf8::trim(text.substr(nl + 1)))};
}

base::Result<TitledSummary> summarize_chunk(Engine& engine, std::string_view transcript_text,
                                            const store::Settings& settings, std::stop_token stop) {
  const providers::ChatRequest request = summary_request(transcript_text, settings);
  const std::shared_ptr<const router::Router> router = engine.router();
  const std::vector<providers::ModelInfo> cands = engine.candidates(request.pinned, stop);
  store::RouteDecision decision = PLEXA_TRY(router::route(*router, request, cands, settings));

  std::vector<store::ModelRef> chain{decision.chosen};
  chain.insert(chain.end(), decision.fallbacks.begin(), decision.fallbacks.end());

  // The requests stream only while somebody receives, so a drain task takes
  // every event of this private channel and drops it.
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>(base::kStreamQueueCapacity);
  std::jthread drain([rx = std::move(rx)]() mutable { drain_events(std::move(rx)); });
  auto answered = engine.request_with_fallback(chain, request, tx, stop);
  tx.reset();
  drain.join();

  if (!answered.ok()) return std::move(answered).take_error();
  const ModelReply& reply = answered.value().first;
  if (reply.cancelled) return base::Error("cancelled");
  return read_summary(reply.text);
}

TitledSummary summarize_or_extract(Engine& engine, const store::Settings& settings, ChunkJob job,
                                   std::stop_token stop) {
  base::Result<TitledSummary> made = base::Error("chunk summary failed");
  try {
    made = summarize_chunk(engine, job.transcript, settings, stop);
  } catch (const std::exception& e) {
    // Summaries run on threads of their own: a throw must not end the program.
    made = base::Error(std::string("the summary failed: ") + e.what());
  }
  if (made.ok()) return std::move(made).take_value();
  base::trace::warn("chunk summary failed, using an extract instead: " + made.error().to_string(),
                    {{"target", "engine"}});
  return std::move(job.extract);
}

std::vector<TitledSummary> chunk_summaries(Engine& engine, const store::Settings& settings, std::vector<ChunkJob> jobs,
                                           std::stop_token stop) {
  std::vector<TitledSummary> results(jobs.size());
  // An ordered window: a job holds its place until every earlier result is
  // in, so the oldest running job is always the next one to wait for.
  std::deque<std::jthread> window;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (window.size() == kSummariesAtOnce) {
      window.front().join();
      window.pop_front();
    }
    window.emplace_back([&engine, &settings, &results, i, job = std::move(jobs[i]), stop]() mutable {
      results[i] = summarize_or_extract(engine, settings, std::move(job), stop);
    });
  }
  for (auto& t : window) t.join();
  return results;
}

}  // namespace plexa::engine
