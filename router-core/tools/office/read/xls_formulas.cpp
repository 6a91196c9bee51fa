/*
 * Turns the record stream of an .xls workbook into sheet text, with formulas rebuilt from their
 * stored tokens. write_xls_stream first has read_globals gather the sheet list, shared strings,
 * date formats and link tables, because cells and tokens name them by index. For each sheet,
 * SheetReader::read stores values and sets formula tokens aside, and decode turns them into text
 * only once the shown cells are known. Decoder does that work on a stack and fails as a whole when
 * it meets something it cannot read, so the cell keeps its stored value.
 */
#include "tools/office/read/xls_formulas.hpp"

#include "base/utf8.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/text_out.hpp"
#include "tools/office/read/workbook.hpp"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace plexa::tools::office::read {

namespace {

// A built-in worksheet function: the number that tokens use for it, and the fewest and most
// arguments it takes. The two counts matter when a token does not say how many arguments it has.
struct Function {
  std::uint16_t index;
  const char* name;
  std::uint8_t least, most;
};

constexpr Function kFunctions[] = {
#include "tools/office/read/xls_functions.inc"
};

// A number that is not in the table gives null, which makes the decoding of the whole formula
// fail.
const Function* function_at(std::uint16_t index) {
  for (const Function& f : kFunctions)
    if (f.index == index) return &f;
  return nullptr;
}

// A little-endian reader that refuses to read past its end.
class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  // The wanted size is compared with what is left, not added to the position, so a huge n cannot
  // overflow. The position moves only after this test and so never passes the end.
  bool has(std::size_t n) const { return s_.size() - at_ >= n && at_ <= s_.size(); }
  std::size_t left() const { return s_.size() - at_; }
  std::size_t at() const { return at_; }
  bool skip(std::size_t n) {
    if (!has(n)) return false;
    at_ += n;
    return true;
  }
  std::optional<std::uint8_t> u8() {
    if (!has(1)) return std::nullopt;
    return static_cast<std::uint8_t>(s_[at_++]);
  }
  std::optional<std::uint16_t> u16() {
    if (!has(2)) return std::nullopt;
    // The casts keep a byte of 0x80 or more from being widened as a negative number. The bytes 34
    // 12 give 0x1234.
    const auto v = static_cast<std::uint16_t>(static_cast<unsigned char>(s_[at_]) |
                                              static_cast<unsigned char>(s_[at_ + 1]) << 8);
    at_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() {
    auto lo = u16();
    auto hi = u16();
    // With only two or three bytes left, the low half has already been used when this fails, so a
    // caller has to give up on the record.
    if (!lo || !hi) return std::nullopt;
    return std::uint32_t{*lo} | std::uint32_t{*hi} << 16;
  }
  std::optional<std::string_view> raw(std::size_t n) {
    if (!has(n)) return std::nullopt;
    // This is a view into the record's bytes, not a copy; it holds as long as they do.
    const std::string_view out = s_.substr(at_, n);
    at_ += n;
    return out;
  }
  std::optional<double> f64() {
    if (!has(8)) return std::nullopt;
    double d;
    // The position need not be aligned for a double, so the bytes are copied. They are taken in
    // the order they lie in.
    std::memcpy(&d, s_.data() + at_, 8);
    at_ += 8;
    return d;
  }
  // cch characters after a flags byte: Latin-1 bytes, or UTF-16 when the
  // flags' low bit is set; rich-text runs and phonetic data are skipped.
  std::optional<std::string> chars(std::size_t cch) {
    auto flags = u8();
    if (!flags) return std::nullopt;
    std::size_t runs = 0, phonetic = 0;
    // The sizes of the formatting runs and the phonetic data stand before the characters, but the
    // data itself stands after them. Both are remembered here and stepped over at the end, so that
    // the next read starts in the right place.
    if (*flags & 0x08) {
      auto r = u16();
      if (!r) return std::nullopt;
      runs = *r;
    }
    if (*flags & 0x04) {
      auto p = u32();
      if (!p) return std::nullopt;
      phonetic = *p;
    }
    std::string out;
    if (*flags & 0x01) {
      for (std::size_t i = 0; i < cch; ++i) {
        auto c = u16();
        if (!c) return std::nullopt;
        char32_t cp = *c;
        if (cp >= 0xD800 && cp < 0xDC00 && has(2)) {
          const std::size_t save = at_;
          auto low = u16();
          if (*low >= 0xDC00 && *low < 0xE000) {
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // count is in UTF-16 units, so the pair uses up two of them.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            ++i;
          } else {
            // The unit after a lone high surrogate is a character of its own, so it is given back
            // and read again.
            at_ = save;
          }
        }
        // UTF-8 has no form for half a pair, so it becomes the replacement character.
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        base::utf8::append(out, cp);
      }
    } else {
      for (std::size_t i = 0; i < cch; ++i) {
        auto c = u8();
        if (!c) return std::nullopt;
        base::utf8::append(out, *c);
      }
    }
    if (!skip(runs * 4) || !skip(phonetic)) return std::nullopt;
    return out;
  }
  std::optional<std::string> short_string() {  // 8-bit count
    auto cch = u8();
    if (!cch) return std::nullopt;
    return chars(*cch);
  }
  std::optional<std::string> string16() {  // 16-bit count
    auto cch = u16();
    if (!cch) return std::nullopt;
    return chars(*cch);
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

// Serves cell results, tokens and the elements of array constants alike, which all use the same
// codes.
std::string error_name(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return "#DATA!";  // a code no spreadsheet writes
  }
}

// A number in a formula as the spreadsheet writes it: 15 significant
// digits (123456789012345678 is 123456789012346000), in exponent form from
// 1E+20 up and below 1E-9 (1E+300, 1.5E-20).
std::string formula_number(double v) {
  if (!std::isfinite(v)) return "#NUM!";
  if (v == 0) return "0";
  char buf[64];
  // One digit before the point and fourteen after it make the 15 significant ones, and printf does
  // the rounding. 0.1 + 0.2 comes out as 3.00000000000000e-01, which ends up as 0.3.
  std::snprintf(buf, sizeof buf, "%.14e", v);
  // d.dddddddddddddde±x: drop trailing zeros of the mantissa.
  std::string sci(buf);
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::atoi(sci.c_str() + e + 1);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // 1.5e-20 becomes 1.5E-20, while 1e-9 is still written out, as "0." with eight zeros and a 1.
  // Two exponent digits are the least that is written.
  if (exponent >= 20 || exponent < -9) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ex[16];
    std::snprintf(ex, sizeof ex, "E%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    out += ex;
  } else if (exponent < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    // 123456789012345678 has 15 digits left and exponent 17, so three zeros fill up its 18 places.
    out = digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
          digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return negative ? "-" + out : out;
}

// A quote inside the text is doubled, so that it does not end the string.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// One to three letters followed by digits up to the end, as in AB12. A sheet of that name has to
// be quoted, or it would read as a reference. "Data" has no digits and passes as a name.
bool looks_like_cell(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  if (i == 0 || i > 3 || i == s.size()) return false;
  for (std::size_t j = i; j < s.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
  return true;
}

bool plain_sheet_name(std::string_view name) {
  bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) && !looks_like_cell(name);
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are parts of UTF-8 characters and count as letters, so a name such as
    // Größe needs no quotes.
    if (!(std::isalnum(u) || c == '_' || c == '.' || u >= 0x80)) plain = false;
  }
  return plain;
}

// The sheet part of a reference as a spreadsheet writes it: quoted when a
// name is not a plain name, a range of sheets as "first:last".
std::string sheet_prefix(std::string_view book, std::string_view first, std::string_view last) {
  std::string sheet = std::string(book) + std::string(first);
  if (last != first) sheet += ":" + std::string(last);
  // Jan and Mar give Jan:Mar!, while a reference into another book is always quoted:
  // '[b.xls]Data'!. An apostrophe inside the quotes is doubled.
  if (book.empty() && plain_sheet_name(first) && plain_sheet_name(last)) return sheet + "!";
  std::string out = "'";
  for (char c : sheet) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'!";
}

// Operator binding, loosest first; operands and calls bind tightest.
enum Prec : int {
  kCompare = 1,
  kConcat,
  kAdd,
  kMul,
  kPower,
  kPercent,
  kPrefix,
  kUnion,
  kIsect,
  kRange,
  kPrimary,
};

// A piece of formula text with the binding of its outermost operator, so that whoever puts it into
// a larger piece can tell whether it needs parentheses.
struct Item {
  std::string text;
  int prec = kPrimary;
};

// Excel itself stops at 8192 characters; a text far longer comes from a
// made-up token array, whose nested parentheses could otherwise cost time
// in the square of its length.
constexpr std::size_t kMaxFormulaText = 32 * 1024;

// Rebuilds a formula from tokens stored in postfix order: an operand pushes its text, and an
// operator or function takes its operands off the stack and pushes the joined text. The tokens for
// A1, 1, + and % leave (A1+1)%. The token and extra bytes are only viewed, so both must outlive
// run. A null budget means that the work is not limited.
class Decoder {
 public:
  Decoder(std::string_view tokens, std::string_view extra, const XlsLinks& links, std::uint32_t row,
          std::uint32_t column, bool shared, std::size_t* budget)
      : in_(tokens), extra_(extra), links_(links), row_(row), column_(column), shared_(shared), budget_(budget) {}

  std::optional<std::string> run() {
    while (in_.left() > 0) {
      if (!step()) return std::nullopt;
      // Every token is a step; what it leaves on top of the stack and the
      // white space it stores for later count as built.
      const std::size_t waiting = lead_.size() + open_.size() + close_.size();
      // The budget pays for the text on top after each token, not just for the tokens, because a
      // few operators can copy a long text again and again.
      const std::size_t built = stack_.empty() ? 0 : stack_.back().text.size();
      if (built > kMaxFormulaText || waiting > kMaxFormulaText) return std::nullopt;
      const std::size_t cost = 1 + built + waiting;
      if (budget_ != nullptr) {
        // A budget that falls short is set to 0, which is how decode tells a formula that ran out
        // of work from one that cannot be read.
        if (*budget_ < cost) {
          *budget_ = 0;
          return std::nullopt;
        }
        *budget_ -= cost;
      }
    }
    // A whole formula leaves exactly one item; none or several mean that the tokens do not fit
    // together.
    if (stack_.size() != 1) return std::nullopt;
    return stack_.back().text;
  }

 private:
  bool push(std::string text, int prec = kPrimary) {
    // White space read before this token belongs in front of its text. The true result lets step
    // chain a read and a push with &&.
    stack_.push_back({take_lead() + text, prec});
    return true;
  }
  std::string take_lead() { return std::exchange(lead_, {}); }

  static std::string wrap(const Item& item, bool need) { return need ? "(" + item.text + ")" : item.text; }

  bool binary(std::string_view op, int prec) {
    if (stack_.size() < 2) return false;
    // The right operand was pushed last and so comes off first; taking them the other way round
    // would turn A1-B1 into B1-A1.
    Item right = std::move(stack_.back());
    stack_.pop_back();
    Item left = std::move(stack_.back());
    stack_.pop_back();
    // The stored tokens keep the writer's parentheses; any that a writer left
    // out where the order of operations needs them are put back.
    std::string text = wrap(left, left.prec < prec) + take_lead() + std::string(op) + wrap(right, right.prec <= prec);
    // Equal binding needs parentheses on the right side only: A-B taken from the left stays A-B-C,
    // while B-C on the right becomes A-(B-C). Pieces that already have their own parentheses count
    // as primary and get no second pair.
    stack_.push_back({std::move(text), prec});
    return true;
  }

  bool prefix(std::string_view op) {
    if (stack_.empty()) return false;
    Item& x = stack_.back();
    // A looser operand is wrapped: a minus over A1+1 gives -(A1+1).
    x.text = take_lead() + std::string(op) + wrap(x, x.prec < kPrefix);
    x.prec = kPrefix;
    return true;
  }

  bool call(const std::string& name, std::size_t argc) {
    if (stack_.size() < argc) return false;
    std::string args;
    for (std::size_t i = stack_.size() - argc; i < stack_.size(); ++i) {
      if (i > stack_.size() - argc) args += ',';
      // The comma of a union would read as an argument separator, so SUM over the union of A1 and
      // B1 is written SUM((A1,B1)).
      args += wrap(stack_[i], stack_[i].prec == kUnion);
    }
    stack_.resize(stack_.size() - argc);
    return push(name + take_open() + "(" + args + take_close() + ")");
  }
  std::string take_open() { return std::exchange(open_, {}); }
  std::string take_close() { return std::exchange(close_, {}); }

  // A cell of a reference token: the row and column fields with their
  // relative flags. In a shared formula a relative part is an offset from
  // the cell, wrapping as the sheet's 65536 rows and 256 columns do.
  std::string cell(std::uint16_t row, std::uint16_t col_field, bool offsets) const {
    // The column field carries two flags, 0x4000 for a relative column and 0x8000 for a relative
    // row; the column number is in the lower 14 bits.
    const bool col_rel = col_field & 0x4000;
    const bool row_rel = col_field & 0x8000;
    std::uint32_t r = row;
    std::uint32_t c = col_field & 0x3FFF;
    // An offset of -1 is stored as 0xFFFF: from row 4 the sum is 0x10003, and the mask leaves row
    // 3. Columns do the same in 8 bits.
    if (offsets && row_rel) r = (row_ + row) & 0xFFFF;
    if (offsets && col_rel) c = (column_ + (col_field & 0xFF)) & 0xFF;
    return std::string(col_rel ? "" : "$") + column_name(static_cast<std::uint16_t>(c)) + (row_rel ? "" : "$") +
           std::to_string(r + 1);
  }

  std::optional<std::string> area(bool offsets) {
    // The declarators are read from left to right, which is the stored order: both rows first,
    // then both columns.
    auto r1 = in_.u16(), r2 = in_.u16(), c1 = in_.u16(), c2 = in_.u16();
    if (!r1 || !r2 || !c1 || !c2) return std::nullopt;
    // In a shared formula only absolute rows (columns) can span the sheet.
    const bool whole_columns = *r1 == 0 && *r2 == 0xFFFF && !(offsets && ((*c1 | *c2) & 0x8000));
    const bool whole_rows = (*c1 & 0xFF) == 0 && (*c2 & 0xFF) == 0xFF && !(offsets && ((*c1 | *c2) & 0x4000));
    // Rows 0 to 65535 of the first three columns are written A:C instead of A1:C65536. This test
    // comes first, so a whole sheet is shown as columns.
    if (whole_columns) {
      auto col = [&](std::uint16_t f) {
        const bool rel = f & 0x4000;
        const std::uint32_t c = offsets && rel ? (column_ + (f & 0xFF)) & 0xFF : f & 0x3FFF;
        return std::string(rel ? "" : "$") + column_name(static_cast<std::uint16_t>(c));
      };
      return col(*c1) + ":" + col(*c2);
    }
    // Columns 0 to 255 of the first two rows are written 1:2. Each end takes its dollar sign from
    // its own column field.
    if (whole_rows) {
      auto row = [&](std::uint16_t r, std::uint16_t f) {
        const bool rel = f & 0x8000;
        const std::uint32_t n = offsets && rel ? (row_ + r) & 0xFFFF : r;
        return std::string(rel ? "" : "$") + std::to_string(n + 1);
      };
      return row(*r1, *c1) + ":" + row(*r2, *c2);
    }
    return cell(*r1, *c1, offsets) + ":" + cell(*r2, *c2, offsets);
  }

  // The sheet part of a 3-D reference, through the external sheet table.
  std::optional<std::string> sheets(std::uint16_t ixti) const {
    // The token's index leads to an entry of the external sheet table, which names a book and a
    // first and last sheet in it. An index off either list fails the formula.
    if (ixti >= links_.xti.size()) return std::nullopt;
    const XlsLinks::Xti& x = links_.xti[ixti];
    if (x.book >= links_.books.size()) return std::nullopt;
    const XlsLinks::Book& book = links_.books[x.book];
    // An entry of -2 refers to no sheet, so the reference gets no sheet part.
    if (x.first == -2) return std::string();
    // Any other negative index has no sheet name to show, and #REF! stands in its place.
    if (x.first < 0 || x.last < 0) return std::string("#REF!");
    // Sheets of this workbook come from its own sheet list, those of another book from the names
    // stored with the link.
    const std::vector<std::string>& names = book.self ? links_.sheets : book.sheets;
    auto name = [&](std::int32_t i) -> std::optional<std::string> {
      if (static_cast<std::size_t>(i) >= names.size()) return std::nullopt;
      return names[static_cast<std::size_t>(i)];
    };
    auto first = name(x.first), last = name(x.last);
    if (!first || !last) return std::nullopt;
    return sheet_prefix(book.self ? "" : "[" + book.file + "]", *first, *last);
  }

  bool attr() {
    auto flags = in_.u8();
    auto data = in_.u16();
    if (!flags || !data) return false;
    // The table holds one more 2-byte entry than the count says. It lies among the tokens, so
    // without this skip its bytes would be read as tokens.
    if (*flags & 0x04) return in_.skip((std::size_t{*data} + 1) * 2);  // the choose jump table
    // A SUM of one argument is stored as a flag here instead of as a function token.
    if (*flags & 0x10) return call("SUM", 1);
    if (*flags & 0x40) {
      // The low byte says where the white space goes and the high byte how much there is. Kinds 0
      // and 1 wait for the next token, 2 and 3 for an opening parenthesis, 4 and 5 for a closing
      // one; odd kinds are line breaks.
      const std::uint8_t kind = *data & 0xFF;
      const std::size_t count = *data >> 8;
      switch (kind) {
        case 0: lead_ += std::string(count, ' '); break;
        case 1: lead_ += std::string(count, '\n'); break;
        case 2: open_ += std::string(count, ' '); break;
        case 3: open_ += std::string(count, '\n'); break;
        case 4: close_ += std::string(count, ' '); break;
        case 5: close_ += std::string(count, '\n'); break;
        default: break;  // before the "=" of the formula
      }
    }
    // The other attributes only steer calculation and add nothing to the text.
    return true;
  }

  bool array() {
    // The token itself has seven bytes without text; the elements stand in the extra data after
    // the tokens, read in turn by each array token.
    if (!in_.skip(7)) return false;
    auto cols = extra_.u8();
    auto rows = extra_.u16();
    if (!cols || !rows) return false;
    std::string text = "{";
    // Both counts are stored less one, hence the <=: 1 and 0 mean one row of two elements. The
    // counters are 32 bits wide, because a 16-bit one could never pass a count of 65535.
    for (std::uint32_t r = 0; r <= *rows; ++r) {
      if (r > 0) text += ';';
      for (std::uint32_t c = 0; c <= *cols; ++c) {
        if (c > 0) text += ',';
        // Every element uses up bytes of the extra data, so false counts stop at its end and not
        // after millions of rounds.
        auto kind = extra_.u8();
        if (!kind) return false;
        switch (*kind) {
          case 0x00:
            // An empty element still has its eight bytes and leaves nothing between the commas.
            // Booleans and errors fill the same eight bytes with a code and seven more.
            if (!extra_.skip(8)) return false;
            break;
          case 0x01: {
            auto v = extra_.f64();
            if (!v) return false;
            text += formula_number(*v);
            break;
          }
          case 0x02: {
            auto s = extra_.string16();
            if (!s) return false;
            text += quoted_text(*s);
            break;
          }
          case 0x04: {
            auto b = extra_.u8();
            if (!b || !extra_.skip(7)) return false;
            text += *b ? "TRUE" : "FALSE";
            break;
          }
          case 0x10: {
            auto e = extra_.u8();
            if (!e || !extra_.skip(7)) return false;
            text += error_name(*e);
            break;
          }
          default: return false;
        }
      }
    }
    return push(text + "}");
  }

  bool step() {
    // run calls this only while bytes are left, so the first byte is there.
    const std::uint8_t raw = *in_.u8();
    // Tokens from 0x20 up exist in three operand classes that read the same: 0x24, 0x44 and 0x64
    // all become 0x24.
    const std::uint8_t ptg = raw >= 0x20 ? static_cast<std::uint8_t>((raw & 0x1F) | 0x20) : raw;
    switch (ptg) {
      case 0x03: return binary("+", kAdd);
      case 0x04: return binary("-", kAdd);
      case 0x05: return binary("*", kMul);
      case 0x06: return binary("/", kMul);
      case 0x07: return binary("^", kPower);
      case 0x08: return binary("&", kConcat);
      case 0x09: return binary("<", kCompare);
      case 0x0A: return binary("<=", kCompare);
      case 0x0B: return binary("=", kCompare);
      case 0x0C: return binary(">=", kCompare);
      case 0x0D: return binary(">", kCompare);
      case 0x0E: return binary("<>", kCompare);
      case 0x0F: return binary(" ", kIsect);
      case 0x10: return binary(",", kUnion);
      case 0x11: return binary(":", kRange);
      case 0x12: return prefix("+");
      case 0x13: return prefix("-");
      case 0x14: {
        if (stack_.empty()) return false;
        Item& x = stack_.back();
        x.text = wrap(x, x.prec < kPercent) + take_lead() + "%";
        x.prec = kPercent;
        return true;
      }
      case 0x15: {
        if (stack_.empty()) return false;
        Item& x = stack_.back();
        // Stored parentheses make the piece primary, so that wrap does not add another pair around
        // it.
        x.text = take_lead() + take_open() + "(" + x.text + take_close() + ")";
        x.prec = kPrimary;
        return true;
      }
      // A left-out argument is an operand without text, as the middle one in IF(A1,,2).
      case 0x16: return push("");
      case 0x17: {
        auto s = in_.short_string();
        return s && push(quoted_text(*s));
      }
      case 0x19: return attr();
      case 0x1C: {
        auto e = in_.u8();
        return e && push(error_name(*e));
      }
      case 0x1D: {
        auto b = in_.u8();
        return b && push(*b ? "TRUE" : "FALSE");
      }
      case 0x1E: {
        auto v = in_.u16();
        return v && push(std::to_string(*v));
      }
      case 0x1F: {
        auto v = in_.f64();
        return v && push(formula_number(*v));
      }
      case 0x20: return array();
      case 0x21: {
        auto index = in_.u16();
        if (!index) return false;
        const Function* f = function_at(*index);
        // This token gives no argument count, so the function is usable only when its table entry
        // allows just one.
        return f != nullptr && f->least == f->most && call(f->name, f->least);
      }
      case 0x22: {
        auto argc = in_.u8();
        auto index = in_.u16();
        if (!argc || !index) return false;
        // The high bit of the count is a flag and not part of the number.
        const std::size_t n = *argc & 0x7F;
        if ((*index & 0x7FFF) == 255) {
          // An add-in or newer function: its name is the first operand.
          if (n == 0 || stack_.size() < n) return false;
          // The name lies below the arguments on the stack and is counted with them. With a count
          // of 3, it is taken out from under two arguments, which call then joins.
          std::string name = stack_[stack_.size() - n].text;
          if (name.rfind("_xlfn.", 0) == 0) name.erase(0, 6);
          stack_.erase(stack_.end() - static_cast<std::ptrdiff_t>(n));
          return call(name, n - 1);
        }
        const Function* f = function_at(*index & 0x7FFF);
        return f != nullptr && call(f->name, n);
      }
      case 0x23: {
        auto index = in_.u16();
        // Names are numbered from 1, so 0 is refused before 1 is taken off.
        if (!index || !in_.skip(2) || *index == 0 || *index > links_.names.size()) return false;
        return push(links_.names[*index - 1u]);
      }
      case 0x24: {
        auto r = in_.u16(), c = in_.u16();
        return r && c && push(cell(*r, *c, shared_));
      }
      case 0x25: {
        auto a = area(shared_);
        return a && push(*a);
      }
      case 0x26: {  // the references it covers follow in the extra data
        if (!in_.skip(6)) return false;
        // Nothing is pushed here, but the extra data must move on by 8 bytes for each area, or a
        // later array constant would be read from the wrong place.
        auto count = extra_.u16();
        return count && extra_.skip(std::size_t{*count} * 8);
      }
      case 0x27:
      case 0x28: return in_.skip(6);
      case 0x29:
      case 0x2E:
      case 0x2F: return in_.skip(2);
      case 0x2A: return in_.skip(4) && push("#REF!");
      case 0x2B: return in_.skip(8) && push("#REF!");
      case 0x2C: {
        auto r = in_.u16(), c = in_.u16();
        // This token holds offsets whatever kind of formula it is in, while 0x24 holds them only
        // in a shared one.
        return r && c && push(cell(*r, *c, true));
      }
      case 0x2D: {
        auto a = area(true);
        return a && push(*a);
      }
      case 0x39: {
        auto ixti = in_.u16(), index = in_.u16();
        if (!ixti || !index || !in_.skip(2) || *ixti >= links_.xti.size()) return false;
        const std::uint16_t book = links_.xti[*ixti].book;
        if (book >= links_.books.size()) return false;
        const XlsLinks::Book& b = links_.books[book];
        // A name of this workbook comes from the NAME records, one of another book from the
        // EXTERNNAME records of that book. Both lists count from 1.
        if (b.self) {
          if (*index == 0 || *index > links_.names.size()) return false;
          return push(links_.names[*index - 1u]);
        }
        if (*index == 0 || *index > b.names.size()) return false;
        return push(b.names[*index - 1u]);
      }
      case 0x3A: {
        auto ixti = in_.u16(), r = in_.u16(), c = in_.u16();
        if (!ixti || !r || !c) return false;
        auto prefix = sheets(*ixti);
        return prefix && push(*prefix + cell(*r, *c, shared_));
      }
      case 0x3B: {
        auto ixti = in_.u16();
        if (!ixti) return false;
        auto prefix = sheets(*ixti);
        auto a = area(shared_);
        return prefix && a && push(*prefix + *a);
      }
      case 0x3C: {
        auto ixti = in_.u16();
        if (!ixti || !in_.skip(4)) return false;
        auto prefix = sheets(*ixti);
        return prefix && push(*prefix + "#REF!");
      }
      case 0x3D: {
        auto ixti = in_.u16();
        if (!ixti || !in_.skip(8)) return false;
        auto prefix = sheets(*ixti);
        return prefix && push(*prefix + "#REF!");
      }
      default: return false;  // tExp, tTbl and tokens outside cell formulas
    }
  }

  Bytes in_;
  Bytes extra_;
  const XlsLinks& links_;
  std::uint32_t row_, column_;
  bool shared_;
  std::size_t* budget_;
  std::vector<Item> stack_;
  std::string lead_, open_, close_;  // white space stored for the next token
};

// One record: its type and its data with any CONTINUE records joined on.
struct Record {
  std::uint16_t type = 0;
  std::string data;
  std::vector<std::size_t> breaks;  // where each joined CONTINUE began
};

// Walks the stream record by record: a 2-byte type, a 2-byte length, then the data. Long data is
// split by the format into a record and CONTINUE records, which are joined here so that the code
// above sees one piece.
class Records {
 public:
  Records(std::string_view stream, std::size_t at) : s_(stream), at_(at) {}
  // None at the end of the stream or at a record that runs past it.
  std::optional<Record> next() {
    auto header = [&](std::size_t at) -> std::optional<std::pair<std::uint16_t, std::uint16_t>> {
      if (at > s_.size() || s_.size() - at < 4) return std::nullopt;
      Bytes b(s_.substr(at, 4));
      return std::pair{*b.u16(), *b.u16()};
    };
    auto h = header(at_);
    // The length is checked against what is left before anything is copied.
    if (!h || s_.size() - at_ - 4 < h->second) return std::nullopt;
    Record r{h->first, std::string(s_.substr(at_ + 4, h->second)), {}};
    at_ += 4 + h->second;
    while (auto c = header(at_)) {
      if (c->first != 0x003C || s_.size() - at_ - 4 < c->second) break;
      // The join is noted before the data grows: 100 bytes followed by a CONTINUE of 50 leave a
      // break at 100. The shared strings need these places.
      r.breaks.push_back(r.data.size());
      r.data.append(s_.substr(at_ + 4, c->second));
      at_ += 4 + c->second;
    }
    return r;
  }

 private:
  std::string_view s_;
  std::size_t at_;
};

constexpr std::uint16_t kBof = 0x0809, kEof = 0x000A, kFormula = 0x0006, kShared = 0x04BC, kArray = 0x0221;

// Built-in names are stored as a one-character code, such as 6 for Print_Area. A code past the
// table gives an empty name.
const char* builtin_name(std::uint8_t code) {
  static const char* const kNames[] = {"Consolidate_Area", "Auto_Open",  "Auto_Close",    "Extract",
                                       "Database",         "Criteria",   "Print_Area",    "Print_Titles",
                                       "Recorder",         "Data_Form",  "Auto_Activate", "Auto_Deactivate",
                                       "Sheet_Title",      "_FilterDatabase"};
  return code < std::size(kNames) ? kNames[code] : "";
}

enum class XlsDateKind { Date, Time, DateTime };

// What value cells need from the globals.
struct XlsStyles {
  TextTable strings;                                   // SST
  std::vector<std::optional<XlsDateKind>> xf_dates;    // by cell format
  bool date1904 = false;
  bool biff5 = false;       // Excel 5.0/95: 8-bit strings in the code page, no SST
  std::uint16_t codepage = 1252;
};

struct Boundsheet {
  // Where the sheet's own BOF record begins in the stream.
  std::uint32_t at = 0;
  std::string name;
  std::uint8_t kind = 0;  // 0 a worksheet, 1 a macro sheet, 2 a chart, 6 a module
};

// The workbook globals: sheets and the tables that tokens refer to.
// The shared strings. A string's characters may run on into the next
// CONTINUE record, which then opens with a flags byte of its own.
void shared_strings(const Record& r, TextTable& out) {
  const std::string_view d(r.data);
  // Two 32-bit counts come first. They are not used: the strings are read until the data ends.
  std::size_t at = 8;
  std::size_t next_break = 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
  while (at + 3 <= d.size()) {
    const std::size_t cch = byte(at) | byte(at + 1) << 8;
    std::uint8_t flags = byte(at + 2);
    at += 3;
    std::size_t runs = 0, ext = 0;
    if (flags & 0x08) {
      if (at + 2 > d.size()) break;
      runs = byte(at) | byte(at + 1) << 8;
      at += 2;
    }
    if (flags & 0x04) {
      if (at + 4 > d.size()) break;
      ext = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | static_cast<std::size_t>(byte(at + 3)) << 24;
      at += 4;
    }
    std::string s;
    bool ok = true;
    for (std::size_t i = 0; i < cch; ++i) {
      while (next_break < r.breaks.size() && r.breaks[next_break] < at) ++next_break;
      // The flags byte after a break may change the width, so a string can start in 8-bit
      // characters and go on in UTF-16. Taken as a character, that byte would shift the rest of
      // the table.
      if (next_break < r.breaks.size() && r.breaks[next_break] == at) {
        if (at >= d.size()) break;
        flags = byte(at++);
        ++next_break;
      }
      const std::size_t width = flags & 0x01 ? 2 : 1;
      if (at + width > d.size()) {
        ok = false;
        break;
      }
      char32_t cp = width == 2 ? static_cast<char32_t>(byte(at) | byte(at + 1) << 8) : byte(at);
      at += width;
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < cch && at + 2 <= d.size() && (flags & 0x01)) {
        const char32_t low = byte(at) | byte(at + 1) << 8;
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          at += 2;
          ++i;
        }
      }
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
      base::utf8::append(s, cp);
    }
    // A string that is cut off ends the table; those before it keep their numbers.
    if (!ok) break;
    // Empty strings are added too, because cells name a string by its position.
    out.add(s);
    at += runs * 4 + ext;
  }
}

