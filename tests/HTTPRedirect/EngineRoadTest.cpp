// Requests through the running engine host: listener, pool, client threads,
// health checks and logs together, against back ends on the loopback.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "Common/uClusterChecks.h"
#include "tests/Common/ClientRoadHost.h"
#include "tests/HTTPRedirect/HostFixture.h"

namespace {

using hosttest::FreePort;
using hosttest::HostTest;
using hosttest::Settings;
using namespace std::chrono_literals;

// A back end on a fixed loopback port that can die and come back: each
// request gets "HTTP/1.1 200 OK" with Body and the connection is closed.
class RestartableBackend {
 public:
  // Start runs in the constructor, so the port is already listening when the test writes settings
  // that point at it; a failed bind or listen throws out of the constructor.
  RestartableBackend(int port, std::string body) : port_(port), body_(std::move(body)) { Start(); }
  ~RestartableBackend() { Kill(); }

  void Start() {
    listener_ = SocketHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = tcptest::Loopback(port_);
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_.Get(), 64) != 0)
      throw std::runtime_error("back end cannot listen");
    // Cleared before the thread starts; a restart after Kill would otherwise see the old true
    // value and Serve would return at once.
    stopping_ = false;
    acceptor_ = std::thread([this] { Serve(); });
  }
  // Closes the listener and every connection at once.
  void Kill() {
    // A Kill already done leaves acceptor_ unjoinable, so the destructor after an explicit Kill
    // does nothing.
    if (!acceptor_.joinable()) return;
    // The flag goes up and Serve is joined before the listener is closed, so Serve never polls a
    // descriptor that was closed under it.
    stopping_ = true;
    acceptor_.join();
    listener_.Reset();
  }

 private:
  void Serve() {
    while (!stopping_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      // The 20 ms poll is the longest Serve goes without seeing stopping_, which bounds how long
      // Kill waits in join.
      if (::poll(&p, 1, 20) <= 0) continue;
      // conn lives for one loop iteration only, so each connection ends when its iteration ends,
      // right after the reply.
      SocketHandle conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.Get() < 0) continue;
      std::string head;
      char buf[4096];
      // Reads only up to the blank line that ends the head; any request body is never read.
      while (!stopping_ && head.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn.Get(), POLLIN, 0};
        if (::poll(&c, 1, 20) == 0) continue;
        const ssize_t n = ::recv(conn.Get(), buf, sizeof buf, 0);
        // A peer close or a recv error stops the read, and the check below then decides whether a
        // full head arrived.
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.find("\r\n\r\n") == std::string::npos) continue;  // a health check's bare connect
      // Content-Length comes from the body size, so the body "A" gives Content-Length: 1.
      const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\n\r\n" + body_;
      ::send(conn.Get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  const int port_;
  const std::string body_;
  SocketHandle listener_;
  // Atomic because the test thread writes it in Kill and Start while the acceptor thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

class EngineRoad : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    InstallServerChecks();
    // Changes the host's limits right after HostTest::SetUp, before any test calls Start.
    Host().Limits.ReadStepMs = 50;
    Host().Limits.ConnectTimeoutMs = 1000;
  }
  // One request on a fresh connection; the body, or "" when none came.
  std::string Fetch(int port, const std::string& path) {
    roadtest::Client c(port);
    // Connection: close makes every Fetch a new client connection, so each call asks the switch to
    // choose a server again.
    c.Send("GET " + path + " HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
    roadtest::Response r = c.ReadResponse();
    // Any status but 200 gives "", which PumpUntil in the fail-over test counts as not yet moved.
    return r.Status() == 200 ? r.body : std::string();
  }
};

