#include "router/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "router/tokenizer/byte_trie.hpp"
#include "router/tokenizer/components.hpp"
#include "router/tokenizer/definition.hpp"
#include "router/tokenizer/models.hpp"

namespace plexa::router::tokenizer {

namespace {

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

// Finds added tokens leftmost-longest, as an Aho-Corasick automaton in that
// mode would: at the first position where any token starts, the longest one.
class TokenMatcher {
 public:
  void add(std::string_view pattern, std::size_t token) {
    if (pattern.empty()) return;
    std::uint32_t node = trie_.insert(pattern);
    if (node >= terminal_.size()) terminal_.resize(node + 1, -1);
    if (terminal_[node] < 0) terminal_[node] = static_cast<std::int64_t>(token);
    starts_.set(static_cast<unsigned char>(pattern.front()));
    first_byte_ = static_cast<unsigned char>(pattern.front());
  }
  bool empty() const { return trie_.node_count() == 1; }

  // The next match at or after from: (begin, end, token), or nothing.
  bool next(std::string_view s, std::size_t from, std::size_t& b, std::size_t& e, std::size_t& token) const {
    // With one first byte for all tokens (as "[" for "[CLS]" and the like),
    // candidates are found by memchr.
    const bool one_start = starts_.count() == 1;
    const auto first = static_cast<char>(first_byte_);
    for (std::size_t i = from; i < s.size(); ++i) {
      if (one_start) {
        const void* at = std::memchr(s.data() + i, first, s.size() - i);
        if (!at) return false;
        i = static_cast<std::size_t>(static_cast<const char*>(at) - s.data());
      } else if (!starts_.test(static_cast<unsigned char>(s[i]))) {
        continue;
      }
      std::uint32_t node = ByteTrie::kRoot;
      std::int64_t found = -1;
      std::size_t found_end = 0;
      for (std::size_t k = i; k < s.size(); ++k) {
        auto next = trie_.child(node, static_cast<unsigned char>(s[k]));
        if (!next) break;
        node = *next;
        if (node < terminal_.size() && terminal_[node] >= 0) {
          found = terminal_[node];
          found_end = k + 1;
        }
      }
      if (found >= 0) {
        b = i;
        e = found_end;
        token = static_cast<std::size_t>(found);
        return true;
      }
    }
    return false;
  }

 private:
  ByteTrie trie_;
  std::vector<std::int64_t> terminal_;  // added-token index by trie node, -1 where none ends
  std::bitset<256> starts_;
  unsigned char first_byte_ = 0;  // the first byte of some token; of every token when starts_ has one
};

struct Segment {
  std::size_t begin, end;
  std::int64_t token;  // index into the added tokens, or -1 for text
};

bool ends_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = prev_cp_start(s, s.size());
  return is_word_char(next_cp(s, i));
}

bool starts_with_word(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  return is_word_char(next_cp(s, i));
}

std::size_t trailing_space_start(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0) {
    std::size_t b = prev_cp_start(s, e);
    std::size_t i = b;
    if (!is_whitespace(next_cp(s, i))) break;
    e = b;
  }
  return e;
}

std::size_t leading_space_len(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_whitespace(next_cp(s, j))) break;
    i = j;
  }
  return i;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Normalizers that map each character on its own, or only within a run of
// combining marks (the normal forms, case mapping, accents), so that text
// cut where ASCII white space meets an ASCII letter or digit normalizes to the
// same prefix. Replace and Precompiled can match across any cut; Prepend
// and the byte-level mapping are left out as they only come with
// pre-tokenizers that keep white space.
bool local_normalizer(const Json& j) {
  if (!j.is_object()) return false;
  const std::string type = get_string(j, "type", "");
  if (type == "Sequence") {
    const Json* list = field(j, "normalizers");
    if (!list || !list->is_array()) return false;
    for (const auto& n : *list)
      if (!local_normalizer(n)) return false;
    return true;
  }
  for (const char* t : {"BertNormalizer", "Lowercase", "NFC", "NFD", "NFKC", "NFKD", "StripAccents", "Strip"})
    if (type == t) return true;
  return false;
}

