/*
 * Numbers the sheets, files the cells under a grid or a hash table, and computes formula cells
 * when they are asked for. evaluate_cell packs sheet, row and column into one key, evaluate_at
 * finds its slot, and evaluate_slot returns the stored value or runs compute, which uses the
 * grammar or a shared shape. Both get this evaluator to resolve the references they meet, so
 * evaluation recurses over the states in slots_. A null pointer means no value or a deferral, and
 * deferred_ tells which. The outermost evaluate_cell works deferrals off with a stack of pending
 * cells.
 */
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
// The most keys of shapes remembered; a workbook of more distinct formulas
// has its further ones read by the grammar.
constexpr std::size_t kMaxShapes = 1 << 15;

}  // namespace

std::size_t CellKeyHash::operator()(const CellKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.sheet);
  // The row is shifted past the 16 bits of the column, so two places on one sheet never pack to
  // the same number: row 1, column 2 gives 65538.
  return h ^ (std::hash<std::uint64_t>{}((std::uint64_t(k.row) << 16) | k.col) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

CellKey cell_key(std::string_view sheet, std::uint32_t row, std::uint16_t col) {
  return {base::utf8::to_lower(sheet), row, col};
}

namespace {

// Takes the map by value so that contents can be moved out; the sheet name sits in a const key and
// is copied. The groups come in the map's unspecified order, so sheet order has to come from
// elsewhere.
std::vector<SheetCells> by_sheet(CellMap cells) {
  std::vector<SheetCells> out;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& [key, content] : cells) {
    auto [it, added] = index.emplace(key.sheet, out.size());
    if (added) out.push_back({key.sheet, {}});
    out[it->second].cells.push_back({key.row, key.col, std::move(content)});
  }
  return out;
}

}  // namespace

Evaluator::Evaluator(CellMap cells, const std::vector<std::string>& sheets)
    : Evaluator(by_sheet(std::move(cells)), sheets) {}

Evaluator::Evaluator(std::vector<SheetCells> cells, const std::vector<std::string>& sheets)
    : cells_(std::move(cells)) {
  auto intern = [&](const std::string& lower) {
    // The size is read before the insertion, so a new name gets the next free number and a known
    // name keeps its own.
    return sheets_.emplace(lower, std::uint32_t(sheets_.size())).first->second;
  };
  for (const auto& s : sheets) intern(base::utf8::to_lower(s));
  // Sheets that turn up only among the cells are numbered from here on. They have no known order,
  // and resolve_sheets refuses them.
  ordered_sheets_ = std::uint32_t(sheets_.size());
  // Each sheet's bounding rectangle and cell count.
  struct Box {
    // The bounds start inverted, so the first cell sets both ends.
    std::uint32_t r0 = 0xFFFFFFFF, r1 = 0;
    std::uint16_t c0 = 0xFFFF, c1 = 0;
    std::size_t count = 0;
  };
  std::vector<std::uint32_t> ids;
  ids.reserve(cells_.size());
  std::vector<Box> boxes(sheets_.size());
  std::size_t total = 0;
  for (const SheetCells& s : cells_) {
    const std::uint32_t id = intern(base::utf8::to_lower(s.sheet));
    ids.push_back(id);
    // A sheet missing from `sheets` has just been given a number past the end.
    if (boxes.size() <= id) boxes.resize(id + 1);
    Box& b = boxes[id];
    for (const auto& c : s.cells) {
      b.r0 = std::min(b.r0, c.row);
      b.r1 = std::max(b.r1, c.row);
      b.c0 = std::min(b.c0, c.col);
      b.c1 = std::max(b.c1, c.col);
    }
    b.count += s.cells.size();
    total += s.cells.size();
  }
  grids_.resize(sheets_.size());
  std::size_t sparse = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const Box& b = boxes[i];
    if (b.count == 0) continue;
    std::uint64_t area = (std::uint64_t(b.r1) - b.r0 + 1) * (std::uint64_t(b.c1) - b.c0 + 1);
    // The constant lets small sheets be grids even when thinly filled: 10 cells spread over 10
    // rows and 3 columns have area 30, within 84. The width test keeps the column count inside 16
    // bits, as a width of 65536 would wrap to 0.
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
  // The shift is 64 less the bits of the capacity, so the product's top bits index the table. 100
  // sparse cells need 200 entries, which gives 256 and a shift of 56. At least half the table
  // stays free, and that ends the probing loops.
  shift_ = 60;
  while (capacity < 2 * sparse) {
    capacity *= 2;
    --shift_;
  }
  table_.assign(capacity, {0, kFree});

  // A slot for every cell given, in that order; a place given twice keeps
  // the slot of its later cell.
  slots_.reserve(total);
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const std::uint32_t id = ids[i];
    Grid& g = grids_[id];
    for (auto& c : cells_[i].cells) {
      const bool literal = !c.content.is_formula;
      const auto at = std::uint32_t(slots_.size());
      // The slot points into cells_, so the vectors there must not grow or shrink from now on. A
      // literal is Done from the start and is never computed.
      slots_.push_back({&c.content, literal ? State::Done : State::Fresh, literal, false});
      if (g.slots.empty()) insert(pack(id, c.row, c.col), at);
      else g.slots[std::size_t(c.row - g.row0) * g.cols + (c.col - g.col0)] = at;
    }
  }
}

