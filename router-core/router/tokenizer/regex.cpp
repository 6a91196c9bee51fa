/*
 * Compiles UTF-8 patterns with Oniguruma and lists their matches as byte ranges. Compiling sets up
 * the library first, then returns either a shared, read-only pattern that owns its compiled form
 * or an error carrying the library's message. Searching keeps its working region per thread, apart
 * from the pattern.
 */
#include <oniguruma.h>

#include <mutex>

#include "router/tokenizer/text.hpp"

// Kept apart from the ICU code: Oniguruma's header defines UChar as a macro.

namespace plexa::router::tokenizer {

namespace {

std::once_flag onig_once;

void onig_init() {
  std::call_once(onig_once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
}

}  // namespace

base::Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  onig_init();
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Regex> re(new Regex());
  OnigErrorInfo info;
  auto begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&re->reg_, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    // Cleared because the destructor still runs on this object when the error returns, and it
    // frees a non-null handle.
    re->reg_ = nullptr;
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &info);
    return base::Error("invalid pattern " + std::string(pattern) + ": " + reinterpret_cast<const char*>(buf));
  }
  return std::shared_ptr<const Regex>(std::move(re));
}

Regex::~Regex() {
  if (reg_) onig_free(reg_);
}

void Regex::find_all(std::string_view text, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const {
  if (text.empty()) return;
  // One region per thread, reused: a search then allocates nothing of ours.
  struct RegionHolder {
    OnigRegion* r = onig_region_new();
    ~RegionHolder() { onig_region_free(r, 1); }
  };
  thread_local RegionHolder holder;
  OnigRegion* region = holder.r;
  auto str = reinterpret_cast<const OnigUChar*>(text.data());
  auto end = str + text.size();
  std::size_t last_end = 0;
  bool have_last = false;
  std::size_t last_match_end = 0;
  while (last_end <= text.size()) {
    // The whole text is passed with a separate start position, so lookbehind and anchors see what
    // precedes it and offsets count from the text's beginning.
    int r = onig_search(reg_, str, end, str + last_end, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;
    auto s = static_cast<std::size_t>(region->beg[0]);
    auto e = static_cast<std::size_t>(region->end[0]);
    // An empty match where the last match ended would repeat forever, so the search moves on by
    // one whole character. For "a*" on "ba", (0,0) is recorded, its repeat at 0 is skipped, (1,2)
    // is recorded, and the empty match at 2 ends the loop.
    if (s == e && have_last && last_match_end == e) {
      if (last_end >= text.size()) break;
      last_end += utf8_len(static_cast<unsigned char>(text[last_end]));
      continue;
    }
    last_end = e;
    last_match_end = e;
    have_last = true;
    out.emplace_back(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e));
  }
}

}  // namespace plexa::router::tokenizer
