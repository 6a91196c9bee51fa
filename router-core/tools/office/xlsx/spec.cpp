/*
 * Reads the spreadsheet tool's JSON into plain records through the record codecs, with a
 * hand-written codec for a range format, whose style keys share one object with its range.
 */
#include "tools/office/xlsx/spec.hpp"

namespace plexa::base::record {

bool Codec<xs::RangeFormat>::read(const Src& s, xs::RangeFormat& out, Ctx& c) {
  if (detail::kind(s) != json::Kind::Object) return detail::fail_type(s, c, "struct RangeFormat");
  nlohmann::json entries;
  if (!detail::get_json(s, c, entries)) return false;
  // The range is checked before the style keys, so {"bold": 1, "range": 2} complains about the
  // range.
  auto range = entries.find("range");
  if (range == entries.end()) return detail::fail_missing(s, c, "range");
  if (!Codec<std::string>::read(detail::value_root(*range), out.range, c)) return false;
  entries.erase(range);
  return Codec<xs::Style>::read(detail::value_root(entries), out.style, c);
}

void Codec<xs::RangeFormat>::write(std::string& o, const xs::RangeFormat& v) { json::write_value(o, to_value(v)); }

nlohmann::json Codec<xs::RangeFormat>::to_value(const xs::RangeFormat& v) {
  nlohmann::json j = Codec<xs::Style>::to_value(v.style);
  j["range"] = v.range;
  return j;
}

}  // namespace plexa::base::record

namespace plexa::tools::office::xlsx {

base::Result<Spec> read_spec(const nlohmann::json& input) { return base::record::from_value<Spec>(input); }

base::Result<Style> style_from_map(const nlohmann::json& object) {
  // Records can also be read from arrays by position; this check lets only objects through.
  if (!object.is_object()) return base::Error("invalid type: expected struct Style");
  return base::record::from_value<Style>(object);
}

}  // namespace plexa::tools::office::xlsx
