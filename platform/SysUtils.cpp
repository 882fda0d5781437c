/*
 * Implements the runtime helpers declared in SysUtils.h: a printf-like formatter, overflow-checked
 * integer arithmetic, ASCII-only text and number conversions, and POSIX file helpers. FormatList
 * walks the format text directive by directive and takes the typed FormatArg values strictly in
 * order. ContainsText builds on SameText, and the hex output goes through UpperCase.
 * WriteFileReplacing and RemoveAbandonedTemporaries share one naming rule: the first writes into
 * Path + ".tmp-" + six mkstemp characters under an exclusive flock, and the second deletes only
 * names of that shape that it can lock itself. Conversion and read/write failures raise exceptions
 * from the Exception tree, while the path queries return false or an empty text.
 */
#include "platform/SysUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

void Assert(bool condition, const char* text) {
  if (!condition) throw EAssertionFailed(text);
}

// -------------------------------------------------------------------- Format
namespace {

// Raised for every malformed format and for any argument whose kind does not suit its directive.
// The message quotes the whole format, not just the directive at fault.
[[noreturn]] void FormatError(std::string_view fmt) {
  throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

// One parsed %-directive. Width and Precision stay -1 when absent, and the padding code reads that
// as no width and no precision. Type holds the lower-cased conversion letter.
struct Directive {
  bool leftAlign = false;
  bool zeroPad = false;
  int width = -1;
  int precision = -1;
  char type = 0;
};

// Right-aligns Body in spaces to the field width, or left-aligns it with "-". A body at least as
// wide as the field is never cut: width 3 with "12345" prints all five characters.
void Pad(std::string& out, std::string_view body, const Directive& dir) {
  const size_t width = dir.width > 0 ? static_cast<size_t>(dir.width) : 0;
  if (body.size() >= width) {
    out.append(body);
  } else if (dir.leftAlign) {
    out.append(body);
    out.append(width - body.size(), ' ');
  } else {
    out.append(width - body.size(), ' ');
    out.append(body);
  }
}

// Digits of a magnitude with a sign, zero padded to Precision digits and, with
// the "0" flag, to the field width.
void AppendInteger(std::string& out, bool negative, std::string digits, const Directive& dir) {
  // Precision pads the digits before the sign is added, so "%.4d" of -7 gives "-0007".
  if (dir.precision >= 0 && digits.size() < static_cast<size_t>(dir.precision))
    digits.insert(0, static_cast<size_t>(dir.precision) - digits.size(), '0');
  std::string body = negative ? "-" + digits : digits;
  // The "0" flag pads between sign and digits, and only when no precision is given: "%05d" of -42
  // gives "-0042", while "%05.3d" of -42 gives " -042".
  if (dir.zeroPad && !dir.leftAlign && dir.precision < 0 && dir.width > 0 &&
      body.size() < static_cast<size_t>(dir.width))
    body.insert(negative ? 1 : 0, static_cast<size_t>(dir.width) - body.size(), '0');
  Pad(out, body, dir);
}

// A negative signed value given to %u or %x is shown as its two's complement,
// 32 bits wide when it fits an Int32 (as the 32-bit original would).
unsigned long long AsBits(const FormatArg& a) {
  // For example, -1 becomes 4294967295 (0xFFFFFFFF), while -5000000000, below INT32_MIN, keeps its
  // full 64-bit pattern.
  const long long v = a.AsSigned();
  if (v < 0 && v >= INT32_MIN) return static_cast<uint32_t>(static_cast<int32_t>(v));
  return static_cast<unsigned long long>(v);
}

// Builds "%.*f", "%.*E" or "%.*G" for snprintf. The first call with a null buffer measures the
// text, and the second writes it into a string of exactly that size; the terminating zero lands in
// the slot std::string keeps after its last character.
std::string FloatText(double v, char type, int precision) {
  // NaN and infinities get fixed upper-case texts, whatever spelling snprintf would use.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  char conv = type == 'e' ? 'E' : type == 'g' ? 'G' : 'f';
  // Without a precision, %f gives two decimals and %e / %g fifteen digits. Any precision is capped
  // at 300 to bound the text.
  if (precision < 0) precision = type == 'f' ? 2 : 15;
  if (precision > 300) precision = 300;
  const char fmt[] = {'%', '.', '*', conv, 0};
  const int n = std::snprintf(nullptr, 0, fmt, precision, v);
  std::string s(static_cast<size_t>(n), '\0');
  std::snprintf(s.data(), s.size() + 1, fmt, precision, v);
  // A value that rounds to zero carries no sign.
  if (!s.empty() && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

}  // namespace

// Copies each literal run up to the next '%' in one append. It then parses flags, width,
// precision, length modifiers and the conversion letter, and takes one argument per directive plus
// one for each "*". Running out of arguments raises EConvertError; surplus arguments are ignored.
std::string FormatList(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  // Only a guess of sixteen characters per argument; the string still grows as needed.
  out.reserve(fmt.size() + 16 * args.size());
  const FormatArg* next = args.begin();
  const FormatArg* const end = args.end();
  auto take = [&]() -> const FormatArg& {
    if (next == end) FormatError(fmt);
    return *next++;
  };
  auto number = [&](size_t& i) -> int {
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      const FormatArg& a = take();
      if (a.kind() != FormatArg::Kind::Signed && a.kind() != FormatArg::Kind::Unsigned) FormatError(fmt);
      const long long v = a.kind() == FormatArg::Kind::Signed ? a.AsSigned() : static_cast<long long>(a.AsUnsigned());
      return v < 0 ? -1 : static_cast<int>(std::min<long long>(v, 100000));
    }
    int v = -1;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      v = (v < 0 ? 0 : v) * 10 + (fmt[i] - '0');
      if (v > 100000) FormatError(fmt);
      ++i;
    }
    return v;
  };

  for (size_t i = 0; i < fmt.size();) {
    const char c = fmt[i];
    if (c != '%') {
      const size_t j = fmt.find('%', i);
      const size_t stop = j == std::string_view::npos ? fmt.size() : j;
      out.append(fmt.substr(i, stop - i));
      i = stop;
      continue;
    }
    ++i;
    // A lone '%' at the end of the format is an error, not literal text.
    if (i >= fmt.size()) FormatError(fmt);
    if (fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Directive dir;
    // Flags may repeat and mix in any order: "%-0-5d" sets both.
    for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0'); ++i) (fmt[i] == '-' ? dir.leftAlign : dir.zeroPad) = true;
    dir.width = number(i);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      dir.precision = number(i);
      // A "." with no number, or a negative "*" precision, means precision 0: "%.f" of 2.7 prints
      // "3".
      if (dir.precision < 0) dir.precision = 0;
    }
    // C length modifiers change nothing: the argument itself tells its size.
    while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'z' || fmt[i] == 'j' || fmt[i] == 't' ||
                              fmt[i] == 'L'))
      ++i;
    if (i >= fmt.size()) FormatError(fmt);
    dir.type = static_cast<char>(fmt[i] | 0x20);  // directive letters ignore case
    ++i;

