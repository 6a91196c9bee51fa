#include "tools/bounded_text.hpp"

#include "base/utf8.hpp"
#include "tools/tool.hpp"

#include <algorithm>
#include <array>
#include <cassert>

namespace plexa::tools {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the sequence a lead byte starts, 0 for a byte that starts none.
std::size_t sequence_length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool valid_second(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return is_continuation(b);
  }
}

// Where the bytes can be cut so that decoding the two parts apart gives the
// same text as decoding them together: before a trailing sequence that is
// incomplete but could still become valid.
std::size_t safe_cut(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::size_t p = n - back;
    const auto lead = static_cast<unsigned char>(s[p]);
    if (is_continuation(lead)) continue;
    const std::size_t len = sequence_length(lead);
    if (len <= back) return n;  // complete, or not a lead at all
    if (back >= 2 && !valid_second(lead, static_cast<unsigned char>(s[p + 1]))) return n;
    for (std::size_t k = p + 2; k < n; ++k)
      if (!is_continuation(static_cast<unsigned char>(s[k]))) return n;
    return p;
  }
  return n;
}

}  // namespace

void BoundedText::add(std::string_view raw) {
  if (raw.empty()) return;
  carry_.append(raw);
  const std::size_t cut = safe_cut(carry_);
  if (cut == 0) return;
  std::string decoded = base::utf8::decode_lossy(std::string_view(carry_).substr(0, cut));
  carry_.erase(0, cut);
  append_decoded(decoded);
}

void BoundedText::finish() {
  if (carry_.empty()) return;
  std::string decoded = base::utf8::decode_lossy(carry_);
  carry_.clear();
  append_decoded(decoded);
}

void BoundedText::add_text(std::string_view text) {
  finish();
  append_decoded(text);
}

void BoundedText::append_decoded(std::string_view s) {
  if (s.empty()) return;
  if (head_.size() < head_keep_) head_.append(s.substr(0, head_keep_ - head_.size()));
  const std::size_t before = size_;
  // The tail and the trimmed tail need at most the last tail_keep_ bytes
  // before either end; when s holds both, what came before it is not needed.
  const std::size_t content_end = base::utf8::trim_end(s).size();
  const std::size_t from = std::min(content_end >= tail_keep_ ? content_end - tail_keep_ : 0,
                                    s.size() >= tail_keep_ ? s.size() - tail_keep_ : 0);
  if (from > 0) {
    tail_.assign(s.substr(from));
  } else {
    tail_.append(s);
  }
  size_ += s.size();
  last_ = s.back();

  const std::size_t content = content_end;
  if (content > 0) {
    // tail_ still holds every byte of s plus at least tail_keep_ earlier ones
    // (or the whole text), so the last tail_keep_ bytes before the content
    // end are all there; they are copied out only before tail_ loses them.
    trimmed_size_ = before + content;
    trimmed_in_tail_ = true;
  }
  if (tail_.size() > 2 * tail_keep_ + 4096) {
    const std::size_t drop = tail_.size() - tail_keep_;
    if (trimmed_in_tail_) {
      const std::string_view kept = trimmed_in(tail_);
      if (static_cast<std::size_t>(kept.data() - tail_.data()) < drop) {
        trimmed_tail_.assign(kept);
        trimmed_in_tail_ = false;
      }
    }
    tail_.erase(0, drop);
  }
}

std::string_view BoundedText::trimmed_in(const std::string& tail) const {
  const std::size_t end_in_tail = tail.size() - (size_ - trimmed_size_);
  const std::size_t keep = std::min(end_in_tail, tail_keep_);
  return std::string_view(tail).substr(end_in_tail - keep, keep);
}

std::string_view BoundedText::tail_view(const std::string& tail) const {
  std::string_view v(tail);
  if (v.size() > tail_keep_) v.remove_prefix(v.size() - tail_keep_);
  return v;
}

BoundedText::View BoundedText::trimmed() const {
  std::string_view head(head_);
  head = head.substr(0, std::min(head.size(), trimmed_size_));
  return {head, trimmed_in_tail_ ? trimmed_in(tail_) : tail_view(trimmed_tail_), trimmed_size_};
}

namespace {

// The bytes [from, to) of a concatenation of views, all of which must have
// been kept (inside a head or a tail of their view).
std::string slice(const BoundedText::View* views, std::size_t count, std::size_t from,
                  std::size_t to) {
  std::string out;
  std::size_t offset = 0;  // start of the current view in the concatenation
  for (std::size_t i = 0; i < count && from < to; ++i) {
    const BoundedText::View& v = views[i];
    const std::size_t end = offset + v.size;
    while (from < to && from < end) {
      const std::size_t local = from - offset;
      const std::size_t want = std::min(to, end) - from;
      if (local < v.head.size()) {
        const std::size_t n = std::min(want, v.head.size() - local);
        out.append(v.head.substr(local, n));
        from += n;
        continue;
      }
      const std::size_t tail_start = v.size - v.tail.size();
      // A byte in neither end was never kept; callers ask only for kept ones.
      assert(local >= tail_start);
      if (local < tail_start) return out;
      out.append(v.tail.substr(local - tail_start, want));
      from += want;
    }
    offset = end;
  }
  return out;
}

}  // namespace

std::string BoundedText::cut() const {
  const View whole = text();
  if (whole.size <= budget_) return slice(&whole, 1, 0, whole.size);
  return truncate_middle_of(slice(&whole, 1, 0, head_keep_), slice(&whole, 1, whole.size - tail_keep_, whole.size),
                            whole.size, budget_);
}

std::string merged_output(const BoundedText& out, const BoundedText& err) {
  assert(out.budget() == err.budget());
  static constexpr std::string_view kNewline = "\n";
  std::array<BoundedText::View, 3> views;
  std::size_t count = 0;
  if (err.has_content()) {
    const BoundedText::View o = out.text();
    views[count++] = o;
    if (o.size > 0 && !out.ends_with_newline()) views[count++] = {kNewline, kNewline, 1};
    views[count++] = err.trimmed();
  } else {
    views[count++] = out.trimmed();
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += views[i].size;
  const std::size_t budget = out.budget();
  // Every view no longer than the budget is kept whole, so a short answer
  // is exact; a long one needs only the ends the cut keeps.
  if (total <= budget) return slice(views.data(), count, 0, total);
  return truncate_middle_of(slice(views.data(), count, 0, (2 * budget) / 3 + 1),
                            slice(views.data(), count, total - budget / 3, total), total,
                            budget);
}

}  // namespace plexa::tools