// Pre-tokenizers that split at every run of white space and drop it, with
// splitters that never join across such a split.
bool splits_at_spaces(const Json& j, bool& splitter) {
  if (!j.is_object()) return false;
  const std::string type = get_string(j, "type", "");
  if (type == "Sequence") {
    const Json* list = field(j, "pretokenizers");
    if (!list || !list->is_array()) return false;
    for (const auto& p : *list)
      if (!splits_at_spaces(p, splitter)) return false;
    return true;
  }
  if (type == "BertPreTokenizer" || type == "Whitespace" || type == "WhitespaceSplit") {
    splitter = true;
    return true;
  }
  return type == "Punctuation" || type == "Digits";
}

// The first cut at or after `from` where ASCII white space meets an ASCII
// letter or digit, or npos.
std::size_t space_cut(std::string_view text, std::size_t from) {
  for (std::size_t i = std::max<std::size_t>(from, 1); i < text.size(); ++i)
    if (ascii_alnum(text[i]) && ascii_space(text[i - 1])) return i;
  return std::string_view::npos;
}

// The last cut in (from, before], or from when there is none.
std::size_t last_space_cut(std::string_view text, std::size_t from, std::size_t before) {
  for (std::size_t i = before; i > from; --i)
    if (ascii_alnum(text[i]) && ascii_space(text[i - 1])) return i;
  return from;
}

std::size_t first_non_ascii(std::string_view text, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  return std::string_view::npos;
}

// One step of the single-sequence template: fixed ids, or the text's own.
struct TemplateStep {
  bool sequence = false;
  std::vector<std::uint32_t> ids;
};

}  // namespace

struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> added_ids;
  TokenMatcher raw_matcher;
  TokenMatcher normalized_matcher;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::vector<TemplateStep> single;  // the post-processor's single-sequence layout; empty: none
  bool truncation = false;
  bool padding = false;
  bool cuts_at_spaces = false;  // encode_prefix may encode a prefix only
  // A pre-tokenizer that splits by character hands the model its words in
  // one pass over the text.
  bool by_char = false;
  CharRole ascii_roles[0x80] = {};
  // ASCII text can go through normalizer and pre-tokenizer in one pass when
  // the normalizer maps each ASCII character alone to one ASCII character
  // or none, no added token is matched after normalizing, and the
  // pre-tokenizer splits by character: what each byte becomes and does.
  enum class AsciiAction : std::uint8_t { Drop, Word, Split, Isolate };
  struct AsciiStep {
    char byte = 0;
    AsciiAction action = AsciiAction::Drop;
  };
  bool ascii_pass = false;
  AsciiStep ascii_steps[0x80] = {};
  std::uint8_t not_plain[0x80] = {};  // 1 where a byte is not a word byte that normalizes to itself
  // The plain bytes as at most four ranges, when they are that few (as the
  // letters and digits are): eight bytes are then classified at once.
  std::uint8_t plain_lo[4] = {}, plain_hi[4] = {};
  int plain_ranges = -1;
  std::uint64_t block_others(const unsigned char* b) const;
  const WordTable* whole_words = nullptr;  // the model's, looked up before it is asked

  void find_segments(std::string_view s, const TokenMatcher& m, std::vector<Segment>& out) const;
  base::Status encode_text(std::string_view piece, bool first, std::vector<std::uint32_t>& ids) const;
  base::Status encode_ascii(std::string_view text, std::vector<std::uint32_t>& ids) const;
  // Buffers one encoding reuses from segment to segment.
  struct Scratch {
    std::vector<Segment> raw, norm;
    std::string normalized;
  };
  base::Status encode_general(std::string_view text, bool first, std::vector<std::uint32_t>& ids,
                              Scratch& scratch) const;
  base::Status encode_segment(std::string_view text, bool first, std::vector<std::uint32_t>& ids,
                              Scratch& scratch) const;
  // Appends the ids of input, without special tokens.
  base::Status encode_into(std::string_view input, std::vector<std::uint32_t>& ids) const;
  void plan_ascii_pass();
  void load_post_processor(const Json& j, std::vector<TemplateStep>& steps);
};

