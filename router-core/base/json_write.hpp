#pragma once
// Compact JSON text as the records and request bodies are written: no white
// space, strings with only `"`, `\` and control characters escaped (\b \t \n
// \f \r, the others as \u00XX), integers exactly, floats in their shortest
// round-trip form laid out as the original writer did (1.0 is "1.0", 1e20 is
// "1e20", 0.0001 is "0.0001", 1e-7 is "1e-7"), 32-bit floats with 32-bit
// shortest digits, non-finite floats as null. nlohmann values are written with
// their object keys in ascending byte order (std::map order).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace plexa::base::json {

void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);
void write_f64(std::string& out, double v);  // null when not finite
void write_f32(std::string& out, float v);   // null when not finite
void write_value(std::string& out, const nlohmann::json& value);

// The compact text of an nlohmann value.
std::string to_text(const nlohmann::json& value);

// The shortest round-trip form of a finite float ("1.0", "0.2", "1e20").
std::string format_f64(double v);
std::string format_f32(float v);

// A temperature (held as a 32-bit float) as it goes into a request body: the
// double-precision widening of the value, so 0.2f is written 0.20000000298023224.
inline nlohmann::json temperature(float t) { return nlohmann::json(static_cast<double>(t)); }

}  // namespace plexa::base::json
