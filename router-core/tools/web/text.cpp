/*
 * Reduces HTML to plain text with string scans. For a whole page, html_to_text cuts out invisible
 * elements, walks the rest while append_tag_text swaps tags for line breaks and markers, then
 * decodes entities and tidies the lines. Short fragments go through clean_text, which strips tags,
 * decodes and collapses. Both paths decode only after the tags are gone, so an escaped "&lt;p&gt;"
 * ends up as literal text.
 */
#include "tools/web/text.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "base/utf8.hpp"

namespace plexa::tools::web {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Changes only A to Z, byte for byte, so the copy has the length of the input. remove_element and
// find_between_ci depend on this: they use offsets found in the copy on the original text.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // In base 10 the letter 'a' has the value 10, which is not below the base, so it is rejected
  // like any other non-digit.
  return v < base ? v : -1;
}

// The code point of "#65" / "#x41"; none for anything else or a value that is
// not a Unicode scalar value. Names are at most nine bytes, so no overflow.
std::optional<char32_t> numeric_reference(std::string_view name) {
  // The size check also guarantees that digits[0] below exists.
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  int base = 10;
  std::string_view digits = name.substr(1);
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    // For "#x41" the value goes from 0 to 4 and then to 4 * 16 + 1 = 65, the letter A.
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Matches case exactly, so "&Amp;" stays as it is. The returned view points at a string literal
// and outlives the call.
std::optional<std::string_view> named_reference(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kNames{{
      {"lt", "<"},
      {"gt", ">"},
      {"amp", "&"},
      {"quot", "\""},
      {"apos", "'"},
      {"#39", "'"},
      {"nbsp", " "},
      {"mdash", "\u2014"},
      {"ndash", "\u2013"},
      {"hellip", "\u2026"},
  }};
  for (const auto& [n, v] : kNames)
    if (n == name) return v;
  return std::nullopt;
}

// Appends `text` with every tag ("<...>") and every stray ">" dropped; an
// unclosed "<" drops the rest.
void append_without_tags(std::string& out, std::string_view text) {
  bool in_tag = false;
  for (char c : text) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else if (c != '>') {
      out.push_back(c);
    }
  }
}

// html_to_text removes these in this order, one pass each. With script gone first, a "</head>"
// inside a script string cannot end the head element early.
constexpr std::array<std::string_view, 9> kInvisible = {"script", "style",    "noscript", "svg",   "head",
                                                        "nav",    "footer",   "template", "iframe"};

// Drops every <name ...>...</name> element; an unclosed one runs to the end.
std::string remove_element(std::string text, std::string_view name) {
  const std::string lower = ascii_lower(text);
  std::string open = "<";
  open += name;
  std::string close = "</";
  close += name;
  close += '>';
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  while (true) {
    std::size_t m = lower.find(open, p);
    if (m == std::string::npos) {
      out.append(text, p, std::string::npos);
      return out;
    }
    std::size_t after = m + open.size();
    if (after < text.size() && is_ascii_alnum(text[after])) {
      // <header> when looking for <head>: some other tag.
      out.append(text, p, after - p);
      p = after;
      continue;
    }
    out.append(text, p, m - p);
    std::size_t end = lower.find(close, m);
    // Without a closing tag p becomes the text size, so the next search fails and nothing more is
    // appended.
    p = end == std::string::npos ? text.size() : end + close.size();
  }
}

// Takes a tag without its angle brackets. Block tags break the line on opening and on closing, so
// "</p><p>" gives two breaks, which html_to_text shows as one empty line. A name in no group, or
// the empty name of a comment, writes nothing.
void append_tag_text(std::string& buffer, std::string_view tag, bool closing) {
  std::size_t slashes = 0;
  while (slashes < tag.size() && tag[slashes] == '/') ++slashes;
  const std::string lower = ascii_lower(tag.substr(slashes));
  const std::string_view name = tag_name(lower);
  static constexpr std::array<std::string_view, 11> kBlocks = {
      "p", "br", "tr", "ul", "ol", "div", "pre", "table", "section", "article", "blockquote"};
  for (auto block : kBlocks)
    if (name == block) {
      buffer.push_back('\n');
      return;
    }
  // The digit sets the number of marks, so h2 gives "## "; h7 is out of range and ignored.
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    buffer.push_back('\n');
    if (!closing) {
      buffer.append(static_cast<std::size_t>(name[1] - '0'), '#');
      buffer.push_back(' ');
    }
  } else if (name == "li") {
    if (!closing) buffer.append("\n- ");
  } else if (name == "td" || name == "th") {
    // Written for the opening and the closing tag alike; the extra spaces this leaves between
    // cells are collapsed later.
    buffer.append(" | ");
  }
}

}  // namespace

