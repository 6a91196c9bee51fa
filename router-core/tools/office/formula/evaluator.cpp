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

}  // namespace

std::size_t CellKeyHash::operator()(const CellKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.sheet);
  return h ^ (std::hash<std::uint64_t>{}((std::uint64_t(k.row) << 16) | k.col) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

CellKey cell_key(std::string_view sheet, std::uint32_t row, std::uint16_t col) {
  return {base::utf8::to_lower(sheet), row, col};
}

Evaluator::Evaluator(CellMap cells, const std::vector<std::string>& sheets) {
  auto intern = [&](const std::string& lower) {
    return sheets_.emplace(lower, std::uint32_t(sheets_.size())).first->second;
  };
  for (const auto& s : sheets) intern(base::utf8::to_lower(s));
  ordered_sheets_ = std::uint32_t(sheets_.size());
  for (const auto& [key, content] : cells) intern(key.sheet);
  // Each sheet's bounding rectangle and cell count.
  struct Box {
    std::uint32_t r0 = 0xFFFFFFFF, r1 = 0;
    std::uint16_t c0 = 0xFFFF, c1 = 0;
    std::size_t count = 0;
  };
  std::vector<Box> boxes(sheets_.size());
  for (const auto& [key, content] : cells) {
    Box& b = boxes[sheets_.at(key.sheet)];
    b.r0 = std::min(b.r0, key.row);
    b.r1 = std::max(b.r1, key.row);
    b.c0 = std::min(b.c0, key.col);
    b.c1 = std::max(b.c1, key.col);
    ++b.count;
  }
  grids_.resize(sheets_.size());
  std::size_t sparse = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    if (b.count == 0) continue;
    std::uint64_t area = (std::uint64_t(b.r1) - b.r0 + 1) * (std::uint64_t(b.c1) - b.c0 + 1);
    if (area <= 2 * b.count + 64 && b.c1 - b.c0 < 0xFFFF) {
      Grid& g = grids_[i];
      g.row0 = b.r0;
      g.rows = b.r1 - b.r0 + 1;
      g.col0 = b.c0;
      g.cols = std::uint16_t(b.c1 - b.c0 + 1);
      g.slots.assign(area, kFree);
    } else {
      sparse += b.count;
    }
  }
  std::size_t capacity = 16;
  shift_ = 60;
  while (capacity < 2 * sparse) {
    capacity *= 2;
    --shift_;
  }
  table_.assign(capacity, {0, kFree});
  slots_.reserve(cells.size());
  for (auto& [key, content] : cells) {
    insert(pack(sheets_.at(key.sheet), key.row, key.col), std::uint32_t(slots_.size()));
    Slot& slot = slots_.emplace_back();
    if (content.is_formula) {
      slot.formula = std::move(content.formula);
    } else {
      slot.state = State::Done;
      slot.result = std::move(content.literal);
    }
  }
}

std::optional<std::uint32_t> Evaluator::find(Packed key) const {
  auto sheet = std::size_t(key >> 48);
  if (sheet < grids_.size() && !grids_[sheet].slots.empty()) {
    const Grid& g = grids_[sheet];
    auto row = std::uint32_t(key >> 16);
    auto col = std::uint16_t(key);
    if (row < g.row0 || row - g.row0 >= g.rows || col < g.col0 || col - g.col0 >= g.cols) return std::nullopt;
    std::uint32_t slot = g.slots[std::size_t(row - g.row0) * g.cols + (col - g.col0)];
    if (slot == kFree) return std::nullopt;
    return slot;
  }
  std::size_t mask = table_.size() - 1;
  for (std::size_t i = std::size_t((key * 0x9E3779B97F4A7C15ull) >> shift_);; i = (i + 1) & mask) {
    const auto& [k, slot] = table_[i];
    if (slot == kFree) return std::nullopt;
    if (k == key) return slot;
  }
}

void Evaluator::insert(Packed key, std::uint32_t slot) {
  auto sheet = std::size_t(key >> 48);
  if (sheet < grids_.size() && !grids_[sheet].slots.empty()) {
    Grid& g = grids_[sheet];
    auto row = std::uint32_t(key >> 16);
    auto col = std::uint16_t(key);
    g.slots[std::size_t(row - g.row0) * g.cols + (col - g.col0)] = slot;
    return;
  }
  std::size_t mask = table_.size() - 1;
  for (std::size_t i = std::size_t((key * 0x9E3779B97F4A7C15ull) >> shift_);; i = (i + 1) & mask) {
    auto& entry = table_[i];
    if (entry.second == kFree || entry.first == key) {
      entry = {key, slot};
      return;
    }
  }
}

std::optional<std::uint32_t> Evaluator::sheet_id(std::string_view sheet) {
  if (sheet == last_sheet_ && !last_sheet_.empty()) return last_id_;
  auto it = sheets_.find(base::utf8::to_lower(sheet));
  last_sheet_ = sheet;
  last_id_ = it == sheets_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  return last_id_;
}

namespace {

const std::optional<Value> kEmptyCell = Value::empty();
const std::optional<Value> kCycleCell = Value::error("#CYCLE!");
const std::optional<Value> kNoValue;

}  // namespace

