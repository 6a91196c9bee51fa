#pragma once
// Titles and summaries of compacted chunks, written by a model. Each summary
// is an ordinary routed request with the compression prompt, falling back
// like a turn's first request; its stream goes to a private channel nobody
// watches. A summary that cannot be had becomes the chunk's extract, so the
// caller always gets one result per chunk, in chunk order.

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/memory.hpp"
#include "providers/chat.hpp"
#include "store/settings.hpp"

namespace plexa::engine {

class Engine;

inline constexpr std::string_view kCompressionPrompt =
    "You compress part of a conversation between a user and an AI agent so the agent can carry on later without "
    "rereading it. Keep what matters for continuing the work: the user's goals and requests, decisions and why, "
    "facts, numbers, names, file paths, URLs, commands run and their results, problems hit, and anything promised "
    "or still open. Drop greetings and filler. Reply with a first line `Title: <3-6 words>`, then 3-8 terse bullet "
    "points, under 160 words in total. Write only the summary.";
inline constexpr float kSummaryTemperature = 0.2f;
inline constexpr std::size_t kSummariesAtOnce = 3;
inline constexpr std::size_t kChunkTitleChars = 60;

// Everything one chunk's summary needs, made before any model is asked.
struct ChunkJob {
  std::string transcript;
  TitledSummary extract;
};

std::string default_chunk_title();
// The line without its first six bytes ("title:" in some letter case).
std::string_view strip_title_prefix(std::string_view line);

providers::ChatRequest summary_request(std::string_view transcript, const store::Settings& settings);
// Reads the model's reply: an optional "Title:" first line, then the summary.
base::Result<TitledSummary> read_summary(std::string_view reply_text);

base::Result<TitledSummary> summarize_chunk(Engine& engine, std::string_view transcript,
                                            const store::Settings& settings, std::stop_token stop = {});
// Never fails: a failed summary is warned about and the extract comes back.
TitledSummary summarize_or_extract(Engine& engine, const store::Settings& settings, ChunkJob job,
                                   std::stop_token stop = {});
// One result per job, in job order, with at most three summaries at once.
std::vector<TitledSummary> chunk_summaries(Engine& engine, const store::Settings& settings,
                                           std::vector<ChunkJob> jobs, std::stop_token stop = {});

}  // namespace plexa::engine