void Tokenizer::Impl::find_segments(std::string_view s, const TokenMatcher& m, std::vector<Segment>& out) const {
  out.clear();
  std::size_t start_offset = 0;
  std::size_t from = 0, mb = 0, me = 0, token = 0;
  while (!m.empty() && m.next(s, from, mb, me, token)) {
    from = me;
    const AddedToken& t = added[token];
    std::size_t start = mb, stop = me;
    if (t.single_word) {
      bool start_space = start == 0 || !ends_with_word(s.substr(0, start));
      bool stop_space = stop == s.size() || !starts_with_word(s.substr(stop));
      if (!start_space || !stop_space) continue;
    }
    if (t.lstrip) start = std::max(trailing_space_start(s.substr(0, start)), start_offset);
    if (t.rstrip) stop += leading_space_len(s.substr(stop));
    if (start_offset < start) out.push_back({start_offset, start, -1});
    out.push_back({start, stop, static_cast<std::int64_t>(token)});
    start_offset = stop;
  }
  if (start_offset < s.size()) out.push_back({start_offset, s.size(), -1});
}

base::Status Tokenizer::Impl::encode_text(std::string_view piece, bool first, std::vector<std::uint32_t>& ids) const {
  if (piece.empty()) return base::ok();
  if (!pre_tokenizer) return model->tokenize(piece, ids);
  if (by_char)
    return for_each_word(*pre_tokenizer, ascii_roles, piece,
                         [&](std::string_view word) { return model->tokenize(word, ids); });
  Pieces in;
  in.add(piece, first);
  Pieces words;
  words.buf.reserve(piece.size() * 2);
  pre_tokenizer->apply(in, words);
  for (const auto& w : words.spans) PLEXA_TRY(model->tokenize(words.text(w), ids));
  return base::ok();
}