// Built-in number formats that show dates and times.
std::optional<XlsDateKind> builtin_date_format(std::uint16_t index) {
  if ((index >= 14 && index <= 17) || (index >= 27 && index <= 31) || (index >= 50 && index <= 58)) return XlsDateKind::Date;
  if ((index >= 18 && index <= 21) || (index >= 32 && index <= 35) || (index >= 45 && index <= 47)) return XlsDateKind::Time;
  if (index == 22) return XlsDateKind::DateTime;
  return std::nullopt;
}

// A format code that shows a date, a time or both: its letters outside
// quoted text, escapes and bracketed colours.
std::optional<XlsDateKind> custom_date_format(std::string_view code) {
  bool date = false, time = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Format letters count in either case.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
    if (c == '"') {
      // Letters in quotes are plain text, so the d and y of "day" do not make a date.
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      // Brackets around h or s mean elapsed time. Other brackets are passed over, or the d of
      // [Red] would make the format a date.
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty() && (std::tolower(static_cast<unsigned char>(inside[0])) == 'h' ||
                              std::tolower(static_cast<unsigned char>(inside[0])) == 's'))
        time = true;
      i = close;
    } else if (c == 'y' || c == 'd') {
      date = true;
    } else if (c == 'h' || c == 's') {
      time = true;
    } else if (c == 'm') {
      // Minutes stand next to hours or seconds; otherwise it is the month.
      (void)0;
      date = date || !time;
    }
  }
  if (date && time) return XlsDateKind::DateTime;
  if (date) return XlsDateKind::Date;
  if (time) return XlsDateKind::Time;
  return std::nullopt;
}

