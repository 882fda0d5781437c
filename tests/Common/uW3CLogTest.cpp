/*
 * Tests the W3C log helpers: AddW3CField appends a space and then the value, with blanks, control
 * bytes and DEL turned into "+", a short empty or blank value written as "-", and values over 1024
 * bytes cut and marked "[entry+cut]". BuildW3CLine lays out an entry's fields in the header's
 * order, and GetW3CLogHeader dates the header from the installed clock.
 */
#include "Common/uW3CLog.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/DateTime.h"

TEST(W3CLog, FieldTable) {
  struct Case {
    std::string value;
    std::string appended;
  };
  // The cut keeps the first 1024 bytes after mapping: "y z" plus 1030 x's keeps 3 + 1021 = 1024
  // bytes, and 1030 blanks become 1024 "+" rather than "-".
  const Case cases[] = {
      {"a b", " a+b"},
      {" a", " +a"},
      {"abc", " abc"},
      {"", " -"},
      {"   ", " -"},
      {"x\r\ny", " x++y"},  // a line break in a client text cannot start a forged line
      {"t\tab", " t+ab"},
      {"a\x7F" "b", " a+b"},
      {std::string(1024, 'x'), " " + std::string(1024, 'x')},
      {std::string(1025, 'x'), " " + std::string(1024, 'x') + "[entry+cut]"},
      {std::string(1030, ' '), " " + std::string(1024, '+') + "[entry+cut]"},
      {"y z" + std::string(1030, 'x'), " y+z" + std::string(1021, 'x') + "[entry+cut]"},
  };
  for (const auto& c : cases) {
    std::string line = "L";
    AddW3CField(line, c.value);
    EXPECT_EQ(line, "L" + c.appended) << '"' << c.value << '"';
  }
}

// Every byte value, in a value of one word and in each part of a longer one
// (two words and a tail): blanks, control characters and DEL become "+",
// any other byte stays.
TEST(W3CLog, EveryByteInEveryPartOfAField) {
  for (int b = 0; b < 256; ++b) {
    // Bytes 0x00 through 0x20 plus DEL, 34 values in all, must map to "+".
    const bool breaks = b <= ' ' || b == 0x7F;
    for (size_t size : {8, 19}) {
      // The positions sit at both ends of each 8-byte word and in the 3-byte tail of a 19-byte
      // value; for size 8 only 0 and 7 apply.
      for (size_t at : {0, 7, 8, 15, 16, 18}) {
        if (at >= size) continue;
        std::string value(size, 'x');
        value[at] = static_cast<char>(b);
        std::string expected = " " + value;
        if (breaks) expected[1 + at] = '+';
        std::string line;
        AddW3CField(line, value);
        EXPECT_EQ(line, expected) << "byte " << b << " at " << at << " of " << size;
      }
    }
  }
}

TEST(W3CLog, LineFieldsInOrder) {
  TW3CLogEntry e;
  e.Time = EncodeDateTime(2026, 3, 4, 5, 6, 7, 800);
  e.ClientIP = "10.0.0.9";
  e.SiteName = "www.a.com";
  e.ServerHost = "192.168.1.5";
  e.LocalIP = "127.0.0.1";
  e.Port = 8080;
  e.Method = "GET";
  e.Document = "/my dir/page.htm?a=1&b=2";
  e.Status = 200;
  e.BytesOut = 5120;
  e.BytesIn = 312;
  e.ElapsedMs = 12.5;  // half to even
  e.Version = "HTTP/1.1";
  e.HostWithPort = "www.a.com:8080";
  e.UserAgent = "Mozilla/4.0 (compatible)";
  e.Cookie = "-";
  e.Referer = "";
  // The "?" splits the document into stem and query fields, the blank in the path becomes "+", and
  // sc-win32-status is always 0.
  EXPECT_EQ(BuildW3CLine(e),
            "2026-03-04 05:06:07 10.0.0.9 - www.a.com 192.168.1.5 127.0.0.1 8080 GET /my+dir/page.htm a=1&b=2 200 0 "
            "5120 312 12 HTTP/1.1 www.a.com:8080 Mozilla/4.0+(compatible) - -");

  e.Document = "/plain";
  e.Status = 0;
  e.ElapsedMs = 13.5;
  e.BytesOut = std::numeric_limits<int64_t>::max();
  e.BytesIn = std::numeric_limits<int64_t>::min();
  e.Time = EncodeDateTime(2026, 12, 31, 23, 59, 58, 0);
  const std::string line = BuildW3CLine(e);
  EXPECT_EQ(line.substr(0, 20), "2026-12-31 23:59:58 ") << line;
  // A document without "?" gives "-" for the query, and the int64 extremes print in full with
  // their sign.
  EXPECT_NE(line.find(" GET /plain - 0 0 9223372036854775807 -9223372036854775808 14 "), std::string::npos) << line;
}

TEST(W3CLog, HeaderUsesTheClock) {
  ScopedManualClock clock(EncodeDateTime(2026, 12, 1, 23, 59, 58, 0));
  EXPECT_EQ(GetW3CLogHeader(),
            "#Software: Vantrell Switch 2.2.51\r\n#Version: 1.0\r\n#Date: 2026-12-01 23:59:58\r\n"
            "#Fields: date time c-ip cs-username s-sitename s-computername s-ip s-port cs-method cs-uri-stem "
            "cs-uri-query sc-status sc-win32-status sc-bytes cs-bytes time-taken cs-version cs-host "
            "cs(User-Agent) cs(Cookie) cs(Referer)");
}
