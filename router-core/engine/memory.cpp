/*
 * Keeps a long chat within a token threshold by replacing its oldest messages with stored chunk
 * summaries while the newest stay verbatim. Sizes are estimated from character counts, old
 * messages are grouped into chunks, and each chunk is summarised and saved with the range of
 * message ids it covers. The last id of the newest chunk is the boundary: messages up to it are
 * represented by summaries, those after it are sent in full. The store lock is taken to read and
 * to save, not while summaries are made.
 */
#include "engine/memory.hpp"

#include <algorithm>

#include "base/trace.hpp"
#include "base/utf8.hpp"
#include "engine/chunk_summaries.hpp"
#include "engine/engine.hpp"
#include "engine/prompt.hpp"

namespace plexa::engine {

// Four characters to a token, rounded up: 5 characters give 2, empty text gives 0.
std::size_t estimate_tokens(std::string_view text) { return (base::utf8::char_count(text) + 3) / 4; }

std::size_t estimate_message_tokens(const store::StoredMessage& message) {
  return estimate_tokens(with_tools_used(message)) + kImageTokens * message.images.size() + kMessageOverheadTokens;
}

// The chunks hold pointers into `messages`, which must outlive them unchanged. With a target of
// 1500, a chunk at 1400 closes before a 200-token user message but takes an answer of that size.
// The 2250 limit is tested before the message is added, so the one that crosses it still joins.
std::vector<MessageChunk> split_into_chunks(const std::vector<store::StoredMessage>& messages, std::size_t target) {
  std::vector<MessageChunk> out;
  MessageChunk current;
  std::size_t total = 0;
  const std::size_t overfull = (3 * target) / 2;
  for (const auto& m : messages) {
    const std::size_t d = estimate_message_tokens(m);
    // Past the target a chunk still takes the answers that follow its last
    // request, up to one and a half times the target.
    if (total + d > target && !current.empty() && (m.role == store::Role::User || total > overfull)) {
      out.push_back(std::move(current));
      // A moved-from vector has no promised content, so it is emptied before reuse.
      current.clear();
      total = 0;
    }
    current.push_back(&m);
    total += d;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Collapsing white space keeps each message on one line, which `extract_summary` relies on when it
// joins them with newlines.
std::string extract_line(const store::StoredMessage& message) {
  const std::string full = with_tools_used(message);
  std::string text;
  for (auto piece : base::utf8::split_white_space(full)) {
    if (!text.empty()) text += ' ';
    text += piece;
  }
  std::string_view cut = base::utf8::take_chars(text, kExtractLineChars);
  std::string line = message.role == store::Role::User ? "- User: " : "- Assistant: ";
  line += cut;
  if (cut.size() < text.size()) line += "\xE2\x80\xA6";  // "…"
  return line;
}

TitledSummary extract_summary(const MessageChunk& chunk) {
  TitledSummary out{std::string(kDefaultChunkTitle), {}};
  auto first_user = std::find_if(chunk.begin(), chunk.end(),
                                 [](const store::StoredMessage* m) { return m->role == store::Role::User; });
  if (first_user != chunk.end()) out.title = chat_title((*first_user)->content);
  for (const auto* m : chunk) {
    if (!out.summary.empty()) out.summary += '\n';
    out.summary += extract_line(*m);
  }
  return out;
}

std::vector<store::StoredMessage> messages_after(const std::vector<store::StoredMessage>& messages,
                                                 std::int64_t boundary) {
  std::vector<store::StoredMessage> out;
  for (const auto& m : messages)
    if (m.id > boundary) out.push_back(m);
  return out;
}

// Counts back from the newest message and stops at the first that doesn't fit, so the kept ones
// are an unbroken run. The newest `kKeptMessages` stay whatever their size; with a threshold of
// 8000, older ones join while the sum is at most 4000.
std::size_t kept_messages(const std::vector<store::StoredMessage>& tail, std::uint32_t threshold) {
  std::size_t kept = 0, sum = 0;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    sum += estimate_message_tokens(*it);
    if (kept < kKeptMessages || sum <= threshold / 2) ++kept;
    else break;
  }
  return kept;
}

// A threshold of 4000 gives 1500, 12000 gives 3000 and 40000 gives 6000.
std::size_t chunk_target(std::uint32_t threshold) {
  return std::clamp<std::size_t>(threshold / 4, 1'500, 6'000);
}

namespace {

void send_memory(EventSender& events, std::size_t chunks, bool compressing, std::stop_token stop) {
  (void)events.send(store::StreamEvent::memory(static_cast<std::uint32_t>(chunks), compressing), stop);
}

std::int64_t boundary_of(const std::vector<store::Chunk>& chunks) {
  return chunks.empty() ? 0 : chunks.back().last_msg;
}

}  // namespace

Compaction Engine::compact_history(const std::string& chat_id, const std::vector<store::StoredMessage>& history,
                                   const store::Settings& settings, EventSender& events, std::stop_token stop) {
  const std::uint32_t threshold = settings.compress_after_tokens;
  // Zero turns compression off, and chunks already stored are left out too: the whole history goes
  // verbatim.
  if (threshold == 0) return Compaction{{}, history};

  Compaction out;
  with_store([&](store::Store& s) {
    auto read = s.list_chunks(chat_id);
    // A failed read leaves no chunks and a boundary of 0, so the turn goes on with the full
    // messages.
    if (read.ok()) out.chunks = std::move(read).take_value();
    return 0;
  });
  const std::int64_t boundary = boundary_of(out.chunks);
  out.tail = messages_after(history, boundary);

  std::size_t total = 0;
  for (const auto& c : out.chunks) total += estimate_tokens(c.summary);
  for (const auto& m : out.tail) total += estimate_message_tokens(m);
  if (total <= threshold) return out;

  const std::size_t kept = kept_messages(out.tail, threshold);
  const std::size_t count = out.tail.size() > kept ? out.tail.size() - kept : 0;
  if (count < kFewestCompressed) return out;

  // `groups` points into this copy, so it has to live until the save loop is done.
  const std::vector<store::StoredMessage> oldest(out.tail.begin(), out.tail.begin() + static_cast<std::ptrdiff_t>(count));
  const std::vector<MessageChunk> groups = split_into_chunks(oldest, chunk_target(threshold));
  send_memory(events, out.chunks.size(), true, stop);

  std::vector<ChunkJob> jobs = chunk_transcript(groups);
  std::vector<TitledSummary> summaries = chunk_summaries(*this, settings, std::move(jobs), stop);

  // A cancelled turn stores nothing more; the extracts made meanwhile are dropped.
  if (!stop.stop_requested()) {
    // One lock spans the second read and the saves, so no other turn can add chunks between them.
    with_store([&](store::Store& s) {
      // Another turn of this chat may have compacted from the same boundary
      // while the summaries were made: then its chunks hold, and these are
      // dropped, so no two chunks ever cover one message.
      if (auto now = s.list_chunks(chat_id); now.ok() && boundary_of(now.value()) != boundary) {
        out.chunks = std::move(now).take_value();
        return 0;
      }
      for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i];
        auto saved = s.add_chunk(chat_id, g.front()->id, g.back()->id, static_cast<std::uint32_t>(g.size()),
                                 summaries[i].title, summaries[i].summary);
        if (!saved.ok()) {
          base::trace::warn("saving chunk failed: " + saved.error().to_string(), {{"target", "engine"}});
          // A later chunk saved after this gap would hide the unsaved
          // messages from every later turn; they stay verbatim instead.
          break;
        }
        out.chunks.push_back(std::move(saved).take_value());
      }
      return 0;
    });
  }
  // The boundary is taken again from what was really stored. If 41 to 48 was saved and 49 to 56
  // failed, the tail starts at 49; after a cancelled turn it is unchanged.
  out.tail = messages_after(out.tail, boundary_of(out.chunks));
  send_memory(events, out.chunks.size(), false, stop);
  return out;
}

}  // namespace plexa::engine
