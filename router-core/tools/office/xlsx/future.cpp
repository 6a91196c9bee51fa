/*
 * Scans a formula once from left to right and builds a new string, putting a prefix before calls
 * to functions listed in the table. Quoted stretches are copied whole, characters that cannot
 * begin a name are copied singly, and each remaining run of name characters is looked up in upper
 * case. A run counts as a call only if an opening parenthesis follows it, so a defined name or a
 * cell that shares a function's spelling stays untouched.
 */
#include "tools/office/xlsx/future.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace plexa::tools::office::xlsx {

namespace {

// Sorted for binary search.
constexpr std::string_view kFuture[] = {
    "ACOT", "ACOTH", "AGGREGATE", "ARABIC", "ARRAYTOTEXT", "BASE", "BETA.DIST", "BETA.INV", "BINOM.DIST",
    "BINOM.DIST.RANGE", "BINOM.INV", "BITAND", "BITLSHIFT", "BITOR", "BITRSHIFT", "BITXOR", "BYCOL", "BYROW",
    "CEILING.MATH", "CEILING.PRECISE", "CHISQ.DIST", "CHISQ.DIST.RT", "CHISQ.INV", "CHISQ.INV.RT", "CHISQ.TEST",
    "CHOOSECOLS", "CHOOSEROWS", "COMBINA", "CONCAT", "CONFIDENCE.NORM", "CONFIDENCE.T", "COT", "COTH",
    "COVARIANCE.P", "COVARIANCE.S", "CSC", "CSCH", "DAYS", "DECIMAL", "DROP", "ECMA.CEILING", "ERF.PRECISE",
    "ERFC.PRECISE", "EXPAND", "EXPON.DIST", "F.DIST", "F.DIST.RT", "F.INV", "F.INV.RT", "F.TEST", "FILTER",
    "FILTERXML", "FLOOR.MATH", "FLOOR.PRECISE", "FORECAST.ETS", "FORECAST.ETS.CONFINT", "FORECAST.ETS.SEASONALITY",
    "FORECAST.ETS.STAT", "FORECAST.LINEAR", "FORMULATEXT", "GAMMA", "GAMMA.DIST", "GAMMA.INV", "GAMMALN.PRECISE",
    "GAUSS", "HSTACK", "HYPGEOM.DIST", "IFNA", "IFS", "IMAGE", "IMCOSH", "IMCOT", "IMCSC", "IMCSCH", "IMSEC",
    "IMSECH", "IMSINH", "IMTAN", "ISFORMULA", "ISOMITTED", "ISOWEEKNUM", "LAMBDA", "LET", "LOGNORM.DIST",
    "LOGNORM.INV", "MAKEARRAY", "MAP", "MAXIFS", "MINIFS", "MODE.MULT", "MODE.SNGL", "MUNIT", "NEGBINOM.DIST",
    "NETWORKDAYS.INTL", "NORM.DIST", "NORM.INV", "NORM.S.DIST", "NORM.S.INV", "NUMBERVALUE", "PDURATION",
    "PERCENTILE.EXC", "PERCENTILE.INC", "PERCENTRANK.EXC", "PERCENTRANK.INC", "PERMUTATIONA", "PHI",
    "POISSON.DIST", "QUARTILE.EXC", "QUARTILE.INC", "QUERYSTRING", "RANDARRAY", "RANK.AVG", "RANK.EQ", "REDUCE",
    "RRI", "SCAN", "SEC", "SECH", "SEQUENCE", "SHEET", "SHEETS", "SKEW.P", "SORT", "SORTBY", "STDEV.P", "STDEV.S",
    "SWITCH", "T.DIST", "T.DIST.2T", "T.DIST.RT", "T.INV", "T.INV.2T", "T.TEST", "TAKE", "TEXTAFTER",
    "TEXTBEFORE", "TEXTJOIN", "TEXTSPLIT", "TOCOL", "TOROW", "UNICHAR", "UNICODE", "UNIQUE", "VALUETOTEXT",
    "VAR.P", "VAR.S", "VSTACK", "WEBSERVICE", "WEIBULL.DIST", "WORKDAY.INTL", "WRAPCOLS", "WRAPROWS", "XLOOKUP",
    "XMATCH", "XOR", "Z.TEST", "ANCHORARRAY", "SINGLE", "STOCKHISTORY", "GROUPBY", "PIVOTBY",
    "PERCENTOF", "TRIMRANGE", "REGEXTEST", "REGEXEXTRACT", "REGEXREPLACE", "DETECTLANGUAGE", "TRANSLATE"};

// Expects ASCII upper case, because the lookup compares bytes exactly. The entries from
// "ANCHORARRAY" on come after "Z.TEST", so the first call sorts a copy, and later calls reuse it.
bool is_future(std::string_view upper) {
  static const std::vector<std::string_view> sorted = [] {
    std::vector<std::string_view> s(std::begin(kFuture), std::end(kFuture));
    std::sort(s.begin(), s.end());
    return s;
  }();
  return std::binary_search(sorted.begin(), sorted.end(), upper);
}

// The dot keeps "NORM.S.DIST" in one piece, and also makes "_xlfn.XLOOKUP" a single name that is
// not in the table, which is why a second pass adds nothing. Bytes from 0x80 up keep UTF-8 names
// whole.
bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         (static_cast<unsigned char>(c) >= 0x80);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string with_future_prefixes(std::string_view f) {
  std::string out;
  out.reserve(f.size());
  std::size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c == '"' || c == '\'') {
      // A string literal or a quoted sheet name, its doubled quotes included.
      std::size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == c) {
          // A doubled quote stands for one quote inside the text, so the scan steps over both and
          // goes on.
          if (j + 1 < f.size() && f[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // Includes the closing quote; with no closing quote, the minimum stops at the formula's end.
      j = std::min(j + 1, f.size());
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    // A digit or dot is part of a name only after another name character: "1.5" passes through
    // singly, while "A1" is taken whole.
    if (!name_char(c) || (c >= '0' && c <= '9') || c == '.') {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < f.size() && name_char(f[j])) ++j;
    std::string_view name = f.substr(i, j - i);
    // Looks past spaces only to find the parenthesis; the next rounds copy them, since the scan
    // resumes at j.
    std::size_t k = j;
    while (k < f.size() && (f[k] == ' ')) ++k;
    std::string up = upper(name);
    if (k < f.size() && f[k] == '(' && is_future(up)) {
      // For example, "=sort(A1:A3)" becomes "=_xlfn._xlws.SORT(A1:A3)": a prefixed name is written
      // in upper case, other names keep their own.
      out += up == "FILTER" || up == "SORT" ? "_xlfn._xlws." : "_xlfn.";
      out += up;
    } else {
      out.append(name);
    }
    i = j;
  }
  return out;
}

}  // namespace plexa::tools::office::xlsx