// Most bytes of most words normalize to themselves ("plain" bytes). The
// others are found 64 at a time into a mask, independent of where words
// fall, and visited in order: a run of plain bytes between two of them is
// handed on as a view of the text. A word with a byte that changes or drops
// out is gathered apart from the text instead: a dropped character joins
// its neighbours into one word, as in normalized text.
base::Status Tokenizer::Impl::encode_ascii(std::string_view text, std::vector<std::uint32_t>& ids) const {
  const char* const p = text.data();
  const char* const end = p + text.size();
  const std::size_t size = text.size();
  // Words found whole in the model's table never fail, so the loop below
  // deals in booleans and only a model's own failure is kept.
  base::Status failure;
  // A view of the text may be read up to the text's end, any other word
  // only up to its own.
  auto emit = [&](std::string_view w, bool in_text) {
    if (whole_words) {
      if (const std::uint32_t* id = whole_words->find(w, in_text ? end : w.data() + w.size())) {
        ids.push_back(*id);
        return true;
      }
    }
    failure = model->tokenize(w, ids);
    return failure.ok();
  };
  thread_local std::string gathered;
  bool gathering = false;
  std::size_t run = 0;  // where the current run of plain bytes starts
  // Byte j (or the end of the text, j == size) follows a run of plain bytes.
  auto boundary = [&](std::size_t j) {
    const std::string_view plain = text.substr(run, j - run);
    run = j + 1;
    const AsciiStep* step = j < size ? &ascii_steps[static_cast<unsigned char>(p[j])] : nullptr;
    if (step && (step->action == AsciiAction::Word || step->action == AsciiAction::Drop)) {
      if (!gathering) gathered.clear();
      gathering = true;
      gathered.append(plain);
      if (step->action == AsciiAction::Word) gathered.push_back(step->byte);
      return true;
    }
    if (gathering) {
      gathering = false;
      gathered.append(plain);
      if (!gathered.empty() && !emit(gathered, false)) return false;
    } else if (!plain.empty() && !emit(plain, true)) {
      return false;
    }
    if (step && step->action == AsciiAction::Isolate)
      return step->byte == p[j] ? emit(text.substr(j, 1), true) : emit(std::string_view(&step->byte, 1), false);
    return true;
  };
  for (std::size_t block = 0; block < size; block += 64) {
    const std::size_t n = std::min<std::size_t>(64, size - block);
    const auto* b = reinterpret_cast<const unsigned char*>(p + block);
    std::uint64_t others = 0;
    if (n == 64) {
      others = block_others(b);
    } else {
      for (std::size_t k = 0; k < n; ++k) others |= std::uint64_t{not_plain[b[k]]} << k;
    }
    while (others != 0) {
      const std::size_t j = block + static_cast<std::size_t>(std::countr_zero(others));
      others &= others - 1;
      // Most often: white space after a word of at most eight plain bytes
      // that the model's table holds whole, read in one load.
      if (ascii_steps[static_cast<unsigned char>(p[j])].action == AsciiAction::Split && !gathering && whole_words) {
        const std::size_t n = j - run;
        if (n == 0) {
          run = j + 1;
          continue;
        }
        if (n <= 8 && end - (p + run) >= 8) {
          std::uint64_t bytes;
          std::memcpy(&bytes, p + run, 8);
          bytes &= ~std::uint64_t{0} >> (64 - 8 * n);
          if (const std::uint32_t* id = whole_words->find_short(bytes, n)) {
            ids.push_back(*id);
            run = j + 1;
            continue;
          }
        }
      }
      if (!boundary(j)) return failure;
    }
  }
  if (!boundary(size)) return failure;
  return base::ok();
}

namespace {

// Bytes below 0x80 from lo to hi get their high bit set: x + (0x80 - lo)
// reaches it from lo up, x + (0x7F - hi) above hi; neither carries into the
// next byte.
template <int R>
std::uint64_t plain_bytes(std::uint64_t x, const std::uint8_t* lo, const std::uint8_t* hi) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  std::uint64_t in = 0;
  for (int r = 0; r < R; ++r) in |= (x + kOnes * (0x80u - lo[r])) & ~(x + kOnes * (0x7Fu - hi[r]));
  return in;
}

// Bit k of the result is the high bit of byte k of x.
std::uint64_t high_bits(std::uint64_t x) { return ((x & 0x8080808080808080ull) * 0x0002040810204081ull) >> 56; }

template <int R>
std::uint64_t others_by_ranges(const unsigned char* b, const std::uint8_t* lo, const std::uint8_t* hi) {
  std::uint64_t others = 0;
  for (int g = 0; g < 8; ++g) {
    std::uint64_t x;
    std::memcpy(&x, b + 8 * g, 8);
    others |= high_bits(~plain_bytes<R>(x, lo, hi)) << (8 * g);
  }
  return others;
}

}  // namespace

// Bit k set where byte k of the 64 at b (all below 0x80) is not plain.
std::uint64_t Tokenizer::Impl::block_others(const unsigned char* b) const {
  switch (plain_ranges) {
    case 0: return ~std::uint64_t{0};
    case 1: return others_by_ranges<1>(b, plain_lo, plain_hi);
    case 2: return others_by_ranges<2>(b, plain_lo, plain_hi);
    case 3: return others_by_ranges<3>(b, plain_lo, plain_hi);
    case 4: return others_by_ranges<4>(b, plain_lo, plain_hi);
    default: break;
  }
  // Eight independent groups, so the loads need not wait on each other.
  std::uint64_t others = 0;
  for (int g = 0; g < 8; ++g) {
    std::uint64_t group = 0;
    for (int k = 0; k < 8; ++k) group |= std::uint64_t{not_plain[b[8 * g + k]]} << k;
    others |= group << (8 * g);
  }
  return others;
}

