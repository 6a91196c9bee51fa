/*
 * Builds the text-preparing stages of a tokenizer from their JSON description and implements them.
 * Normalizers rewrite a string in place; pre-tokenizers read pieces from one Pieces and append
 * smaller pieces to another, passing along a flag for the piece that begins the text. The loaders
 * pick a class by the type name, recurse for sequences and report bad settings through fail while
 * loading, before any text is processed. Both kinds also describe how they treat single
 * characters, which lets a caller ask whether text can be handled character by character. Decoders
 * are only checked, not built.
 */
#include "router/tokenizer/components.hpp"

#include <cstdint>
#include <vector>

#include "base/base64.hpp"
#include "router/tokenizer/precompiled.hpp"

namespace plexa::router::tokenizer {

namespace {

// ---- normalizers ----------------------------------------------------------

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  // The parts run in list order, each on the result of the one before, so a reordered list can
  // give different text.
  void normalize(std::string& text) const override {
    for (const auto& p : parts_) p->normalize(text);
  }
  // Holds only if it holds for each part, since one stage that looks at neighbours breaks it for
  // the chain. An empty list changes nothing and so qualifies.
  bool maps_ascii_alone() const override {
    for (const auto& p : parts_)
      if (!p->maps_ascii_alone()) return false;
    return true;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(NormalForm form) : form_(form) {}
  void normalize(std::string& text) const override { text = normalize_form(text, form_); }
  // ASCII is its own normal form under all four.
  bool maps_ascii_alone() const override { return true; }

 private:
  NormalForm form_;
};

// Rewrites text one character at a time; f appends the replacement of c.
template <class F>
void map_chars(std::string& text, F&& f) {
  std::string out;
  out.reserve(text.size());
  // There is no increment because next_cp moves i past the character it reads. An f that appends
  // nothing drops the character.
  for (std::size_t i = 0; i < text.size();) f(out, next_cp(text, i));
  text.swap(out);
}

class LowercaseNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    // Works in place up to the first byte outside ASCII, then redoes the whole text by character.
    // The part already lowered is not harmed, because lowering it again changes nothing: in "AÉ"
    // the A becomes a at once and stays so in the second pass.
    bool ascii = true;
    for (char& c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (!ascii) map_chars(text, [](std::string& out, char32_t c) { append_lower(out, c); });
  }
  bool maps_ascii_alone() const override { return true; }
};

// Trims white space at the chosen ends, so "  a b " becomes "a b" with the inner space kept.
// Whether a space survives depends on where it stands, not on the character alone.
class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& text) const override {
    std::size_t b = 0, e = text.size();
    if (left_) {
      while (b < e) {
        std::size_t i = b;
        if (!is_whitespace(next_cp(text, i))) break;
        b = i;
      }
    }
    if (right_) {
      // Stops at b, so text that is all white space ends as an empty range rather than with e
      // before b.
      while (e > b) {
        std::size_t s = prev_cp_start(text, e);
        std::size_t i = s;
        if (!is_whitespace(next_cp(text, i))) break;
        e = s;
      }
    }
    text = text.substr(b, e - b);
  }

 private:
  bool left_, right_;
};

