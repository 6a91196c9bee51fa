// What a spreadsheet in an en-US setting makes of a text where it wants a
// number: plain decimals, the display forms of numbers (1,000  $5  50%
// (5)), dates (1/5/2024, 2024-01-05, Jan 5, 2024) and times (12:30,
// 1:30 PM), a date and a time together.

#include "tools/office/formula/value.hpp"

#include "base/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

namespace plexa::tools::office::formula {

namespace {

thread_local std::uint64_t t_unsure = 0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Digits with commas between groups of three (1,000,000), then an optional
// point and decimals; or the bare decimals of .5.
std::optional<double> grouped_decimal(std::string_view s, bool& grouped) {
  std::string plain;
  std::size_t i = 0, group = 0, groups = 0;
  grouped = false;
  while (i < s.size() && (is_digit(s[i]) || s[i] == ',')) {
    if (s[i] == ',') {
      // The first group has one to three digits, each later one three.
      if (group == 0 || (groups > 0 && group != 3) || group > 3) return std::nullopt;
      grouped = true;
      ++groups;
      group = 0;
    } else {
      plain += s[i];
      ++group;
    }
    ++i;
  }
  if (groups > 0 && group != 3) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    plain += '.';
    ++i;
    while (i < s.size() && is_digit(s[i])) plain += s[i++];
  }
  if (i != s.size() || plain.empty() || plain == ".") return std::nullopt;
  return read_number(plain);
}

// A number in a display form: a sign or parentheses for negatives, a "$"
// before the digits, groups of thousands, a "%" after them.
std::optional<double> formatted_number(std::string_view s) {
  bool negative = false, paren = false, currency = false, percent = false, signed_ = false;
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
    paren = negative = true;
    s = s.substr(1, s.size() - 2);
  }
  auto sign = [&] {
    if (paren || signed_ || s.empty() || (s[0] != '-' && s[0] != '+')) return;
    negative = s[0] == '-';
    signed_ = true;
    s.remove_prefix(1);
  };
  sign();
  if (!s.empty() && s[0] == '$') {
    currency = true;
    s.remove_prefix(1);
    s = base::utf8::trim_start(s);
    sign();
  }
  if (!currency && !s.empty() && s.back() == '%') {
    percent = true;
    s.remove_suffix(1);
    s = base::utf8::trim_end(s);
  }
  if (s.empty() || !(is_digit(s[0]) || s[0] == '.')) return std::nullopt;
  bool grouped = false;
  auto n = grouped_decimal(s, grouped);
  if (!n || !(grouped || currency || percent || paren)) return std::nullopt;
  double x = percent ? *n / 100 : *n;
  return negative ? -x : x;
}

// The pieces of a date or time: runs of digits, runs of letters, and every
// other character on its own, white space as one " ".
struct Piece {
  enum class Kind { Number, Word, Mark } kind;
  std::string_view text;
  int value = 0;  // a Number's value, when it has at most 9 digits
  bool is(char c) const { return kind == Kind::Mark && text.size() == 1 && text[0] == c; }
};

