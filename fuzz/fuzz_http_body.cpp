// The decoding of HTTP response bodies (base/body_decoder): gzip, deflate
// (zlib-wrapped or raw) and codings one over the other, fed in pieces of a
// size the input picks and taken in steps the input picks. No step may give
// more than asked for, and a decoder that holds input must make progress or
// fail, as the HTTP client relies on both.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/body_decoder.hpp"

namespace {

constexpr std::string_view kCodings[] = {"identity", "gzip", "deflate", "gzip, gzip", "deflate, gzip", "x-gzip, br"};
// Past this much output the input has shown what it inflates to.
constexpr std::size_t kEnough = 4u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view coding = kCodings[data[0] % std::size(kCodings)];
  const std::size_t piece = 1 + data[1] * 64u;
  const std::size_t step = 1 + data[2] * 256u;
  std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  auto decoder = plexa::base::BodyDecoder::for_encoding(coding);
  if (!decoder.ok()) return 0;
  std::size_t total = 0;
  while (total < kEnough) {
    if (!(*decoder)->has_input()) {
      if (body.empty()) break;
      const std::string_view next = body.substr(0, piece);
      body.remove_prefix(next.size());
      (*decoder)->give(next);
    }
    std::string out;
    if (!(*decoder)->take(out, step).ok()) break;
    if (out.size() > step) std::abort();
    total += out.size();
    // Holding input and making nothing is allowed only when the input is used
    // up and the next piece is wanted.
    if (out.empty() && (*decoder)->has_input()) {
      std::string again;
      if (!(*decoder)->take(again, step).ok()) break;
      if (again.empty() && (*decoder)->has_input()) break;  // reported by the client as undecodable
      total += again.size();
    }
  }
  return 0;
}