// Drops characters that are marks themselves. A precomposed é is a letter and passes unchanged, so
// accents go only if an earlier stage has decomposed the text.
class StripAccentsNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    map_chars(text, [](std::string& out, char32_t c) {
      if (!is_mark(c)) append_utf8(out, c);
    });
  }
  bool maps_ascii_alone() const override { return true; }
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  // Copies the gaps between matches and puts the content in place of each match. The content is
  // inserted as it stands, with no reference to what was matched: replacing "a" by "xy" in "bac"
  // gives "b", "xy", "c".
  void normalize(std::string& text) const override {
    thread_local Ranges matches;
    pattern_.find(text, matches);
    if (matches.empty()) return;
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (auto [b, e] : matches) {
      out.append(text, last, b - last);
      out.append(content_);
      last = e;
    }
    out.append(text, last, std::string::npos);
    text.swap(out);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Empty text stays empty, so a prefix alone never turns into a piece.
class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

// Covers blocks of Han ideographs only. Kana such as U+3042 and Hangul such as U+AC00 lie outside
// the ranges and get no spaces around them.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip_accents, bool lowercase)
      : clean_(clean), chinese_(chinese), strip_accents_(strip_accents), lowercase_(lowercase) {
    // Every stage maps an ASCII character by itself to ASCII (or drops it),
    // so ASCII text is mapped byte by byte with what each character alone
    // becomes through the full path.
    for (int c = 0; c < 0x80; ++c) {
      std::string one(1, static_cast<char>(c));
      // Reads the four flags, which the initializer list has already set. The table is built once,
      // so the flags must not change afterwards.
      normalize_any(one);
      // With lowercase on, 'A' is stored as 97, the code of 'a'; with clean on, NUL comes back
      // empty and is stored as kDropped. A result that is longer or not ASCII becomes kNotAscii,
      // which sends text containing that character down the full path.
      ascii_[c] = one.size() == 1 && static_cast<unsigned char>(one[0]) < 0x80 ? static_cast<std::int16_t>(one[0])
                  : one.empty()                                                ? kDropped
                                                                               : kNotAscii;
    }
  }
  void normalize(std::string& text) const override {
    // The whole text is checked before a byte is written, because the full path needs the original
    // text from its start.
    bool ascii = true;
    for (unsigned char b : text)
      if (b >= 0x80 || ascii_[b] == kNotAscii) {
        ascii = false;
        break;
      }
    if (!ascii) return normalize_any(text);
    // Each byte yields at most one, so the write position n never passes the byte being read and
    // the text can be compacted in place.
    std::size_t n = 0;
    for (unsigned char b : text)
      if (ascii_[b] != kDropped) text[n++] = static_cast<char>(ascii_[b]);
    text.resize(n);
  }
  // What the ASCII table above relies on.
  bool maps_ascii_alone() const override { return true; }

 private:
  // Negative, so they cannot be confused with a stored ASCII code from 0 to 127.
  static constexpr std::int16_t kDropped = -1, kNotAscii = -2;

  // The stages depend on their order: cleaning and spacing share one pass, accents go next, and
  // lowering comes last on what is left. The constructor uses this same function to fill the
  // table, so a change here carries over to the fast path.
  void normalize_any(std::string& text) const {
    if (clean_ || chinese_) {
      map_chars(text, [this](std::string& out, char32_t c) {
        if (clean_) {
          // Tab, newline and carriage return are control characters. Naming them here turns them
          // into spaces before the is_other test could drop them and join the words on either
          // side.
          bool ws = c == '\t' || c == '\n' || c == '\r' || is_whitespace(c);
          if (c == 0 || c == 0xFFFD || (!ws && is_other(c))) return;
          if (ws) c = ' ';
        }
        // The spaces make the character a word of its own for a later split at white space: "a中b"
        // becomes "a 中 b". Two such characters in a row end up with two spaces between them.
        if (chinese_ && is_chinese_char(c)) {
          out.push_back(' ');
          append_utf8(out, c);
          out.push_back(' ');
          return;
        }
        append_utf8(out, c);
      });
    }
    if (strip_accents_) {
      // Decomposing first turns é into e and a combining mark, which the next pass drops. Nothing
      // recomposes the text afterwards, so Hangul syllables, for example, stay split into their
      // parts.
      text = normalize_form(text, NormalForm::NFD);
      map_chars(text, [](std::string& out, char32_t c) {
        if (!is_mark_nonspacing(c)) append_utf8(out, c);
      });
    }
    if (lowercase_) LowercaseNormalizer().normalize(text);
  }

  bool clean_, chinese_, strip_accents_, lowercase_;
  std::int16_t ascii_[0x80];
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(std::optional<CharsMap> map) : map_(std::move(map)) {}
  // Without a map the text passes through unchanged.
  void normalize(std::string& text) const override {
    if (map_) text = map_->apply(text);
  }

 private:
  std::optional<CharsMap> map_;
};

// Some control characters vanish while others become a space, so the two lists must stay apart:
// 0x0B is dropped, but 0x0A and 0x0C separate words. The zero-width characters from U+200B on also
// become a space instead of disappearing.
class NmtNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    map_chars(text, [](std::string& out, char32_t c) {
      if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
          c == 0x9F)
        return;
      if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
          c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD)
        c = ' ';
      append_utf8(out, c);
    });
  }
  bool maps_ascii_alone() const override { return true; }
};

class ByteLevelNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override {
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char b : text) out.append(byte_level_char(b));
    text.swap(out);
  }
};

