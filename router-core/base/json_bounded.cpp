#include "base/json.hpp"

namespace plexa::base::json {
namespace {

using Dom = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

// nlohmann's own value builder (it keeps a stack of its own, no recursion),
// with the nesting counted as it opens containers. Refusing the container that
// would pass the limit stops the parser at once, before it reads further; when
// cutting, the parser reads on and the too-deep container becomes one null.
class BoundedSax {
 public:
  BoundedSax(nlohmann::json& out, bool cut) : dom_(out, /*allow_exceptions=*/false), cut_(cut) {}

  bool null() { return skipping() || dom_.null(); }
  bool boolean(bool v) { return skipping() || dom_.boolean(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return skipping() || dom_.number_integer(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return skipping() || dom_.number_unsigned(v); }
  bool number_float(nlohmann::json::number_float_t v, const nlohmann::json::string_t& s) {
    return skipping() || dom_.number_float(v, s);
  }
  bool string(nlohmann::json::string_t& v) { return skipping() || dom_.string(v); }
  bool binary(nlohmann::json::binary_t& v) { return skipping() || dom_.binary(v); }
  bool key(nlohmann::json::string_t& v) { return skipping() || dom_.key(v); }
  bool start_object(std::size_t n) {
    if (!open()) return cut_;
    return skipping() || dom_.start_object(n);
  }
  bool end_object() { return close() || dom_.end_object(); }
  bool start_array(std::size_t n) {
    if (!open()) return cut_;
    return skipping() || dom_.start_array(n);
  }
  bool end_array() { return close() || dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    message_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& message() const { return message_; }

 private:
  // False for the container that passes the limit (and, when cutting, for
  // every one inside it).
  bool open() {
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool skipping() const { return depth_ > kMaxDepth; }
  // True while the closing container lies inside a cut one; the outermost cut
  // container leaves a null in its place.
  bool close() {
    if (depth_-- <= kMaxDepth) return false;
    if (depth_ == kMaxDepth) (void)dom_.null();
    return true;
  }

  Dom dom_;
  const bool cut_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string message_;
};

Result<nlohmann::json> parse_with(std::string_view text, bool cut, bool* was_cut) {
  nlohmann::json out;
  BoundedSax sax(out, cut);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok && !sax.message().empty()) return Error(sax.message());
  if (sax.too_deep() && !cut) return Error(kTooDeep);
  if (!ok) return Error("invalid JSON");
  if (was_cut) *was_cut = sax.too_deep();
  return out;
}

}  // namespace

Result<nlohmann::json> parse_bounded(std::string_view text) { return parse_with(text, false, nullptr); }

Result<nlohmann::json> parse_cut(std::string_view text, bool& cut) { return parse_with(text, true, &cut); }

bool is_too_deep(const Error& error) { return !error.chain().empty() && error.root() == kTooDeep; }

}  // namespace plexa::base::json
