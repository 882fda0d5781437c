// The replies the switch writes itself, byte for byte, and the requests it
// forwards to a server cluster.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "Common/uLoadBalancingClasses.h"
#include "platform/SysUtils.h"
#include "tests/Common/ClientRoadFixture.h"
#include "tests/Common/TempFolder.h"

namespace roadtest {
namespace {

// Each helper takes the write lock of Handler().Synchronizer before changing the handler's
// domains, paths or clusters, because the host's client threads are running and read that
// configuration.
class ClientReplies : public RoadFixture {
 protected:
  // What the switch answers to Request (it closes after every direct reply).
  std::string Reply(const std::string& request) {
    Client client(Port());
    client.Send(request);
    return client.ReadUntilClose();
  }
  // Returns the new path so a test can set its redirect, cluster or other fields after adding it.
  TVirtualPath* AddPath(TDomain* domain, const std::string& path) {
    WriteLockGuard g(Handler().Synchronizer);
    TVirtualPath* p = domain->AddVirtualPath();
    p->Path = path;
    return p;
  }
  std::shared_ptr<TServerCluster> AddCluster(const std::string& name) {
    WriteLockGuard g(Handler().Synchronizer);
    auto cluster = Handler().ServerClusters->Add();
    cluster->Name = name;
    return cluster;
  }
  // The server is named from its port, so port 8080 gives "S8080". Capacity is 1 and the server is
  // enabled. Passing online as false gives a cluster with no usable server, which the 500 test
  // relies on.
  TServer& AddServer(TServerCluster& cluster, int port, bool online = true) {
    WriteLockGuard g(Handler().Synchronizer);
    auto server = TServer::Create(cluster);
    server->ServerName = "S" + IntToStr(port);
    server->ServerAddress = "127.0.0.1";
    server->ServerPort = port;
    server->Capacity = 1;
    server->Enabled = true;
    server->Online = online;
    return *server;
  }
};

// Extra is placed before the blank line that ends the head, so each extra header must end with its
// own "\r\n". For example, Get("/", "h") gives "GET / HTTP/1.1\r\nHost: h\r\n\r\n".
std::string Get(const std::string& path, const std::string& host, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// Neither request reaches the back end. A host no domain matches gets 404. The agent string gets
// 403, written in the request's own version (HTTP/1.0 here).
TEST_F(ClientReplies, UnmatchedForbiddenAndCircular) {
  ScriptedBackend backend(Answer(Ok("x")));
  AddDomain("www.a.com", backend.Port());
  EXPECT_EQ(Reply(Get("/", "www.other.com")), "HTTP/1.1 404 Not Found\r\n\r\n");
  EXPECT_EQ(Reply("GET / HTTP/1.0\r\nHost: www.a.com\r\nUser-Agent: Mozilla DTS Agent 2\r\n\r\n"),
            "HTTP/1.0 403 Forbidden\r\n\r\n");
  EXPECT_TRUE(Logged("Refused access by DTS Agent : Host=www.a.com, Doc=/, Port=" + IntToStr(Port()) +
                     ", CallerIP=127.0.0.1"));
  EXPECT_TRUE(Logged("Unmatched request, killed connection. Host=www.other.com, Doc=/"));
  EXPECT_TRUE(backend.Heads().empty());
  // The access-log line of a direct reply has no status.
  ASSERT_TRUE(Idle());
  ASSERT_EQ(W3C().size(), 2u);
  for (const std::string& line : W3C()) EXPECT_NE(line.find(" GET / - 0 0 "), std::string::npos) << line;
}

// The Host value carries an escape sequence and a control byte.
TEST_F(ClientReplies, ClientTextCannotForgeEventLines) {
  // Controls in a header value are refused before any line names them.
  EXPECT_EQ(Reply("GET / HTTP/1.1\r\nHost: www.x\x1b[31m.com\x01\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\n\r\n");
  // No log line may contain the escape byte, so client text cannot inject terminal codes into the
  // event log.
  for (const std::string& line : Log()) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

// Mode 1 with the pattern 127.0.0.* matches the loopback client, so every request is denied.
// Back-end port 1 is never dialled. The cases show what each action sends: action 0 sends 403,
// action 2 closes with no bytes, and action 3 sends the file or a not-found text under 200.
TEST_F(ClientReplies, RefusalsByDenyAction) {
  TempFolder folder;
  const std::string denyFile = folder.Path() + "denied.htm";
  std::ofstream(denyFile, std::ios::binary) << "<b>no</b>";
  struct Case {
    uint8_t action;
    std::string file;
    std::string reply;
  };
  const Case cases[] = {
      {0, "", "HTTP/1.1 403 Forbidden\r\n\r\n"},
      {2, "", ""},
      {3, denyFile, "HTTP/1.1 200 OK\r\n\r\n<b>no</b>"},
      {3, folder.Path() + "missing.htm", "HTTP/1.1 200 OK\r\n\r\nFile [" + folder.Path() + "missing.htm] not found\r\n"},
  };
  // Each action is checked both on a bare domain and on a request that goes through a virtual
  // path. The "REFUSED VPath" log line comes from the second kind.
  for (bool byPath : {false, true}) {
    for (const Case& c : cases) {
      // The domains are rebuilt for every case, so no earlier restrictor settings carry over.
      ClearDomains();
      TDomain* domain = AddDomain("www.a.com", 1);
      if (byPath) AddPath(domain, "/app");
      domain->IPRestrictor.Mode = 1;
      domain->IPRestrictor.IPNumbers.Add("127.0.0.*");
      domain->IPRestrictor.RequestDeniedAction = c.action;
      domain->IPRestrictor.FileName = c.file;
      EXPECT_EQ(Reply(Get("/app/x", "www.a.com")), c.reply) << int(c.action) << (byPath ? " by path" : "");
    }
  }
  EXPECT_TRUE(Logged("RequestDeniedAction : Send File"));
  EXPECT_TRUE(Logged("Request REFUSED VPath. Host=www.a.com, Doc=/app/x"));
}

// /app without a trailing slash gets a 301 to /app/. A relative PathReplace gets a 302 to the
// request's Host plus PathReplace and a slash; the rest of the path ("page") is not kept. An
// absolute PathReplace marked permanent is sent as it is, with 301.
TEST_F(ClientReplies, Redirects) {
  TDomain* domain = AddDomain("www.a.com", 1);
  AddPath(domain, "/app");
  TVirtualPath* moved = AddPath(domain, "/old");
  moved->Redirect = true;
  moved->PathReplace = "/new.dir/place";
  TVirtualPath* away = AddPath(domain, "/away");
  away->Redirect = true;
  away->PermanentRedirect = true;
  away->PathReplace = "http://elsewhere/x.htm";
  // The port is part of the Host value, so each Location echoes it back.
  const std::string host = "www.a.com:" + IntToStr(Port());
  EXPECT_EQ(Reply(Get("/app", host)),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: http://" + host + "/app/\r\nConnection: Close\r\n\r\n");
  EXPECT_EQ(Reply(Get("/old/page", host)),
            "HTTP/1.1 302 Found\r\nLocation: http://" + host + "/new.dir/place/\r\nConnection: Close\r\n\r\n");
  EXPECT_EQ(Reply(Get("/away/y", host)),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere/x.htm\r\nConnection: Close\r\n\r\n");
  EXPECT_TRUE(Logged("Redirecting VPath from /app to http://" + host + "/app/"));

  {
    WriteLockGuard g(Handler().Synchronizer);
    domain->ForcedHTTPtoHTTPS = true;
  }
  // A forced switch to HTTPS keeps the Host exactly as sent, including port 8080, along with the
  // full path and query, and answers 302.
  EXPECT_EQ(Reply(Get("/page.htm?q=1", "www.a.com:8080")),
            "HTTP/1.1 302 Found\r\nLocation: https://www.a.com:8080/page.htm?q=1\r\nConnection: Close\r\n\r\n");
}

// Everything a client reads from Fd until the end, and whether the end was a
// clean close rather than a reset (or the receive limit of the raw peer).
std::pair<std::string, bool> ReadToTheEnd(int fd) {
  std::string data;
  // 64 KiB per recv keeps the number of calls small for replies of over a megabyte.
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A zero return is the peer's orderly close (FIN).
    if (n == 0) return {data, true};
    // A negative return is a reset or other receive error, which counts as an unclean end.
    if (n < 0) return {data, false};
    data.append(buf, static_cast<size_t>(n));
  }
}

// A reply of the switch's own while the client still sends a body the switch
// never reads: a close with that input unread would reset the connection,
// and the client could lose the reply. It reads the whole reply and a clean
// close, every time.
TEST_F(ClientReplies, ReplyReachesAClientStillSendingItsBody) {
  // The page is built past 1,000,000 bytes so that the reply outlasts the socket buffers while the
  // client is still sending.
  TempFolder folder;
  const std::string denyFile = folder.Path() + "denied.htm";
  std::string page;
  while (page.size() < 1000000) page += "<p>denied " + std::to_string(page.size()) + "</p>";
  std::ofstream(denyFile, std::ios::binary) << page;
  TDomain* domain = AddDomain("www.a.com", 1);
  TVirtualPath* moved = AddPath(domain, "/old");
  moved->Redirect = true;
  moved->PathReplace = "/new.dir/place";
  TDomain* banned = AddDomain("www.banned.com", 1);
  banned->IPRestrictor.Mode = 1;
  banned->IPRestrictor.IPNumbers.Add("127.0.0.*");
  // Action 3 makes a denied request get the large page as its reply.
  banned->IPRestrictor.RequestDeniedAction = 3;
  banned->IPRestrictor.FileName = denyFile;
  const std::string host = "www.a.com:" + IntToStr(Port());
  struct Case {
    const char* name;
    std::string target;  // path, then the Host line's value
    std::string reply;
  };
  // Each target joins the path, the version and the Host line, so "POST " plus the target plus the
  // Content-Length line forms a full head.
  const Case cases[] = {
      {"unmatched host", "/ HTTP/1.1\r\nHost: www.nobody.com", "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"redirect", "/old/page HTTP/1.1\r\nHost: " + host,
       "HTTP/1.1 302 Found\r\nLocation: http://" + host + "/new.dir/place/\r\nConnection: Close\r\n\r\n"},
      {"banned address", "/ HTTP/1.1\r\nHost: www.banned.com", "HTTP/1.1 200 OK\r\n\r\n" + page},
  };
  // A 2 MiB body is more than the switch ever reads, so unread input is always pending when the
  // reply is written.
  const std::string body(2 * 1024 * 1024, 'b');
  for (const Case& c : cases) {
    // A reset only loses data under some timings, so each case runs ten times.
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(std::string(c.name) + ", try " + std::to_string(i));
      Client client(Port());
      const int fd = client.Peer().Fd();
      client.Send("POST " + c.target + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      // The body goes on while the reply is read, as curl sends it.
      std::thread sender([fd, &body] { ::send(fd, body.data(), body.size(), MSG_NOSIGNAL); });
      // Reading goes on while the other thread sends on the same descriptor, so neither side waits
      // on the other's buffers.
      const auto [reply, clean] = ReadToTheEnd(fd);
      sender.join();
      // EXPECT_TRUE is used instead of EXPECT_EQ so a failure prints only the size and the first
      // 60 bytes, not megabytes of text.
      EXPECT_TRUE(reply == c.reply) << reply.size() << " bytes: " << reply.substr(0, 60);
      EXPECT_TRUE(clean);
    }
  }
}

// The 500 text is used both as the status line and as the body, and the body ends with CRLF.
TEST_F(ClientReplies, ServerChoiceFailuresAnswer500) {
  auto cluster = AddCluster("Farm");
  AddServer(*cluster, 1, false);
  TDomain* domain = AddDomain("www.a.com", 1);
  domain->ServerCluster = cluster.get();
  const std::string text = "500 Load Balancing failed to find a server - no servers enabled or online";
  EXPECT_EQ(Reply(Get("/", "www.a.com")), "HTTP/1.1 " + text + "\r\n\r\n" + text + "\r\n");
  EXPECT_TRUE(Logged("Load balancing request was not filled - no servers enabled or online! (Client IP=127.0.0.1, "
                     "Cluster=Farm)"));
  // With the cluster disabled, that reason is reported instead of the offline servers.
  cluster->Enabled = false;
  const std::string disabled = "500 Load Balancing failed to find a server - ServerCluster is disabled";
  EXPECT_EQ(Reply(Get("/", "www.a.com")), "HTTP/1.1 " + disabled + "\r\n\r\n" + disabled + "\r\n");
}

// Both requests go over one kept-alive connection: /x reaches cluster A and /b/x reaches cluster B
// through the path.
TEST_F(ClientReplies, ClusterConnectionsCountOnTheServerTheyWereOpenedFor) {
  ScriptedBackend first(Answer(Ok("one")));
  ScriptedBackend second(Answer(Ok("two")));
  auto farmA = AddCluster("A");
  auto farmB = AddCluster("B");
  TServer& a = AddServer(*farmA, first.Port());
  TServer& b = AddServer(*farmB, second.Port());
  TDomain* domain = AddDomain("www.a.com", 1);
  domain->ServerCluster = farmA.get();
  AddPath(domain, "/b/")->SetCluster(farmB.get());

  Client client(Port());
  client.Send(Get("/x", "www.a.com"));
  Response r = client.ReadResponse();
  EXPECT_EQ(r.body, "one");
  EXPECT_EQ(r.Header("Set-Cookie"), "");  // affinity by client address
  EXPECT_EQ(a.LiveConnections.load(), 1);
  client.Send(Get("/b/x", "www.a.com"));
  EXPECT_EQ(client.ReadResponse().body, "two");
  // The connection is moved from A's live count to B's, and each cluster choice adds to
  // FTotalLBConnections.
  EXPECT_EQ(a.LiveConnections.load(), 0);
  EXPECT_EQ(b.LiveConnections.load(), 1);
  EXPECT_EQ(stats_.FTotalLBConnections.load(), 2);
  // The second request is counted on the server of the first.
  EXPECT_EQ(a.Stats->Requests.load(), 1);
  EXPECT_EQ(b.Stats->ResponseCount.load(), 1);
  // After the client closes, waiting for idle ensures the client thread has released B's live
  // connection.
  client.Peer().Close();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(b.LiveConnections.load(), 0);
}

}  // namespace
}  // namespace roadtest