    const FormatArg& a = take();
    const FormatArg::Kind k = a.kind();
    const bool integral = k == FormatArg::Kind::Signed || k == FormatArg::Kind::Unsigned;
    switch (dir.type) {
      case 'd':
        if (!integral) FormatError(fmt);
        if (k == FormatArg::Kind::Signed) {
          const long long v = a.AsSigned();
          // The magnitude is negated in unsigned arithmetic, so INT64_MIN, whose negation does not
          // fit a long long, still prints as -9223372036854775808.
          const unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
          AppendInteger(out, v < 0, std::to_string(mag), dir);
        } else {
          AppendInteger(out, false, std::to_string(a.AsUnsigned()), dir);
        }
        break;
      case 'u':
        if (!integral) FormatError(fmt);
        // Unsigned arguments print as they are. Signed ones go through AsBits, so Format("%u", -1)
        // gives "4294967295".
        AppendInteger(out, false, std::to_string(k == FormatArg::Kind::Signed ? AsBits(a) : a.AsUnsigned()), dir);
        break;
      case 'x': {
        if (!integral) FormatError(fmt);
        char buf[32];
        const unsigned long long v = k == FormatArg::Kind::Signed ? AsBits(a) : a.AsUnsigned();
        // A 64-bit value needs at most 16 hex digits, well within the buffer. Precision then zero
        // pads: "%.4x" of 255 gives "00FF".
        auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
        // Hex digits are upper case whatever the directive's case.
        AppendInteger(out, false, UpperCase(std::string_view(buf, static_cast<size_t>(r.ptr - buf))), dir);
        break;
      }
      case 'f':
      case 'e':
      case 'g': {
        double v;
        // %f, %e and %g also accept integer arguments, converted to double; text and pointers
        // raise.
        if (k == FormatArg::Kind::Float) v = a.AsFloat();
        else if (k == FormatArg::Kind::Signed) v = static_cast<double>(a.AsSigned());
        else if (k == FormatArg::Kind::Unsigned) v = static_cast<double>(a.AsUnsigned());
        else FormatError(fmt);
        std::string body = FloatText(v, dir.type, dir.precision);
        // Zero padding goes after a leading minus. It is skipped for NAN and INF, which get spaces
        // instead.
        if (dir.zeroPad && !dir.leftAlign && dir.width > 0 && body.size() < static_cast<size_t>(dir.width) &&
            std::isfinite(v))
          body.insert(body[0] == '-' ? 1 : 0, static_cast<size_t>(dir.width) - body.size(), '0');
        Pad(out, body, dir);
        break;
      }
      case 's': {
        if (k != FormatArg::Kind::Text) FormatError(fmt);
        std::string_view s = a.AsText();
        // Precision caps how many bytes of the text are shown: "%.3s" of "abcdef" gives "abc".
        if (dir.precision >= 0 && s.size() > static_cast<size_t>(dir.precision)) s = s.substr(0, static_cast<size_t>(dir.precision));
        Pad(out, s, dir);
        break;
      }
      case 'p': {
        if (k != FormatArg::Kind::Pointer) FormatError(fmt);
        // Pointers print as upper-case hex without a "0x" prefix, zero padded to two digits per
        // byte of a pointer.
        Pad(out, IntToHex(reinterpret_cast<uintptr_t>(a.AsPointer()), 2 * sizeof(void*)), dir);
        break;
      }
      default:
        FormatError(fmt);
    }
  }
  return out;
}

