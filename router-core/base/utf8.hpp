#pragma once
// UTF-8 text helpers. Texts are std::string holding UTF-8; byte offsets are
// cut only on character boundaries so a multi-byte character is never split.
// "White space" is Unicode's White_Space property throughout.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::base::utf8 {

bool is_white_space(char32_t c);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

bool is_valid(std::string_view s);
// Length of the valid character starting at byte i, or 0 when the bytes
// there do not start one; `prefix` gets the length of the maximal invalid
// subpart (what one U+FFFD replaces).
std::size_t valid_length_at(std::string_view s, std::size_t i, std::size_t& prefix);
// Decodes bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Decodes the character at byte offset i of valid UTF-8 and advances i.
char32_t next_char(std::string_view s, std::size_t& i);
void append(std::string& out, char32_t c);

bool is_char_boundary(std::string_view s, std::size_t i);
// The largest boundary <= i / the smallest boundary >= i (clamped to size).
std::size_t floor_char_boundary(std::string_view s, std::size_t i);
std::size_t ceil_char_boundary(std::string_view s, std::size_t i);
// At most max_bytes bytes, cut on a character boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);
// At most max_bytes bytes from the end, cut on a character boundary.
std::string_view tail_bytes(std::string_view s, std::size_t max_bytes);

// Counts Unicode scalar values.
std::size_t char_count(std::string_view s);
// The first n scalar values.
std::string_view take_chars(std::string_view s, std::size_t n);

// Full Unicode case mapping, independent of any locale.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace plexa::base::utf8
