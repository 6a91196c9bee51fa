#include "tools/office/formula/evaluator.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <functional>

namespace plexa::tools::office::formula {

namespace {

// Grammar levels open (over all formulas under way) at which a further
// formula cell is cut from the chain; a formula of the deepest nesting that
// spreadsheet programs accept stays well below it.
constexpr int kDeferNesting = 256;
// The largest rectangle one reference may read.
constexpr std::uint64_t kMaxRangeCells = 100000;

const Value kCycle = Value::error("#CYCLE!");

}  // namespace

std::size_t CellKeyHash::operator()(const CellKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.sheet);
  return h ^ (std::hash<std::uint64_t>{}((std::uint64_t(k.row) << 16) | k.col) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

CellKey cell_key(std::string_view sheet, std::uint32_t row, std::uint16_t col) {
  return {base::utf8::to_lower(sheet), row, col};
}

Evaluator::Evaluator(CellMap cells, const std::vector<std::string>& sheets) : cells_(std::move(cells)) {
  for (const auto& s : sheets) sheets_.insert(base::utf8::to_lower(s));
  for (const auto& [key, content] : cells_) sheets_.insert(key.sheet);
}

std::optional<Value> Evaluator::evaluate_cell(std::string_view sheet, std::uint32_t row, std::uint16_t col) {
  CellKey key = cell_key(sheet, row, col);
  if (depth_ > 0) return evaluate_at(key, sheet);
  std::vector<Pending> pending{{key, std::string(sheet)}};
  while (!pending.empty()) {
    auto [k, s] = pending.back();
    evaluate_at(k, s);
    if (deferred_) {
      suspended_.insert(k);
      pending.push_back(std::move(*deferred_));
      deferred_.reset();
      continue;
    }
    pending.pop_back();
    if (!pending.empty()) suspended_.erase(pending.back().first);
  }
  return memo_.at(key);
}

std::optional<Value> Evaluator::evaluate_at(const CellKey& key, std::string_view sheet) {
  if (auto m = memo_.find(key); m != memo_.end()) return m->second;
  auto c = cells_.find(key);
  if (c == cells_.end()) return memo_.emplace(key, Value::empty()).first->second;
  if (!c->second.is_formula) return memo_.emplace(key, c->second.literal).first->second;
  if (in_progress_.contains(key) || suspended_.contains(key)) return kCycle;
  if (nesting_ >= kDeferNesting) {
    deferred_ = Pending{key, std::string(sheet)};
    return std::nullopt;
  }
  in_progress_.insert(key);
  ++depth_;
  std::string_view text = c->second.formula;
  while (text.starts_with('=')) text.remove_prefix(1);
  std::optional<Value> result = evaluate_formula(text, std::string(sheet), *this);
  --depth_;
  in_progress_.erase(key);
  // While a deferral unwinds, what was computed on the way up is incomplete.
  if (deferred_) return std::nullopt;
  memo_[key] = result;
  return result;
}

Parsed Evaluator::resolve(const Parser& p, const Token& ref) {
  const std::string& sheet = ref.sheet ? *ref.sheet : p.sheet;
  // A rectangle written from its far corner (B5:A3) means the same cells.
  std::uint32_t r0 = std::min(ref.start.row, ref.end.row), r1 = std::max(ref.start.row, ref.end.row);
  std::uint16_t c0 = std::min(ref.start.col, ref.end.col), c1 = std::max(ref.start.col, ref.end.col);
  std::uint64_t count = (std::uint64_t(r1) - r0 + 1) * (std::uint64_t(c1) - c0 + 1);
  if (count > kMaxRangeCells) return std::nullopt;
  CellKey key = cell_key(sheet, r0, c0);
  if (!sheets_.contains(key.sheet)) return Operand(Value::error("#REF!"));
  std::vector<Value> values;
  values.reserve(count);
  for (std::uint64_t r = r0; r <= r1; ++r) {
    for (std::uint32_t c = c0; c <= c1; ++c) {
      key.row = std::uint32_t(r);
      key.col = std::uint16_t(c);
      auto v = evaluate_at(key, sheet);
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
  }
  Operand out = ref.start == ref.end ? Operand(std::move(values.front())) : Operand::of_range(std::move(values));
  out.is_ref = true;
  out.sheet = sheet;
  out.row0 = r0;
  out.row1 = r1;
  out.col0 = c0;
  out.col1 = c1;
  return out;
}

}  // namespace plexa::tools::office::formula