// -------------------------------------------------------- checked arithmetic
int32_t CheckedAdd(int32_t a, int32_t b) {
  // The compiler builtin computes the exact result and reports whether it fits in R; only a
  // fitting result is returned. The five functions below follow the same pattern.
  int32_t r;
  if (__builtin_add_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}
int32_t CheckedSub(int32_t a, int32_t b) {
  int32_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}
int32_t CheckedMul(int32_t a, int32_t b) {
  int32_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}
int64_t CheckedAdd64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}
int64_t CheckedSub64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}
int64_t CheckedMul64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw EIntOverflow();
  return r;
}
int32_t CheckedToInt32(int64_t v) {
  // Raises ERangeError, not EIntOverflow, so a failed narrowing can be told apart from a failed
  // sum or product.
  if (v < INT32_MIN || v > INT32_MAX) throw ERangeError();
  return static_cast<int32_t>(v);
}
void RaiseRangeError() { throw ERangeError(); }

// ------------------------------------------------------- texts and numbers
std::string IntToStr(int64_t v) { return std::to_string(v); }
std::string UIntToStr(uint64_t v) { return std::to_string(v); }

// Digits is a minimum, never a maximum: IntToHex(0x12345, 2) gives "12345" and IntToHex(255, 4)
// gives "00FF". Zero or negative Digits adds no padding.
std::string IntToHex(uint64_t v, int digits) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string s = UpperCase(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  if (digits > 0 && s.size() < static_cast<size_t>(digits)) s.insert(0, static_cast<size_t>(digits) - s.size(), '0');
  return s;
}