// {"String": "..."} or {"Regex": "..."}.
Pattern load_pattern(const Json& j) {
  if (!j.is_object()) fail("pattern is not an object");
  // When both keys hold strings, "String" wins. Its value is matched literally, so "." means a
  // full stop here and any character only under "Regex".
  if (auto s = j.find("String"); s != j.end() && s->is_string()) return Pattern::of_literal(s->get<std::string>());
  if (auto r = j.find("Regex"); r != j.end() && r->is_string()) {
    auto re = Regex::compile(r->get<std::string>());
    if (!re) fail(re.error().to_string());
    return Pattern::of_regex(std::move(re).take_value());
  }
  fail("pattern is neither \"String\" nor \"Regex\"");
}

// ---- pre-tokenizers -------------------------------------------------------

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void apply(const Pieces& in, Pieces& out) const override {
    // With no parts the loop below would write nothing and lose the pieces, so they are copied
    // with their flags.
    if (parts_.empty()) {
      for (const auto& s : in.spans) out.add(in.text(s), s.first);
      return;
    }
    Pieces a, b;
    const Pieces* cur = &in;
    for (std::size_t k = 0; k < parts_.size(); ++k) {
      // The two buffers take turns so that a part never reads the buffer it writes. Three parts go
      // from in to a, from a to b and from b to out.
      Pieces& next = k + 1 == parts_.size() ? out : (cur == &a ? b : a);
      // A scratch buffer still holds the pieces of an earlier round and is emptied before reuse.
      // The caller's out is only appended to and keeps what it already has.
      if (&next != &out) next.clear();
      parts_[k]->apply(*cur, next);
      cur = &next;
    }
  }
  // A character one part removes is gone for the later ones; one a part
  // isolates stays a piece of its own unless a later part removes it.
  bool splits_by_char() const override {
    for (const auto& p : parts_)
      if (!p->splits_by_char()) return false;
    return true;
  }
  CharRole role(char32_t c) const override {
    CharRole r = CharRole::Word;
    // Removed ends the search at once, while Isolated is remembered in case a later part removes
    // the character. If one part isolates '-' and the next removes it, the answer is Removed.
    for (const auto& p : parts_) {
      CharRole here = p->role(c);
      if (here == CharRole::Removed) return here;
      if (here == CharRole::Isolated) r = here;
    }
    return r;
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// Splits every piece at one pattern with one behaviour.
class SplitPreTokenizer : public PreTokenizer {
 public:
  SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void apply(const Pieces& in, Pieces& out) const override {
    // Pieces are split one by one, so a match cannot reach across the border between two of them.
    for (const auto& s : in.spans) split_text(in.text(s), s.first, pattern_, behavior_, invert_, out);
  }
  // True only where a character's fate does not depend on its neighbours. The merging behaviours
  // and Contiguous join a match to what stands beside it, and an inverted pattern acts on the text
  // between matches.
  bool splits_by_char() const override {
    return pattern_.matches_single_chars() && !invert_ &&
           (behavior_ == SplitBehavior::Removed || behavior_ == SplitBehavior::Isolated);
  }
  // Meaningful only when splits_by_char is true: it ignores invert and reports any behaviour other
  // than Removed as Isolated.
  CharRole role(char32_t c) const override {
    if (!pattern_.matches(c)) return CharRole::Word;
    return behavior_ == SplitBehavior::Removed ? CharRole::Removed : CharRole::Isolated;
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// The order of the alternatives matters. A word takes one leading space with it, and the lookahead
// makes a run of white space give up its last space to the word that follows: "a  b" with two
// spaces splits into "a", " " and " b".
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

std::shared_ptr<const Regex> compiled(const char* pattern) {
  auto re = Regex::compile(pattern);
  if (!re) fail(re.error().to_string());
  return std::move(re).take_value();
}

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {
    if (use_regex_) pattern_ = Pattern::of_regex(compiled(kByteLevelPattern));
  }
  void apply(const Pieces& in, Pieces& out) const override {
    thread_local Pieces split;
    thread_local std::string scratch;
    split.clear();
    for (const auto& s : in.spans) {
      std::string_view text = in.text(s);
      // An empty piece gets a space too, while a piece that already starts with one is left alone.
      // The view then points into scratch, which is overwritten for the next piece.
      if (add_prefix_space_ && (text.empty() || text.front() != ' ')) {
        scratch.clear();
        scratch.push_back(' ');
        scratch.append(text);
        text = scratch;
      }
      if (use_regex_)
        split_text(text, s.first, pattern_, SplitBehavior::Isolated, false, split);
      else
        split.add(text, s.first);
    }
    for (const auto& s : split.spans) {
      auto b = static_cast<std::uint32_t>(out.buf.size());
      for (unsigned char c : split.text(s)) out.buf.append(byte_level_char(c));
      out.spans.push_back({b, static_cast<std::uint32_t>(out.buf.size()), s.first});
    }
  }

 private:
  bool add_prefix_space_, use_regex_;
  Pattern pattern_;
};

// First adds the prefix only to a piece flagged as the beginning of the text, Always to any piece
// that lacks it.
enum class PrependScheme { Always, First, Never };

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {
    // Splitting looks for the first character of the replacement only, so the replacement is
    // expected to be a single character.
    std::size_t i = 0;
    split_pattern_ = Pattern::of_char(next_cp(replacement_, i));
  }
  void apply(const Pieces& in, Pieces& out) const override {
    thread_local std::string text;
    for (const auto& s : in.spans) {
      text.clear();
      std::string_view src = in.text(s);
      for (char c : src) {
        if (c == ' ')
          text.append(replacement_);
        else
          text.push_back(c);
      }
      // Tested after spaces were replaced, so a piece that began with a space already counts as
      // prefixed and gets no second one.
      bool starts = text.compare(0, replacement_.size(), replacement_) == 0;
      if (!starts && (scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && s.first)))
        text.insert(0, replacement_);
      // Each replacement starts a new piece. With "_" as the replacement and the scheme Always,
      // "hello world" becomes "_hello_world" and then "_hello" and "_world".
      if (split_)
        split_text(text, s.first, split_pattern_, SplitBehavior::MergedWithNext, false, out);
      else
        out.add(text, s.first);
    }
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
  Pattern split_pattern_;
};

class BertPreTokenizer final : public PreTokenizer {
 public:
  BertPreTokenizer() {
    // The tables are filled from the same two functions the slower path uses, so both paths agree
    // on each ASCII character.
    for (char32_t c = 0; c < 0x80; ++c) {
      space_[c] = is_whitespace(c);
      punct_[c] = is_punctuation(c);
    }
  }
  // White space removed, then every punctuation character on its own. An
  // ASCII piece is split in one pass by the same classes, looked up.
  void apply(const Pieces& in, Pieces& out) const override {
    thread_local Pieces words;
    Pattern ws = Pattern::of_class(is_whitespace);
    Pattern punct = Pattern::of_class(is_punctuation);
    for (const auto& s : in.spans) {
      std::string_view text = in.text(s);
      // A single byte outside ASCII sends the whole piece through two pattern splits, since the
      // tables end at 0x7F and a character may span several bytes.
      if (!is_ascii(text)) {
        words.clear();
        split_text(text, s.first, ws, SplitBehavior::Removed, false, words);
        for (const auto& w : words.spans) split_text(words.text(w), w.first, punct, SplitBehavior::Isolated, false, out);
        continue;
      }
      // For "Hi, you" the comma at 2 closes "Hi" and is added itself, the space at 3 has no word
      // to close, and "you", open since 4, is added after the loop. Only a piece that starts at
      // byte 0 keeps the flag.
      std::size_t start = 0;
      bool in_word = false;
      for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!space_[c] && !punct_[c]) {
          if (!in_word) start = i;
          in_word = true;
          continue;
        }
        if (in_word) out.add(text.substr(start, i - start), s.first && start == 0);
        in_word = false;
        if (punct_[c]) out.add(text.substr(i, 1), s.first && i == 0);
      }
      if (in_word) out.add(text.substr(start), s.first && start == 0);
    }
  }
  bool splits_by_char() const override { return true; }
  CharRole role(char32_t c) const override {
    return is_whitespace(c) ? CharRole::Removed : is_punctuation(c) ? CharRole::Isolated : CharRole::Word;
  }

 private:
  static bool is_ascii(std::string_view text) {
    for (unsigned char b : text)
      if (b >= 0x80) return false;
    return true;
  }
  bool space_[0x80];
  bool punct_[0x80];
};