std::optional<std::uint32_t> Evaluator::find(Packed key) const {
  auto sheet = std::size_t(key >> 48);
  if (sheet < grids_.size() && !grids_[sheet].slots.empty()) {
    const Grid& g = grids_[sheet];
    auto row = std::uint32_t(key >> 16);
    auto col = std::uint16_t(key);
    // The lower bound is tested before the subtraction, which is unsigned and would wrap.
    if (row < g.row0 || row - g.row0 >= g.rows || col < g.col0 || col - g.col0 >= g.cols) return std::nullopt;
    std::uint32_t slot = g.slots[std::size_t(row - g.row0) * g.cols + (col - g.col0)];
    if (slot == kFree) return std::nullopt;
    return slot;
  }
  std::size_t mask = table_.size() - 1;
  for (std::size_t i = std::size_t((key * 0x9E3779B97F4A7C15ull) >> shift_);; i = (i + 1) & mask) {
    const auto& [k, slot] = table_[i];
    // Entries are never removed, so a free one proves that the key is absent.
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
    // A matching key is overwritten, which is how a place given twice ends up with its later slot.
    if (entry.second == kFree || entry.first == key) {
      entry = {key, slot};
      return;
    }
  }
}

std::optional<std::uint32_t> Evaluator::sheet_id(std::string_view sheet) {
  // Runs of references to one sheet skip the lower-casing. The memo starts out empty, so an empty
  // name goes to the map; a failed lookup is remembered like any other.
  if (sheet == last_sheet_ && !last_sheet_.empty()) return last_id_;
  auto it = sheets_.find(base::utf8::to_lower(sheet));
  last_sheet_ = sheet;
  last_id_ = it == sheets_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  return last_id_;
}

namespace {

const Value kEmptyCell = Value::empty();
const Value kCycleCell = Value::error("#CYCLE!");

}  // namespace

std::optional<Value> Evaluator::evaluate_cell(std::string_view sheet_view, std::uint32_t row, std::uint16_t col) {
  auto id = sheet_id(sheet_view);
  if (!id) return Value::empty();
  const std::string sheet(sheet_view);
  Packed key = pack(*id, row, col);
  // A call from inside a running formula leaves any deferral set, for the outermost call to handle
  // once the stack has unwound.
  if (depth_ > 0) {
    const Value* v = evaluate_at(key, sheet);
    if (!v) return std::nullopt;
    return *v;
  }
  // Most cells finish at once; a deferred chain is worked off below.
  if (const Value* first = evaluate_at(key, sheet); !deferred_) {
    if (!first) return std::nullopt;
    return *first;
  }
  std::vector<Pending> pending{{key, sheet}};
  // The requested cell waits at the bottom of the stack, marked so that a reference back to it
  // reads as a cycle although its state is Fresh again.
  slots_[*find(key)].suspended = true;
  pending.push_back(std::move(*deferred_));
  deferred_.reset();
  while (!pending.empty()) {
    // A copy, because the push below may move the stack's storage.
    Pending at = pending.back();
    // The result is ignored here: a finished cell is kept in its slot, and the cells waiting on it
    // read it there.
    evaluate_at(at.key, at.sheet);
    if (deferred_) {
      slots_[*find(at.key)].suspended = true;
      pending.push_back(std::move(*deferred_));
      deferred_.reset();
      continue;
    }
    pending.pop_back();
    // The next cell is about to run again, so its mark must go, or it would report itself as a
    // cycle. Those further down stay marked.
    if (!pending.empty()) slots_[*find(pending.back().key)].suspended = false;
  }
  // The bottom cell finished last, so this reads its stored result.
  const Value* last = evaluate_at(key, sheet);
  if (!last) return std::nullopt;
  return *last;
}