// Accepts blanks around the number, one sign, then "$" or "0x"/"0X" for hex, or else plain decimal
// digits. Any other character, an empty number or a value beyond 64 bits returns false and leaves
// Out untouched.
bool TryStrToInt64(std::string_view s, int64_t& out) {
  size_t i = 0, e = s.size();
  while (i < e && static_cast<unsigned char>(s[i]) <= ' ') ++i;
  while (e > i && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  bool negative = false;
  if (i < e && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (i < e && s[i] == '$') {
    base = 16;
    ++i;
  } else if (e - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == e) return false;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data() + i, s.data() + e, mag, base);
  // from_chars on an unsigned type takes no sign, so "--5" fails here. Magnitudes over UINT64_MAX
  // come back as result_out_of_range.
  if (r.ec != std::errc() || r.ptr != s.data() + e) return false;
  if (base == 16 && !negative) {
    // Hex texts may spell the bit pattern of a negative value.
    out = static_cast<int64_t>(mag);
    return true;
  }
  // Negative magnitudes may reach INT64_MAX + 1, so "-9223372036854775808" yields INT64_MIN. A
  // minus also applies to hex: "-$10" gives -16.
  if (negative) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0ULL - mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

// Parses at 64 bits first and then narrows. "$FFFFFFFFFFFFFFFF" is already -1 at 64 bits and
// passes the plain range check. "$80000000" is 2147483648 there, takes the hex rule below and
// becomes INT32_MIN.
bool TryStrToInt(std::string_view s, int32_t& out) {
  int64_t v;
  if (!TryStrToInt64(s, v)) return false;
  if (v < INT32_MIN || v > INT32_MAX) {
    // "$FFFFFFFF" is -1, as a 32-bit hex text.
    if (v > INT32_MAX && v <= static_cast<int64_t>(UINT32_MAX) && s.find_first_of("$xX") != std::string_view::npos &&
        s.find('-') == std::string_view::npos) {
      out = static_cast<int32_t>(static_cast<uint32_t>(v));
      return true;
    }
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(std::string_view s) {
  int32_t v;
  if (!TryStrToInt(s, v)) throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  return v;
}
int64_t StrToInt64(std::string_view s) {
  int64_t v;
  if (!TryStrToInt64(s, v)) throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  return v;
}
// Every failure folds into Def, so a bad text cannot be told apart from one that spells Def's own
// value.
int32_t StrToIntDef(std::string_view s, int32_t def) {
  int32_t v;
  return TryStrToInt(s, v) ? v : def;
}
int64_t StrToInt64Def(std::string_view s, int64_t def) {
  int64_t v;
  return TryStrToInt64(s, v) ? v : def;
}

// to_chars without a format gives the shortest text that reads back to the same double, such as
// "0.5" for 0.5, whatever the C locale. 64 bytes hold any double.
std::string FloatToStr(double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

double StrToFloat(std::string_view s) {
  // Parsing works on the trimmed view, but the error message quotes S as given.
  const std::string_view t = TrimView(s);
  double v = 0;
  const char* end = t.data() + t.size();
  const char* first = t.data();
  // A single "+" is dropped only when more follows and it is not a minus. So "+-1" keeps its "+"
  // and fails, and a lone "+" fails too.
  if (first != end && *first == '+' && first + 1 != end && first[1] != '-') ++first;  // from_chars takes no "+"
  const auto r = std::from_chars(first, end, v, std::chars_format::general);
  // chars_format::general admits fixed and exponent forms but not hex. from_chars also reads "inf"
  // and "nan", which isfinite then rejects, and values beyond double range come back as
  // result_out_of_range.
  if (t.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(v))
    throw EConvertError("'" + std::string(s) + "' is not a valid floating point value");
  return v;
}

namespace {
// Plain ASCII mapping, independent of the C locale, so bytes from 0x80 pass through unchanged.
// Blank counts every control byte and the space.
inline char Up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char Low(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline bool Blank(char c) { return static_cast<unsigned char>(c) <= ' '; }
}  // namespace

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Up(c);
  return r;
}
std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Low(c);
  return r;
}
// Header names and host names are compared on every request, most of them
// unequal: eight bytes at a time.
bool SameText(std::string_view a, std::string_view b) {
  // Texts of unequal size never match. Each word first tries exact equality, then UpWord on both
  // sides, which are equal exactly when every byte pair matches ignoring ASCII case.
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  auto sameWord = [&](size_t at) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    return x == y || UpWord(x) == UpWord(y);
  };
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (Up(a[i]) != Up(b[i])) return false;
    }
    return true;
  }
  if (n < 8) {
    // Most header names: their first and last four bytes, overlapping, as
    // one word.
    const auto packed = [n](const char* p) {
      uint32_t first, last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      return uint64_t{first} | uint64_t{last} << 32;
    };
    // Both sides are packed the same way, so bytes in the overlap are simply compared twice: for N
    // = 5, the word holds bytes 0-3 and 1-4.
    const uint64_t x = packed(a.data());
    const uint64_t y = packed(b.data());
    return x == y || UpWord(x) == UpWord(y);
  }
  // Runs while a full word still lies beyond I. For N = 20 it checks the words at 0 and 8, and the
  // final call covers bytes 12-19; for N = 8 the loop does not run.
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (!sameWord(i)) return false;
  }
  // The last eight bytes, overlapping the words before when N is not a
  // multiple of eight.
  return sameWord(n - 8);
}

