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
// decoding first; valid text (nearly every line) is then used as it is.
std::string_view line_text(std::string_view bytes, std::string& decoded) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  if (base::utf8::is_valid(bytes)) return bytes;
  decoded = base::utf8::decode_lossy(bytes);
  return decoded;
}

bool only_carriage_returns(std::string_view bytes) {
  return bytes.find_first_not_of('\r') == std::string_view::npos;
}

}  // namespace

// Dropping consumed bytes only now and then keeps many short lines in one
// chunk linear; it waits until the line last given out is no longer used.
void LineReader::compact() {
  if (start_ > 4096 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

// A server usually writes whole lines, so a chunk often arrives with nothing
// left unread before it: then it becomes the buffer as it is, uncopied.
void LineReader::append(std::string&& chunk) {
  if (start_ == buffer_.size()) {
    buffer_.swap(chunk);
    start_ = scanned_ = 0;
    return;
  }
  compact();
  buffer_ += chunk;
}

bool LineReader::line_ready() {
  while (true) {
    auto lf = buffer_.find('\n', start_ + scanned_);
    if (lf == std::string::npos) {
      scanned_ = buffer_.size() - start_;
      if (finished_ || failed_) return true;
      if (scanned_ > max_line_bytes_ || !source_->chunk_ready()) return false;
      auto chunk = source_->next_chunk();
      if (!chunk.ok()) failed_ = std::move(chunk).take_error();
      else if (!*chunk) finished_ = true;
      else append(std::move(**chunk));
      continue;
    }
    if (!only_carriage_returns(std::string_view(buffer_).substr(start_, lf - start_))) return true;
    // A blank line would be skipped by next_line anyway.
    start_ = lf + 1;
    scanned_ = 0;
  }
}

base::Result<std::optional<std::string>> LineReader::next_line() {
  auto line = PLEXA_TRY(next_line_view());
  if (!line) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*line));
}

base::Result<std::optional<std::string_view>> LineReader::next_line_view() {
  compact();
  while (true) {
    auto lf = buffer_.find('\n', start_ + scanned_);
    if (lf != std::string::npos) {
      std::string_view line = line_text(std::string_view(buffer_).substr(start_, lf + 1 - start_), decoded_);
      start_ = lf + 1;
      scanned_ = 0;
      if (line.empty()) continue;
      return std::optional<std::string_view>(line);
    }
    scanned_ = buffer_.size() - start_;
    if (finished_) {
      decoded_ = base::utf8::decode_lossy(std::string_view(buffer_).substr(start_));
      buffer_.clear();
      start_ = scanned_ = 0;
      auto trimmed = base::utf8::trim(decoded_);
      if (trimmed.empty()) return std::optional<std::string_view>();
      return std::optional<std::string_view>(trimmed);
    }
    if (scanned_ > max_line_bytes_)
      return base::Error("stream line longer than " + std::to_string(max_line_bytes_) + " bytes");
    if (failed_) return *failed_;
    auto chunk = PLEXA_TRY(source_->next_chunk());
    if (!chunk) finished_ = true;
    else append(std::move(*chunk));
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
  std::string_view rest = line.substr(5);
  // ASCII white space goes first; a payload then nearly always starts with
  // an ASCII byte ('{'), which no other white space does, so only the rest
  // need the full Unicode test.
  while (!rest.empty() && (rest.front() == ' ' || (rest.front() >= 0x09 && rest.front() <= 0x0D)))
    rest.remove_prefix(1);
  if (rest.empty() || static_cast<unsigned char>(rest.front()) < 0x80) return rest;
  return base::utf8::trim_start(rest);
}

}  // namespace plexa::providers::sse
