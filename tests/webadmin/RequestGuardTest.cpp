// Who may use a session and which requests the administration answers: a
// session id is worth nothing to another address or after the login, a host
// name is refused while no password is set, a post from a page of another
// site is refused, and no page may be framed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/uDomainHandler.h"
#include "platform/DateTime.h"
#include "tests/webadmin/WebAdminFixture.h"

namespace {

using web::TestBrowser;

const char* const HostRefusal =
    "Forbidden: until a password is set, the administration answers only at an address or localhost";
const char* const CrossSiteRefusal = "Forbidden: a post from a page of another site";

class RequestGuard : public WebAdminFixture {
 protected:
  // A post of the login page's own hidden fields with a session id, as a
  // form of another page would send it from Peer's browser.
  web::HttpResponse PostSession(const std::string& id, const std::string& peer) {
    web::HttpRequest post;
    post.method = "POST";
    post.peerAddress = peer;
    post.form = {{"VT_SESSION", id}, {"VT_TRACK", "0"}, {"VT_EVENT", ""}, {"VT_EVENTPARAM", ""}};
    return Server().handle(post);
  }
};

// The planted session: a stranger on another address of the machine opens a
// session and has the administrator's browser post it before the login.
TEST_F(RequestGuard, APlantedOrSeenSessionIdOpensNothing) {
  WriteSettings([](TDomainHandler& h) { h.Password = "pw"; });
  TestBrowser stranger = Browser("127.0.0.2");
  stranger.get("/");
  const std::string planted = stranger.sessionId();
  ASSERT_EQ(planted.size(), 32u);
  // Posted from the administrator's address, the id is no session.
  web::HttpResponse r = PostSession(planted, "127.0.0.1");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/");

  TestBrowser admin = Browser();
  admin.get("/");
  const std::string before = admin.sessionId();
  admin.type("EDTUSERNAME", "Admin");
  admin.type("EDTPASSWORD", "pw");
  ASSERT_TRUE(admin.click("BTNLOGIN"));
  ASSERT_EQ(admin.title(), "Vantrell - Web Admin [Main]");
  const std::string after = admin.sessionId();
  EXPECT_EQ(after.size(), 32u);
  EXPECT_NE(after, before);
  // The id from before the login has ended; the new one goes on.
  EXPECT_EQ(PostSession(before, "127.0.0.1").status, 302);
  // The new id, seen by the stranger (a log, a shoulder), works only from
  // the administrator's address: a stale track gets no page either.
  r = PostSession(after, "127.0.0.2");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body.find("GENERAL"), std::string::npos);
  ASSERT_TRUE(admin.click("FRAMEMAINMENU_IMGGENERAL"));
  EXPECT_EQ(admin.title(), "Vantrell - Web Admin [General settings]");
}

// A new login of the same session (after a logout) gives another id, and the
// download copies named by the ended id go with it.
TEST_F(RequestGuard, EachLoginEndsTheIdAndItsDownloadCopies) {
  TestBrowser b = LoggedIn();
  const std::string first = b.sessionId();
  const std::string copy = Folder() + "Files/0_" + first + "_vt.txt";
  WriteWholeFile(copy, "x");
  ASSERT_TRUE(b.click("FRAMEMAINMENU_IMGLOGOUT"));
  ASSERT_EQ(b.title(), "Vantrell - Web Admin [Login]");
  EXPECT_EQ(b.sessionId(), first);
  b.type("EDTUSERNAME", "Admin");
  ASSERT_TRUE(b.click("BTNLOGIN"));
  ASSERT_EQ(b.title(), "Vantrell - Web Admin [Main]");
  EXPECT_NE(b.sessionId(), first);
  EXPECT_FALSE(FileExists(copy));
  EXPECT_EQ(Server().sessionCount(), 1u);
}

// DNS rebinding: a name that resolves to this machine reaches the
// administration from a stranger's page in the administrator's browser.
TEST_F(RequestGuard, WithoutAPasswordOnlyAddressesAndLocalhostAreAnswered) {
  const struct {
    const char* host;  // nullptr: no Host line
    bool name;         // refused while the password is empty
  } cases[] = {
      {nullptr, false},
      {"127.0.0.1", false},
      {"127.0.0.1:19721", false},
      {"10.0.0.5:80", false},
      {"localhost", false},
      {"LocalHost:8080", false},
      {"[::1]", false},
      {"[::1]:19721", false},
      {"rebind.attacker.example", true},
      {"rebind.attacker.example:19721", true},
      {"localhost.attacker.example", true},
      {"127.0.0.1.attacker.example", true},
      {"127.0.0.1:19721.attacker.example", true},
      {"[::1].attacker.example", true},
      {"[::1", true},
      {"[attacker.example]:80", true},
      {"localhost:", true},
      {"localhost:80:81", true},
  };
  for (const char* password : {"", "pw"}) {
    WriteSettings([&](TDomainHandler& h) { h.Password = password; });
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.host ? c.host : "(none)") + " password '" + password + "'");
      TestBrowser b = Browser();
      if (c.host) b.setHeader("Host", c.host);
      b.get("/");
      const bool refused = c.name && std::string(password).empty();
      EXPECT_EQ(b.status(), refused ? 403 : 200);
      if (refused) {
        EXPECT_EQ(b.response().body, HostRefusal);
      } else {
        EXPECT_EQ(b.title(), "Vantrell - Web Admin [Login]");
      }
    }
  }
}