// Splits where the script changes. As in the reference, a leading run of
// plain spaces before the first character with a script is dropped.
class UnicodeScriptsPreTokenizer final : public PreTokenizer {
 public:
  void apply(const Pieces& in, Pieces& out) const override {
    for (const auto& s : in.spans) {
      std::string_view text = in.text(s);
      std::optional<int> last;
      std::optional<std::size_t> start;
      for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        int script = script_group(next_cp(text, i));
        // While last is empty it differs from any script, so the first character with a script
        // sets start without adding a piece. Characters in group -1 never split and stay with the
        // run before them.
        if (script != -1 && last != -1 && last != script) {
          if (start) out.add(text.substr(*start, at - *start), s.first && *start == 0);
          start = at;
        }
        if (script != -1) last = script;
      }
      // Still empty if no character had a script, and then the piece yields nothing.
      if (start) out.add(text.substr(*start), s.first && *start == 0);
    }
  }
};

bool is_digit_class(char32_t c) { return is_numeric(c); }

// Only a missing key gives the fallback. A misspelt or differently cased name is an error, so a
// typing mistake does not quietly change how text is split.
SplitBehavior load_behavior(const Json& j, SplitBehavior fallback) {
  const Json* v = field(j, "behavior");
  if (!v) return fallback;
  if (!v->is_string()) fail("\"behavior\" is not a string");
  const std::string b = v->get<std::string>();
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  fail("unknown split behavior \"" + b + "\"");
}

}  // namespace