void Tokenizer::Impl::plan_ascii_pass() {
  ascii_pass = false;
  if (!by_char || !normalized_matcher.empty() || (normalizer && !normalizer->maps_ascii_alone())) return;
  for (int c = 0; c < 0x80; ++c) {
    std::string one(1, static_cast<char>(c));
    if (normalizer) normalizer->normalize(one);
    AsciiStep& step = ascii_steps[c];
    if (one.empty()) {
      step = {0, AsciiAction::Drop};
      continue;
    }
    const auto m = static_cast<unsigned char>(one[0]);
    if (one.size() != 1 || m >= 0x80) return;
    const CharRole role = ascii_roles[m];
    step.byte = static_cast<char>(m);
    step.action = role == CharRole::Word      ? AsciiAction::Word
                  : role == CharRole::Removed ? AsciiAction::Split
                                              : AsciiAction::Isolate;
  }
  for (int c = 0; c < 0x80; ++c)
    not_plain[c] = ascii_steps[c].action != AsciiAction::Word || ascii_steps[c].byte != static_cast<char>(c);
  plain_ranges = 0;
  for (int c = 0; c < 0x80; ++c) {
    if (not_plain[c] || (c > 0 && !not_plain[c - 1])) continue;
    if (plain_ranges == 4) {
      plain_ranges = -1;
      break;
    }
    int hi = c;
    while (hi + 1 < 0x80 && !not_plain[hi + 1]) ++hi;
    plain_lo[plain_ranges] = static_cast<std::uint8_t>(c);
    plain_hi[plain_ranges] = static_cast<std::uint8_t>(hi);
    ++plain_ranges;
  }
  ascii_pass = true;
}

void Tokenizer::Impl::load_post_processor(const Json& j, std::vector<TemplateStep>& steps) {
  const std::string type = type_of(j, "post-processor");
  auto pair_id = [&](std::string_view key) {
    const Json& v = require(j, key, type);
    if (!v.is_array() || v.size() != 2 || !v[0].is_string()) fail("\"" + std::string(key) + "\" is not [token, id]");
    return as_id(v[1], "\"" + std::string(key) + "\" id");
  };
  if (type == "TemplateProcessing") {
    const Json& single = require(j, "single", "TemplateProcessing");
    const Json& specials = require(j, "special_tokens", "TemplateProcessing");
    if (!single.is_array()) fail("TemplateProcessing \"single\" is not an array");
    if (!specials.is_object()) fail("TemplateProcessing \"special_tokens\" is not an object");
    if (const Json* pair = field(j, "pair"); pair && !pair->is_array())
      fail("TemplateProcessing \"pair\" is not an array");
    std::vector<TemplateStep> out;
    for (const auto& item : single) {
      if (!item.is_object()) fail("TemplateProcessing piece is not an object");
      if (auto s = item.find("Sequence"); s != item.end()) {
        out.push_back({true, {}});
      } else if (auto sp = item.find("SpecialToken"); sp != item.end() && sp->is_object()) {
        std::string name = get_string(*sp, "id", "");
        auto tok = specials.find(name);
        if (tok == specials.end() || !tok->is_object()) fail("TemplateProcessing has no special token \"" + name + "\"");
        const Json& list = require(*tok, "ids", "TemplateProcessing special token");
        if (!list.is_array()) fail("TemplateProcessing special token ids is not an array");
        TemplateStep step;
        for (const auto& id : list) step.ids.push_back(as_id(id, "TemplateProcessing special token id"));
        out.push_back(std::move(step));
      } else {
        fail("TemplateProcessing piece is neither \"Sequence\" nor \"SpecialToken\"");
      }
    }
    // Applied after what came before: the sequence slot holds the previous result.
    if (steps.empty()) {
      steps = std::move(out);
    } else {
      std::vector<TemplateStep> merged;
      for (auto& s : out) {
        if (s.sequence)
          merged.insert(merged.end(), steps.begin(), steps.end());
        else
          merged.push_back(std::move(s));
      }
      steps = std::move(merged);
    }
    return;
  }
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    std::uint32_t sep = pair_id("sep"), cls = pair_id("cls");
    std::vector<TemplateStep> inner = steps.empty() ? std::vector<TemplateStep>{{true, {}}} : steps;
    steps.clear();
    steps.push_back({false, {cls}});
    steps.insert(steps.end(), inner.begin(), inner.end());
    steps.push_back({false, {sep}});
    return;
  }
  if (type == "ByteLevel") {
    if (steps.empty()) steps.push_back({true, {}});
    return;
  }
  if (type == "Sequence") {
    const Json& list = require(j, "processors", "Sequence post-processor");
    if (!list.is_array()) fail("\"processors\" is not an array");
    for (const auto& p : list) load_post_processor(p, steps);
    return;
  }
  fail("unknown post-processor type \"" + type + "\"");
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

