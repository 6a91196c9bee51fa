#include "testing/compressed_body.hpp"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>

namespace plexa::testing {
namespace {

constexpr std::size_t kMiB = 1u << 20;

// Deflates one MiB of zeros with `flush` and gives the bytes it made.
std::string deflate_mib(z_stream& z, const std::string& zeros, int flush) {
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, flush);
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0 || z.avail_in > 0);
  return out;
}

}  // namespace

std::string gzip_zeros(std::size_t inflated_mib) {
  if (inflated_mib < 3) throw std::invalid_argument("gzip_zeros makes 3 MiB or more");
  const std::string zeros(kMiB, '\0');
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // A full flush forgets the window, so every block after the first comes out
  // the same bytes.
  std::string body = deflate_mib(z, zeros, Z_FULL_FLUSH);
  const std::string block = deflate_mib(z, zeros, Z_FULL_FLUSH);
  if (deflate_mib(z, zeros, Z_FULL_FLUSH) != block) throw std::runtime_error("flushed blocks differ");
  std::string last = deflate_mib(z, zeros, Z_FINISH);
  deflateEnd(&z);
  body.reserve(body.size() + block.size() * (inflated_mib - 2) + last.size());
  for (std::size_t i = 1; i + 1 < inflated_mib; ++i) body += block;
  // The trailer holds the CRC and length of everything, not of the four MiB
  // deflated above.
  last.resize(last.size() - 8);
  body += last;
  const uLong mib_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kMiB));
  uLong crc = 0;
  for (std::size_t i = 0; i < inflated_mib; ++i) crc = crc32_combine(crc, mib_crc, static_cast<z_off_t>(kMiB));
  const auto size = static_cast<std::uint32_t>(inflated_mib * kMiB);
  for (std::uint32_t v : {static_cast<std::uint32_t>(crc), size})
    for (int i = 0; i < 4; ++i) body += static_cast<char>((v >> (8 * i)) & 0xff);
  return body;
}

}  // namespace plexa::testing
