#include "providers/sse.hpp"

#include "base/http_status.hpp"
#include "base/utf8.hpp"

namespace plexa::providers::sse {

base::Error status_error(int code, std::string_view body) {
  std::string text = base::utf8::decode_lossy(body);
  return base::Error("HTTP " + base::http_status_text(code) + ": " +
                     std::string(base::utf8::take_chars(text, kErrorBodyChars)));
}

LineReader::LineReader(std::unique_ptr<ChunkSource> source, std::size_t max_line_bytes)
    : source_(std::move(source)), max_line_bytes_(max_line_bytes) {}

namespace {

// Carriage returns and line feeds are ASCII and never part of a longer
// sequence, so cutting them off the bytes first gives the same text as
// decoding first; valid text (nearly every line) is then copied as it is.
std::string line_text(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  if (base::utf8::is_valid(bytes)) return std::string(bytes);
  return base::utf8::decode_lossy(bytes);
}

bool only_carriage_returns(std::string_view bytes) {
  return bytes.find_first_not_of('\r') == std::string_view::npos;
}

}  // namespace

bool LineReader::line_ready() {
  while (true) {
    auto lf = buffer_.find('\n', start_ + scanned_);
    if (lf == std::string::npos) {
      scanned_ = buffer_.size() - start_;
      return finished_;
    }
    if (!only_carriage_returns(std::string_view(buffer_).substr(start_, lf - start_))) return true;
    // A blank line would be skipped by next_line anyway.
    start_ = lf + 1;
    scanned_ = 0;
  }
}

base::Result<std::optional<std::string>> LineReader::next_line() {
  while (true) {
    auto lf = buffer_.find('\n', start_ + scanned_);
    if (lf != std::string::npos) {
      std::string line = line_text(std::string_view(buffer_).substr(start_, lf + 1 - start_));
      start_ = lf + 1;
      scanned_ = 0;
      // Dropping consumed bytes only now and then keeps many short lines in
      // one chunk linear.
      if (start_ > 4096 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      if (line.empty()) continue;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buffer_.size() - start_;
    if (finished_) {
      std::string rest = base::utf8::decode_lossy(std::string_view(buffer_).substr(start_));
      buffer_.clear();
      start_ = scanned_ = 0;
      auto trimmed = base::utf8::trim(rest);
      if (trimmed.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::string(trimmed));
    }
    if (scanned_ > max_line_bytes_)
      return base::Error("stream line longer than " + std::to_string(max_line_bytes_) + " bytes");
    auto chunk = PLEXA_TRY(source_->next_chunk());
    if (!chunk) finished_ = true;
    else buffer_ += *chunk;
  }
}

base::Result<base::HttpStream> check_status(base::HttpStream stream, std::stop_token stop) {
  if (stream.head().success()) return base::Result<base::HttpStream>(std::move(stream));
  std::string body;
  while (body.size() < kErrorBodyBytes) {
    auto chunk = stream.next_chunk(stop);
    if (!chunk.ok()) {
      // An unreadable body counts as empty.
      body.clear();
      break;
    }
    if (!*chunk) break;
    body += **chunk;
  }
  if (body.size() > kErrorBodyBytes) body.resize(kErrorBodyBytes);
  return status_error(stream.status(), body);
}

std::optional<std::string_view> data_payload(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  return base::utf8::trim_start(line.substr(5));
}

}  // namespace plexa::providers::sse
