#include "router/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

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
  }
  bool empty() const { return trie_.node_count() == 1; }

  // The next match at or after from: (begin, end, token), or nothing.
  bool next(std::string_view s, std::size_t from, std::size_t& b, std::size_t& e, std::size_t& token) const {
    for (std::size_t i = from; i < s.size(); ++i) {
      if (!starts_.test(static_cast<unsigned char>(s[i]))) continue;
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

  void find_segments(std::string_view s, const TokenMatcher& m, std::vector<Segment>& out) const;
  base::Status encode_text(std::string_view piece, bool first, std::vector<std::uint32_t>& ids) const;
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
  Pieces in;
  in.add(piece, first);
  if (!pre_tokenizer) return model->tokenize(piece, ids);
  Pieces words;
  words.buf.reserve(piece.size() * 2);
  pre_tokenizer->apply(in, words);
  for (const auto& w : words.spans) PLEXA_TRY(model->tokenize(words.text(w), ids));
  return base::ok();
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
    Json j = Json::parse(text);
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
  return Tokenizer(std::move(impl));
}

base::Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view input, bool add_special_tokens) const {
  const Impl& im = *impl_;
  std::string owned;
  if (!base::utf8::is_valid(input)) {
    owned = base::utf8::decode_lossy(input);
    input = owned;
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(input.size() / 3 + 4);
  std::vector<Segment> raw, norm;
  std::string normalized;
  im.find_segments(input, im.raw_matcher, raw);
  for (const auto& seg : raw) {
    if (seg.token >= 0) {
      ids.push_back(im.added[static_cast<std::size_t>(seg.token)].id);
      continue;
    }
    normalized.assign(input.substr(seg.begin, seg.end - seg.begin));
    if (im.normalizer) im.normalizer->normalize(normalized);
    im.find_segments(normalized, im.normalized_matcher, norm);
    for (const auto& n : norm) {
      if (n.token >= 0) {
        ids.push_back(im.added[static_cast<std::size_t>(n.token)].id);
        continue;
      }
      std::string_view piece = std::string_view(normalized).substr(n.begin, n.end - n.begin);
      PLEXA_TRY(im.encode_text(piece, seg.begin == 0 && n.begin == 0, ids));
    }
  }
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
  if (impl_->cuts_at_spaces) {
    // Nothing joins across a cut, so the text is encoded piece by piece up to
    // cuts, each piece's ids following the last. The first piece guesses four
    // bytes an id; later ones are sized by the density seen so far.
    std::vector<std::uint32_t> ids;
    std::size_t from = 0;
    std::size_t target = min_ids * 4 + 16;
    while (ids.size() < min_ids) {
      std::size_t cut = target < text.size() ? space_cut(text, target) : std::string_view::npos;
      if (cut == std::string_view::npos) {
        auto rest = PLEXA_TRY(encode(text.substr(from)));
        ids.insert(ids.end(), rest.begin(), rest.end());
        return ids;
      }
      auto piece = PLEXA_TRY(encode(text.substr(from, cut - from)));
      ids.insert(ids.end(), piece.begin(), piece.end());
      from = cut;
      const double per_id = static_cast<double>(cut) / static_cast<double>(std::max<std::size_t>(ids.size(), 1));
      const std::size_t missing = min_ids > ids.size() ? min_ids - ids.size() : 0;
      target = cut + static_cast<std::size_t>(per_id * static_cast<double>(missing) * 1.1) + 16;
    }
    return ids;
  }
  return encode(text);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  auto it = impl_->added_ids.find(token);
  if (it != impl_->added_ids.end()) return it->second;
  return impl_->model->token_to_id(token);
}

bool Tokenizer::has_truncation() const { return impl_->truncation; }
bool Tokenizer::has_padding() const { return impl_->padding; }

}  // namespace plexa::router::tokenizer
