#include "Common/uW3CLog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/SysUtils.h"

namespace {

constexpr size_t kMaxFieldLength = 1024;

bool BreaksField(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' || u == 0x7F;
}

}  // namespace

void AddW3CField(std::string& line, std::string_view value) {
  if (value.empty()) {
    line += " -";
    return;
  }
  line += ' ';
  const size_t start = line.size();
  // The whole value, cut afterwards: a copy whose length the compiler can
  // bound (by the cut) is inlined as a string instruction that takes longer
  // to start than a short field takes to copy by a call.
  line.append(value);
  const bool cut = value.size() > kMaxFieldLength;
  if (cut) line.resize(start + kMaxFieldLength);
  char* const field = line.data() + start;
  const size_t size = line.size() - start;
  // Most values hold no blank and no control character: whole words tell,
  // and only the others are looked at again.
  const std::string_view text(field, size);
  const size_t from = FirstWordWithByteBelowOrDel(text, ' ' + 1);
  if (std::any_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), BreaksField)) {
    if (!cut && TrimView(text).empty()) {
      line.resize(start);
      line += '-';
      return;
    }
    std::replace_if(field, field + size, BreaksField, '+');
  }
  if (cut) line += "[entry+cut]";
}

namespace {

// Value in decimal, zero-padded on the left to Width digits (non-negative),
// written at Out; returns the end.
char* PutPadded(char* out, int value, int width) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 15);
  for (int i = n; i < width; ++i) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Value (0..99) in two digits at Out; returns the end.
char* PutTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

// A number as its own field: as AddW3CField(line, IntToStr(value)) without
// the string between.
void AddW3CNumber(std::string& line, int64_t value) {
  char field[1 + std::numeric_limits<int64_t>::digits10 + 2];  // blank, sign, digits
  field[0] = ' ';
  const char* const end = std::to_chars(field + 1, field + sizeof field, value).ptr;
  line.append(field, static_cast<size_t>(end - field));
}

}  // namespace

std::string BuildW3CLine(const TW3CLogEntry& e) {
  int year, month, day, hour, minute, second, msec;
  DecodeDate(e.Time, year, month, day);
  DecodeTime(e.Time, hour, minute, second, msec);
  // Date and time go in as one piece: "yyyy-mm-dd hh:mm:ss".
  char stamp[96];
  char* p = PutPadded(stamp, year, 4);
  *p++ = '-';
  p = PutTwoDigits(p, month);
  *p++ = '-';
  p = PutTwoDigits(p, day);
  *p++ = ' ';
  p = PutTwoDigits(p, hour);
  *p++ = ':';
  p = PutTwoDigits(p, minute);
  *p++ = ':';
  p = PutTwoDigits(p, second);
  std::string line;
  line.reserve(256 + e.Document.size() + e.UserAgent.size() + e.Cookie.size() + e.Referer.size());
  line.append(stamp, p);

  std::string_view stem = e.Document;
  std::string_view query = "-";
  if (const size_t q = e.Document.find('?'); q != std::string_view::npos) {
    stem = e.Document.substr(0, q);
    query = e.Document.substr(q + 1);
  }
  // Round half to even, as the time-taken figures always were.
  const auto taken = static_cast<int64_t>(std::nearbyint(e.ElapsedMs));

  AddW3CField(line, e.ClientIP);
  AddW3CField(line, "-");
  AddW3CField(line, e.SiteName);
  AddW3CField(line, e.ServerHost);
  AddW3CField(line, e.LocalIP);
  AddW3CNumber(line, e.Port);
  AddW3CField(line, e.Method);
  AddW3CField(line, stem);
  AddW3CField(line, query);
  AddW3CNumber(line, e.Status);
  AddW3CField(line, "0");
  AddW3CNumber(line, e.BytesOut);
  AddW3CNumber(line, e.BytesIn);
  AddW3CNumber(line, taken);
  AddW3CField(line, e.Version);
  AddW3CField(line, e.HostWithPort);
  AddW3CField(line, e.UserAgent);
  AddW3CField(line, e.Cookie);
  AddW3CField(line, e.Referer);
  return line;
}

std::string GetW3CLogHeader() {
  return "#Software: Vantrell Switch 2.2.51\r\n"
         "#Version: 1.0\r\n"
         "#Date: " + DateTimeToStr(Now()) + "\r\n"
         "#Fields: date time c-ip cs-username s-sitename s-computername s-ip s-port cs-method cs-uri-stem "
         "cs-uri-query sc-status sc-win32-status sc-bytes cs-bytes time-taken cs-version cs-host "
         "cs(User-Agent) cs(Cookie) cs(Referer)";
}