std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // A name longer than nine bytes is never decoded, so the ";" is only
    // looked for that far: a page full of bare "&" stays linear.
    std::string_view window = text.substr(amp + 1, 10);
    std::size_t semi = window.find(';');
    bool decoded = false;
    // The shortest known name, "lt", has two bytes, so "&#;" and "&x;" stop here.
    if (semi != std::string_view::npos && semi >= 2) {
      std::string_view name = window.substr(0, semi);
      if (auto named = named_reference(name)) {
        out.append(*named);
        decoded = true;
      } else if (auto code = numeric_reference(name)) {
        base::utf8::append(out, *code);
        decoded = true;
      }
      // Steps over the "&", the name and the ";": for "&lt;" at offset 0, semi is 2 and i becomes
      // 4.
      if (decoded) i = amp + 1 + semi + 1;
    }
    // On failure only the "&" is consumed, because a real reference may follow at once: "&&amp;"
    // gives "&&".
    if (!decoded) {
      out.push_back('&');
      i = amp + 1;
    }
  }
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (auto piece : base::utf8::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::string clean_text(std::string_view fragment) {
  std::string stripped;
  stripped.reserve(fragment.size());
  append_without_tags(stripped, fragment);
  // Collapsing comes last so that spaces decoded from "&nbsp;" are merged too.
  return collapse_white_space(decode_entities(stripped));
}

std::string cut_snippet(std::string_view text) {
  constexpr std::size_t kSnippetChars = 500;
  std::string collapsed = collapse_white_space(text);
  std::string_view head = base::utf8::take_chars(collapsed, kSnippetChars);
  // Equal sizes mean that nothing was cut, so no ellipsis is added.
  if (head.size() == collapsed.size()) return collapsed;
  return std::string(head) + "\u2026";
}

// The result is a view into text, which must stay alive while it is used. Only text is lowered, so
// a marker with a capital letter can never match.
std::optional<std::string_view> find_between_ci(std::string_view text, std::string_view open,
                                                std::string_view close) {
  const std::string lower = ascii_lower(text);
  std::size_t start = lower.find(open);
  if (start == std::string::npos) return std::nullopt;
  start += open.size();
  std::size_t end = lower.find(close, start);
  if (end == std::string::npos) return std::nullopt;
  return text.substr(start, end - start);
}

std::string_view tag_name(std::string_view tag) {
  std::size_t n = 0;
  while (n < tag.size() && is_ascii_alnum(tag[n])) ++n;
  return tag.substr(0, n);
}

std::string html_to_text(std::string_view html) {
  std::string text(html);
  for (auto name : kInvisible) text = remove_element(std::move(text), name);

  std::string buffer;
  buffer.reserve(text.size() / 3);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      std::size_t end = text.find('>', i + 1);
      std::string_view tag = std::string_view(text).substr(i + 1, end == std::string::npos ? std::string::npos
                                                                                          : end - i - 1);
      bool closing = i + 1 < text.size() && text[i + 1] == '/';
      append_tag_text(buffer, tag, closing);
      // An unclosed tag swallows the rest of the page, though its name has still produced its
      // marker.
      if (end == std::string::npos) break;
      i = end + 1;
    } else {
      std::size_t next = text.find('<', i);
      if (next == std::string::npos) next = text.size();
      buffer.append(text, i, next - i);
      i = next;
    }
  }

  // Decoding before the split means that a line feed written as a numeric reference also separates
  // lines.
  const std::string decoded = decode_entities(buffer);
  std::string out;
  out.reserve(decoded.size());
  bool last_kept_empty = true;  // nothing kept yet: no leading empty line
  bool first = true;
  std::string_view rest = decoded;
  while (true) {
    std::size_t lf = rest.find('\n');
    std::string line = collapse_white_space(rest.substr(0, lf));
    // An empty line is kept only after a non-empty one, so the lines of "a\n\n\nb" come out as
    // "a\n\nb".
    if (!line.empty() || !last_kept_empty) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
      last_kept_empty = line.empty();
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // A final "</p>" can leave one kept empty line at the end; trim removes its line feed.
  return std::string(base::utf8::trim(out));
}

}  // namespace plexa::tools::web