// Calls itself for the members of a Sequence, so sequences can be nested. One bad member makes the
// whole load fail.
std::unique_ptr<Normalizer> load_normalizer(const Json& j) {
  const std::string type = type_of(j, "normalizer");
  if (type == "Sequence") {
    const Json& list = require(j, "normalizers", "Sequence normalizer");
    if (!list.is_array()) fail("\"normalizers\" is not an array");
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& n : list) parts.push_back(load_normalizer(n));
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  if (type == "NFC") return std::make_unique<FormNormalizer>(NormalForm::NFC);
  if (type == "NFD") return std::make_unique<FormNormalizer>(NormalForm::NFD);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(NormalForm::NFKC);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(NormalForm::NFKD);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "Strip")
    return std::make_unique<StripNormalizer>(get_bool(j, "strip_left", true), get_bool(j, "strip_right", true));
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Replace")
    return std::make_unique<ReplaceNormalizer>(load_pattern(require(j, "pattern", "Replace normalizer")),
                                               get_string(j, "content", ""));
  if (type == "Prepend") return std::make_unique<PrependNormalizer>(get_string(j, "prepend", ""));
  if (type == "BertNormalizer") {
    bool lowercase = get_bool(j, "lowercase", true);
    const Json* sa = field(j, "strip_accents");
    if (sa && !sa->is_boolean()) fail("\"strip_accents\" is not a boolean");
    // Without its own setting, accent stripping follows lowercase: a config with only "lowercase":
    // false keeps accents too.
    bool strip = sa ? sa->get<bool>() : lowercase;
    return std::make_unique<BertNormalizer>(get_bool(j, "clean_text", true), get_bool(j, "handle_chinese_chars", true),
                                            strip, lowercase);
  }
  if (type == "Precompiled") {
    const Json* v = field(j, "precompiled_charsmap");
    if (!v) return std::make_unique<PrecompiledNormalizer>(std::nullopt);
    if (!v->is_string()) fail("\"precompiled_charsmap\" is not a string");
    // An empty map counts as a missing one and yields a normalizer that does nothing. Other text
    // must pass both the base64 decoding and the parser, and a failure of either ends the load.
    if (v->get<std::string>().empty()) return std::make_unique<PrecompiledNormalizer>(std::nullopt);
    auto bytes = base::base64_decode(v->get<std::string>());
    if (!bytes) fail("\"precompiled_charsmap\": " + bytes.error().to_string());
    auto map = CharsMap::parse(*bytes);
    if (!map) fail(map.error().to_string());
    return std::make_unique<PrecompiledNormalizer>(std::move(map).take_value());
  }
  if (type == "Nmt") return std::make_unique<NmtNormalizer>();
  if (type == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
  fail("unknown normalizer type \"" + type + "\"");
}