base::Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error("cannot read tokenizer definition " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return base::Error("cannot read tokenizer definition " + path.string());
  return from_json(buf.str()).context("tokenizer definition " + path.string());
}

base::Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  bool local_stages = false;
  try {
    // The loaders below recurse into nested sequences: the nesting is bound
    // as every other JSON reader of outside text bounds it.
    const Json::parser_callback_t bounded = [](int depth, Json::parse_event_t, Json&) {
      if (depth > static_cast<int>(base::json::kMaxDepth)) fail(std::string(base::json::kTooDeep));
      return true;
    };
    Json j = Json::parse(text, bounded);
    if (!j.is_object()) fail("the definition is not a JSON object");
    if (const Json* t = field(j, "truncation")) {
      if (!t->is_object()) fail("\"truncation\" is not an object");
      impl->truncation = true;
    }
    if (const Json* p = field(j, "padding")) {
      if (!p->is_object()) fail("\"padding\" is not an object");
      impl->padding = true;
    }
    impl->model = load_model(require(j, "model", "the definition"));
    if (const Json* n = field(j, "normalizer")) impl->normalizer = load_normalizer(*n);
    if (const Json* p = field(j, "pre_tokenizer")) impl->pre_tokenizer = load_pre_tokenizer(*p);
    if (impl->pre_tokenizer && impl->pre_tokenizer->splits_by_char()) {
      impl->by_char = true;
      for (char32_t c = 0; c < 0x80; ++c) impl->ascii_roles[c] = impl->pre_tokenizer->role(c);
    }
    if (const Json* p = field(j, "post_processor")) impl->load_post_processor(*p, impl->single);
    if (const Json* d = field(j, "decoder")) check_decoder(*d);
    {
      bool splitter = false;
      const Json* n = field(j, "normalizer");
      const Json* p = field(j, "pre_tokenizer");
      local_stages = p && splits_at_spaces(*p, splitter) && splitter && (!n || local_normalizer(*n)) &&
                     impl->model->never_fails();
    }
    if (const Json* a = field(j, "added_tokens")) {
      if (!a->is_array()) fail("\"added_tokens\" is not an array");
      // The ids are assigned again as the reference does when it loads: a
      // token of the model's vocabulary keeps the model's id, any other
      // comes after the vocabulary and after every added id so far. For a
      // consistent definition this gives the ids written in it.
      std::optional<std::uint32_t> max_added;
      const auto vocab_size = static_cast<std::uint32_t>(impl->model->vocab_size());
      for (const auto& t : *a) {
        if (!t.is_object()) fail("added token is not an object");
        AddedToken tok;
        as_id(require(t, "id", "added token"), "added token id");
        const Json& content = require(t, "content", "added token");
        if (!content.is_string()) fail("added token content is not a string");
        tok.content = content.get<std::string>();
        tok.special = get_bool(t, "special", false);
        tok.single_word = get_bool(t, "single_word", false);
        tok.lstrip = get_bool(t, "lstrip", false);
        tok.rstrip = get_bool(t, "rstrip", false);
        tok.normalized = get_bool(t, "normalized", !tok.special);
        if (tok.content.empty() || impl->added_ids.count(tok.content)) continue;
        if (auto id = impl->model->token_to_id(tok.content))
          tok.id = *id;
        else if (max_added && (*max_added >= vocab_size || vocab_size == 0))
          tok.id = *max_added + 1;
        else
          tok.id = vocab_size;
        max_added = std::max(max_added.value_or(0), tok.id);
        impl->added_ids.emplace(tok.content, tok.id);
        impl->added.push_back(std::move(tok));
      }
    }
  } catch (const DefinitionError& e) {
    return base::Error(e.what());
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("invalid JSON: ") + e.what());
  } catch (const std::exception& e) {
    return base::Error(std::string("cannot load the definition: ") + e.what());
  }
  {
    // A prefix cut where white space meets a letter or digit encodes like the
    // whole text when every stage keeps to its side of the cut: no added
    // token can hold the white space or begin with the letter (so no match
    // crosses, starts at, or strips across the cut), and the model never
    // fails on a word the prefix leaves out.
    bool cuts = local_stages;
    for (const auto& t : impl->added) {
      std::string normalized = t.content;
      if (t.normalized && impl->normalizer) impl->normalizer->normalize(normalized);
      for (const std::string* c : {&t.content, static_cast<const std::string*>(&normalized)}) {
        if (c->empty()) continue;
        if (ascii_alnum(c->front()) || c->find_first_of(" \t\n\r") != std::string::npos) cuts = false;
        for (unsigned char b : *c)
          if (b >= 0x80 || b < 0x20) cuts = false;  // other white space and marks: not reasoned about
      }
    }
    impl->cuts_at_spaces = cuts;
  }
  // Special tokens take part in matching before the others, as in the
  // reference; a later duplicate content never replaces an earlier one.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < impl->added.size(); ++k) {
      const AddedToken& t = impl->added[k];
      if (t.special != (pass == 0)) continue;
      if (!t.normalized) {
        impl->raw_matcher.add(t.content, k);
      } else {
        std::string n = t.content;
        if (impl->normalizer) impl->normalizer->normalize(n);
        impl->normalized_matcher.add(n, k);
      }
    }
  }
  impl->plan_ascii_pass();
  impl->whole_words = impl->model->whole_words();
  return Tokenizer(std::move(impl));
}

