// Texts of a settings file written elsewhere that would break a head line:
// the load drops each with one event-log text and keeps everything else.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/uDomainHandler.h"
#include "Common/uLoadBalancingClasses.h"

namespace {

// One domain with one path, one cluster with one server, all enabled.
void BuildBase(TDomainHandler& h) {
  // Names every record the event texts mention: domain 'a.example', path '/app' with target
  // '/inner', cluster 'pool'. It also sets one request header rule, which the NUL case shows is
  // left untouched.
  TDomain* d = h.AddDomain();
  d->DomainName = "a.example";
  d->RequestHeadersToAdd.SetText("X-A: 1\r\n");
  TVirtualPath* p = d->AddVirtualPath();
  p->SetPath("/app");
  p->SetTargetPath("/inner");
  auto pool = h.ServerClusters->Add();
  pool->Name = "pool";
  TServer::Create(*pool)->ServerName = "one";
}

// Each case corrupts one text, saves the handler and loads the bytes into a new one. The list that
// LoadFromStream returns must equal the expected event texts exactly, so no other text may be
// dropped. The check then shows what replaced the text and whether its record is still enabled.
TEST(ConfigTexts, ALoadDropsHeadTextsThatHoldALineBreak) {
  using Edit = std::function<void(TDomainHandler&)>;
  const struct {
    const char* what;
    Edit set;    // on the configuration that is written
    Edit check;  // on the one loaded from it
    std::vector<std::string> dropped;
  } cases[] = {
      {"gate name", [](TDomainHandler& h) { h.GateName = "Gate\r\nX-Injected: yes"; },
       [](TDomainHandler& h) { EXPECT_EQ(h.GateName, "Vantrell Switch"); },
       {"Settings: Server name dropped, it holds CR, LF or NUL"}},
      {"caller IP header names", [](TDomainHandler& h) { h.CustomCallerIPHeaders = "X-Real\r\nX-Evil: 1;rln"; },
       [](TDomainHandler& h) { EXPECT_EQ(h.CustomCallerIPHeaders, ""); },
       {"Settings: Custom caller IP headers dropped, it holds CR, LF or NUL"}},
      {"domain name", [](TDomainHandler& h) { h.Domains[0]->DomainName = "a.example\r\nX: 1"; },
       [](TDomainHandler& h) {
         // Dropping the domain name also disables the domain, as the second half of the event text
         // records.
         EXPECT_EQ(h.Domains[0]->DomainName, "");
         EXPECT_FALSE(h.Domains[0]->Enabled);
       },
       {"Settings: Domain 1: Domain name dropped, it holds CR, LF or NUL; Domain 1 disabled"}},
      {"domain host replace", [](TDomainHandler& h) { h.Domains[0]->DefaultHostReplace = "in\nX: 1"; },
       [](TDomainHandler& h) {
         // A host replace that is dropped leaves the domain enabled.
         EXPECT_EQ(h.Domains[0]->DefaultHostReplace, "");
         EXPECT_TRUE(h.Domains[0]->Enabled);
       },
       {"Settings: Domain 1 (a.example): Host replace dropped, it holds CR, LF or NUL"}},
      {"a header rule with NUL (a list's lines hold no line break)",
       [](TDomainHandler& h) { h.Domains[0]->ResponseHeadersToAdd.SetText(std::string("X-B: 2\r\nX-C: \0 3\r\n", 18)); },
       [](TDomainHandler& h) {
         EXPECT_EQ(h.Domains[0]->ResponseHeadersToAdd.Text(), "X-B: 2\r\n");
         EXPECT_EQ(h.Domains[0]->RequestHeadersToAdd.Text(), "X-A: 1\r\n");
       },
       {"Settings: Domain 1 (a.example): Add to/replace response header line 2 dropped, it holds CR, LF or NUL"}},
      {"path", [](TDomainHandler& h) { h.Domains[0]->VirtualPaths[0]->Path = "/app\r\nX: 1"; },
       [](TDomainHandler& h) {
         // A dropped path falls back to "/" and disables the path, while its domain stays enabled.
         EXPECT_EQ(h.Domains[0]->VirtualPaths[0]->Path, "/");
         EXPECT_FALSE(h.Domains[0]->VirtualPaths[0]->Enabled);
         EXPECT_TRUE(h.Domains[0]->Enabled);
       },
       {"Settings: Domain 1 (a.example), virtual path 1: Path dropped, it holds CR, LF or NUL; Domain 1 "
        "(a.example), virtual path 1 disabled"}},
      {"path replace", [](TDomainHandler& h) { h.Domains[0]->VirtualPaths[0]->PathReplace = "/b\r\nX: 1"; },
       [](TDomainHandler& h) {
         // A dropped path replace empties the field and disables the path.
         EXPECT_EQ(h.Domains[0]->VirtualPaths[0]->PathReplace, "");
         EXPECT_FALSE(h.Domains[0]->VirtualPaths[0]->Enabled);
       },
       {"Settings: Domain 1 (a.example), virtual path 1 (/app): Path replace / Redirect URL dropped, it holds CR, "
        "LF or NUL; Domain 1 (a.example), virtual path 1 (/app) disabled"}},
      {"path host replace", [](TDomainHandler& h) { h.Domains[0]->VirtualPaths[0]->HostReplace = std::string("h\0x", 3); },
       [](TDomainHandler& h) {
         // A dropped host replace keeps the path enabled and leaves its path replace as it was.
         EXPECT_EQ(h.Domains[0]->VirtualPaths[0]->HostReplace, "");
         EXPECT_TRUE(h.Domains[0]->VirtualPaths[0]->Enabled);
         EXPECT_EQ(h.Domains[0]->VirtualPaths[0]->PathReplace, "/inner");
       },
       {"Settings: Domain 1 (a.example), virtual path 1 (/app): Host replace dropped, it holds CR, LF or NUL"}},
      {"the check's host, agent and document",
       [](TDomainHandler& h) {
         // All three check texts of the cluster break a line, and each is dropped with its own
         // event. The events come as host name, document, then user agent, which is not the order
         // they are set in here.
         TServerCluster& c = *h.ServerClusters->GetCluster(0);
         c.HostName = "c\r\nX: 1";
         c.UserAgent = "UA\nX: 1";
         c.Document = "/up\r";
       },
       [](TDomainHandler& h) {
         TServerCluster& c = *h.ServerClusters->GetCluster(0);
         EXPECT_EQ(c.HostName, "");
         EXPECT_EQ(c.UserAgent, "");
         EXPECT_EQ(c.Document, "");
       },
       {"Settings: Server cluster 1 (pool): Host name dropped, it holds CR, LF or NUL",
        "Settings: Server cluster 1 (pool): Document dropped, it holds CR, LF or NUL",
        "Settings: Server cluster 1 (pool): User Agent dropped, it holds CR, LF or NUL"}},
      // Kept: other control bytes in a head text, and texts that only reach
      // log lines (the pages refuse both on save).
      {"kept", [](TDomainHandler& h) {
         // A tab is not CR, LF or NUL, so it stays. The user name and the cluster name keep their
         // line breaks, and the expected event list is empty.
         h.GateName = "Gate\tName";
         h.Username = "Admin\r\nx";
         h.ServerClusters->GetCluster(0)->Name = "pool\r\n";
       },
       [](TDomainHandler& h) {
         EXPECT_EQ(h.GateName, "Gate\tName");
         EXPECT_EQ(h.Username, "Admin\r\nx");
         EXPECT_EQ(h.ServerClusters->GetCluster(0)->Name, "pool\r\n");
         EXPECT_TRUE(h.Domains[0]->Enabled);
         EXPECT_TRUE(h.Domains[0]->VirtualPaths[0]->Enabled);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TDomainHandler written;
    // Each case starts from a fresh base tree, so an edit made by one case cannot reach the next.
    BuildBase(written);
    c.set(written);
    StreamWriter w;
    written.SaveToStream(w);
    TDomainHandler loaded;
    EXPECT_EQ(loaded.LoadFromStream(w.Bytes()), c.dropped);
    c.check(loaded);
  }
}

}  // namespace
