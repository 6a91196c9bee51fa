#pragma once
// Conversation memory: the token estimates by which a turn notices that a
// chat has grown past the user's threshold, the grouping of older messages
// into chunks, the plain extract that stands in for a model-written summary,
// and the compaction step of a turn that ties them together.
//
// Everything but Engine::compact_history is pure text work over stored
// messages. Counts are characters (Unicode scalar values), never bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/chat.hpp"

namespace plexa::engine {

inline constexpr std::size_t kKeptMessages = 4;   // always sent verbatim
inline constexpr std::size_t kFewestCompressed = 2;
inline constexpr std::size_t kImageTokens = 800;
inline constexpr std::size_t kMessageOverheadTokens = 4;
inline constexpr std::size_t kExtractLineChars = 160;
inline constexpr std::string_view kDefaultChunkTitle = "Earlier messages";

std::size_t estimate_tokens(std::string_view text);
std::size_t estimate_message_tokens(const store::StoredMessage& message);

// A chunk is a run of consecutive input messages; the runs cover the input
// once, in order. The pointers refer into `messages`.
using MessageChunk = std::vector<const store::StoredMessage*>;
std::vector<MessageChunk> split_into_chunks(const std::vector<store::StoredMessage>& messages, std::size_t target);

struct TitledSummary {
  std::string title;
  std::string summary;
  bool operator==(const TitledSummary&) const = default;
};

// "- User: …" / "- Assistant: …", one line, at most 160 characters of text.
std::string extract_line(const store::StoredMessage& message);
TitledSummary extract_summary(const MessageChunk& chunk);

// The messages whose id is greater than the boundary, in order.
std::vector<store::StoredMessage> messages_after(const std::vector<store::StoredMessage>& messages,
                                                 std::int64_t boundary);

// How many of the newest tail messages compaction keeps verbatim under the
// threshold: always four, more while they fit in half of it.
std::size_t kept_messages(const std::vector<store::StoredMessage>& tail, std::uint32_t threshold);
// The size one chunk aims at: a quarter of the threshold, 1,500 to 6,000.
std::size_t chunk_target(std::uint32_t threshold);

// What a turn sends after compaction: the chat's chunks in order and the
// messages after the last one.
struct Compaction {
  std::vector<store::Chunk> chunks;
  std::vector<store::StoredMessage> tail;
};

}  // namespace plexa::engine