// Excel 5.0/95 strings: bytes in the workbook's code page.
std::string codepage_text(std::string_view bytes, std::uint16_t codepage) {
  bool ascii = true;
  // Plain ASCII needs no converter and goes straight to the last loop.
  for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (!ascii) {
    const std::string from = codepage == 10000 || codepage == 32768 ? std::string("MACINTOSH")
                             : codepage == 367                      ? std::string("ASCII")
                             : codepage == 1200 || codepage == 0    ? std::string("CP1252")
                                                                    : "CP" + std::to_string(codepage);
    iconv_t cd = ::iconv_open("UTF-8", from.c_str());
    // A code page that iconv does not know is read as Windows-1252. If even that cannot be opened,
    // the bytes are taken as Latin-1 at the end.
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = ::iconv_open("UTF-8", "CP1252");
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      // A byte the code page lacks is one U+FFFD, and the rest goes on.
      std::string in(bytes);
      char* src = in.data();
      std::size_t left = in.size();
      // Four bytes of room for each byte read is the most that one UTF-8 character takes; the rest
      // is a margin for what the converter holds back.
      std::string buf(4 * in.size() + 16, '\0');
      char* dst = buf.data();
      std::size_t room = buf.size();
      while (left > 0) {
        if (::iconv(cd, &src, &left, &dst, &room) != static_cast<std::size_t>(-1)) break;
        if (errno == E2BIG) break;
        // iconv stops at the byte it cannot convert, with src and left pointing at it, so stepping
        // over one byte is enough to go on.
        ++src;
        --left;
        if (room >= 3) {
          std::memcpy(dst, "\xEF\xBF\xBD", 3);
          dst += 3;
          room -= 3;
        }
      }
      // Stateful converters (1255 and 1258 wait for combining marks) hold
      // back the last character until they are told the input has ended.
      if (room > 0) ::iconv(cd, nullptr, nullptr, &dst, &room);
      ::iconv_close(cd);
      out.assign(buf.data(), static_cast<std::size_t>(dst - buf.data()));
      return out;
    }
  }
  for (char c : bytes) base::utf8::append(out, static_cast<unsigned char>(c));
  return out;
}

