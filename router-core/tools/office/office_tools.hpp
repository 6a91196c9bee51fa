#pragma once
// The tool group "office": create_spreadsheet, create_document and
// create_presentation write an Excel workbook, a Word document or a
// PowerPoint deck into the agent's workspace.

#include "tools/local_tools.hpp"
#include "tools/tool.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace plexa::tools::office {

// Immutable after construction; calls share nothing and take no lock.
class OfficeTools : public ToolProvider {
 public:
  // `local` is the agent's workspace with files on and terminal off; paths are
  // resolved, opened and shown through it.
  explicit OfficeTools(LocalTools local) : local_(std::move(local)) {}

  std::vector<ToolDef> definitions() const override;
  ToolOutput call(const std::string& name, const nlohmann::json& input,
                  std::stop_token stop = {}) override;

  // The whole call; never fails, errors become the output with is_error set.
  ToolOutput run(const std::string& name, const nlohmann::json& input) const;

 private:
  LocalTools local_;
};

}  // namespace plexa::tools::office
