/*
 * Offers three tools that write office files: their JSON schemas for the model, and the call that
 * carries one out. In run the tool's name picks an extension, output_path turns the input into a
 * path and an open parent folder, and the matching writer fills the file and returns a short
 * detail for the reply. The descriptor of that folder is used both for looking whether a file is
 * there and for the write. Failures come back as error outputs. The small builders at the top only
 * put schema objects together, and the tool names in the definitions must match those run
 * compares.
 */
#include "tools/office/office_tools.hpp"

#include "tools/office/docx/docx_writer.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/pptx/writer.hpp"
#include "tools/office/xlsx/writer.hpp"

#include <sys/stat.h>

namespace plexa::tools::office {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A null description leaves the key out altogether, so the schema carries no empty texts.
json prop(const char* type, const char* description = nullptr) {
  json p = {{"type", type}};
  if (description != nullptr) p["description"] = description;
  return p;
}

json array_of(json items, const char* description = nullptr) {
  json p = {{"type", "array"}, {"items", std::move(items)}};
  if (description != nullptr) p["description"] = description;
  return p;
}

// The required list is left out when empty, which in JSON Schema means that every property is
// optional.
json object_of(json properties, std::vector<const char*> required = {}) {
  json o = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) o["required"] = required;
  return o;
}

json enum_of(std::vector<const char*> values) { return {{"type", "string"}, {"enum", values}}; }

ToolDef spreadsheet_definition() {
  // These properties are used below for the entries of "formats".
  json style = {
      {"format", prop("string",
                      "Number format: an Excel code like \"$#,##0.00\", \"0.0%\", \"yyyy-mm-dd\", "
                      "or one of currency (US$; pass e.g. \"£#,##0.00\" for others), percent, "
                      "integer, decimal, date")},
      {"bold", prop("boolean")},
      {"italic", prop("boolean")},
      {"fill", prop("string", "Background colour, \"#RRGGBB\"")},
      {"color", prop("string", "Text colour, \"#RRGGBB\"")},
      {"align", enum_of({"left", "center", "right"})},
      {"border", prop("boolean")},
      {"wrap", prop("boolean")},
      {"size", prop("number", "Font size in points")},
  };
  // A copy with the range added; of all its keys only the range is required, so an entry may set
  // as little as one style.
  json range_style = style;
  range_style["range"] = prop("string", "e.g. \"B2:D20\" or \"A1\"");

  // Only the values are required: a series may come without a legend name.
  json series = object_of({{"name", prop("string", "Legend name, or a header cell like \"B1\"")},
                           {"values", prop("string", "e.g. \"B2:B13\" or \"Data!B2:B13\"")}},
                          {"values"});
  // A chart needs nothing but its series; type, titles, categories and position may all be missing
  // from the input.
  json chart = object_of(
      {{"type", enum_of({"column", "bar", "line", "pie", "doughnut", "area", "scatter",
                         "column_stacked", "bar_stacked"})},
       {"title", prop("string")},
       {"categories", prop("string", "Range of labels, e.g. \"A2:A13\"")},
       {"series", array_of(series)},
       {"x_title", prop("string")},
       {"y_title", prop("string")},
       {"at", prop("string", "Cell for the chart's top-left corner")}},
      {"series"});
  // No list of required keys is passed, so a sheet may leave out any of them, even its rows.
  json sheet = object_of({
      {"name", prop("string")},
      {"rows", array_of(json{{"type", "array"}},
                        "Rows of cells: string, number, boolean, null, formula string or cell "
                        "object")},
      {"start", prop("string", "Top-left cell of `rows`, default \"A1\"")},
      {"header", prop("boolean", "First row is a header: bold, shaded, frozen and filterable")},
      {"table", prop("boolean", "Format the rows as an Excel table (needs a header row)")},
      {"columns", array_of(object_of({{"width", prop("number", "In characters")},
                                      {"format", prop("string",
                                                      "Number format for the column's data "
                                                      "cells")}}),
                           "Per column from the first column of `rows`")},
      {"formats", array_of(object_of(range_style, {"range"}), "Styles applied to ranges, in order")},
      {"merge", array_of(prop("string"),
                         "Ranges to merge, e.g. \"A1:D1\"; the top-left value is kept")},
      {"freeze", prop("string",
                      "Freeze rows above and columns left of this cell, e.g. \"B2\"")},
      {"dropdowns", array_of(object_of({{"range", prop("string")},
                                        {"options", array_of(prop("string"))}},
                                       {"range", "options"}))},
      {"charts", array_of(chart)},
  });
  // The long text is what tells the model how to write formulas and cell objects, because the
  // schema of "rows" asks only for arrays and says nothing of what a cell may be.
  return ToolDef{
      "create_spreadsheet",
      "Create an Excel workbook (.xlsx) with live formulas, number formats, styling, frozen "
      "headers, tables, dropdowns and charts. Rows are written from A1 (or `start`). A string "
      "starting with \"=\" is a formula, e.g. \"=SUM(B2:B9)\" or \"=IF(C2>0,C2/B2,0)\"; use "
      "real cell references so the sheet stays live when the user edits it. A cell can also be "
      "an object: {\"value\": 0.25, \"format\": \"percent\", \"bold\": true} or {\"formula\": "
      "\"=B2*C2\", \"format\": \"currency\"} or {\"value\": \"Docs\", \"link\": "
      "\"https://…\"}. Formulas are calculated when the file is opened.",
      object_of({{"path", prop("string", "e.g. \"budget.xlsx\"")}, {"sheets", array_of(sheet)}},
                {"path", "sheets"})};
}