// A string of Excel 5.0/95: a count of `width` bytes, then the bytes.
std::optional<std::string> biff5_string(Bytes& b, int width, std::uint16_t codepage) {
  std::optional<std::size_t> cch;
  if (width == 1) {
    if (auto n = b.u8()) cch = *n;
  } else if (auto n = b.u16()) {
    cch = *n;
  }
  if (!cch) return std::nullopt;
  auto raw = b.raw(*cch);
  if (!raw) return std::nullopt;
  return codepage_text(*raw, codepage);
}

// Reads the stream's first substream into the tables that cells and tokens use by index. Entries
// that cannot be read are mostly stored empty instead of being left out, because a gap would shift
// the numbers of all that follow. When the stream does not open with a BOF record, everything
// stays empty.
void read_globals(std::string_view stream, XlsLinks& links, std::vector<Boundsheet>& sheets, XlsStyles& styles) {
  Records records(stream, 0);
  auto first = records.next();
  if (!first || first->type != kBof) return;
  styles.biff5 = Bytes(first->data).u16().value_or(0) == 0x0500;
  std::map<std::uint16_t, std::string> formats;
  std::vector<std::uint16_t> xf_formats;
  while (auto r = records.next()) {
    Bytes b(r->data);
    if (r->type == kEof) break;
    // The older format stores its strings in the code page and has its own record layouts, so it
    // is handled apart and goes on to the next record. Its link tables are not read, since its
    // formulas are shown by their values.
    if (styles.biff5) {
      if (r->type == 0x0042) {  // CODEPAGE
        // The strings after this record are converted with it, so it has to be taken in stream
        // order.
        styles.codepage = b.u16().value_or(1252);
      } else if (r->type == 0x0022) {  // DATEMODE
        styles.date1904 = b.u16().value_or(0) == 1;
      } else if (r->type == 0x041E) {  // FORMAT
        auto index = b.u16();
        auto code = biff5_string(b, 1, styles.codepage);
        if (index && code) formats[*index] = *code;
      } else if (r->type == 0x00E0) {  // XF
        b.skip(2);
        xf_formats.push_back(b.u16().value_or(0));
      } else if (r->type == 0x0085) {  // BOUNDSHEET
        auto at = b.u32();
        auto visibility = b.u8();
        auto kind = b.u8();
        if (!at || !visibility || !kind) continue;
        const std::string name = biff5_string(b, 1, styles.codepage).value_or("");
        sheets.push_back({*at, name, *kind});
        links.sheets.push_back(name);
      }
      continue;
    }
    if (r->type == 0x00FC) {  // SST
      shared_strings(*r, styles.strings);
    } else if (r->type == 0x0022) {  // DATEMODE
      styles.date1904 = b.u16().value_or(0) == 1;
    } else if (r->type == 0x041E) {  // FORMAT
      auto index = b.u16();
      auto code = b.string16();
      if (index && code) formats[*index] = *code;
    } else if (r->type == 0x00E0) {  // XF
      b.skip(2);
      // A cut record still adds an entry, since cells name their format by position.
      xf_formats.push_back(b.u16().value_or(0));
    } else if (r->type == 0x0085) {  // BOUNDSHEET
      auto at = b.u32();
      if (!at || !b.skip(2)) continue;
      auto name = b.short_string();
      // The kind is the sixth byte, after the 4-byte offset and the visibility, which the skip
      // above has passed.
      const std::uint8_t kind = static_cast<std::uint8_t>(r->data.size() > 5 ? r->data[5] : 0);
      sheets.push_back({*at, name.value_or(""), kind});
      // Charts and modules are listed as well, because sheet numbers in links count every sheet.
      links.sheets.push_back(name.value_or(""));
    } else if (r->type == 0x01AE) {  // SUPBOOK
      XlsLinks::Book book;
      auto count = b.u16();
      auto cch = b.u16();
      // A record of just these four bytes with this mark stands for the workbook itself. The mark
      // 0x3A01 is left as a book without file or sheets.
      if (count && cch && *cch == 0x0401 && r->data.size() == 4) {
        book.self = true;
      } else if (count && cch && *cch != 0x3A01) {
        // The string's own count was read above to tell the kinds apart, so reading starts again
        // just after the sheet count.
        Bytes p(std::string_view(r->data).substr(2));
        if (auto path = p.string16()) {
          // Control characters mark the volume and folder steps of the path.
          std::string file;
          for (char c : *path) {
            // The name starts afresh at each separator, so what remains is the part after the last
            // one.
            if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\') file.clear();
            else file += c;
          }
          book.file = file;
          for (std::uint16_t i = 0; i < *count; ++i) {
            auto s = p.string16();
            if (!s) break;
            book.sheets.push_back(*s);
          }
        }
      }
      // Books of every kind are stored, since the external sheet table names them by position.
      links.books.push_back(std::move(book));
    } else if (r->type == 0x0023 && !links.books.empty()) {  // EXTERNNAME
      if (!b.skip(6)) continue;
      auto name = b.short_string();
      // An external name belongs to the book record most recently read.
      links.books.back().names.push_back(name.value_or(""));
    } else if (r->type == 0x0017) {  // EXTERNSHEET
      auto count = b.u16();
      for (std::uint16_t i = 0; count && i < *count; ++i) {
        auto book = b.u16(), first_sheet = b.u16(), last_sheet = b.u16();
        if (!book || !first_sheet || !last_sheet) break;
        // The signed cast turns 0xFFFE into -2 and 0xFFFF into -1, which Decoder::sheets tests
        // for.
        links.xti.push_back({*book, static_cast<std::int16_t>(*first_sheet), static_cast<std::int16_t>(*last_sheet)});
      }
    } else if (r->type == 0x0018) {  // NAME
      auto flags = b.u16();
      if (!flags || !b.skip(1)) {
        links.names.emplace_back();
        continue;
      }
      auto cch = b.u8();
      std::optional<std::string> name;
      // Two bytes of flags, one skipped, the count and these ten put the name at byte 14.
      if (cch && b.skip(10)) {
        if (*flags & 0x20) {
          Bytes peek(std::string_view(r->data).substr(b.at()));
          auto str = peek.chars(*cch);
          if (str && !str->empty()) name = builtin_name(static_cast<std::uint8_t>((*str)[0]));
        } else {
          name = b.chars(*cch);
        }
      }
      links.names.push_back(name.value_or(""));
    }
  }
  // Formats are matched only after all records are read, so the order of the two kinds does not
  // matter. A custom code goes before the built-in meaning of its number.
  for (const std::uint16_t f : xf_formats) {
    auto custom = formats.find(f);
    styles.xf_dates.push_back(custom != formats.end() ? custom_date_format(custom->second) : builtin_date_format(f));
  }
}