// Returns the difference of the first unequal upper-cased bytes, not just -1 or 1: "a" against "c"
// gives -2. Because letters are upper-cased, "_" sorts after every letter.
int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<unsigned char>(Up(a[i])) - static_cast<unsigned char>(Up(b[i]));
    if (d) return d;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
int CompareStr(std::string_view a, std::string_view b) {
  // char_traits<char> compares bytes as unsigned char; the result is narrowed to -1, 0 or 1.
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Returns a view into S itself, valid only as long as S's storage; an all-blank text gives an
// empty view.
std::string_view TrimView(std::string_view s) {
  size_t i = 0, e = s.size();
  while (i < e && Blank(s[i])) ++i;
  while (e > i && Blank(s[e - 1])) --e;
  return s.substr(i, e - i);
}
std::string Trim(std::string_view s) { return std::string(TrimView(s)); }
std::string TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && Blank(s[i])) ++i;
  return std::string(s.substr(i));
}
std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && Blank(s[e - 1])) --e;
  return std::string(s.substr(0, e));
}

// An empty Sub reports 0, and a match at the very start reports 1.
int Pos(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  const size_t p = s.find(sub);
  return p == std::string_view::npos ? 0 : static_cast<int>(p + 1);
}

bool ContainsText(std::string_view s, std::string_view sub) {
  // Also false when Sub is longer than S, before any scan.
  if (sub.empty() || sub.size() > s.size()) return false;
  // The places of the first byte, in either case, are found by memchr: in a
  // text that does not hold it (the rule) that is two scans, not a look at
  // every byte.
  const size_t end = s.size() - sub.size() + 1;  // candidate starts: [0, end)
  // The first place at or after From where C stands, End when none does.
  const auto find = [&](char c, size_t from) {
    const void* at = std::memchr(s.data() + from, c, end - from);
    return at == nullptr ? end : static_cast<size_t>(static_cast<const char*>(at) - s.data());
  };
  // Both cases of Sub's first byte. For a non-letter they are equal, and the second stream starts
  // at End, so it is never scanned.
  const char first[2] = {Low(sub[0]), Up(sub[0])};
  size_t next[2] = {find(first[0], 0), first[1] == first[0] ? end : find(first[1], 0)};
  for (;;) {
    // Takes the earlier of the two next candidates, so starts are tried in increasing order, each
    // once, and only the stream just used advances. For S = "xAbc" and Sub = "ab", End is 3: there
    // is no 'a', 'A' is at 1, and SameText("Ab", "ab") matches.
    const int k = next[1] < next[0] ? 1 : 0;
    const size_t i = next[k];
    if (i >= end) return false;
    if (SameText(s.substr(i, sub.size()), sub)) return true;
    next[k] = find(first[k], i + 1);
  }
}

// An index below 1 becomes 1 without shortening Count: Copy("abc", -5, 2) gives "ab". Count is cut
// to what remains: Copy("hello", 4, 10) gives "lo". An index past the end or Count <= 0 gives "".
std::string Copy(std::string_view s, int64_t index, int64_t count) {
  if (index < 1) index = 1;
  if (count <= 0 || index > static_cast<int64_t>(s.size())) return std::string();
  const size_t start = static_cast<size_t>(index - 1);
  return std::string(s.substr(start, static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(s.size() - start)))));
}

