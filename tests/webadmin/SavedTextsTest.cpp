// Texts the engine puts into head or log lines, posted with line breaks or
// other control characters through each page that edits them: the save is
// refused with the field named, and nothing is written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/uDomainClasses.h"
#include "Common/uDomainHandler.h"
#include "Common/uLoadBalancingClasses.h"
#include "tests/webadmin/WebAdminFixture.h"

namespace {

using web::TestBrowser;

class SavedTexts : public WebAdminFixture {
 protected:
  SavedTexts() {
    WriteSettings([](TDomainHandler& h) {
      TDomain* d = h.AddDomain();
      d->DomainName = "a.example";
      d->DefaultTargetAddress = "10.0.0.1";
      TVirtualPath* p = d->AddVirtualPath();
      p->SetPath("/app");
      auto pool = h.ServerClusters->Add();
      pool->Name = "pool";
      pool->VerifyMethod = 1;  // the check's host, document and agent are editable
      auto server = TServer::Create(*pool);
      server->ServerName = "one";
      server->ServerAddress = "10.0.0.2";
    });
  }
};

TEST_F(SavedTexts, ControlCharactersAreRefusedOnSave) {
  using Edit = std::function<void(TestBrowser&)>;
  const auto typeInto = [](const char* id, std::string text) {
    return [id, text](TestBrowser& b) { b.type(id, text); };
  };
  const struct {
    const char* page;  // the menu item
    const char* open;  // then the page's link to the edited record
    Edit edit;
    const char* where;
  } cases[] = {
      {"IMGGENERAL", nullptr, typeInto("EDTGATENAME", "Gate\r\nX-Injected: yes"), "Server name"},
      {"IMGGENERAL", nullptr, typeInto("EDTCUSTOMCALLERIPHEADER", "X-Real\r\nX-Evil: 1;rln"),
       "Custom caller IP headers"},
      {"IMGGENERAL", nullptr, typeInto("EDTUSERNAME", "Admin\x1b"), "Login name"},
      {"IMGDOMAINS", "GRDDOMAINS_R1C3", typeInto("EDTDEFAULTHOSTREPLACE", "in.example\nX-Host: 1"),
       "Domain 1 (a.example): Host replace"},
      {"IMGDOMAINS", "GRDDOMAINS_R1C3", typeInto("EDTDOMAINNAME", "a.example\r"), "Domain 1: Domain name"},
      {"IMGDOMAINS", "GRDDOMAINS_R1C3",
       [](TestBrowser& b) { b.async("IWLABEL13.DoOnAsyncClick", "sender=R1C4&state=1&s=/b%0D%0AX-P%3A%201"); },
       "Domain 1 (a.example), virtual path 1 (/app): Path replace / Redirect URL"},
      {"IMGDOMAINS", "GRDDOMAINS_R1C3",
       [](TestBrowser& b) { b.async("IWLABEL13.DoOnAsyncClick", "sender=R1C3&state=1&s=h%0AX-H%3A%201"); },
       "Domain 1 (a.example), virtual path 1 (/app): Host replace"},
      // Lines of a header rule memo are separate rules; other control bytes in one are refused.
      {"IMGDOMAINS", "GRDDOMAINS_R1C3",
       [](TestBrowser& b) {
         ASSERT_TRUE(b.click("FRAMEMAINMENU_IMGDOMAINSHEADERS"));
         b.type("MMADDREQUEST", "X-A: 1\r\nX-B: 2\x0b");
       },
       "Domain 1 (a.example): Add to/replace request header"},
      {"IMGSERVERCLUSTER", "GRDSERVERCLUSTERS_R1C5", typeInto("EDTHOSTNAME", "check.example\r\nX-C: 1"),
       "Server cluster 1 (pool): Host name"},
      {"IMGSERVERCLUSTER", "GRDSERVERCLUSTERS_R1C5", typeInto("EDTUSERAGENT", "Agent\nX-C: 1"),
       "Server cluster 1 (pool): User Agent"},
      {"IMGSERVERCLUSTER", "GRDSERVERCLUSTERS_R1C5", typeInto("EDTDOCUMENT", "/up\r\n"),
       "Server cluster 1 (pool): Document"},
      {"IMGSERVERCLUSTER", "GRDSERVERCLUSTERS_R1C5",
       typeInto("GRDSERVERS_R1C3", "10.0.0.2\r\n2024-01-01 00:00:00|forged line"),
       "Server cluster 1 (pool), server 1 (one): Server address"},
  };
  const std::vector<uint8_t> before = FileBytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    TestBrowser b = OpenMenu(c.page);
    if (c.open) {
      ASSERT_TRUE(b.click(c.open));
    }
    c.edit(b);
    const int reloadsBefore = reloads;
    ASSERT_TRUE(b.click("BTNSAVESETTINGS"));
    // The domain page's own check may have shown its warning first.
    const std::vector<std::string> alerts = b.alerts();
    EXPECT_EQ(alerts.empty() ? "" : alerts.back(),
              std::string(c.where) + ": control characters (such as line breaks) are not allowed");
    EXPECT_FALSE(b.shown("LBLSAVED"));
    EXPECT_EQ(reloads, reloadsBefore);
    EXPECT_EQ(FileBytes(), before);
  }
}

}  // namespace
