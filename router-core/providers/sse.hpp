#pragma once
// Pieces shared by the streaming HTTP clients: the error for an unexpected
// status, and the reader that cuts a streamed body into lines.

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"

namespace plexa::providers::sse {

// A streamed body as a sequence of byte chunks of any size.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next chunk; none at the end of the body; an error when the transport
  // failed.
  virtual base::Result<std::optional<std::string>> next_chunk() = 0;
  // True when next_chunk would answer at once: bytes that have already
  // arrived, the end, or a failure. A source that cannot tell says false.
  virtual bool chunk_ready() { return false; }
};

// A server that never sends a line feed must not grow our memory without end.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;
// Only the first 400 characters of an error body are kept; this many bytes
// always hold them.
inline constexpr std::size_t kErrorBodyBytes = 64u << 10;
inline constexpr std::size_t kErrorBodyChars = 400;

// "HTTP 404 Not Found: " followed by the first 400 characters of the body,
// decoded lossily.
base::Error status_error(int code, std::string_view body);

// The stream back when its status is 2xx; otherwise the status error quoting
// the start of its body (read only as far as the quote needs).
base::Result<base::HttpStream> check_status(base::HttpStream stream, std::stop_token stop = {});

class LineReader {
 public:
  explicit LineReader(std::unique_ptr<ChunkSource> source, std::size_t max_line_bytes = kMaxLineBytes);

  // The next non-blank line without its line end; none once the body is
  // exhausted.
  base::Result<std::optional<std::string>> next_line();
  // The same line as a view into the reader's buffer, valid until the next
  // call of next_line, next_line_view or line_ready: the clients read most
  // lines without copying them.
  base::Result<std::optional<std::string_view>> next_line_view();
  // True when next_line can answer without waiting for the stream: the
  // clients hand their events over before every wait. Takes in whatever the
  // source already holds, so the events of everything that has arrived leave
  // together.
  bool line_ready();

 private:
  void compact();
  void append(std::string&& chunk);
  std::unique_ptr<ChunkSource> source_;
  std::string buffer_;
  std::string decoded_;      // the last line when it needed a lossy decode
  std::size_t start_ = 0;    // where the unread part of buffer_ begins
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool finished_ = false;
  std::optional<base::Error> failed_;  // the source's failure, met by line_ready
  std::size_t max_line_bytes_;
};

// The payload of a Server-Sent Events data line ("data:" at the very start,
// leading white space removed), or none for every other line.
std::optional<std::string_view> data_payload(std::string_view line);

}  // namespace plexa::providers::sse