const Value* Evaluator::evaluate_at(Packed key, const std::string& sheet) {
  auto found = find(key);
  if (!found) return &kEmptyCell;
  return evaluate_slot(*found, key, sheet);
}

const Value* Evaluator::evaluate_slot(std::uint32_t at, Packed key, const std::string& sheet) {
  Slot& slot = slots_[at];
  // A formula that gave no value is Done too and is not tried again.
  if (slot.state == State::Done) return slot.has_value ? &slot.content->literal : nullptr;
  // The error goes to the reader without being stored here; the busy cell still finishes with a
  // result of its own.
  if (slot.state == State::Busy || slot.suspended) return &kCycleCell;
  if (nesting_ >= kDeferNesting) {
    deferred_ = Pending{key, sheet};
    return nullptr;
  }
  // Set before computing, so that a path of references back to this cell is caught.
  slot.state = State::Busy;
  ++depth_;
  std::string_view text = slot.content->formula;
  while (text.starts_with('=')) text.remove_prefix(1);
  std::optional<Value> result = compute(text, std::uint32_t(key >> 16), sheet);
  --depth_;
  // While a deferral unwinds, what was computed on the way up is incomplete.
  if (deferred_) {
    // Fresh again, since a value built on a cut reference must not be remembered.
    slot.state = State::Fresh;
    return nullptr;
  }
  slot.state = State::Done;
  if (!result) return nullptr;
  slot.has_value = true;
  slot.content->literal = std::move(*result);
  return &slot.content->literal;
}

std::optional<Value> Evaluator::compute(std::string_view text, std::uint32_t row, const std::string& sheet) {
  // key_ is overwritten by the formulas this one reads, so its uses all come before evaluation
  // starts.
  if (!share_shapes_ || !shape_key(text, row, key_)) return evaluate_formula(text, sheet, *this);
  auto it = shapes_.find(key_);
  if (it == shapes_.end()) {
    if (shapes_.size() < kMaxShapes) shapes_.emplace(key_, SharedShape{});
    return evaluate_formula(text, sheet, *this);
  }
  // The entry stays where it is while the formula reads other cells, which
  // may add entries of their own.
  SharedShape& shared = it->second;
  if (!shared.tried) {
    // Marked before reading, so that a formula whose shape cannot be read is not parsed again for
    // each row. In a run of 1000 like formulas the first uses the grammar and the second reads the
    // shape for itself and the rest.
    shared.tried = true;
    shared.shape = read_shape(text, row);
  }
  if (!shared.shape) return evaluate_formula(text, sheet, *this);
  ++shared_evaluations_;
  return evaluate_shape(*shared.shape, row, text, sheet, *this);
}