std::optional<std::vector<Piece>> pieces_of(std::string_view s) {
  std::vector<Piece> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t from = i;
    char c = s[i];
    if (is_digit(c)) {
      while (i < s.size() && is_digit(s[i])) ++i;
      Piece p{Piece::Kind::Number, s.substr(from, i - from)};
      if (p.text.size() <= 9) std::from_chars(p.text.data(), p.text.data() + p.text.size(), p.value);
      else p.value = -1;
      out.push_back(p);
    } else if (is_alpha(c)) {
      while (i < s.size() && is_alpha(s[i])) ++i;
      out.push_back({Piece::Kind::Word, s.substr(from, i - from)});
    } else if (c == ' ' || c == '\t') {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      out.push_back({Piece::Kind::Mark, " "});
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back({Piece::Kind::Mark, s.substr(i++, 1)});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                       "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays = {"monday", "tuesday",  "wednesday", "thursday",
                                                        "friday", "saturday", "sunday"};

// A word that is `name` or its first three letters, in any letter case.
bool names(std::string_view word, std::string_view name) {
  if (word.size() != name.size() && word.size() != 3) return false;
  if (word.size() > name.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((word[i] | 0x20) != name[i]) return false;
  return true;
}

// 1 to 12 for a month's name or its first three letters, or "Sept".
int month_of(const Piece& p) {
  if (p.kind != Piece::Kind::Word) return 0;
  for (std::size_t m = 0; m < kMonths.size(); ++m)
    if (names(p.text, kMonths[m])) return int(m) + 1;
  if (ascii_lower(p.text) == "sept") return 9;
  return 0;
}

bool is_weekday(const Piece& p) {
  if (p.kind != Piece::Kind::Word) return false;
  for (auto d : kWeekdays)
    if (names(p.text, d)) return true;
  return false;
}

int current_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// A year as written: two digits are 2000 to 2029 or 1930 to 1999.
std::optional<int> year_of(const Piece& p) {
  if (p.kind != Piece::Kind::Number) return std::nullopt;
  if (p.text.size() == 4) return p.value;
  if (p.text.size() <= 2) return p.value < 30 ? 2000 + p.value : 1900 + p.value;
  return std::nullopt;
}

struct Cursor {
  const std::vector<Piece>* p;
  std::size_t i = 0;
  // A known form was read whose date or time does not exist (2/30/2024, 12:60).
  bool invalid = false;

  const Piece* at(std::size_t ahead = 0) const { return i + ahead < p->size() ? &(*p)[i + ahead] : nullptr; }
  bool done() const { return i >= p->size(); }
  bool mark(char c) {
    if (at() && at()->is(c)) return ++i, true;
    return false;
  }
  // A Number of min to max digits.
  const Piece* number(std::size_t min, std::size_t max) {
    const Piece* n = at();
    if (!n || n->kind != Piece::Kind::Number || n->text.size() < min || n->text.size() > max) return nullptr;
    ++i;
    return n;
  }
};

std::optional<double> serial(Cursor& c, std::optional<int> y, int m, int d) {
  auto n = y ? date_serial(*y, m, d) : std::nullopt;
  if (!n) c.invalid = true;
  return n;
}

// A month and a second number without a year (1/5, Jan 5): a day the month
// has, in the current year; a number of two digits that no such month has
// as a day is the year, two-digit, on the month's first day (1/32 is
// January 1932, 2/30 and Feb 30 February 1930). 29 February outside a leap
// year is left unread: whether it is then a year (2029) is not known here.
std::optional<double> without_year(Cursor& c, int month, const Piece& second) {
  if (auto n = date_serial(current_year(), month, second.value)) return n;
  if (month < 1 || month > 12 || second.value < 1) {
    c.invalid = true;
    return std::nullopt;
  }
  if (second.value >= 30 && second.text.size() == 2) return serial(c, year_of(second), month, 1);
  return std::nullopt;
}

// A date at the cursor, the cursor left after it.
std::optional<double> date_at(Cursor& c) {
  Cursor start = c;
  // yyyy-mm-dd and yyyy/mm/dd
  if (const Piece* y = c.number(4, 4)) {
    const Piece* sep = c.at();
    if (sep && (sep->is('-') || sep->is('/'))) {
      ++c.i;
      const Piece* m = c.number(1, 2);
      if (m && c.mark(sep->text[0]))
        if (const Piece* d = c.number(1, 2)) return serial(c, y->value, m->value, d->value);
    }
    c = start;
    return std::nullopt;
  }
  // m/d/yyyy, m/d/yy, and m/d in the current year
  if (const Piece* m = c.number(1, 2)) {
    if (c.mark('/')) {
      if (const Piece* d = c.number(1, 2)) {
        Cursor before_year = c;
        if (c.mark('/')) {
          if (const Piece* y = c.at(); y && y->kind == Piece::Kind::Number) {
            ++c.i;
            return serial(c, year_of(*y), m->value, d->value);
          }
          c = before_year;
          return std::nullopt;
        }
        return without_year(c, m->value, *d);
      }
    } else if (c.mark('-')) {
      // d-Mon-yyyy, d-Mon-yy, and d-Mon in the current year
      if (const Piece* name = c.at(); name && month_of(*name)) {
        ++c.i;
        int month = month_of(*name);
        Cursor before_year = c;
        if (c.mark('-')) {
          if (const Piece* y = c.at(); y && y->kind == Piece::Kind::Number) {
            ++c.i;
            return serial(c, year_of(*y), month, m->value);
          }
          c = before_year;
          return std::nullopt;
        }
        return serial(c, current_year(), month, m->value);
      }
    }
    c = start;
    return std::nullopt;
  }
  // Mon d, yyyy; Month d yyyy; Mon d in the current year; Mon yyyy
  if (const Piece* name = c.at(); name && month_of(*name)) {
    int month = month_of(*name);
    ++c.i;
    bool spaced = c.mark(' ');
    bool dashed = !spaced && c.mark('-');
    if (spaced || dashed) {
      if (const Piece* y = c.number(4, 4)) return serial(c, y->value, month, 1);
      if (spaced) {
        if (const Piece* d = c.number(1, 2)) {
          Cursor after_day = c;
          bool comma = c.mark(',');
          bool space = c.mark(' ');
          if (comma || space)
            if (const Piece* y = c.number(4, 4)) return serial(c, y->value, month, d->value);
          c = after_day;
          return without_year(c, month, *d);
        }
      }
    }
  }
  c = start;
  return std::nullopt;
}

// A time at the cursor: h:mm, h:mm:ss(.s), m:ss.s, h AM; as a part of a day.
std::optional<double> time_at(Cursor& c) {
  Cursor start = c;
  const Piece* h = c.number(1, 4);
  if (!h) return std::nullopt;
  double hours = h->value, minutes = 0, seconds = 0;
  bool clock = false;
  if (c.mark(':')) {
    const Piece* m = c.number(1, 2);
    if (!m) return c = start, std::nullopt;
    clock = true;
    minutes = m->value;
    bool with_seconds = false;
    if (c.mark(':')) {
      const Piece* s = c.number(1, 2);
      if (!s) return c = start, std::nullopt;
      seconds = s->value;
      with_seconds = true;
    }
    if (c.mark('.')) {
      const Piece* f = c.number(1, 9);
      if (!f) return c = start, std::nullopt;
      double fraction = *read_number("0." + std::string(f->text));
      if (with_seconds) {
        seconds += fraction;  // h:mm:ss.s
      } else {
        // m:ss.s: the first number counts minutes.
        seconds = minutes + fraction;
        minutes = hours;
        hours = 0;
      }
    }
    if (minutes >= 60 || seconds >= 60) {
      c = start;
      c.invalid = true;
      return std::nullopt;
    }
  }
  Cursor before_suffix = c;
  bool spaced = c.mark(' ');
  if (const Piece* w = c.at(); w && w->kind == Piece::Kind::Word) {
    // AM and PM, or their first letters alone (9:00 a, 1:30 p).
    std::string word = ascii_lower(w->text);
    if (word == "a" || word == "p") word += 'm';
    if (word == "am" || word == "pm") {
      ++c.i;
      if (hours < 1 || hours > 12) {
        c = start;
        c.invalid = true;
        return std::nullopt;
      }
      hours = std::fmod(hours, 12) + (word == "pm" ? 12 : 0);
      return (hours * 3600 + minutes * 60 + seconds) / 86400;
    }
  }
  if (spaced) c = before_suffix;
  if (!clock) return c = start, std::nullopt;
  return (hours * 3600 + minutes * 60 + seconds) / 86400;
}

// A date, a time, or a date and a time; `invalid` tells a known form that
// names no real date or time.
std::optional<double> date_time(std::string_view s, bool& invalid) {
  auto pieces = pieces_of(s);
  if (!pieces || pieces->empty()) return std::nullopt;
  Cursor c{&*pieces};
  auto date = date_at(c);
  if (date) {
    if (c.done()) return date;
    if (c.mark(' ')) {
      if (auto time = time_at(c); time && c.done() && *time < 1) return *date + *time;
    }
  } else if (!c.invalid) {
    c.i = 0;
    if (auto time = time_at(c); time && c.done()) return time;
  }
  invalid = c.invalid;
  return std::nullopt;
}

// A text that reads as some date or time form not known here (5 Jan 2024,
// Friday, January 5, 2024, 1-5-2024): what a spreadsheet makes of it is not
// guessed.
bool looks_like_date(std::string_view s) {
  auto pieces = pieces_of(s);
  if (!pieces) return false;
  bool digit = false, marked = false;
  const Piece* last_number = nullptr;
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    const Piece& p = (*pieces)[i];
    if (p.kind == Piece::Kind::Number) {
      digit = true;
      last_number = &p;
    } else if (p.kind == Piece::Kind::Word) {
      std::string w = ascii_lower(p.text);
      if (month_of(p) || is_weekday(p) || w == "am" || w == "pm" || w == "a" || w == "p" || w == "t")
        marked = true;
      else return false;
    } else if (p.is('/') || p.is(':')) {
      marked = true;
    } else if (p.is('-')) {
      if (last_number && i + 1 < pieces->size() && (*pieces)[i + 1].kind == Piece::Kind::Number) marked = true;
    } else if (!(p.is(' ') || p.is('.') || p.is(','))) {
      return false;
    }
  }
  return digit && marked;
}

}  // namespace