// The text of one raw segment. ASCII goes through the one-pass encoder; with
// cuts allowed, only the stretch between the cuts around other text takes
// the general path, so one accented letter does not slow a whole prompt.
base::Status Tokenizer::Impl::encode_segment(std::string_view text, bool first, std::vector<std::uint32_t>& ids,
                                             Scratch& scratch) const {
  std::size_t from = 0;
  while (ascii_pass && from < text.size()) {
    const std::size_t other = first_non_ascii(text, from);
    if (other == std::string_view::npos) return encode_ascii(text.substr(from), ids);
    if (!cuts_at_spaces) break;
    const std::size_t before = last_space_cut(text, from, other);
    if (before > from) PLEXA_TRY(encode_ascii(text.substr(from, before - from), ids));
    std::size_t after = space_cut(text, other + 1);
    if (after == std::string_view::npos) after = text.size();
    PLEXA_TRY(encode_general(text.substr(before, after - before), first && before == 0, ids, scratch));
    from = after;
  }
  if (from >= text.size()) return base::ok();
  return encode_general(text.substr(from), first && from == 0, ids, scratch);
}

base::Status Tokenizer::Impl::encode_general(std::string_view text, bool first, std::vector<std::uint32_t>& ids,
                                             Scratch& scratch) const {
  std::string& normalized = scratch.normalized;
  normalized.assign(text);
  if (normalizer) normalizer->normalize(normalized);
  find_segments(normalized, normalized_matcher, scratch.norm);
  for (const auto& n : scratch.norm) {
    if (n.token >= 0) {
      ids.push_back(added[static_cast<std::size_t>(n.token)].id);
      continue;
    }
    std::string_view piece = std::string_view(normalized).substr(n.begin, n.end - n.begin);
    PLEXA_TRY(encode_text(piece, first && n.begin == 0, ids));
  }
  return base::ok();
}