// On failure `out` keeps the values read so far, and the caller drops it. A false return may also
// be a deferral.
bool Evaluator::read_range(std::uint32_t id, std::uint32_t r0, std::uint32_t r1, std::uint16_t c0, std::uint16_t c1,
                           const std::string& sheet, std::vector<Value>& out) {
  const Grid& g = grids_[id];
  if (g.slots.empty()) {
    // The counters are wider than the bounds, so a last row or column at the type's maximum still
    // ends the loop.
    for (std::uint64_t r = r0; r <= r1; ++r) {
      for (std::uint32_t c = c0; c <= c1; ++c) {
        const auto& v = evaluate_at(pack(id, std::uint32_t(r), std::uint16_t(c)), sheet);
        if (!v) return false;
        out.push_back(*v);
      }
    }
    return true;
  }
  // A grid's rows are read in place; what lies outside it is blank.
  for (std::uint64_t r = r0; r <= r1; ++r) {
    const bool row_inside = r >= g.row0 && r - g.row0 < g.rows;
    const std::size_t base = row_inside ? std::size_t(r - g.row0) * g.cols : 0;
    for (std::uint32_t c = c0; c <= c1; ++c) {
      if (!row_inside || c < g.col0 || c - g.col0 >= g.cols) {
        out.push_back(kEmptyCell);
        continue;
      }
      const std::uint32_t at = g.slots[base + (c - g.col0)];
      if (at == kFree) {
        out.push_back(Value::empty());
        continue;
      }
      const auto& v = evaluate_slot(at, pack(id, std::uint32_t(r), std::uint16_t(c)), sheet);
      if (!v) return false;
      out.push_back(*v);
    }
  }
  return true;
}

Parsed Evaluator::resolve_sheets(const Token& ref, CellPos start, CellPos end) {
  auto first = sheet_id(*ref.sheet);
  auto last = first ? sheet_id(*ref.last_sheet) : std::nullopt;
  // An unknown sheet at either end gives an error, not a missing value, so the formula still has a
  // result.
  if (!first || !last || *first >= ordered_sheets_ || *last >= ordered_sheets_) return Operand(Value::error("#REF!"));
  std::uint32_t s0 = std::min(*first, *last), s1 = std::max(*first, *last);
  std::uint32_t r0 = std::min(start.row, end.row), r1 = std::max(start.row, end.row);
  std::uint16_t c0 = std::min(start.col, end.col), c1 = std::max(start.col, end.col);
  std::uint64_t count = (std::uint64_t(s1) - s0 + 1) * (std::uint64_t(r1) - r0 + 1) * (std::uint64_t(c1) - c0 + 1);
  // The sheets count towards the limit: 3 sheets of 40000 cells make 120000 and are refused.
  if (count > kMaxRangeCells) return std::nullopt;
  // Cells are reached by number here, but evaluation also needs the sheet's name for the
  // references inside them.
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

Parsed Evaluator::resolve(const std::string& sheet, const Token& ref, CellPos start, CellPos end) {
  // Each branch returns a call, so the result is still built in the caller's place.
  if (ref.sheet && ref.last_sheet) return resolve_sheets(ref, start, end);
  return resolve_rectangle(ref.sheet ? *ref.sheet : sheet, start, end);
}

Parsed Evaluator::resolve_rectangle(const std::string& sheet, CellPos start, CellPos end) {
  // A rectangle written from its far corner (B5:A3) means the same cells.
  std::uint32_t r0 = std::min(start.row, end.row), r1 = std::max(start.row, end.row);
  std::uint16_t c0 = std::min(start.col, end.col), c1 = std::max(start.col, end.col);
  std::uint64_t count = (std::uint64_t(r1) - r0 + 1) * (std::uint64_t(c1) - c0 + 1);
  // Every return gives `result`, so that it is built in the caller's place.
  Parsed result;
  if (count > kMaxRangeCells) return result;
  auto id = sheet_id(sheet);
  if (!id) {
    result.emplace(Value::error("#REF!"));
    return result;
  }
  Operand& out = result.emplace();
  // A1:A1 takes this branch too and gives a plain value, not a range.
  if (start == end) {
    const auto& v = evaluate_at(pack(*id, r0, c0), sheet);
    if (!v) {
      // The operand was already built in place, so it has to be removed to report no value.
      result.reset();
      return result;
    }
    out.value = *v;
  } else {
    out.is_range = true;
    out.range.reserve(count);
    if (!read_range(*id, r0, r1, c0, c1, sheet, out.range)) {
      result.reset();
      return result;
    }
  }
  out.is_ref = true;
  out.sheet = sheet;
  out.row0 = r0;
  out.row1 = r1;
  out.col0 = c0;
  out.col1 = c1;
  return result;
}

}  // namespace plexa::tools::office::formula