std::optional<double> date_serial(int year, int month, int day) {
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1) return std::nullopt;
  // The format counts a 29 February 1900 that never was, as serial 60.
  if (year == 1900 && month == 2 && day == 29) return 60.0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int length = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > length) return std::nullopt;
  // Days from the civil calendar (Howard Hinnant's days_from_civil).
  int y = month <= 2 ? year - 1 : year;
  int era = y / 400;
  int yoe = y - era * 400;
  int mp = (month + 9) % 12;
  int doy = (153 * mp + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long days = long(era) * 146097 + doe - 719468;  // since 1970-01-01
  long serial = days + 25569;                      // 1970-01-01 is 25569
  // Before March 1900 the phantom day is not counted.
  if (serial < 61) serial -= 1;
  return double(serial);
}

std::optional<double> text_number(std::string_view text) {
  std::string_view t = base::utf8::trim(text);
  if (auto n = read_number(t)) return n;
  if (t.empty()) return std::nullopt;
  // Most texts are words: a letter that opens no month name reads as nothing.
  if (is_alpha(t[0]) && !month_of(Piece{Piece::Kind::Word, t.substr(0, std::min<std::size_t>(3, t.size()))}) &&
      !is_weekday(Piece{Piece::Kind::Word, t.substr(0, std::min<std::size_t>(3, t.size()))}))
    return std::nullopt;
  if (auto n = formatted_number(t)) return n;
  bool invalid = false;
  if (auto n = date_time(t, invalid)) return n;
  if (!invalid && looks_like_date(t)) ++t_unsure;
  return std::nullopt;
}

std::uint64_t unsure_readings() { return t_unsure; }

}  // namespace plexa::tools::office::formula
