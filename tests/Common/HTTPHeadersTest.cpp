#include <gtest/gtest.h>

#include <random>

#include "Common/uHTTPHeaders.h"

namespace {

THTTPHeaders Lines(std::initializer_list<const char*> lines) {
  THTTPHeaders h;
  for (const char* l : lines) h.TStringList::Add(l);
  return h;
}

std::vector<std::string> Items(const THTTPHeaders& h) { return h.Items(); }

TEST(HTTPHeaders, NormalizeKeepsExactlyOneClosingEmptyLine) {
  THTTPHeaders h = Lines({"GET / HTTP/1.1", "", "Host: a"});
  h.Normalize();
  EXPECT_EQ(Items(h), (std::vector<std::string>{"GET / HTTP/1.1", "Host: a", ""}));

  THTTPHeaders empty;
  empty.Normalize();
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(empty.GetTextStr(), "");

  THTTPHeaders many = Lines({"", "HTTP/1.1 200 OK", "", "", "A: 1", "", ""});
  EXPECT_EQ(many.GetTextStr(), "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n");

  THTTPHeaders text;
  text.SetTextStr("GET / HTTP/1.1\rHost: a\nX: b\r\n\r\n");
  EXPECT_EQ(Items(text), (std::vector<std::string>{"GET / HTTP/1.1", "Host: a", "X: b", ""}));
}

TEST(HTTPHeaders, NamesAreTheTextBeforeTheFirstColonUntrimmed) {
  THTTPHeaders h = Lines({"Host: line0", "host:example", "Host :other", "NoColon", "X: a: b", ""});
  EXPECT_EQ(h.GetValue("Host"), "example");
  EXPECT_EQ(h.GetValue("Host "), "other");
  EXPECT_EQ(h.GetValue("x"), "a: b");
  EXPECT_EQ(h.GetHeaderName(3), "");
  EXPECT_EQ(h.GetHeaderName(4), "X");
  EXPECT_FALSE(h.HasHeader("Missing"));
  EXPECT_EQ(h.GetValue("Missing"), "");

  // Line 0 is never a header.
  THTTPHeaders first = Lines({"Host: a", ""});
  EXPECT_FALSE(first.HasHeader("Host"));
}

TEST(HTTPHeaders, SetValueReplacesTheFirstLineOrInsertsBeforeTheEnd) {
  THTTPHeaders h = Lines({"GET / HTTP/1.1", "via: y", "Via: z", ""});
  h.SetValue("Via", "x", false);
  EXPECT_EQ(Items(h), (std::vector<std::string>{"GET / HTTP/1.1", "via: y", "Via: z", ""}));
  h.SetValue("Via", "x", true);
  EXPECT_EQ(Items(h), (std::vector<std::string>{"GET / HTTP/1.1", "Via: x", "Via: z", ""}));
  h.SetHeader("New", "1");
  EXPECT_EQ(h[3], "New: 1");
  EXPECT_EQ(h[4], "");

  h.SetHeaderUnique("VIA", "w");
  EXPECT_EQ(Items(h), (std::vector<std::string>{"GET / HTTP/1.1", "VIA: w", "New: 1", ""}));

  h.AddLine("New: 2");
  EXPECT_EQ(h.GetJoinedValues("new"), "1, 2");
  EXPECT_TRUE(h.DeleteHeader("new"));
  EXPECT_EQ(h.GetValue("New"), "2");
  EXPECT_FALSE(h.DeleteHeader("Gone"));
  h.AddLine("New: 3");
  EXPECT_EQ(h.DeleteAllHeaders("NEW"), 2);
  EXPECT_EQ(h.GetTextStr(), "GET / HTTP/1.1\r\nVIA: w\r\n\r\n");
}

TEST(HTTPHeaders, AddHeadersKeepsNameAndValueAsWritten) {
  THTTPHeaders h = Lines({"GET / HTTP/1.1", "X-Tag: off", ""});
  TStringList rules;
  rules.Add("X-Tag: on");
  rules.Add("");
  rules.Add(":novalue");
  rules.Add("NoColon");
  rules.Add("X-New:v");
  h.AddHeaders(rules);
  EXPECT_EQ(Items(h), (std::vector<std::string>{"GET / HTTP/1.1", "X-Tag:  on", "X-New: v", ""}));
  // A head without its first line takes the lines and stays in form.
  THTTPHeaders empty;
  empty.AddHeaders(rules);
  EXPECT_EQ(Items(empty), (std::vector<std::string>{"X-Tag:  on", "X-New: v", ""}));
}

TEST(HTTPHeaders, FirstLine) {
  THTTPHeaders h;
  EXPECT_EQ(h.GetFirstLine(), "");
  h.SetFirstLine("GET /a HTTP/1.1");
  EXPECT_EQ(Items(h), (std::vector<std::string>{"GET /a HTTP/1.1", ""}));
  h.SetFirstLine("GET /b HTTP/1.1");
  EXPECT_EQ(h.GetFirstLine(), "GET /b HTTP/1.1");
  EXPECT_EQ(h.Count(), 2);
}

// Sets gathered and applied in one pass leave a head as the same calls one by
// one do: random heads and random sets over a few names in several spellings,
// with duplicates, lines without a value and names with a blank before ":".
TEST(HTTPHeaders, GatheredSetsLeaveTheHeadAsTheCallsOneByOne) {
  const char* const names[] = {"Via", "VIA", "via", "Host", "X-A", "x-a", "X-B", "Via ", "Connection"};
  const char* const values[] = {"1", "two words", "", " padded "};
  std::mt19937 random(7);
  const auto pick = [&random](const auto& list) { return list[random() % std::size(list)]; };
  THeadEdits edits;  // one for every round: its line slots are reused
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    THTTPHeaders start = Lines({"GET / HTTP/1.1"});
    for (int n = static_cast<int>(random() % 8); n > 0; --n) {
      start.TStringList::Add(std::string(pick(names)) + ":" + pick(values));
    }
    if (random() % 4 == 0) start.TStringList::Add("NoColon");
    start.Normalize();
    THTTPHeaders oneByOne = start;
    THTTPHeaders gathered = start;
    for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n) {
      const std::string name = pick(names);
      const std::string value = pick(values);
      switch (random() % 4) {
        case 0:
          oneByOne.SetHeaderUnique(name, value);
          edits.SetHeaderUnique(name, value);
          break;
        case 1:
          oneByOne.SetValue(name, value, true);
          edits.SetValue(name, value, true);
          break;
        case 2:
          oneByOne.SetValue(name, value, false);
          edits.SetValue(name, value, false);
          break;
        default: {
          // An operator's lines: name and value split at the first ":".
          const std::string other = pick(names);
          const std::string otherValue = std::string(" ") + pick(values);
          TStringList lines;
          lines.Add(name + ":" + value);
          lines.Add(other + ":" + otherValue);
          oneByOne.SetValue(name, value, true);
          oneByOne.SetValue(other, otherValue, true);
          edits.AddHeaders(lines);
        }
      }
    }
    edits.Apply(gathered);
    ASSERT_EQ(Items(gathered), Items(oneByOne));
  }
  // Nothing waits after an Apply, and Clear drops what waits.
  THTTPHeaders h = Lines({"GET / HTTP/1.1", "Via: a", ""});
  edits.SetHeaderUnique("Via", "b");
  EXPECT_TRUE(edits.Sets("VIA"));
  edits.Clear();
  EXPECT_FALSE(edits.Sets("Via"));
  edits.Apply(h);
  EXPECT_EQ(h.GetValue("Via"), "a");
}

}  // namespace