std::optional<Value> Evaluator::evaluate_cell(std::string_view sheet, std::uint32_t row, std::uint16_t col) {
  auto id = sheet_id(sheet);
  if (!id) return Value::empty();
  Packed key = pack(*id, row, col);
  if (depth_ > 0) return evaluate_at(key, sheet);
  // Most cells finish at once; a deferred chain is worked off below.
  const auto& first = evaluate_at(key, sheet);
  if (!deferred_) return first;
  std::vector<Pending> pending{{key, std::string(sheet)}};
  slots_[*find(key)].suspended = true;
  pending.push_back(std::move(*deferred_));
  deferred_.reset();
  while (!pending.empty()) {
    Pending at = pending.back();
    evaluate_at(at.key, at.sheet);
    if (deferred_) {
      slots_[*find(at.key)].suspended = true;
      pending.push_back(std::move(*deferred_));
      deferred_.reset();
      continue;
    }
    pending.pop_back();
    if (!pending.empty()) slots_[*find(pending.back().key)].suspended = false;
  }
  return evaluate_at(key, sheet);
}

const std::optional<Value>& Evaluator::evaluate_at(Packed key, std::string_view sheet) {
  auto found = find(key);
  if (!found) return kEmptyCell;
  Slot& slot = slots_[*found];
  if (slot.state == State::Done) return slot.result;
  if (slot.state == State::Busy || slot.suspended) return kCycleCell;
  if (nesting_ >= kDeferNesting) {
    deferred_ = Pending{key, std::string(sheet)};
    return kNoValue;
  }
  slot.state = State::Busy;
  ++depth_;
  std::string_view text = slot.formula;
  while (text.starts_with('=')) text.remove_prefix(1);
  std::optional<Value> result = evaluate_formula(text, std::string(sheet), *this);
  --depth_;
  // While a deferral unwinds, what was computed on the way up is incomplete.
  if (deferred_) {
    slot.state = State::Fresh;
    return kNoValue;
  }
  slot.state = State::Done;
  slot.result = std::move(result);
  return slot.result;
}

Parsed Evaluator::resolve_sheets(const Token& ref) {
  auto first = sheet_id(*ref.sheet);
  auto last = first ? sheet_id(*ref.last_sheet) : std::nullopt;
  if (!first || !last || *first >= ordered_sheets_ || *last >= ordered_sheets_) return Operand(Value::error("#REF!"));
  std::uint32_t s0 = std::min(*first, *last), s1 = std::max(*first, *last);
  std::uint32_t r0 = std::min(ref.start.row, ref.end.row), r1 = std::max(ref.start.row, ref.end.row);
  std::uint16_t c0 = std::min(ref.start.col, ref.end.col), c1 = std::max(ref.start.col, ref.end.col);
  std::uint64_t count = (std::uint64_t(s1) - s0 + 1) * (std::uint64_t(r1) - r0 + 1) * (std::uint64_t(c1) - c0 + 1);
  if (count > kMaxRangeCells) return std::nullopt;
  std::vector<const std::string*> names(ordered_sheets_);
  for (const auto& [name, id] : sheets_)
    if (id < ordered_sheets_) names[id] = &name;
  Operand out;
  out.is_range = out.is_ref = out.three_d = true;
  out.range.reserve(count);
  for (std::uint32_t s = s0; s <= s1; ++s) {
    for (std::uint64_t r = r0; r <= r1; ++r) {
      for (std::uint32_t c = c0; c <= c1; ++c) {
        const auto& v = evaluate_at(pack(s, std::uint32_t(r), std::uint16_t(c)), *names[s]);
        if (!v) return std::nullopt;
        out.range.push_back(*v);
      }
    }
  }
  return out;
}

Parsed Evaluator::resolve(const Parser& p, const Token& ref) {
  if (ref.sheet && ref.last_sheet) return resolve_sheets(ref);
  const std::string& sheet = ref.sheet ? *ref.sheet : p.sheet;
  // A rectangle written from its far corner (B5:A3) means the same cells.
  std::uint32_t r0 = std::min(ref.start.row, ref.end.row), r1 = std::max(ref.start.row, ref.end.row);
  std::uint16_t c0 = std::min(ref.start.col, ref.end.col), c1 = std::max(ref.start.col, ref.end.col);
  std::uint64_t count = (std::uint64_t(r1) - r0 + 1) * (std::uint64_t(c1) - c0 + 1);
  if (count > kMaxRangeCells) return std::nullopt;
  auto id = sheet_id(sheet);
  if (!id) return Operand(Value::error("#REF!"));
  Operand out;
  if (ref.start == ref.end) {
    const auto& v = evaluate_at(pack(*id, r0, c0), sheet);
    if (!v) return std::nullopt;
    out.value = *v;
  } else {
    out.is_range = true;
    out.range.reserve(count);
    for (std::uint64_t r = r0; r <= r1; ++r) {
      for (std::uint32_t c = c0; c <= c1; ++c) {
        const auto& v = evaluate_at(pack(*id, std::uint32_t(r), std::uint16_t(c)), sheet);
        if (!v) return std::nullopt;
        out.range.push_back(*v);
      }
    }
  }
  out.is_ref = true;
  out.sheet = sheet;
  out.row0 = r0;
  out.row1 = r1;
  out.col0 = c0;
  out.col1 = c1;
  return out;
}

}  // namespace plexa::tools::office::formula