base::Status Tokenizer::Impl::encode_into(std::string_view input, std::vector<std::uint32_t>& ids) const {
  std::string owned;
  const bool ascii = first_non_ascii(input, 0) == std::string_view::npos;
  if (!ascii && !base::utf8::is_valid(input)) {
    owned = base::utf8::decode_lossy(input);
    input = owned;
  }
  // Kept per thread: encoding never calls itself, and the buffers stay grown.
  thread_local Scratch scratch;
  find_segments(input, raw_matcher, scratch.raw);
  for (const auto& seg : scratch.raw) {
    if (seg.token >= 0) {
      ids.push_back(added[static_cast<std::size_t>(seg.token)].id);
      continue;
    }
    const std::string_view text = input.substr(seg.begin, seg.end - seg.begin);
    if (ascii && ascii_pass)
      PLEXA_TRY(encode_ascii(text, ids));
    else
      PLEXA_TRY(encode_segment(text, seg.begin == 0, ids, scratch));
  }
  return base::ok();
}

base::Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view input, bool add_special_tokens) const {
  const Impl& im = *impl_;
  std::vector<std::uint32_t> ids;
  ids.reserve(input.size() / 3 + 4);
  PLEXA_TRY(im.encode_into(input, ids));
  if (!add_special_tokens || im.single.empty()) return ids;
  std::vector<std::uint32_t> out;
  out.reserve(ids.size() + 4);
  for (const auto& step : im.single) {
    if (step.sequence)
      out.insert(out.end(), ids.begin(), ids.end());
    else
      out.insert(out.end(), step.ids.begin(), step.ids.end());
  }
  return out;
}

base::Result<std::vector<std::uint32_t>> Tokenizer::encode_prefix(std::string_view text, std::size_t min_ids) const {
  if (!impl_->cuts_at_spaces) return encode(text);
  // Nothing joins across a cut, so the text is encoded piece by piece up to
  // cuts, each piece's ids following the last. The first piece guesses four
  // bytes an id; later ones are sized by the density seen so far.
  std::vector<std::uint32_t> ids;
  ids.reserve(min_ids + 16);
  std::size_t from = 0;
  std::size_t target = min_ids * 4 + 16;
  while (ids.size() < min_ids) {
    std::size_t cut = target < text.size() ? space_cut(text, target) : std::string_view::npos;
    if (cut == std::string_view::npos) {
      PLEXA_TRY(impl_->encode_into(text.substr(from), ids));
      return ids;
    }
    PLEXA_TRY(impl_->encode_into(text.substr(from, cut - from), ids));
    from = cut;
    const double per_id = static_cast<double>(cut) / static_cast<double>(std::max<std::size_t>(ids.size(), 1));
    const std::size_t missing = min_ids > ids.size() ? min_ids - ids.size() : 0;
    target = cut + static_cast<std::size_t>(per_id * static_cast<double>(missing) * 1.1) + 16;
  }
  return ids;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  auto it = impl_->added_ids.find(token);
  if (it != impl_->added_ids.end()) return it->second;
  return impl_->model->token_to_id(token);
}

bool Tokenizer::has_truncation() const { return impl_->truncation; }
bool Tokenizer::has_padding() const { return impl_->padding; }

}  // namespace plexa::router::tokenizer