// Days since 1970-01-01 as a civil date.
std::string civil_date(std::int64_t z) {
  // Moves the zero day to 0000-03-01. With years that begin in March, the leap day comes last and
  // the month lengths follow one formula.
  z += 719468;
  // An era is 400 years or 146097 days; the shift for negative days makes the division round down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March year before, so they add one. Day 19723 becomes
  // 739191, which is era 5, year 23 and day 306 of that year: 2024-01-01.
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  std::string year = std::to_string(y);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return year + "-" + two(m) + "-" + two(d);
}

// A serial under a date format as ISO 8601 text; none outside the years
// a workbook can hold.
std::optional<std::string> date_text(double serial, XlsDateKind kind, bool date1904) {
  // Written as a negation so that NaN is refused too. The caller then shows the plain number.
  if (!(serial >= 0) || serial > 2958466) return std::nullopt;
  std::int64_t days = static_cast<std::int64_t>(serial);
  std::int64_t secs = std::llround((serial - static_cast<double>(days)) * 86400.0);
  // Rounding can reach a full day: 0.999999 gives 86400 seconds, which must become 00:00:00 of the
  // next day and not 24:00:00.
  if (secs >= 86400) {
    ++days;
    secs -= 86400;
  }
  auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  const std::string clock = two(secs / 3600) + ":" + two(secs / 60 % 60) + ":" + two(secs % 60);
  if (kind == XlsDateKind::Time) return clock;
  // Serials count from 1904-01-01, or from 1899-12-31 with the 1900 leap
  // day that never was after 28 February.
  std::int64_t since_1970;
  if (date1904) since_1970 = days - 24107;
  else since_1970 = days - 25568 - (days > 60 ? 1 : 0);
  std::string text = civil_date(since_1970);
  if (kind == XlsDateKind::DateTime) text += " " + clock;
  return text;
}