TEST_F(EngineRoad, RequestThroughTheRunningEngine) {
  roadtest::ScriptedBackend backend(roadtest::Answer(roadtest::Ok("hello")));
  const int port = FreePort();
  Settings s;
  // The domain listens on port and sends to the scripted back end on the loopback.
  s.AddDomain("shop.example", port, backend.Port());
  s.Save();
  // Save writes the settings file into the temporary folder, which SetUp made the current
  // directory; Load reads it, and it must succeed before Start.
  ASSERT_EQ(Load(), "Settings reloaded");
  ASSERT_EQ(Start(), "Server started");

  roadtest::Client c(port);
  // No Connection: close, so the same connection stays open for the second request below.
  c.Send("GET /cart?x=1 HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  roadtest::Response r = c.ReadResponse();
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.body, "hello");
  // rfind at position 0 tests for a prefix: the request line reaches the back end unchanged, query
  // included.
  EXPECT_EQ(backend.LastHead().rfind("GET /cart?x=1 HTTP/1.1\r\n", 0), 0u);
  // Kept alive: a second request on the same connection.
  c.Send("GET /two HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "hello");

  int year, month, day;
  DecodeDate(Now(), year, month, day);
  const std::string w3c =
      folder_.Path() + "Log/W3C/shop.example/" + Format("ex%.2d%.2d%.2d.log", year % 100, month, day);
  // The W3C lines are not written at once, so this waits until the second request's line appears.
  ASSERT_TRUE(tcptest::WaitUntil([&] { return ReadWholeFile(w3c).find(" /two ") != std::string::npos; }));
  const std::string lines = ReadWholeFile(w3c);
  EXPECT_EQ(lines.rfind("#Software: Vantrell Switch 2.2.51\r\n", 0), 0u);
  // Path and query land in separate fields, the query without its question mark.
  EXPECT_NE(lines.find(" /cart x=1 200 "), std::string::npos) << lines;

  EXPECT_EQ(Stop(), "SERVER STOPPED");
  // Stopping the server closes the client's kept-alive connection, and no client thread is left
  // running.
  EXPECT_TRUE(c.SeesClose());
  EXPECT_EQ(ActiveThreads.load(), 0);
  EXPECT_EQ(Host().HTTPServer->ActiveThreadCount(), 0);
}

// A settings file written elsewhere with line breaks in texts the engine
// writes into heads: no line of them reaches the back end or the client,
// and each dropped value costs one event-log line.
TEST_F(EngineRoad, TextsWithLineBreaksFromTheSettingsFileNeverBecomeHeadLines) {
  roadtest::ScriptedBackend backend(roadtest::Answer(roadtest::Ok("hello")));
  const int port = FreePort();
  Settings s;
  // Each of these four texts carries a line break or a NUL, and each is expected to be dropped
  // whole on Load.
  s.handler.GateName = "Gate\r\nX-Injected: yes";
  s.handler.CustomCallerIPHeaders = "X-Real\r\nX-Evil: 1;rln";
  TDomain* d = s.AddDomain("shop.example", port, backend.Port());
  d->DefaultHostReplace = "inner.example\r\nX-Host: 1";
  d->ResponseHeadersToAdd.SetText(std::string("X-Kept: 1\r\nX-Nul: ") + '\0' + "X-Split: 1\r\n");
  s.Save();
  // Taken before Load, so Since counts only the lines this load writes.
  const size_t mark = Mark();
  ASSERT_EQ(Load(), "Settings reloaded");
  ASSERT_EQ(Start(), "Server started");

  roadtest::Client c(port);
  c.Send("GET /cart HTTP/1.1\r\nHost: shop.example\r\nConnection: close\r\n\r\n");
  roadtest::Response r = c.ReadResponse();
  ASSERT_EQ(r.Status(), 200);
  const std::string head = backend.LastHead();
  for (const char* forged : {"\r\nX-Injected", "\r\nX-Evil", "\r\nX-Host", "\r\nX-Split"}) {
    EXPECT_EQ(head.find(forged), std::string::npos) << forged << " in\n" << head;
  }
  // With the gate name dropped, Via shows the default name followed by the listen port.
  EXPECT_NE(head.find("\r\nVia: 1.1 Vantrell Switch:" + std::to_string(port) + "\r\n"), std::string::npos) << head;
  // With the host replace dropped, the client's host goes on with the listen port added.
  EXPECT_NE(head.find("\r\nHost: shop.example:" + std::to_string(port) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find('\0'), std::string::npos);
  EXPECT_NE(r.head.find("\r\nX-Kept:"), std::string::npos) << r.head;
  EXPECT_EQ(r.head.find("X-Split"), std::string::npos) << r.head;
  const std::vector<std::string> logged = Since(mark);
  for (const char* line : {
           "Settings: Server name dropped, it holds CR, LF or NUL",
           "Settings: Custom caller IP headers dropped, it holds CR, LF or NUL",
           "Settings: Domain 1 (shop.example): Host replace dropped, it holds CR, LF or NUL",
           "Settings: Domain 1 (shop.example): Add to/replace response header line 2 dropped, it holds CR, LF or NUL",
       }) {
    // Exactly one line for each dropped value, so a value is reported once per load, not once per
    // request.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), line), 1) << line;
  }
}

TEST_F(EngineRoad, DeadBackendLeavesRotationAndComesBack) {
  const int portA = FreePort();
  // Held through a pointer so that a Kill and a later Start reuse the same port.
  auto a = std::make_unique<RestartableBackend>(portA, "A");
  roadtest::ScriptedBackend b(roadtest::Answer(roadtest::Ok("B", "Connection: close\r\n")));
  const int port = FreePort();
  Settings s;
  auto cluster = s.AddCluster("farm");
  // Checks run every second and one failed check takes a server offline.
  cluster->FailoverCheckInterval = 1;
  cluster->MaxFailBeforeOffline = 1;
  // AutoActivate lets A return to service once its checks pass again after the restart.
  s.AddServer(*cluster, portA)->AutoActivate = true;
  s.AddServer(*cluster, b.Port());
  // Port 1 stays unused, because the cluster chooses the server.
  s.AddDomain("shop.example", port, 1)->ServerCluster = cluster.get();
  s.Save();
  ASSERT_EQ(Load(), "Settings reloaded");
  ASSERT_EQ(Start(), "Server started");
  ASSERT_EQ(Fetch(port, "/"), "A") << "the first server of equal load wins, and the client stays there";
  ASSERT_EQ(Fetch(port, "/"), "A");

  auto serverA = [&] {
    ReadLockGuard g(Config().Synchronizer);
    // Server 0 of cluster 0 is A, fetched under the configuration's read lock.
    return Config().ServerClusters->GetCluster(0)->Servers.GetServer(0);
  };
  a->Kill();
  const auto killed = std::chrono::steady_clock::now();
  // The fail-over time the operator is shown is (1 + 1) x 1 s; allow a
  // check's time-out and the tick's granularity on top.
  std::string body;
  // Each attempt is a fresh Fetch; between attempts PumpUntil runs the main loop, and it gives up
  // after 8 s.
  EXPECT_TRUE(PumpUntil(
      [&] {
        body = Fetch(port, "/");
        return body == "B";
      },
      8000ms));
  // Kill-to-first-B time, kept in the test report as failover_ms.
  const auto moved = std::chrono::steady_clock::now() - killed;
  // The state-change line names A as S followed by its port, the name AddServer gave it.
  const std::string changed = Format("State of server S%d (127.0.0.1:%d) (cluster=farm) changed:", portA, portA);
  auto changes = [&] {
    const auto lines = EventLog();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(changed) != std::string::npos; });
  };
  EXPECT_FALSE(serverA()->Online);
  // The state flips before its line is written.
  EXPECT_TRUE(PumpUntil([&] { return changes() == 1; }, 2000ms));
  RecordProperty("failover_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(moved).count()));

  a->Start();
  EXPECT_TRUE(PumpUntil([&] { return serverA()->Online.load(); }, 8000ms));
  EXPECT_TRUE(PumpUntil([&] { return changes() == 2; }, 2000ms));
  // A's return does not pull the client back, since it is bound to B now.
  EXPECT_EQ(Fetch(port, "/"), "B") << "the client keeps its new server";
}

// The operator disables the server a client is bound to and saves: from the
// reload on, that client's requests go to a server in service, on its
// kept-alive connection as on new ones, whichever way clients are told
// apart; a spare takes over when it is the only server left.
TEST_F(EngineRoad, ServerDisabledByAReloadTakesNoMoreRequests) {
  struct Case {
    const char* name;
    uint8_t sessionMethod;
    float otherCapacity;
  };
  // sessionMethod 1 tells clients apart by a persistent cookie, 0 by address and 2 by a transient
  // cookie; otherCapacity 0 makes S2 a spare.
  const Case cases[] = {
      {"persistent cookie", 1, 1},
      {"client address", 0, 1},
      {"transient cookie, a spare left", 2, 0},
  };
  // One listen port for all cases: the server keeps running from case to case, and each Load only
  // reloads settings.
  const int port = FreePort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    roadtest::ScriptedBackend one(roadtest::Answer(roadtest::Ok("S1")));
    roadtest::ScriptedBackend two(roadtest::Answer(roadtest::Ok("S2")));
    Settings s;
    auto cluster = s.AddCluster("farm");
    cluster->SessionMethod = c.sessionMethod;
    // Kept so that this case can disable S1 later.
    auto first = s.AddServer(*cluster, one.Port());
    s.AddServer(*cluster, two.Port())->SetCapacity(c.otherCapacity);
    s.AddDomain("shop.example", port, 1)->ServerCluster = cluster.get();
    s.Save();
    ASSERT_EQ(Load(), "Settings reloaded");
    if (State() != ssRunning) {
      ASSERT_EQ(Start(), "Server started");
    }

    roadtest::Client kept(port);
    kept.Send("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    roadtest::Response r = kept.ReadResponse();
    ASSERT_EQ(r.body, "S1");
    std::string cookie;
    if (c.sessionMethod != 0) {
      const std::string set = r.Header("Set-Cookie");
      // Keeps the Set-Cookie value up to ';', so "VTSession=abc; Path=/" becomes "Cookie:
      // VTSession=abc" with CR LF.
      cookie = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
      ASSERT_EQ(cookie.rfind("Cookie: VTSession=", 0), 0u) << set;
    }
    // The same request, cookie included, goes on the kept-alive and the fresh connections alike.
    const std::string request = "GET / HTTP/1.1\r\nHost: shop.example\r\n" + cookie + "\r\n";
    kept.Send(request);
    ASSERT_EQ(kept.ReadResponse().body, "S1") << "the client is bound to S1";

    // Disabled and reloaded without a restart; the kept connection stays open through the reload.
    first->Enabled = false;
    s.Save();
    ASSERT_EQ(Load(), "Settings reloaded");
    // Two rounds show the move to S2 holds and is no one-off.
    for (int i = 0; i < 2; ++i) {
      kept.Send(request);
      EXPECT_EQ(kept.ReadResponse().body, "S2") << "kept-alive connection, request " << i;
      roadtest::Client fresh(port);
      fresh.Send(request);
      EXPECT_EQ(fresh.ReadResponse().body, "S2") << "new connection, request " << i;
    }
  }
}

}  // namespace
