/*
 * Tells the record codec how TarsiConfig looks as JSON and parses the config text through that
 * description. parse_config hands the text to the codec, which finds the Schema specialisation by
 * type and fills each field or its default. The temperature field goes through TemperatureTriple,
 * which adds a length check to the plain list codec.
 */
#include "router/tarsi/config.hpp"

#include "base/record.hpp"

#include <vector>

namespace plexa::router::tarsi {
namespace {

// Exactly three numbers, one per head (the third unused).
struct TemperatureTriple {
  static constexpr std::string_view expecting = "an array of length 3";
  static bool read(const base::record::Src& s, std::array<float, 3>& out, base::record::Ctx& c) {
    std::vector<float> values;
    if (!base::record::Codec<std::vector<float>>::read(s, values, c)) return false;
    if (values.size() != out.size())
      return base::record::detail::fail_invalid_length(s, c, values.size(), expecting);
    // Copied only after the length check: a longer list would run past the array, and a rejected
    // one leaves out untouched.
    std::copy(values.begin(), values.end(), out.begin());
    return true;
  }
  static void write(std::string& o, const std::array<float, 3>& v) {
    base::record::Codec<std::vector<float>>::write(o, std::vector<float>(v.begin(), v.end()));
  }
  static nlohmann::json to_value(const std::array<float, 3>& v) {
    return base::record::Codec<std::vector<float>>::to_value(std::vector<float>(v.begin(), v.end()));
  }
};

}  // namespace
}  // namespace plexa::router::tarsi

template <>
struct plexa::base::record::Schema<plexa::router::tarsi::TarsiConfig> {
  using C = plexa::router::tarsi::TarsiConfig;
  static constexpr std::string_view name = "TarsiConfig";
  // The order matters as well as the names: a config written as an array is read by position, so
  // [256, 64] sets max_len and then head_max_len.
  static constexpr auto fields = std::tuple{
      // The defaults are the record's own initialisers.
      field("max_len", &C::max_len, default_fn([] { return C{}.max_len; })),
      field("head_max_len", &C::head_max_len, default_fn([] { return C{}.head_max_len; })),
      field("temperature", &C::temperature, via<plexa::router::tarsi::TemperatureTriple>,
            default_fn([] { return C{}.temperature; })),
      field("temperature_by_options", &C::temperature_by_options, with_default),
  };
};

namespace plexa::router::tarsi {

base::Result<TarsiConfig> parse_config(std::string_view text) {
  return base::record::from_text<TarsiConfig>(text);
}

}  // namespace plexa::router::tarsi
