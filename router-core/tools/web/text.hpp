#pragma once
// Readable text out of HTML for a model: entity decoding, cleaning of short
// fragments (result titles and snippets) and a whole-page conversion with
// light Markdown-like structure. These are deliberate string scans rather than
// a real HTML parser: their output for broken markup is fixed down to the
// character, and a parser's error recovery would change it. All functions are
// pure and expect valid UTF-8 (callers replace invalid bytes first).

#include <optional>
#include <string>
#include <string_view>

namespace plexa::tools::web {

// HTML character references: a fixed set of names plus numeric references.
// One pass, so "&amp;lt;" gives "&lt;".
std::string decode_entities(std::string_view text);

// Pieces between runs of white space joined by single spaces.
std::string collapse_white_space(std::string_view text);

// Tags removed, entities decoded, white space collapsed.
std::string clean_text(std::string_view fragment);

// White space collapsed, at most 500 characters and then "…".
std::string cut_snippet(std::string_view text);

// The text between the first `open` and the next `close` after it, both found
// ignoring ASCII case; the markers are given in lower case.
std::optional<std::string_view> find_between_ci(std::string_view text, std::string_view open,
                                                std::string_view close);

// The leading run of ASCII letters and digits.
std::string_view tag_name(std::string_view tag);

// The readable text of a whole page: invisible elements dropped, block tags
// turned into line breaks, headings, list items and table cells marked.
std::string html_to_text(std::string_view html);

}  // namespace plexa::tools::web
