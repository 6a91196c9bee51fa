#pragma once
// Undoes a response's Content-Encoding step by step, so that the caller picks
// how many decoded bytes to make at a time: a small compressed body may stand
// for gigabytes, and nothing here makes more than asked for.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace plexa::base {

class BodyDecoder {
 public:
  // The decoder for a Content-Encoding value: "gzip", "x-gzip" or "deflate"
  // (zlib-wrapped or raw), "identity" or empty for none. Any other coding
  // fails with "unsupported content encoding (VALUE)".
  static Result<std::unique_ptr<BodyDecoder>> for_encoding(std::string_view content_encoding);
  virtual ~BodyDecoder() = default;

  // Hands over the next encoded bytes; call only when has_input() is false.
  virtual void give(std::string_view encoded) = 0;
  // Encoded bytes given and not yet decoded.
  virtual std::size_t pending() const = 0;
  bool has_input() const { return pending() > 0; }
  // Decodes pending input into `out` (appended), at most `max_out` bytes.
  // Fails when the input is not valid for the coding; bytes after the end of
  // the compressed data are dropped.
  virtual Status take(std::string& out, std::size_t max_out) = 0;
};

}  // namespace plexa::base