// Several types share SplitPreTokenizer and differ only in pattern, behaviour and inversion, so a
// change to that class reaches all of them.
std::unique_ptr<PreTokenizer> load_pre_tokenizer(const Json& j) {
  const std::string type = type_of(j, "pre-tokenizer");
  if (type == "Sequence") {
    const Json& list = require(j, "pretokenizers", "Sequence pre-tokenizer");
    if (!list.is_array()) fail("\"pretokenizers\" is not an array");
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    for (const auto& p : list) parts.push_back(load_pre_tokenizer(p));
    return std::make_unique<SequencePreTokenizer>(std::move(parts));
  }
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelPreTokenizer>(get_bool(j, "add_prefix_space", true), get_bool(j, "use_regex", true));
  // The pattern describes what to keep, and the inversion makes the text between matches the part
  // that is removed. "Hi, you" gives "Hi", "," and "you".
  if (type == "Whitespace")
    return std::make_unique<SplitPreTokenizer>(Pattern::of_regex(compiled(R"(\w+|[^\w\s]+)")), SplitBehavior::Removed,
                                               true);
  if (type == "WhitespaceSplit")
    return std::make_unique<SplitPreTokenizer>(Pattern::of_class(is_whitespace), SplitBehavior::Removed, false);
  if (type == "Split") {
    const Json* b = field(j, "behavior");
    // The key is required here, so the fallback passed to load_behavior below is not used for this
    // type.
    if (!b) fail("Split pre-tokenizer has no \"behavior\"");
    return std::make_unique<SplitPreTokenizer>(load_pattern(require(j, "pattern", "Split pre-tokenizer")),
                                               load_behavior(j, SplitBehavior::Removed), get_bool(j, "invert", false));
  }
  if (type == "Metaspace") {
    std::string replacement = get_char(j, "replacement", "\xE2\x96\x81");
    PrependScheme scheme = PrependScheme::Always;
    // "prepend_scheme" takes precedence. "add_prefix_space" is looked at only when it is absent,
    // and a false value there means Never.
    if (auto s = get_opt_string(j, "prepend_scheme")) {
      if (*s == "always")
        scheme = PrependScheme::Always;
      else if (*s == "first")
        scheme = PrependScheme::First;
      else if (*s == "never")
        scheme = PrependScheme::Never;
      else
        fail("unknown prepend_scheme \"" + *s + "\"");
    } else if (!get_bool(j, "add_prefix_space", true)) {
      scheme = PrependScheme::Never;
    }
    return std::make_unique<MetaspacePreTokenizer>(std::move(replacement), scheme, get_bool(j, "split", true));
  }
  if (type == "Punctuation")
    return std::make_unique<SplitPreTokenizer>(Pattern::of_class(is_punctuation),
                                               load_behavior(j, SplitBehavior::Isolated), false);
  // For "a12" individual digits give "a", "1" and "2"; otherwise the run stays whole as "a" and
  // "12".
  if (type == "Digits")
    return std::make_unique<SplitPreTokenizer>(
        Pattern::of_class(is_digit_class),
        get_bool(j, "individual_digits", false) ? SplitBehavior::Isolated : SplitBehavior::Contiguous, false);
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "UnicodeScripts") return std::make_unique<UnicodeScriptsPreTokenizer>();
  if (type == "CharDelimiterSplit") {
    std::string d = get_char(j, "delimiter", "");
    std::size_t i = 0;
    return std::make_unique<SplitPreTokenizer>(Pattern::of_char(next_cp(d, i)), SplitBehavior::Removed, false);
  }
  fail("unknown pre-tokenizer type \"" + type + "\"");
}

// Checks names and structure only and returns nothing. Apart from the members of a Sequence and
// the pattern of a Replace, a decoder's settings are not looked at.
void check_decoder(const Json& j) {
  static const char* const known[] = {"ByteLevel", "WordPiece", "Metaspace", "BPEDecoder", "CTC",   "Sequence",
                                      "Replace",   "Fuse",      "Strip",     "ByteFallback"};
  const std::string type = type_of(j, "decoder");
  bool ok = false;
  for (const char* k : known) ok = ok || type == k;
  if (!ok) fail("unknown decoder type \"" + type + "\"");
  if (type == "Sequence") {
    const Json& list = require(j, "decoders", "Sequence decoder");
    if (!list.is_array()) fail("\"decoders\" is not an array");
    for (const auto& d : list) check_decoder(d);
  }
  // The pattern is built and thrown away, so that a regex that does not compile fails at load
  // time.
  if (type == "Replace") load_pattern(require(j, "pattern", "Replace decoder"));
}

}  // namespace plexa::router::tokenizer