std::string number_value(double v, bool integer, std::uint16_t xf, const XlsStyles& styles) {
  // A date format goes before the number rules; a cell format off the list counts as a plain
  // number.
  if (xf < styles.xf_dates.size() && styles.xf_dates[xf]) {
    if (auto d = date_text(v, *styles.xf_dates[xf], styles.date1904)) return *d;
  }
  if (integer) return std::to_string(static_cast<std::int64_t>(v));
  return number_text(v);
}

// An RK number: a double's top 30 bits or a 30-bit integer, either
// perhaps divided by 100.
std::pair<double, bool> rk_number(std::uint32_t rk) {
  double v;
  bool integer = false;
  if (rk & 0x02) {
    // The signed shift drops the two flag bits and keeps the sign: 14 is binary 1110, whose low
    // bits say integer, and gives 3.
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    integer = true;
  } else {
    const std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  if (rk & 0x01) {
    v /= 100;
    // After the division the value may have a fraction: 503 holds 125 with both flags and gives
    // 1.25, which a cast to an integer would cut to 1.
    integer = false;
  }
  return {v, integer};
}

// A shared or array formula with its tokens and the cells it covers, the first and last row and
// column included.
struct Group {
  std::string tokens, extra;
  std::uint32_t row_first = 0, row_last = 0, col_first = 0, col_last = 0;
  std::uint32_t index = kNone;  // in the sheet's groups, once decoded
};

// A formula cell waiting to be decoded: its own tokens, or the first cell
// of the shared or array formula it belongs to.
struct PendingFormula {
  std::string tokens, extra;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> master;
};

using Key = std::pair<std::uint32_t, std::uint32_t>;

// Reads one sheet in two steps that must run in this order. read stores the values and keeps
// formula tokens by cell; decode then works only on the cells that the sheet still shows. A cell
// can name a group whose record comes later, which is why groups are looked up in the second step.
class SheetReader {
 public:
  SheetReader(const XlsLinks& links, const XlsStyles& styles, WorkbookBudget& budget, Sheet& sheet)
      : links_(links), styles_(styles), budget_(budget), sheet_(sheet) {}

  // The records of the sheet's substream from its BOF at `at`.
  void read(std::string_view stream, std::uint32_t at) {
    Records records(stream, at);
    auto first = records.next();
    if (!first || first->type != kBof) return;
    int nested = 0;  // substreams of embedded charts inside the sheet's own
    std::optional<Key> string_result;  // a formula's text result follows
    std::size_t seen = 0;
    while (auto r = records.next()) {
      // The stop request is looked at once in 1024 records, which keeps the check cheap.
      if ((++seen & 1023) == 0 && budget_.context.stopped()) return;
      if (sheet_.full()) break;
      if (r->type == kBof) ++nested;
      // The end of an embedded substream only lowers the count; at count 0 it is the sheet's own
      // end.
      if (r->type == kEof && nested-- == 0) break;
      if (nested > 0) continue;
      Bytes b(r->data);
      if (r->type == 0x0207) {  // STRING: the text result of the formula before
        auto s = styles_.biff5 ? biff5_string(b, 2, styles_.codepage) : b.string16();
        // The key was left by a formula record whose result kind is text, since that record has no
        // room for the text itself.
        if (string_result && s) value(string_result->first, string_result->second, std::move(*s));
        string_result.reset();
        continue;
      }
      string_result.reset();
      // A cell record that is cut short ends the reading, and the cells found so far are kept.
      if (!cell_record(*r, b, string_result)) break;
    }
  }

  // Formulas of the cells shown, each group decoded once.
  void decode() {
    std::size_t budget = static_cast<std::size_t>(budget_.formula_left);
    std::uint64_t unread = 0;
    // Tokens of cells that were pushed out of the shown ones are still waiting, but are never
    // looked up and cost no decoding.
    for (auto& [key, cell] : sheet_.shown()) {
      auto p = pending_.find(key);
      if (p == pending_.end()) continue;
      const PendingFormula& f = p->second;
      const std::size_t before = budget;
      if (!f.master) {
        // A formula that fails for another reason than the budget leaves the cell with its stored
        // value and is not counted.
        auto text = xls_formula_text(f.tokens, f.extra, links_, key.first, key.second, false, &budget);
        if (text && !text->empty()) cell.formula = std::move(*text);
        else if (budget == 0) ++unread;
      } else if (auto a = arrays_.find(*f.master); a != arrays_.end()) {
        // A cell that names a group but lies outside its area does not take the formula.
        if (within(a->second, key)) cell.group = group(a->second, *f.master, true, budget, unread);
      } else if (auto g = shared_.find(*f.master); g != shared_.end()) {
        if (within(g->second, key)) cell.group = group(g->second, *f.master, false, budget, unread);
      }
      budget_.context.stats.built += before - budget;
    }
    // What is left goes back to the workbook, so later sheets share the same bound.
    budget_.formula_left = budget;
    pending_.clear();
    if (unread > 0)
      sheet_.note("… the formulas of " + std::to_string(unread) +
                  " cells are not shown: decoding them builds more text than read_file reads");
  }

 private:
  static bool within(const Group& g, const Key& key) {
    return key.first >= g.row_first && key.first <= g.row_last && key.second >= g.col_first && key.second <= g.col_last;
  }

  std::uint32_t group(Group& g, const Key& master, bool array, std::size_t& budget, std::uint64_t& unread) {
    // The first cell that needs the group decodes it and the others reuse the number. A failed
    // group gets a number too, so it is not tried again for every cell.
    if (g.index != kNone) return g.index;
    FormulaGroup fg;
    fg.row = master.first;
    fg.col = master.second;
    fg.array = array;
    // The binary format's sheets are smaller than the default, and a moved reference has to become
    // #REF! at their edge.
    fg.sheet_rows = 65536;
    fg.sheet_columns = 256;
    // Shared tokens hold offsets, so they are decoded as seen from the group's first cell, and
    // Sheet::write moves the text to the others. Array tokens hold plain places.
    auto text = xls_formula_text(g.tokens, g.extra, links_, master.first, master.second, !array, &budget);
    if (text && !text->empty()) fg.formula = std::move(*text);
    else if (budget == 0) ++unread;
    g.index = static_cast<std::uint32_t>(sheet_.groups().size());
    sheet_.groups().push_back(std::move(fg));
    // Tokens are needed no more.
    g.tokens = {};
    g.extra = {};
    return g.index;
  }

  void value(std::uint32_t row, std::uint32_t col, std::string text) {
    budget_.context.stats.built += text.size();
    sheet_.set_value(row, col, std::move(text));
  }

  // Handles one record of the sheet. False means that it is cut short and reading should stop;
  // record types without cells give true and are passed over.
  bool cell_record(const Record& rec, Bytes& b, std::optional<Key>& string_result) {
    const std::uint16_t type = rec.type;
    if (type == 0x0203 || type == 0x027E || type == 0x00FD || type == 0x0204 || type == 0x00D6 || type == 0x0205) {
      auto row = b.u16(), col = b.u16(), xf = b.u16();
      if (!row || !col || !xf) return false;
      if (type == 0x0203) {
        auto v = b.f64();
        if (!v) return false;
        value(*row, *col, number_value(*v, false, *xf, styles_));
      } else if (type == 0x027E) {
        auto rk = b.u32();
        if (!rk) return false;
        const auto [v, integer] = rk_number(*rk);
        value(*row, *col, number_value(v, integer, *xf, styles_));
      } else if (type == 0x00FD) {  // LABELSST: the cell names the string
        auto index = b.u32();
        if (!index) return false;
        // An index past the string table adds no cell.
        if (*index < styles_.strings.size()) {
          if (SheetCell* cell = sheet_.add(*row, *col)) {
            // The cell may already hold a value of its own from an earlier record; the later one
            // wins.
            cell->value.reset();
            cell->shared_value = *index;
          }
        }
      } else if (type == 0x0205) {
        auto v = b.u8(), is_error = b.u8();
        if (!v || !is_error) return false;
        // One byte holds either a boolean or an error code, and the second byte says which.
        value(*row, *col, *is_error ? error_name(*v) : *v ? "true" : "false");
      } else {  // LABEL, RSTRING
        auto s = styles_.biff5 ? biff5_string(b, 2, styles_.codepage) : b.string16();
        if (!s) return false;
        value(*row, *col, std::move(*s));
      }
      return true;
    }
    if (type == 0x00BD) {  // MULRK
      auto row = b.u16(), col = b.u16();
      if (!row || !col || rec.data.size() < 6) return false;
      // Row, first column and last column take six bytes, and each number six more for its format
      // and value: 24 bytes hold three cells. Reading by count leaves the last column unread.
      const std::size_t count = (rec.data.size() - 6) / 6;
      for (std::size_t i = 0; i < count; ++i) {
        auto xf = b.u16();
        auto rk = b.u32();
        if (!xf || !rk) break;
        const auto [v, integer] = rk_number(*rk);
        value(*row, static_cast<std::uint32_t>(*col + i), number_value(v, integer, *xf, styles_));
      }
      return true;
    }
    if (type == kFormula) {
      auto row = b.u16(), col = b.u16(), xf = b.u16();
      if (!row || !col || !xf) return false;
      // The cached result: a number, or a kind and its value marked by
      // 0xFFFF in the top bytes.
      const std::string_view result = std::string_view(rec.data).substr(6, std::min<std::size_t>(8, rec.data.size() - 6));
      // These top bytes would make the double a NaN, so they can mark a result that is not a
      // number.
      if (result.size() == 8 && result[6] == '\xff' && result[7] == '\xff') {
        const auto kind = static_cast<std::uint8_t>(result[0]);
        const auto v = static_cast<std::uint8_t>(result[2]);
        // The text of a string result comes in a STRING record of its own, so only the place is
        // kept here.
        if (kind == 0) string_result = Key{*row, *col};
        else if (kind == 1) value(*row, *col, v ? "true" : "false");
        else if (kind == 2) value(*row, *col, error_name(v));
        else if (kind == 3) value(*row, *col, "");
      } else if (result.size() == 8) {
        double d;
        std::memcpy(&d, result.data(), 8);
        value(*row, *col, number_value(d, false, *xf, styles_));
      }
      // Excel 5.0/95 formulas are shown by their values: their tokens differ.
      if (styles_.biff5) return true;
      // Six bytes are read, and these 14 lead to the token length at byte 20; the tokens start at
      // byte 22.
      if (!b.skip(14)) return false;
      auto cce = b.u16();
      if (!cce || !b.has(*cce)) return false;
      // Only a cell that is shown keeps its tokens (or a cell that may still
      // be shown: the first cells in order are known at the sheet's end).
      if (sheet_.add(*row, *col) == nullptr) return true;
      const std::string_view data(rec.data);
      const std::string_view tokens = data.substr(22, *cce);
      PendingFormula f;
      // A single 5-byte token of type 1 means that the formula is held by a group, and names the
      // row and column of the group's first cell.
      if (tokens.size() == 5 && tokens[0] == 0x01) {
        Bytes m(tokens.substr(1));
        f.master = Key{*m.u16(), *m.u16()};
      } else {
        f.tokens = std::string(tokens);
        // What follows the tokens belongs to them: the contents of array constants, for example.
        f.extra = std::string(data.substr(22 + *cce));
      }
      pending_[{*row, *col}] = std::move(f);
      return true;
    }
    if ((type == kShared || type == kArray) && !styles_.biff5) {
      Group g;
      auto r1 = b.u16(), r2 = b.u16();
      auto c1 = b.u8(), c2 = b.u8();
      // The area's columns are single bytes here, unlike in cell records. An array record has four
      // more bytes than a shared one before its token length.
      if (!r1 || !r2 || !c1 || !c2 || !b.skip(type == kShared ? 2 : 6)) return false;
      auto cce = b.u16();
      if (!cce || !b.has(*cce)) return false;
      const std::size_t start = b.at();
      // The groups are stored under their first cell, the same key that member cells name.
      g.tokens = rec.data.substr(start, *cce);
      g.extra = rec.data.substr(start + *cce);
      g.row_first = *r1;
      g.row_last = *r2;
      g.col_first = *c1;
      g.col_last = *c2;
      (type == kShared ? shared_ : arrays_)[{*r1, *c1}] = std::move(g);
    }
    return true;
  }

  // The tables and the sheet are only referred to and have to outlive the reader.
  const XlsLinks& links_;
  const XlsStyles& styles_;
  WorkbookBudget& budget_;
  Sheet& sheet_;
  std::map<Key, PendingFormula> pending_;
  std::map<Key, Group> shared_, arrays_;  // by first cell
};

}  // namespace

