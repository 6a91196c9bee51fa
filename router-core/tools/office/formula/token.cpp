/*
 * Turns formula text into tokens for a parser and, separately, into the text stored in a file.
 * tokenize makes one left-to-right pass with a Reader, each turn of its loop consuming white space
 * or one lexical unit. Words and sheet names go through finish_reference, which chooses between
 * Ref and Name and may itself read on past a ":". A failure at any point discards the tokens
 * gathered so far. file_formula does not use these tokens: it walks Lexer spans, whose byte
 * offsets let it patch a copy of the original text in place.
 */
#include "tools/office/formula/token.hpp"

#include "base/utf8.hpp"
#include "tools/office/formula/lex.hpp"
#include "tools/office/formula/value.hpp"
#include "tools/office/office_common.hpp"

#include <unicode/uchar.h>

namespace plexa::tools::office::formula {

namespace {

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Numeric in the Unicode sense: decimal digits, letter numbers, other numbers.
bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Leaves out "." and "_", which no A1 address holds; tokenize adds them itself when it reads
// identifiers.
bool is_ref_char(char32_t c) { return c == '$' || is_alphabetic(c) || is_numeric(c); }

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool done() const { return i_ >= s_.size(); }
  std::size_t pos() const { return i_; }
  // Returns 0 at the end of the text, which a NUL character in the text would also give, so
  // callers test done() where the difference matters.
  char32_t peek(std::size_t ahead = 0) const {
    if (ahead == 0 && i_ < s_.size() && static_cast<unsigned char>(s_[i_]) < 0x80) return char32_t(s_[i_]);
    std::size_t j = i_;
    char32_t c = 0;
    for (std::size_t k = 0; k <= ahead; ++k) {
      if (j >= s_.size()) return 0;
      c = base::utf8::next_char(s_, j);
    }
    return c;
  }
  char32_t next() { return base::utf8::next_char(s_, i_); }
  // Takes an offset obtained from pos(); any other could land inside a multi-byte character.
  void seek(std::size_t pos) { i_ = pos; }
  // A view into the formula, not a copy: it outlives a seek but not the text the Reader was given.
  std::string_view since(std::size_t from) const { return s_.substr(from, i_ - from); }
  // The run of letters, digits and "$" from here.
  std::string_view ref_run() {
    std::size_t from = i_;
    while (!done() && is_ref_char(peek())) next();
    return since(from);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The last row of a sheet; a row past it is no cell of the file format.
constexpr std::uint32_t kMaxRow = 1048575;

std::optional<CellPos> read_cell(std::string_view text) {
  auto r = office::parse_cell_ref(text);
  // Rows count from 0 here, so the written row 1048576 is 1048575 and still passes.
  if (!r || r->row > kMaxRow) return std::nullopt;
  return CellPos{r->row, r->col};
}

// After a sheet name or an identifier: a Ref, a Name, or failure.
bool finish_reference(Reader& in, std::optional<std::string> sheet, std::string_view ref_text,
                      std::vector<Token>& out, std::optional<std::string> last_sheet = std::nullopt) {
  std::optional<CellPos> start;
  // A "(" makes the text a function name even when it has the shape of a cell: LOG10(5) starts
  // with a Name, LOG10 alone is a Ref.
  if (in.peek() != '(') start = read_cell(ref_text);
  if (!start) {
    // Behind a sheet name only a cell will do, so Sheet1!Total fails the whole formula.
    if (sheet) return false;
    Token t;
    t.kind = Token::Kind::Name;
    // Names are folded to upper case, so sum and SUM give equal tokens. Letters beyond ASCII stay
    // as written.
    t.text = ascii_upper(ref_text);
    out.push_back(std::move(t));
    return true;
  }
  Token t;
  t.kind = Token::Kind::Ref;
  t.sheet = std::move(sheet);
  t.last_sheet = std::move(last_sheet);
  // A single cell is a range whose two ends are equal. B2:A1 keeps its written order, so start may
  // lie after end.
  t.start = t.end = *start;
  if (in.peek() == ':') {
    in.next();
    auto end = read_cell(in.ref_run());
    if (!end) return false;
    t.end = *end;
  }
  out.push_back(std::move(t));
  return true;
}

}  // namespace

// No End token is pushed, and an empty formula gives an empty list, not a failure.
std::optional<std::vector<Token>> tokenize(std::string_view formula) {
  std::vector<Token> out;
  out.reserve(formula.size() / 3 + 2);
  Reader in(formula);
  auto simple = [&](Token::Kind k, std::string text = {}) {
    Token t;
    t.kind = k;
    t.text = std::move(text);
    out.push_back(std::move(t));
  };
  while (!in.done()) {
    char32_t c = in.peek();
    if (c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : base::utf8::is_white_space(c)) {
      in.next();
    } else if (c == '"') {
      in.next();
      std::string content;
      bool closed = false;
      while (!in.done()) {
        char32_t d = in.next();
        if (d == '"') {
          // A doubled quote stands for one: "a""b" gives a"b, while "" alone is the empty text.
          if (in.peek() == '"' && !in.done()) {
            in.next();
            content += '"';
            continue;
          }
          closed = true;
          break;
        }
        base::utf8::append(content, d);
      }
      if (!closed) return std::nullopt;
      simple(Token::Kind::Text, std::move(content));
    } else if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(in.peek(1)))) {
      // A sign is not part of the number: -5 is an Op and a Number. The run takes every dot it
      // meets, so 1.2.3 arrives whole at read_number and is refused there.
      std::size_t from = in.pos();
      while (!in.done() && (is_ascii_digit(in.peek()) || in.peek() == '.')) in.next();
      char32_t e = in.peek(), after = in.peek(1);
      // Without a digit or sign after it, the "e" is left for the next token: 2ex is the number 2
      // and the name EX. 1e+ is taken whole and then refused for its missing exponent digits.
      if ((e == 'e' || e == 'E') && (is_ascii_digit(after) || after == '+' || after == '-')) {
        in.next();
        in.next();
        while (!in.done() && is_ascii_digit(in.peek())) in.next();
      }
      auto n = read_number(in.since(from));
      if (!n) return std::nullopt;
      Token t;
      t.kind = Token::Kind::Number;
      t.number = *n;
      out.push_back(std::move(t));
    } else if (c == '\'') {
      in.next();
      // Two single quotes in a row stand for one, as in 'Bob''s'!A1.
      std::string sheet;
      bool closed = false;
      while (!in.done()) {
        char32_t d = in.next();
        if (d == '\'') {
          if (!in.done() && in.peek() == '\'') {
            in.next();
            sheet += '\'';
            continue;
          }
          closed = true;
          break;
        }
        base::utf8::append(sheet, d);
      }
      if (!closed) return std::nullopt;
      if (in.peek() != '!' || in.done()) return std::nullopt;
      in.next();
      std::string_view ref = in.ref_run();
      // No sheet name holds a ":", so 'First:Last'!A1 names a run of sheets.
      std::optional<std::string> last;
      if (auto colon = sheet.find(':'); colon != std::string::npos) {
        // Copied out before the resize below cuts it off: 'Jan:Mar' leaves Jan in sheet and Mar in
        // last.
        last = sheet.substr(colon + 1);
        sheet.resize(colon);
        if (sheet.empty() || last->empty()) return std::nullopt;
      }
      if (!finish_reference(in, std::move(sheet), ref, out, std::move(last))) return std::nullopt;
    } else if ((c < 0x80 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' || c == '_')) ||
               (c >= 0x80 && is_alphabetic(c))) {
      // Dots and underscores are allowed inside, which keeps a name such as STDEV.S in one token.
      std::size_t from = in.pos();
      while (!in.done()) {
        char32_t d = in.peek();
        if (!(is_ref_char(d) || d == '.' || d == '_')) break;
        in.next();
      }
      std::string_view ident = in.since(from);
      // First:Last!A1, a run of sheets written without quotes.
      if (!in.done() && in.peek() == ':') {
        std::size_t colon = in.pos();
        in.next();
        std::size_t last_from = in.pos();
        while (!in.done() && (is_ref_char(in.peek()) || in.peek() == '.' || in.peek() == '_')) in.next();
        std::string_view last = in.since(last_from);
        if (!last.empty() && !in.done() && in.peek() == '!') {
          in.next();
          std::string_view ref = in.ref_run();
          if (!finish_reference(in, std::string(ident), ref, out, std::string(last))) return std::nullopt;
          continue;
        }
        // No "!" followed, so this was no run of sheets. Going back to the ":" lets
        // finish_reference read A1:B2 as a range from its first cell.
        in.seek(colon);
      }
      if (!in.done() && in.peek() == '!') {
        in.next();
        std::string_view ref = in.ref_run();
        if (!finish_reference(in, std::string(ident), ref, out)) return std::nullopt;
      } else if (!finish_reference(in, std::nullopt, ident, out)) {
        return std::nullopt;
      }
    } else {
      in.next();
      char32_t d = in.peek();
      bool more = !in.done();
      // Two-character operators are tried first; otherwise <= would come out as "<" and "=".
      if (c == '<' && more && (d == '=' || d == '>')) {
        in.next();
        simple(Token::Kind::Op, d == '=' ? "<=" : "<>");
      } else if (c == '>' && more && d == '=') {
        in.next();
        simple(Token::Kind::Op, ">=");
      } else if (c == '(') {
        simple(Token::Kind::LParen);
      } else if (c == ')') {
        simple(Token::Kind::RParen);
      } else if (c == ',' || c == ';') {
        // Both separators share one kind, and the text keeps which of them was written.
        simple(Token::Kind::Separator, std::string(1, char(c)));
      } else if (std::string_view("%&*+-/<=>^").find(char(c)) != std::string_view::npos && c < 0x80) {
        // The c < 0x80 test in the condition is needed because char(c) keeps only the low byte:
        // U+222B would otherwise pass for "+".
        simple(Token::Kind::Op, std::string(1, char(c)));
      } else {
        // Braces end up here too, so a formula with an array constant yields no tokens, as does a
        // ":" after a plain name.
        return std::nullopt;
      }
    }
  }
  return out;
}

namespace {

// A cell address in A1 form whose column or row lies past XFD1048576.
bool beyond_sheet(std::string_view run) {
  std::string s;
  for (char c : run)
    if (c != '$') s += c;
  std::size_t letters = 0;
  while (letters < s.size() && ((s[letters] >= 'A' && s[letters] <= 'Z') || (s[letters] >= 'a' && s[letters] <= 'z')))
    ++letters;
  // More than three letters, or letters with no digits, make a name and not an address.
  if (letters == 0 || letters > 3 || letters == s.size()) return false;
  std::uint32_t col = 0;
  // Base 26 with A as 1: XFD is 24*676 + 6*26 + 4 = 16384, the last column.
  for (std::size_t i = 0; i < letters; ++i) col = col * 26 + std::uint32_t((s[i] & ~0x20) - 'A' + 1);
  std::uint64_t row = 0;
  for (std::size_t i = letters; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Stops growing once past 32 bits, so a long run of digits cannot wrap round to a small row.
    if (row <= 0xFFFFFFFFull) row = row * 10 + std::uint64_t(s[i] - '0');
  }
  // Row and column count from 1 here, hence kMaxRow + 1. Row 0 is no address, so A0 is not
  // reported.
  return row >= 1 && (col > 16384 || row > kMaxRow + 1);
}

}  // namespace

base::Result<std::string> file_formula(std::string_view formula) {
  std::string out(formula);
  std::vector<std::size_t> semicolons;
  bool commas = false;
  long depth = 0, braces = 0;
  Lexer lexer(formula);
  for (Span span; lexer.next(span);) {
    const std::string_view piece = formula.substr(span.begin, span.end - span.begin);
    if (span.kind == Span::Kind::Text || span.kind == Span::Kind::Sheet) {
      // Nothing has been replaced yet, so out is still the formula as given.
      if (!span.closed) return out;  // the writer's own check names it
      continue;
    }
    if (span.kind == Span::Kind::Word) {
      // A word before "(" is a function and a sheet name is only a label, so neither is checked as
      // an address.
      if (!span.sheet_name && (span.end >= formula.size() || formula[span.end] != '(') && beyond_sheet(piece))
        return base::Error("refers to " + std::string(piece) + ", past the last cell of a sheet, XFD1048576");
      continue;
    }
    if (span.kind != Span::Kind::Other) continue;
    const char c = piece[0];
    // Taken before the braces are counted. Separators inside an array constant mark its rows and
    // columns and must stay: SUM({1,2;3,4};5) becomes SUM({1,2;3,4},5).
    bool in_array = braces > 0;
    if (c == '{') ++braces;
    else if (c == '}' && braces > 0) --braces;
    else if (!in_array && c == '(') ++depth;
    else if (!in_array && c == ')') --depth;
    else if (!in_array && c == ',') commas = true;
    else if (!in_array && c == ';') {
      if (depth <= 0)
        return base::Error("has a \";\" outside a function's parentheses");
      semicolons.push_back(span.begin);
    }
  }
  // A comma beside semicolons may be a decimal comma: SUM(1,5;2) would turn from two arguments
  // into three.
  if (!semicolons.empty() && commas)
    return base::Error("separates arguments with both \";\" and \",\"; write \",\" between arguments and \".\" "
                       "as the decimal point");
  // One byte replaces one byte, so the offsets collected in the loop stay valid throughout.
  for (std::size_t i : semicolons) out[i] = ',';
  return out;
}

}  // namespace plexa::tools::office::formula
