#pragma once
// The sheet description: the arguments of create_spreadsheet read
// into plain records. The reader checks JSON kinds only; cell references,
// colours, number formats and chart kinds are the writer's business. Unknown
// keys are skipped, a known key of the wrong kind refuses the whole input.

#include "base/error.hpp"
#include "base/record.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace plexa::tools::office::xlsx {

struct Style {
  std::optional<std::string> format;
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<std::string> fill;
  std::optional<std::string> color;
  std::optional<std::string> align;
  std::optional<bool> border;
  std::optional<bool> wrap;
  std::optional<double> size;

  bool empty() const { return *this == Style{}; }
  bool operator==(const Style&) const = default;
};

struct ColumnSpec {
  std::optional<double> width;
  std::optional<std::string> format;
};

// A `formats` item: the range and, beside it in the same object, the style keys.
struct RangeFormat {
  std::string range;
  Style style;
};

struct Dropdown {
  std::string range;
  std::vector<std::string> options;
};

struct SeriesSpec {
  std::optional<std::string> name;
  std::string values;
};

struct ChartSpec {
  std::optional<std::string> type;
  std::optional<std::string> title;
  std::optional<std::string> categories;
  std::vector<SeriesSpec> series;
  std::optional<std::string> x_title;
  std::optional<std::string> y_title;
  std::optional<std::string> at;
};

struct SheetSpec {
  std::optional<std::string> name;
  std::vector<std::vector<nlohmann::json>> rows;  // cells kept as the model wrote them
  std::optional<std::string> start;
  bool header = false;
  bool table = false;
  std::vector<ColumnSpec> columns;
  std::vector<RangeFormat> formats;
  std::vector<std::string> merge;
  std::optional<std::string> freeze;
  std::vector<Dropdown> dropdowns;
  std::vector<ChartSpec> charts;
};

struct Spec {
  std::vector<SheetSpec> sheets;
};

// The whole tool input; its error is the reader's message alone.
base::Result<Spec> read_spec(const nlohmann::json& input);

// The style keys of one JSON object (a cell given as an object).
base::Result<Style> style_from_map(const nlohmann::json& object);

}  // namespace plexa::tools::office::xlsx

namespace plexa::base::record {

namespace xs = plexa::tools::office::xlsx;

// Optional fields take none when an array form stops before them.
template <>
struct Schema<xs::Style> {
  static constexpr std::string_view name = "Style";
  static constexpr auto fields = std::tuple{
      field("format", &xs::Style::format, with_default), field("bold", &xs::Style::bold, with_default),
      field("italic", &xs::Style::italic, with_default), field("fill", &xs::Style::fill, with_default),
      field("color", &xs::Style::color, with_default),   field("align", &xs::Style::align, with_default),
      field("border", &xs::Style::border, with_default), field("wrap", &xs::Style::wrap, with_default),
      field("size", &xs::Style::size, with_default),
  };
};

template <>
struct Schema<xs::ColumnSpec> {
  static constexpr std::string_view name = "ColumnSpec";
  static constexpr auto fields = std::tuple{field("width", &xs::ColumnSpec::width, with_default),
                                            field("format", &xs::ColumnSpec::format, with_default)};
};

template <>
struct Schema<xs::Dropdown> {
  static constexpr std::string_view name = "Dropdown";
  static constexpr auto fields =
      std::tuple{field("range", &xs::Dropdown::range), field("options", &xs::Dropdown::options)};
};

template <>
struct Schema<xs::SeriesSpec> {
  static constexpr std::string_view name = "SeriesSpec";
  static constexpr auto fields = std::tuple{field("name", &xs::SeriesSpec::name, with_default),
                                            field("values", &xs::SeriesSpec::values, with_default)};
};

template <>
struct Schema<xs::ChartSpec> {
  static constexpr std::string_view name = "ChartSpec";
  static constexpr auto fields = std::tuple{
      field("type", &xs::ChartSpec::type, with_default),
      field("title", &xs::ChartSpec::title, with_default),
      field("categories", &xs::ChartSpec::categories, with_default),
      field("series", &xs::ChartSpec::series, with_default),
      field("x_title", &xs::ChartSpec::x_title, with_default),
      field("y_title", &xs::ChartSpec::y_title, with_default),
      field("at", &xs::ChartSpec::at, with_default),
  };
};

// Only ever an object: the range first, then the style keys around it.
template <>
struct Codec<xs::RangeFormat> {
  static bool read(const Src& s, xs::RangeFormat& out, Ctx& c);
  static void write(std::string& o, const xs::RangeFormat& v);
  static nlohmann::json to_value(const xs::RangeFormat& v);
};

template <>
struct Schema<xs::SheetSpec> {
  static constexpr std::string_view name = "SheetSpec";
  static constexpr auto fields = std::tuple{
      field("name", &xs::SheetSpec::name, with_default),
      field("rows", &xs::SheetSpec::rows, with_default),
      field("start", &xs::SheetSpec::start, with_default),
      field("header", &xs::SheetSpec::header, with_default),
      field("table", &xs::SheetSpec::table, with_default),
      field("columns", &xs::SheetSpec::columns, with_default),
      field("formats", &xs::SheetSpec::formats, with_default),
      field("merge", &xs::SheetSpec::merge, with_default),
      field("freeze", &xs::SheetSpec::freeze, with_default),
      field("dropdowns", &xs::SheetSpec::dropdowns, with_default),
      field("charts", &xs::SheetSpec::charts, with_default),
  };
};

template <>
struct Schema<xs::Spec> {
  static constexpr std::string_view name = "Spec";
  static constexpr auto fields = std::tuple{field("sheets", &xs::Spec::sheets)};
};

}  // namespace plexa::base::record
