/*
 * Cuts a text into pieces around the matches of a pattern. A Pattern is made by one of four
 * factories, and find reduces each kind to the same list of byte ranges. split_text completes
 * those ranges to a gapless sequence of matched and unmatched parts, lets the split behaviour drop
 * or join them, and adds what remains to out in text order.
 */
#include "router/tokenizer/pieces.hpp"

#include <algorithm>

namespace plexa::router::tokenizer {

Pattern Pattern::of_char(char32_t c) {
  Pattern p;
  p.kind_ = Kind::Char;
  p.ch_ = c;
  return p;
}

Pattern Pattern::of_literal(std::string text) {
  Pattern p;
  p.kind_ = Kind::Literal;
  p.literal_ = std::move(text);
  return p;
}

Pattern Pattern::of_class(Predicate pred) {
  Pattern p;
  p.kind_ = Kind::Class;
  p.pred_ = pred;
  return p;
}

Pattern Pattern::of_regex(std::shared_ptr<const Regex> re) {
  Pattern p;
  p.kind_ = Kind::Regex;
  p.re_ = std::move(re);
  return p;
}

// Replaces the contents of out with half-open byte ranges, not character positions.
void Pattern::find(std::string_view text, Ranges& out) const {
  out.clear();
  switch (kind_) {
    case Kind::Char:
    case Kind::Class:
      for (std::size_t i = 0; i < text.size();) {
        std::size_t b = i;
        char32_t c = next_cp(text, i);
        if (kind_ == Kind::Char ? c == ch_ : pred_(c))
          out.emplace_back(static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(i));
      }
      break;
    case Kind::Literal:
      // An empty literal counts as no match; searching for it would return the same position
      // forever.
      if (literal_.empty()) break;
      // The search resumes after the match, so matches do not overlap: "aa" in "aaa" gives only
      // (0, 2).
      for (std::size_t pos = text.find(literal_); pos != std::string_view::npos;
           pos = text.find(literal_, pos + literal_.size()))
        out.emplace_back(static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(pos + literal_.size()));
      break;
    case Kind::Regex:
      re_->find_all(text, out);
      break;
  }
}

void split_text(std::string_view text, bool first, const Pattern& pattern, SplitBehavior behavior, bool invert,
                Pieces& out) {
  if (text.empty()) return;
  thread_local Ranges matches;
  pattern.find(text, matches);

  // The whole text as alternating (range, is_match) parts.
  struct Part {
    std::uint32_t b, e;
    bool match;
  };
  thread_local std::vector<Part> parts;
  parts.clear();
  std::uint32_t prev = 0;
  for (auto [b, e] : matches) {
    // Adjacent matches leave no gap, so no empty part is added between them.
    if (prev != b) parts.push_back({prev, b, false});
    parts.push_back({b, e, true});
    prev = e;
  }
  if (prev != text.size()) parts.push_back({prev, static_cast<std::uint32_t>(text.size()), false});
  if (invert)
    for (auto& p : parts) p.match = !p.match;

  // (range, remove) after the behaviour is applied.
  thread_local std::vector<Part> splits;
  splits.clear();
  switch (behavior) {
    case SplitBehavior::Removed:
      // From here on the match flag means "remove", so copying the parts unchanged drops exactly
      // the matches.
      splits = parts;
      break;
    case SplitBehavior::Isolated:
      for (auto p : parts) splits.push_back({p.b, p.e, false});
      break;
    // Joins neighbours of the same kind: "a--b" split at "-" gives "a", "--", "b".
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (auto p : parts) {
        if (p.match == previous && !splits.empty())
          splits.back().e = p.e;
        else
          splits.push_back({p.b, p.e, false});
        previous = p.match;
      }
      break;
    }
    // Only the first match of a run joins the part before it: "a--b" gives "a-", "-", "b".
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (auto p : parts) {
        if (p.match && !previous && !splits.empty())
          splits.back().e = p.e;
        else
          splits.push_back({p.b, p.e, false});
        previous = p.match;
      }
      break;
    }
    // The mirror image, done by walking from the end: "a--b" gives "a", "-", "-b". The splits come
    // out back to front and are reversed afterwards.
    case SplitBehavior::MergedWithNext: {
      bool previous = false;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->match && !previous && !splits.empty())
          splits.back().b = it->b;
        else
          splits.push_back({it->b, it->e, false});
        previous = it->match;
      }
      std::reverse(splits.begin(), splits.end());
      break;
    }
  }
  for (auto s : splits) {
    // Empty ranges, such as a regex match of zero length, add no piece.
    if (s.match || s.b == s.e) continue;
    // A piece counts as first only if the text did and the piece begins at its very start.
    out.add(text.substr(s.b, s.e - s.b), first && s.b == 0);
  }
}

}  // namespace plexa::router::tokenizer