// With ignoreCase, both texts are upper-cased once and searched, but the pieces are still copied
// from S. ASCII upper-casing keeps every length, so positions in H are positions in S.
std::string StringReplaceAll(std::string_view s, std::string_view from, std::string_view to, bool ignoreCase) {
  // An empty From would match everywhere, so S is returned unchanged.
  if (from.empty()) return std::string(s);
  const std::string hay = ignoreCase ? UpperCase(s) : std::string();
  const std::string needle = ignoreCase ? UpperCase(from) : std::string();
  const std::string_view h = ignoreCase ? std::string_view(hay) : s;
  const std::string_view n = ignoreCase ? std::string_view(needle) : from;
  std::string out;
  size_t i = 0;
  // Matches do not overlap and To is never searched again: replacing "aa" in "aaa" gives To
  // followed by "a".
  for (size_t p; (p = h.find(n, i)) != std::string_view::npos; i = p + n.size()) {
    out.append(s.substr(i, p - i));
    out.append(to);
  }
  out.append(s.substr(i));
  return out;
}

// ------------------------------------------------------------------- files
bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a file counts and a dangling one does not. Anything
  // that is not a directory counts, devices and FIFOs included.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes are dropped, keeping a lone "/", and the parent is made first by recursion. The
// "slash > 0" test stops at the root, so "/a" does not recurse on an empty parent.
bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (DirectoryExists(p)) return true;
  const size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0 && !ForceDirectories(p.substr(0, slash))) return false;
  // EEXIST with a directory already there covers a concurrent creator; EEXIST with a file there
  // still fails. The 0777 mode is reduced by the process umask.
  return ::mkdir(p.c_str(), 0777) == 0 || (errno == EEXIST && DirectoryExists(p));
}

// Returns false with errno left by the system call. RenameFile below uses rename, which replaces
// an existing target.
bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

// Keeps the trailing "/" so a name can be appended directly; a path with no "/" gives "".
std::string ExtractFilePath(const std::string& path) {
  const size_t p = path.rfind('/');
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string ExtractFileName(const std::string& path) {
  const size_t p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Only a dot after the last "/" counts: "a.tar.gz" gives ".gz", "dir.d/file" gives "", and a name
// such as ".profile" is taken whole as its extension.
std::string ExtractFileExt(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return path.substr(dot);
}

// An empty path becomes "/".
std::string IncludeTrailingPathDelimiter(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

// Starts with 4096 bytes and doubles while getcwd reports ERANGE; any other error returns "".
std::string GetCurrentDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// stat rejects paths that are not regular files, directories included, before the stream is
// opened.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw EInOutError(Format("Cannot open file \"%s\". %s", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw EInOutError(Format("Cannot open file \"%s\". Not a file", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EInOutError(Format("Cannot open file \"%s\". %s", path, std::strerror(errno)));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EInOutError(Format("Cannot read file \"%s\". %s", path, std::strerror(errno)));
  return bytes;
}

// For a 1000-byte file and MaxBytes 256 it reads bytes 744-999. FileSize is the size at fstat time
// and can differ from how much was read.
std::vector<uint8_t> ReadFileTail(const std::string& path, uint64_t maxBytes, uint64_t& fileSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EInOutError(Format("Cannot open file \"%s\". %s", path, std::strerror(errno)));
  // Closer closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw EInOutError(Format("Cannot open file \"%s\". %s", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw EInOutError(Format("Cannot open file \"%s\". Not a file", path));
  fileSize = static_cast<uint64_t>(st.st_size);
  const uint64_t count = std::min(fileSize, maxBytes);
  const off_t start = static_cast<off_t>(fileSize - count);
  std::vector<uint8_t> bytes(static_cast<size_t>(count));
  size_t got = 0;
  // pread takes its own offset, so no seek is needed and a partial read continues where it
  // stopped.
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EInOutError(Format("Cannot read file \"%s\". %s", path, std::strerror(errno)));
    if (n == 0) break;  // the file shrank meanwhile: what was there
    got += static_cast<size_t>(n);
  }
  // Shrinks the result to what was actually read when the file got shorter.
  bytes.resize(got);
  return bytes;
}

namespace {

// These two constants fix the temporary names: WriteFileReplacing creates them, and
// RemoveAbandonedTemporaries matches only names of exactly this shape.
constexpr const char* kTemporaryMark = ".tmp-";
constexpr size_t kTemporarySuffix = 6;  // mkstemp's characters

// A new temporary file for Path, locked for as long as it is open, so that
// RemoveAbandonedTemporaries leaves it alone. Temp gets its name; -1 and
// errno set on failure. Where locks are not supported the file goes
// unlocked: RemoveAbandonedTemporaries cannot lock it either.
int CreateLockedTemporary(const std::string& path, std::string& temp) {
  // mkstemp fills the six X's in place and creates the file exclusively with mode 0600. Eight
  // attempts bound the retries when each new file is unlinked before it can be locked.
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = path + kTemporaryMark + std::string(kTemporarySuffix, 'X');
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return -1;
    struct stat st {};
    // The lock is taken blocking. A link count above zero means the name still stands. A failed
    // flock or fstat hands the file back as it is.
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink > 0) return fd;
    // Removed between its creation and the lock, as nobody held it yet.
    ::close(fd);
  }
  // EBUSY reports that every attempt lost its file.
  errno = EBUSY;
  return -1;
}

}  // namespace

void WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes, const std::string& newLike,
                        unsigned newMode) {
  const std::string folder = ExtractFilePath(path);
  // The result is not checked here; a folder that could not be made surfaces as mkstemp's error.
  if (!folder.empty()) ForceDirectories(folder);
  std::string temp;
  const int fd = CreateLockedTemporary(path, temp);
  if (fd < 0) throw EInOutError(Format("Cannot create file \"%s\". %s", path, std::strerror(errno)));
  // Fail records errno before close and unlink can change it, removes the temporary file, then
  // raises.
  auto fail = [&](bool open) {
    const std::string reason = std::strerror(errno);
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    throw EInOutError(Format("Cannot write file \"%s\". %s", path, reason));
  };
  // The temporary file is 0600 and the writer's: a save by another user
  // (root, say) must not take the file away from the account that runs the
  // switch, so it gets the mode and owner of what it replaces.
  struct stat like {};
  // Path's own mode and owner come first, then NewLike's; either must be a regular file to count.
  const bool known = (::stat(path.c_str(), &like) == 0 && S_ISREG(like.st_mode)) ||
                     (!newLike.empty() && ::stat(newLike.c_str(), &like) == 0 && S_ISREG(like.st_mode));
  if (known) {
    // Only root may give a file away; others keep at least the group if they can.
    if (::fchown(fd, like.st_uid, like.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), like.st_gid) != 0) {
      // Then the file is the writer's, as a new one would be.
    }
    // Only permission and special bits are copied; the file type bits are masked off.
    if (::fchmod(fd, like.st_mode & 07777) != 0) fail(true);
  } else if (::fchmod(fd, static_cast<mode_t>(newMode)) != 0) {
    fail(true);
  }
  size_t done = 0;
  // write may accept fewer bytes than asked; the loop continues from there and retries on EINTR.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(true);
    }
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename makes it visible under Path.
  if (::fsync(fd) != 0) fail(true);
  // Renamed while still open, so the lock covers the temporary name to its
  // end. The bytes are synced and in place by then: a close that fails loses
  // nothing.
  if (::rename(temp.c_str(), path.c_str()) != 0) fail(true);
  ::close(fd);
}

// The folder keeps its trailing "/" from ExtractFilePath, so it joins directly with each entry
// name; a path with no folder scans the current one. An unreadable folder counts as nothing
// removed.
int RemoveAbandonedTemporaries(const std::string& path) {
  const std::string folder = ExtractFilePath(path);
  const std::string prefix = ExtractFileName(path) + kTemporaryMark;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Only Path's name + ".tmp-" followed by exactly six characters qualifies, so Path itself and
    // other paths' temporaries are skipped.
    if (name.size() != prefix.size() + kTemporarySuffix || name.rfind(prefix, 0) != 0) continue;
    const std::string file = folder + name;
    // O_NOFOLLOW skips symbolic links, and O_NONBLOCK keeps a FIFO with a matching name from
    // blocking the open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Unlocked means its writer is gone; the name must still be this file.
    struct stat held {}, named {};
    // LOCK_NB fails at once while a writer holds the file. The lstat identity check skips a name
    // that by then refers to another file or to none. Only successful unlinks are counted.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(file.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
        ::unlink(file.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}