// A session opened at the address is no way in by a name either, and a flood
// of refusals costs one event line a minute.
TEST_F(RequestGuard, AHostNameIsRefusedForPostsTooAndLoggedOnceAMinute) {
  ScopedManualClock clock;
  TestBrowser b = Browser("127.0.0.1");
  b.get("/");
  const std::string id = b.sessionId();
  b.setHeader("Host", "rebind.attacker.example:19721");
  b.type("EDTUSERNAME", "Admin");
  b.click("BTNLOGIN");
  EXPECT_EQ(b.status(), 403);
  EXPECT_EQ(b.response().body, HostRefusal);
  EXPECT_FALSE(Server().findSession(id)->authenticated());
  for (int i = 0; i < 3; ++i) b.get("/");
  clock.clock().Advance(60000);
  b.get("/");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Web Admin : Refused a request from 127.0.0.1 by a host name: no password is set",
                            "Web Admin : Refused a request from 127.0.0.1 by a host name: no password is set (3 "
                            "more refused since the last line)",
                        }));
}

TEST_F(RequestGuard, PostsFromPagesOfAnotherHostAreRefused) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  } cases[] = {
      {"no Origin, no Referer (no browser)", {{"Host", "127.0.0.1:19721"}}, false},
      {"its own page", {{"Host", "127.0.0.1:19721"}, {"Origin", "http://127.0.0.1:19721"}}, false},
      {"its own page, Referer only", {{"Host", "127.0.0.1:19721"}, {"Referer", "http://127.0.0.1:19721/"}}, false},
      {"host compared without port and case",
       {{"Host", "LOCALHOST:19721"}, {"Origin", "http://localhost:8080"}}, false},
      {"IPv6 literal", {{"Host", "[::1]:19721"}, {"Origin", "http://[::1]:19721"}}, false},
      {"another site", {{"Host", "127.0.0.1:19721"}, {"Origin", "http://evil.example"}}, true},
      {"another site, Referer only", {{"Host", "127.0.0.1:19721"}, {"Referer", "http://evil.example/x.html"}}, true},
      {"Origin counts before Referer",
       {{"Host", "127.0.0.1:19721"}, {"Origin", "http://evil.example"}, {"Referer", "http://127.0.0.1:19721/"}}, true},
      {"opaque origin", {{"Host", "127.0.0.1:19721"}, {"Origin", "null"}}, true},
      {"a name that starts with the address",
       {{"Host", "127.0.0.1:19721"}, {"Origin", "http://127.0.0.1.evil.example"}}, true},
      {"user information before the host",
       {{"Host", "127.0.0.1:19721"}, {"Origin", "http://127.0.0.1@evil.example"}}, true},
      {"another IPv6 literal", {{"Host", "[::1]:19721"}, {"Origin", "http://[::2]:19721"}}, true},
      {"no Host to compare with", {{"Origin", "http://127.0.0.1:19721"}}, true},
      // Through a switch domain the host the browser used is in VTOrigURL.
      {"through the switch, its public name",
       {{"Host", "127.0.0.1:9000"}, {"VTOrigURL", "public.example 80 /admin/"}, {"Origin", "https://public.example"}},
       false},
      {"through the switch, another site",
       {{"Host", "127.0.0.1:9000"}, {"VTOrigURL", "public.example 80 /admin/"}, {"Origin", "http://evil.example"}},
       true},
      {"through the switch, the inner host",
       {{"Host", "127.0.0.1:9000"}, {"VTOrigURL", "public.example 80 /admin/"}, {"Origin", "http://127.0.0.1:9000"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestBrowser b = Browser();
    b.get("/");
    for (const auto& [name, value] : c.headers) b.setHeader(name, value);
    b.type("EDTUSERNAME", "Admin");
    b.click("BTNLOGIN");
    if (c.refused) {
      EXPECT_EQ(b.status(), 403);
      EXPECT_EQ(b.response().body, CrossSiteRefusal);
      EXPECT_FALSE(b.session()->authenticated());
    } else {
      EXPECT_EQ(b.status(), 200);
      EXPECT_EQ(b.title(), "Vantrell - Web Admin [Main]");
    }
  }
  // A page is still shown to a link from anywhere.
  TestBrowser b = Browser();
  b.setHeader("Referer", "http://evil.example/");
  b.get("/");
  EXPECT_EQ(b.title(), "Vantrell - Web Admin [Login]");
}

TEST_F(RequestGuard, NoPageMayBeFramed) {
  WriteSettings([](TDomainHandler& h) { h.AllowAccessToStatus = true; });
  TestBrowser status = Browser();
  status.get("/?status");
  TestBrowser admin = Browser();
  admin.get("/");
  std::vector<std::pair<std::string, web::HttpResponse>> pages = {{"public status", status.response()},
                                                                  {"login", admin.response()}};
  admin.type("EDTUSERNAME", "Admin");
  admin.click("BTNLOGIN");
  pages.emplace_back("main", admin.response());
  admin.click("FRAMEMAINMENU_IMGGENERAL");
  pages.emplace_back("general settings", admin.response());
  for (const auto& [what, r] : pages) {
    SCOPED_TRACE(what);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'");
  }
}

}  // namespace
