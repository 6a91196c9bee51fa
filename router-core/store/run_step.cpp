#include "store/run_step.hpp"

#include "base/record_compact.hpp"
#include "store/compact_text.hpp"

namespace plexa::base::record::detail {

namespace {
// True when v nests deeper than `left` levels; stops descending past the limit.
bool deeper_than(const nlohmann::json& v, int left) {
  if (!v.is_structured()) return false;
  if (left == 0) return true;
  for (const auto& child : v)
    if (deeper_than(child, left - 1)) return true;
  return false;
}
}  // namespace

// A tool input taken as written is written as any JSON value, not as text.
static_assert(compact::kWrittenNesting <= StorableInput::kMaxDepth);

void StorableInput::write(std::string& o, const nlohmann::json& v) {
  if (deeper_than(v, kMaxDepth))
    json::write_string(o, json::to_text(v));
  else
    json::write_value(o, v);
}

}  // namespace plexa::base::record::detail

namespace plexa::store {

namespace rec = base::record;

std::string ToolCall::serialize() const { return rec::to_text(*this); }
base::Result<ToolCall> ToolCall::deserialize(std::string_view text) { return rec::from_text<ToolCall>(text); }
base::Result<ToolCall> ToolCall::from_value(const nlohmann::json& value) { return rec::from_value<ToolCall>(value); }

std::string RunStep::serialize() const { return rec::to_text(*this); }
base::Result<RunStep> RunStep::from_value(const nlohmann::json& value) { return rec::from_value<RunStep>(value); }
base::Result<std::vector<RunStep>> RunStep::deserialize(std::string_view text) {
  return rec::from_stored_text<std::vector<RunStep>>(text);
}

base::Result<std::string> serialize_steps(const std::vector<RunStep>& steps) { return compact_text(steps); }

}  // namespace plexa::store
