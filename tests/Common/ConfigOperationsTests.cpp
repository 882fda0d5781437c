/*
 * Exercises the domain handler's operations over a whole tree, each on a small hand-built tree.
 * These are copying counters from a live tree into a loaded copy by record Id, verifying domains
 * and paths against local check back ends, dumping cluster status lines, expiring affinity entries
 * under a manual clock, and checking load-balancing servers. The helpers build loopback servers
 * and serialize a handler so that a second handler can load the same tree with the same Ids. Tests
 * that start verification threads wait for them with FinalizeVerificationThreads before ending.
 * The threaded tests run a reload, or a second verification, while checks are still in flight.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Common/uClusterChecks.h"
#include "Common/uDomainHandler.h"
#include "Common/uLoadBalancingClasses.h"
#include "Common/uServerVerification.h"
#include "platform/Classes.h"
#include "platform/DateTime.h"
#include "tests/Common/CheckBackend.h"

namespace {

using Mode = CheckBackend::Mode;

// Puts a server on the loopback address with capacity 1, so each server is told apart by name and
// port. The server is created inside the cluster, and the returned pointer lets callers change
// Online or other fields afterwards.
std::shared_ptr<TServer> AddServer(TServerCluster& cluster, const std::string& name, int port, bool enabled = true) {
  auto server = TServer::Create(cluster);
  server->ServerName = name;
  server->ServerAddress = "127.0.0.1";
  server->ServerPort = port;
  server->Enabled = enabled;
  server->SetCapacity(1);
  return server;
}

// Turns the whole tree into bytes that another handler can LoadFromStream; the loaded records keep
// the Ids that FindDomainById and the copy test rely on.
std::vector<uint8_t> Saved(TDomainHandler& handler) {
  StreamWriter w;
  handler.SaveToStream(w);
  return w.Bytes();
}

// Gives each status slot a distinct value, base plus its index, so a value landing in the wrong
// slot shows: with base 100, slot 8 holds 108.
void SetCounts(TMatchStatusCounts& counts, int32_t base) {
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = base + static_cast<int32_t>(i);
}

TEST(ConfigOperations, CopyStatisticsFromMatchesRecordsById) {
  TDomainHandler live;
  TDomain* d = live.AddDomain();
  d->DomainName = "shop.example";
  TVirtualPath* p = d->AddVirtualPath();
  p->SetPath("/cart");
  auto cluster = live.ServerClusters->Add();
  cluster->Name = "web";
  AddServer(*cluster, "a", 8080);
  d->ServerCluster = cluster.get();

  TDomainHandler copy;
  // The copy is loaded before any counters are set, so every counter seen in it later can only
  // have come through CopyStatisticsFrom.
  copy.LoadFromStream(Saved(live));
  // Records only the copy has keep their own counters.
  TDomain* extra = copy.AddDomain();
  extra->RequestCount = 7;
  TVirtualPath* extraPath = copy.Domains[0]->AddVirtualPath();
  extraPath->RequestCount = 9;

  live.BytesTransferred = 1000;
  live.RequestCount = 10;
  SetCounts(live.MatchStatusCounts, 100);
  d->BytesTransferred = 500;
  d->RequestCount = 5;
  SetCounts(d->MatchStatusCounts, 200);
  p->BytesTransferred = 300;
  p->RequestCount = 3;
  SetCounts(p->MatchStatusCounts, 300);
  // Server status travels too: the Online flag, the last message and a load window slot.
  TServer& a = *cluster->Servers.GetServer(0);
  a.Online = false;
  a.SetLastMessage("HTTP/1.1 503 Service Unavailable");
  a.LoadWindow[2] = 4;

  // A null source is accepted and leaves the copy's counters at zero.
  copy.CopyStatisticsFrom(nullptr);
  EXPECT_EQ(0, copy.RequestCount.load());
  copy.CopyStatisticsFrom(&live);

  EXPECT_EQ(1000, copy.BytesTransferred.load());
  EXPECT_EQ(10, copy.RequestCount.load());
  // Slot 8 of the handler's counts was set to 100 + 8.
  EXPECT_EQ(108, copy.MatchStatusCounts[8].load());
  TDomain* cd = copy.FindDomainById(d->Id);
  ASSERT_NE(nullptr, cd);
  EXPECT_EQ(500, cd->BytesTransferred.load());
  EXPECT_EQ(5, cd->RequestCount.load());
  EXPECT_EQ(200, cd->MatchStatusCounts[0].load());
  TVirtualPath* cp = copy.FindVirtualPathById(p->Id);
  ASSERT_NE(nullptr, cp);
  EXPECT_EQ(300, cp->BytesTransferred.load());
  EXPECT_EQ(3, cp->RequestCount.load());
  // Slot 4 of the path's counts was set to 300 + 4.
  EXPECT_EQ(304, cp->MatchStatusCounts[4].load());
  EXPECT_EQ(7, extra->RequestCount.load());
  EXPECT_EQ(9, extraPath->RequestCount.load());
  const TServer& ca = *copy.ServerClusters->GetCluster(0)->Servers.GetServer(0);
  EXPECT_FALSE(ca.Online);
  EXPECT_EQ("HTTP/1.1 503 Service Unavailable", ca.GetLastMessage());
  EXPECT_EQ(4, ca.LoadWindow[2].load());

  // An Id that no record carries gives null rather than some other record.
  EXPECT_EQ(nullptr, copy.FindDomainById(-5));
  EXPECT_EQ(nullptr, copy.FindVirtualPathById(-5));
}

class VerifyAllDomainsTest : public ::testing::Test {
 protected:
  // Each test ends by waiting up to 10000 ms for the verification threads. The manual clock keeps
  // every measured duration at 0.00 s, which the expected status texts depend on.
  void TearDown() override { EXPECT_TRUE(FinalizeVerificationThreads(10000)); }
  ScopedManualClock clock_;
  TDomainHandler handler_;
};

TEST_F(VerifyAllDomainsTest, ResultsAndTheDomainsThatRunCorrectly) {
  CheckBackend target(Mode::Accept);
  CheckBackend serverBackend(Mode::Accept);
  // A port where nothing listens, so a connect to it is refused and the check fails.
  const int closed = CheckBackend::ClosedPort();

  // No paths: the domain's own target on "/", the result on the domain.
  TDomain* a = handler_.AddDomain();
  a->DomainName = "a.example";
  a->DefaultTargetAddress = "127.0.0.1";
  a->OutPort = target.Port();

  // An enabled path that passes and a disabled one.
  TDomain* b = handler_.AddDomain();
  b->DefaultTargetAddress = "127.0.0.1";
  b->OutPort = target.Port();
  TVirtualPath* bUp = b->AddVirtualPath();
  TVirtualPath* bOff = b->AddVirtualPath();
  bOff->Enabled = false;

  // Disabled: its paths count as failed, the domain as running correctly.
  TDomain* c = handler_.AddDomain();
  c->Enabled = false;
  TVirtualPath* cPath = c->AddVirtualPath();

  // A cluster without an available server: nothing is contacted.
  auto dead = handler_.ServerClusters->Add();
  dead->Name = "dead";
  AddServer(*dead, "off", serverBackend.Port())->Online = false;
  AddServer(*dead, "disabled", serverBackend.Port(), false);
  TDomain* d = handler_.AddDomain();
  d->DefaultTargetAddress = "127.0.0.1";
  d->OutPort = target.Port();
  TVirtualPath* dPath = d->AddVirtualPath();
  dPath->SetCluster(dead.get());

  // A cluster with a live server: the check goes to the server, not to the
  // path's own target.
  auto live = handler_.ServerClusters->Add();
  live->Name = "live";
  AddServer(*live, "up", serverBackend.Port());
  TDomain* e = handler_.AddDomain();
  e->DefaultTargetAddress = "127.0.0.1";
  e->OutPort = closed;
  e->ServerCluster = live.get();
  TVirtualPath* ePath = e->AddVirtualPath();  // takes the domain's cluster

  // A path whose target refuses.
  TDomain* f = handler_.AddDomain();
  f->DefaultTargetAddress = "127.0.0.1";
  TVirtualPath* fPath = f->AddVirtualPath();
  fPath->OutPort = closed;

  // Domain c is disabled, so five of the six domains count as enabled.
  EXPECT_EQ(5, handler_.CountEnabledDomains());
  handler_.VerifyAllDomains();

  EXPECT_EQ(1, a->CheckStatus);
  EXPECT_EQ("OK. (0.00 s)", a->CheckStatusText);
  EXPECT_EQ(1, bUp->CheckStatus);
  EXPECT_EQ(3, bOff->CheckStatus);
  // Only the enabled path that passed counts as connecting; the disabled path bOff adds nothing.
  EXPECT_EQ(1, b->FVirtualPathsConnecting);
  EXPECT_EQ(2, cPath->CheckStatus);
  EXPECT_EQ(2, dPath->CheckStatus);
  EXPECT_EQ("Failed to find an active Load Balancing server on cluster dead.", dPath->CheckStatusText);
  EXPECT_EQ(1, ePath->CheckStatus);
  EXPECT_EQ(2, fPath->CheckStatus);
  EXPECT_FALSE(fPath->CheckStatusText.empty());
  // a, b's path and the domain without paths went to the target; e's path
  // to its server.
  EXPECT_EQ(2, target.Accepts());
  EXPECT_EQ(1, serverBackend.Accepts());
  // a (no paths), c (disabled) and e (all paths up).
  EXPECT_EQ(3, handler_.FDomainsRunningCorrectly);
}

// A domain without paths runs correctly unless the check of its own target
// failed; a disabled one counts whatever its target does.
TEST_F(VerifyAllDomainsTest, PathLessDomainCountsUnlessItsCheckFailed) {
  CheckBackend up(Mode::Accept);
  const int down = CheckBackend::ClosedPort();
  struct Case {
    const char* name;
    bool enabled;
    int port;
    uint8_t checkMethod;
    uint8_t status;  // the domain's CheckStatus after the check
    int32_t running;
  };
  // Each case builds its own handler, so FDomainsRunningCorrectly counts only that one domain. In
  // the third case no check is made, the status stays 0, and the domain still counts as running
  // correctly.
  const Case cases[] = {
      {"target refuses", true, down, 0, 2, 0},
      {"target answers", true, up.Port(), 0, 1, 1},
      {"no test method: not checked, not failed", true, down, 2, 0, 1},
      {"disabled, target refuses", false, down, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDomainHandler handler;
    handler.CheckMethod = c.checkMethod;
    TDomain* a = handler.AddDomain();
    a->Enabled = c.enabled;
    a->DefaultTargetAddress = "127.0.0.1";
    a->OutPort = c.port;
    handler.VerifyAllDomains();
    EXPECT_EQ(c.status, a->CheckStatus) << a->CheckStatusText;
    EXPECT_EQ(c.running, handler.FDomainsRunningCorrectly);
  }
}

TEST_F(VerifyAllDomainsTest, GetCheckUsesThePathsDisplayNameAndHostRules) {
  CheckBackend backend(Mode::Reply, "HTTP/1.1 200 OK\r\n\r\n");
  // With CheckMethod 1 each check sends a GET. The target path replaces the virtual path, a host
  // replace replaces the domain name in Host, and a domain without paths asks for /.
  handler_.CheckMethod = 1;
  TDomain* d = handler_.AddDomain();
  d->DomainName = "www.example";
  d->DefaultTargetAddress = "127.0.0.1";
  d->OutPort = backend.Port();
  TVirtualPath* plain = d->AddVirtualPath();
  plain->SetPath("/shop");
  TVirtualPath* replaced = d->AddVirtualPath();
  replaced->SetPath("/old");
  replaced->SetTargetPath("new");
  replaced->HostReplace = "inner.example";
  TDomain* proxied = handler_.AddDomain();
  proxied->DefaultHostReplace = "backend.example";
  proxied->DefaultTargetAddress = "127.0.0.1";
  proxied->OutPort = backend.Port();

  handler_.VerifyAllDomains();
  EXPECT_EQ(1, plain->CheckStatus);
  EXPECT_EQ("OK (HTTP/1.1 200 OK). (0.00 s)", plain->CheckStatusText);
  EXPECT_EQ(1, replaced->CheckStatus);
  EXPECT_EQ(1, proxied->CheckStatus);

  std::vector<std::string> firstLines;
  // Each request is cut just before its User-Agent line and the results are sorted, so the
  // comparison does not depend on the order in which the checks arrive.
  for (const std::string& r : backend.Requests()) firstLines.push_back(r.substr(0, r.find("\r\nUser-Agent")));
  std::sort(firstLines.begin(), firstLines.end());
  const std::vector<std::string> expected = {
      "GET / HTTP/1.0\r\nHost: backend.example",
      "GET /new HTTP/1.0\r\nHost: inner.example",
      "GET /shop HTTP/1.0\r\nHost: www.example",
  };
  EXPECT_EQ(expected, firstLines);
}

TEST_F(VerifyAllDomainsTest, NoTestMethodLeavesPathsUnconfirmed) {
  CheckBackend backend(Mode::Accept);
  // With this method nothing is contacted. The path stays at status 0 with an empty text, and,
  // unlike a domain without paths, the domain is not counted as running correctly.
  handler_.CheckMethod = 2;
  TDomain* d = handler_.AddDomain();
  d->DefaultTargetAddress = "127.0.0.1";
  d->OutPort = backend.Port();
  TVirtualPath* p = d->AddVirtualPath();
  handler_.VerifyAllDomains();
  EXPECT_EQ(0, p->CheckStatus);
  EXPECT_EQ("", p->CheckStatusText);
  EXPECT_EQ(0, handler_.FDomainsRunningCorrectly);
  EXPECT_EQ(0, backend.Accepts());
}

TEST(ConfigOperations, DumpClusterStatus) {
  ScopedManualClock clock;
  TDomainHandler handler;
  auto cluster = handler.ServerClusters->Add();
  cluster->Name = "web";
  // Only 'failing' can be chosen, since 'off' is disabled and 'down' is offline, so all 150
  // affinity choices land on it.
  auto off = AddServer(*cluster, "off", 81, false);
  auto failing = AddServer(*cluster, "failing", 82);
  failing->FConsecutiveFailedOnlineChecks = 2;
  failing->SetLastMessage("Reading timed out");
  failing->LoadWindow[0] = 3;
  failing->LoadWindow[5] = 1;
  auto down = AddServer(*cluster, "down", 83);
  down->Online = false;
  down->SetLastMessage("HTTP/1.1 503");
  for (int i = 0; i < 150; ++i) {
    std::shared_ptr<TServer> chosen;
    uint8_t status = 0;
    int32_t port = 0;
    std::string host;
    cluster->GetServer(IPToInt(Format("10.0.0.%d", i + 1)), chosen, status, port, host);
  }
  auto empty = handler.ServerClusters->Add();
  empty->Name = "spare";

  TStringList lines;
  handler.DumpClusterStatus(lines);
  ASSERT_GE(lines.Count(), 12);
  const std::vector<std::string> head = {
      "",
      "ServerCluster[0]='web'",
      Format("  Server[0]='off' => Host=127.0.0.1:81 Cap=1.00, Key=%d", off->UniqueServerKey),
      "    Stats: Connections = !! 0 !! (0, 0, 0, 0, 0)",
      "    Server is disabled",
      Format("  Server[1]='failing' => Host=127.0.0.1:82 Cap=1.00, Key=%d", failing->UniqueServerKey),
      // 150 choices counted in slot 0, plus the 3 and 1 set above.
      "    Stats: Connections = !! 154 !! (153, 0, 0, 0, 0)",
      "    SERVER HAS FAILED check 2 time(s): Reading timed out",
      Format("  Server[2]='down' => Host=127.0.0.1:83 Cap=1.00, Key=%d", down->UniqueServerKey),
      "    Stats: Connections = !! 0 !! (0, 0, 0, 0, 0)",
      "    SERVER IS OFFLINE: HTTP/1.1 503",
      "",
      "  Connections : 150",
  };
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(head[i], lines[static_cast<int>(i)]) << "line " << i;
  // Each listed entry names the failing server with an age of 0.00 s, because the manual clock has
  // not moved.
  const std::regex entry(R"(  Connection\[(\d+)\] = 10\.0\.0\.\d+ => failing \(0\.00 s\))");
  int listed = 0;
  for (int i = static_cast<int>(head.size()); i < lines.Count() && std::regex_match(lines[i], entry); ++i)
    ++listed;
  // Only 101 of the 150 entries are listed, though the count line reports all 150.
  EXPECT_EQ(101, listed);
  const std::vector<std::string> tail = {"", "", "ServerCluster[1]='spare'", "", "  Connections : 0", "", ""};
  // The total line count fixes the layout: the head, 101 entries, then the block of the empty
  // 'spare' cluster.
  ASSERT_EQ(static_cast<int>(head.size() + 101 + tail.size()), lines.Count());
  for (size_t i = 0; i < tail.size(); ++i)
    EXPECT_EQ(tail[i], lines[static_cast<int>(head.size() + 101 + i)]) << "tail line " << i;
}

TEST(ConfigOperations, AffinityUpkeep) {
  ScopedManualClock clock;
  TDomainHandler handler;
  auto cluster = handler.ServerClusters->Add();
  // Sets a 100 s time-out; the clock advances below are in milliseconds.
  cluster->SetConnectionTimeout(100);
  AddServer(*cluster, "a", 80);
  auto connect = [&](const char* ip) {
    std::shared_ptr<TServer> chosen;
    uint8_t status = 0;
    int32_t port = 0;
    std::string host;
    cluster->GetServer(IPToInt(ip), chosen, status, port, host);
  };
  connect("10.0.0.1");
  connect("10.0.0.2");
  clock.clock().Advance(50000);
  connect("10.0.0.3");
  clock.clock().Advance(60000);  // ages 110, 110 and 60 s
  EXPECT_EQ(3, handler.GetConnectionCount());
  // With -1, only the two entries older than the cluster's 100 s time-out go and the 60 s one
  // stays. With 0, the next call removes that one as well.
  handler.RemoveExpiredConnections(-1);
  EXPECT_EQ(1, handler.GetConnectionCount());
  handler.RemoveExpiredConnections(0);
  EXPECT_EQ(0, handler.GetConnectionCount());

  // The tick expires by the cluster's own time-out once a minute.
  connect("10.0.0.4");
  handler.RemoveOldConnections();
  // The tick just before this advance leaves the new entry. Once the entry is 101 s old, past the
  // 100 s time-out, the next tick removes it.
  clock.clock().Advance(101000);
  EXPECT_EQ(1, handler.GetConnectionCount());
  handler.RemoveOldConnections();
  EXPECT_EQ(0, handler.GetConnectionCount());
}

TEST(ConfigOperations, CheckIfLBServersAreOKAppliesEveryResult) {
  ScopedManualClock clock;
  CheckBackend up(Mode::Accept);
  TDomainHandler handler;
  auto web = handler.ServerClusters->Add();
  // Server a's port is closed, so it is taken offline. Server b answers, so it is brought back
  // online. Server c sits in a disabled cluster and keeps both Online and an empty message.
  auto a = AddServer(*web, "a", CheckBackend::ClosedPort());
  auto b = AddServer(*web, "b", up.Port());
  b->Online = false;
  auto off = handler.ServerClusters->Add();
  off->Enabled = false;
  auto c = AddServer(*off, "c", CheckBackend::ClosedPort());
  handler.CheckIfLBServersAreOK();
  EXPECT_FALSE(a->Online);
  EXPECT_TRUE(b->Online);
  EXPECT_TRUE(c->Online);  // its cluster is disabled: not checked
  EXPECT_EQ("", c->GetLastMessage());
  // No verification threads are still counted when the call returns, so every result has been
  // applied by then.
  EXPECT_EQ(0, VerificationThreadsRunning.load());
  EXPECT_TRUE(FinalizeVerificationThreads(10000));
}

// A settings reload while the tick's checks of the old servers still run:
// their results go nowhere, and the new tree is left alone.
TEST(ConfigOperationsThreads, ReloadWhileTickChecksRun) {
  ScopedManualClock clock;
  InstallServerChecks();
  CheckBackend hang(Mode::Hang);
  TDomainHandler handler;
  auto cluster = handler.ServerClusters->Add();
  cluster->Name = "web";
  cluster->VerifyMethod = 1;
  cluster->FailoverCheckInterval = 2;  // one-second time-outs
  for (int i = 0; i < 3; ++i) AddServer(*cluster, Format("s%d", i), hang.Port());
  const std::vector<uint8_t> bytes = Saved(handler);
  std::shared_ptr<TServer> old = cluster->Servers.GetServer(0);
  // The test drops its own cluster pointer, while old keeps server 0 alive past the reload for the
  // checks below.
  cluster.reset();

  handler.RemoveOldConnections();  // the first tick starts the checks
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to 10 s until all three checks have connected to the back end that never answers.
  while (hang.Accepts() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(3, hang.Accepts());
  // The reload happens while those three checks still hang, and the old server is marked Retired.
  handler.LoadFromStream(bytes);
  EXPECT_TRUE(old->Retired);
  // Ticks on the new tree meanwhile: their checks are not due yet.
  handler.RemoveOldConnections();
  // The hung checks end by their time-outs; waits up to 20 s for the threads before the assertions
  // read any counters.
  ASSERT_TRUE(FinalizeVerificationThreads(20000));
  SetServerCheckStarter(nullptr);

  // The failure is not counted even on the retired server, and the fresh servers stay online with
  // no failures.
  EXPECT_EQ(0, old->FConsecutiveFailedOnlineChecks.load());
  const auto& fresh = handler.ServerClusters->GetCluster(0);
  for (const auto& server : fresh->Servers) {
    EXPECT_FALSE(server->Retired);
    EXPECT_TRUE(server->Online);
    EXPECT_EQ(0, server->FConsecutiveFailedOnlineChecks.load());
  }
}

}  // namespace

namespace {

// Two status pages verifying the live tree at once.
TEST(ConfigOperationsThreads, ConcurrentVerifyAllDomains) {
  // Three domains with two paths each, verified three times by each of two threads: 3 × 2 × 3 × 2
  // = 36 connections.
  CheckBackend backend(Mode::Accept);
  TDomainHandler handler;
  for (int i = 0; i < 3; ++i) {
    TDomain* d = handler.AddDomain();
    d->DefaultTargetAddress = "127.0.0.1";
    d->OutPort = backend.Port();
    d->AddVirtualPath();
    d->AddVirtualPath()->SetPath("/b");
  }
  auto verify = [&handler] {
    for (int i = 0; i < 3; ++i) handler.VerifyAllDomains();
  };
  std::thread first(verify), second(verify);
  first.join();
  second.join();
  EXPECT_EQ(3, handler.FDomainsRunningCorrectly);
  for (const auto& d : handler.Domains) {
    // Running the two verifications at once does not double the connecting count; each domain
    // still reports exactly its two paths.
    EXPECT_EQ(2, d->FVirtualPathsConnecting);
    for (const auto& p : d->VirtualPaths) EXPECT_EQ(1, p->CheckStatus);
  }
  EXPECT_EQ(36, backend.Accepts());
  EXPECT_TRUE(FinalizeVerificationThreads(10000));
}

}  // namespace
