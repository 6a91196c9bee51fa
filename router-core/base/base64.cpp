/*
 * Turns bytes into base64 text and back for two alphabets that differ in their last two
 * characters. The four public functions pick an alphabet and a padding rule and hand over to one
 * shared encoder or decoder. Decoding is strict: a wrong length, a foreign character or nonzero
 * spare bits gives an error, not partial output.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace plexa::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
  // neighbours in v.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One byte fills two characters: "M" (77) splits into 19 and 16, giving "TQ==".
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view in, const char* alphabet, bool padding_required) {
  std::array<int, 256> map;
  map.fill(-1);
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = k;
  std::size_t len = in.size();
  std::size_t pads = 0;
  while (len > 0 && in[len - 1] == '=' && pads < 2) { --len; ++pads; }
  // Without required padding, text may omit it, but any '=' present must complete a group of four.
  if (padding_required ? (in.size() % 4 != 0) : (pads && in.size() % 4 != 0))
    return Error("invalid base64 length");
  // A lone last character carries six bits, too few for a byte; only unpadded text gets this far
  // with one.
  if (len % 4 == 1) return Error("invalid base64 length");
  std::string out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int v = map[static_cast<unsigned char>(in[i])];
    if (v < 0) return Error("invalid base64 character at offset " + std::to_string(i));
    // Old high bits may shift out of acc; only the low `bits` bits are still unread.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero for the text to be canonical.
  if (bits && (acc & ((1u << bits) - 1))) return Error("invalid base64 trailing bits");
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }
Result<std::string> base64_decode(std::string_view text) { return decode(text, kStd, true); }
std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kUrl, pad); }
Result<std::string> base64url_decode(std::string_view text) { return decode(text, kUrl, false); }

}  // namespace plexa::base