// Path and markdown are required. The description lists the Markdown forms the model may use,
// since the schema sees only a string.
ToolDef document_definition() {
  return ToolDef{
      "create_document",
      "Create a Word document (.docx) from Markdown: # headings, paragraphs, **bold**, *italic*, "
      "`code`, [links](https://…), bullet and numbered lists (nested by indenting), > quotes, "
      "``` code blocks and | pipe | tables |. A line with only --- starts a new page.",
      object_of({{"path", prop("string", "e.g. \"proposal.docx\"")},
                 {"title", prop("string", "Document title, shown at the top")},
                 {"subtitle", prop("string")},
                 {"markdown", prop("string")},
                 {"page_numbers", prop("boolean", "Page numbers in the footer (default true)")}},
                {"path", "markdown"})};
}

ToolDef presentation_definition() {
  json theme = object_of({{"accent", prop("string", "\"#RRGGBB\", default #305AFF")},
                          {"dark", prop("boolean", "Light text on a dark background")},
                          {"font", prop("string", "Default Calibri")}});
  // No key is required because the layouts need different ones: a quote has no bullets, and a
  // table has rows. The description below tells which keys go with which layout.
  json slide = object_of({
      {"layout", enum_of({"title", "section", "bullets", "two_column", "table", "quote", "image"})},
      {"title", prop("string")},
      {"subtitle", prop("string")},
      {"bullets", array_of(json::object())},
      {"left", array_of(json::object())},
      {"right", array_of(json::object())},
      {"left_title", prop("string")},
      {"right_title", prop("string")},
      {"rows", array_of(json{{"type", "array"}})},
      {"quote", prop("string")},
      {"image", prop("string", "Path of a .png or .jpg in the workspace")},
      {"notes", prop("string", "Speaker notes")},
  });
  // Path and slides are required, while the theme can be left out as a whole.
  return ToolDef{
      "create_presentation",
      "Create a PowerPoint deck (.pptx), 16:9. Layouts: title (title + subtitle), section (a "
      "divider), bullets (title + bullets; indent a bullet with leading spaces or "
      "{\"text\",\"level\"}), two_column (left and right bullets, optional "
      "left_title/right_title), table (rows, first is the header), quote (quote + attribution "
      "in subtitle), image (a picture from the workspace plus optional bullets). Keep slides "
      "short: about 3–6 bullets of a few words.",
      object_of({{"path", prop("string", "e.g. \"pitch.pptx\"")},
                 {"theme", theme},
                 {"slides", array_of(slide)}},
                {"path", "slides"})};
}

// Looks up the bare file name beneath the open folder, so a folder swapped on the way there makes
// no difference. With flags 0 a link is followed, so one that points nowhere counts as nothing
// there, as does any other failure of the call.
bool something_at(int folder_fd, const fs::path& path) {
  struct stat st;
  return ::fstatat(folder_fd, path.filename().c_str(), &st, 0) == 0;
}

}  // namespace

std::vector<ToolDef> OfficeTools::definitions() const {
  return {spreadsheet_definition(), document_definition(), presentation_definition()};
}

// The stop token is not read here, so a call that has begun runs to its end.
ToolOutput OfficeTools::call(const std::string& name, const json& input, std::stop_token) {
  return run(name, input);
}

// An unknown name is turned away before the path is looked at, so it creates no folders. Past that
// point the name is one of three, which is why the last branch of the second chain needs no test.
ToolOutput OfficeTools::run(const std::string& name, const json& input) const {
  const char* extension = nullptr;
  if (name == "create_document") extension = "docx";
  else if (name == "create_spreadsheet") extension = "xlsx";
  else if (name == "create_presentation") extension = "pptx";
  else return ToolOutput::error("unknown tool " + name);

  // Missing parent folders are made here, so they remain even when the writer fails afterwards.
  base::Result<OutputFile> out = output_path(local_, input, extension);
  if (!out.ok()) return ToolOutput::from_error(out.error());
  const fs::path& path = out->path;
  // The number is only borrowed: `out` owns the descriptor and has to live until the writer has
  // returned.
  const int folder = out->folder.get();
  // Must come before the writer. Asked afterwards, it would find the file just written and the
  // reply would say "Overwrote" for a new one.
  const bool existed = something_at(folder, path);

  // Starts as an error that exactly one of the branches below replaces.
  base::Result<std::string> detail = base::Error("");
  if (name == "create_document") {
    detail = docx::write_document(input, path, folder);
  } else if (name == "create_spreadsheet") {
    detail = xlsx::write_workbook(input, path, folder);
  } else {
    // Only a presentation reads other files of the workspace, so only this writer is given a
    // picture source. The source refers to local_, which outlives the call.
    detail = pptx::write_presentation(input, path, workspace_pictures(local_), folder);
  }
  // A writer's error is passed on as it is, and the "Created" or "Overwrote" reply is built only
  // after a write that succeeded.
  if (!detail.ok()) return ToolOutput::from_error(detail.error());
  return result_message(local_, path, existed, std::move(detail).take_value());
}

}  // namespace plexa::tools::office