std::optional<std::string> xls_formula_text(std::string_view tokens, std::string_view extra, const XlsLinks& links,
                                            std::uint32_t row, std::uint32_t column, bool shared, std::size_t* budget) {
  // Gives the whole formula or nothing; a part that was decoded before a failure is dropped.
  return Decoder(tokens, extra, links, row, column, shared, budget).run();
}

bool write_xls_stream(std::string_view stream, WorkbookBudget& budget, TextOut& out) {
  XlsLinks links;
  std::vector<Boundsheet> sheets;
  XlsStyles styles;
  read_globals(stream, links, sheets, styles);
  // Fails only when there is no sheet and not even room for one record header. Any longer stream
  // without sheets succeeds and writes nothing.
  if (sheets.empty() && stream.size() < 4) return false;
  // Each substream is read once: a sheet list naming one offset again and
  // again, or the globals themselves, would otherwise read it every time.
  std::map<std::uint32_t, std::string> read;
  for (const Boundsheet& s : sheets) {
    // Once the text budget is gone no sheet could add anything, so the rest is not read.
    if (budget.context.stopped() || budget.text_left == 0) break;
    if (s.kind != 0 && s.kind != 1) continue;  // charts and modules hold no cells
    Sheet sheet(s.name, budget);
    // Cells keep only the number of a shared string, so the table must be set before write and
    // live until it is done.
    sheet.use_texts(&styles.strings);
    // The offset is the key: a second sheet with the same one finds the first sheet's name for its
    // note.
    auto [earlier, fresh] = read.try_emplace(s.at, s.name);
    if (!fresh) {
      sheet.note("… its cells are not read: the sheet list gives it the records of sheet \"" + earlier->second + "\"");
    } else if (s.at == 0) {
      sheet.note("… its cells are not read: the sheet list points it at the workbook's own records");
    } else {
      SheetReader reader(links, styles, budget, sheet);
      reader.read(stream, s.at);
      reader.decode();
    }
    sheet.write(out);
    // The cell bound holds for the whole workbook, so later sheets could not add any cell.
    if (sheet.full()) break;
  }
  return true;
}

}  // namespace plexa::tools::office::read
