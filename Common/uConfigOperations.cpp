// Operations across a whole configuration tree: statistics carried into
// another tree, health checks of every server and of every virtual path,
// affinity upkeep, counts and the cluster dump.
#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/uDomainHandler.h"
#include "Common/uLoadBalancingClasses.h"
#include "Common/uServerVerification.h"
#include "platform/SysUtils.h"

namespace {

// Path checks write the status fields of the tree they check; two callers
// verifying the live tree at once would write them together.
std::mutex& VerifyLock() {
  // The lock is built once, on first use, and is shared by every handler, so path checks of all
  // trees run one after another.
  static std::mutex lock;
  return lock;
}

// Copies each slot with a relaxed load, bounded by the size of the destination array; both sides
// are the same array type.
void CopyCounts(TMatchStatusCounts& to, const TMatchStatusCounts& from) {
  for (size_t i = 0; i < to.size(); ++i) to[i] = from[i].load(std::memory_order_relaxed);
}

// Counting that starts again at 1 instead of overflowing, with a line.
void CountUp(int32_t& counter, const char* name, TDomainHandler& handler) {
  // A counter at 2147483647 logs "… reset to 1. Old value was 2147483647" and becomes 1, which
  // avoids signed overflow.
  if (counter == std::numeric_limits<int32_t>::max()) {
    handler.Log(Format("%s reset to 1. Old value was %d", name, counter));
    counter = 1;
  } else {
    ++counter;
  }
}

}  // namespace

// ------------------------------------------------------------ record helpers

std::string TDomain::TargetHost() const { return DefaultTargetAddress.empty() ? DomainName : DefaultTargetAddress; }

// When PathReplace is set, it is the path the health check requests.
std::string TVirtualPath::DisplayName() const { return PathReplace.empty() ? Path : PathReplace; }

// An OutPort of 0 means inherit: a path with OutPort 0 under a domain with OutPort 8080 targets
// 8080.
int32_t TVirtualPath::TargetPort() const { return OutPort != 0 ? OutPort : Domain->OutPort; }

// Falls back in steps: the path's address, then the domain's default target, then the domain name.
std::string TVirtualPath::TargetHost() const { return TargetAddress.empty() ? Domain->TargetHost() : TargetAddress; }

// Host header order: the path's replacement, then the domain's default replacement, then the
// domain name.
std::string TVirtualPath::HostHeader() const {
  if (!HostReplace.empty()) return HostReplace;
  if (!Domain->DefaultHostReplace.empty()) return Domain->DefaultHostReplace;
  return Domain->DomainName;
}

// Three outcomes that OnBeforeVerify tells apart: false with no server (no cluster), true with a
// server, and true with null (a cluster with no available server).
bool TVirtualPath::CheckServer(TServer*& server) const {
  server = nullptr;
  TServerCluster* cluster = GetCluster();
  if (!cluster) return false;
  server = cluster->GetFirstAvailableServer();
  return true;
}

// ------------------------------------------------------------------ look-ups

TDomain* TDomainHandler::FindDomainById(int32_t id) const {
  // A linear scan that returns the first domain with the id. It takes no lock itself;
  // CopyStatisticsFrom calls it with the old tree's read lock held.
  for (const auto& domain : Domains)
    if (domain->Id == id) return domain.get();
  return nullptr;
}

// Searches the flat path index, not the domains, so a path is found even if its domain's id
// changed.
TVirtualPath* TDomainHandler::FindVirtualPathById(int32_t id) const {
  for (TVirtualPath* path : VirtualPaths)
    if (path->Id == id) return path;
  return nullptr;
}

int32_t TDomainHandler::CountEnabledDomains() const {
  ReadLockGuard guard(Synchronizer);
  int32_t count = 0;
  for (const auto& domain : Domains)
    if (domain->Enabled) ++count;
  return count;
}

// Counters move by Id: a record of this tree takes the counts of the old record with the same id,
// and a record with no match keeps its own. A null old tree changes nothing. The old tree's lock
// is taken before this one's.
void TDomainHandler::CopyStatisticsFrom(const TDomainHandler* old) {
  if (!old) return;
  ReadLockGuard oldGuard(old->Synchronizer);
  ReadLockGuard guard(Synchronizer);
  BytesTransferred = old->BytesTransferred.load();
  RequestCount = old->RequestCount.load();
  CopyCounts(MatchStatusCounts, old->MatchStatusCounts);
  for (const auto& domain : Domains) {
    if (const TDomain* from = old->FindDomainById(domain->Id)) {
      domain->BytesTransferred = from->BytesTransferred.load();
      domain->RequestCount = from->RequestCount.load();
      CopyCounts(domain->MatchStatusCounts, from->MatchStatusCounts);
    }
    // Paths are matched by their own id, separately from the domain match above.
    for (const auto& path : domain->VirtualPaths) {
      if (const TVirtualPath* from = old->FindVirtualPathById(path->Id)) {
        path->RequestCount = from->RequestCount.load();
        path->BytesTransferred = from->BytesTransferred.load();
        CopyCounts(path->MatchStatusCounts, from->MatchStatusCounts);
      }
    }
  }
  // Server statistics are matched and copied by the cluster list.
  ServerClusters->CopyServerStats(*old->ServerClusters);
}

// ---------------------------------------------------------------- affinity

void TDomainHandler::RemoveOldConnections() {
  // A read lock is enough because only the clusters' session entries change, not the tree's shape.
  ReadLockGuard guard(Synchronizer);
  ServerClusters->Tick();
}

void TDomainHandler::RemoveExpiredConnections(int32_t maxAge) {
  ReadLockGuard guard(Synchronizer);
  // The cluster list takes the age as a float.
  ServerClusters->RemoveExpiredConnections(static_cast<float>(maxAge));
}

int32_t TDomainHandler::GetConnectionCount() const {
  ReadLockGuard guard(Synchronizer);
  return ServerClusters->GetConnectionCount();
}

// ------------------------------------------------------------ health checks

void TDomainHandler::CheckIfLBServersAreOK() {
  // The read lock keeps RemoveCluster, which needs the write lock, from removing a cluster during
  // the check.
  ReadLockGuard guard(Synchronizer);
  ServerClusters->CheckAllServers();
}

namespace {

// Where the check of Path goes: the path's own target without a cluster,
// else the first available server of its cluster; none available fails the
// check without contacting anything.
void OnBeforeVerify(const TVirtualPath& path, TServerVerificationThread& thread, bool& skip) {
  // Any Exception in the look-up becomes a failed status 2 and a skipped test rather than escaping
  // from the thread's hook.
  try {
    TServer* server = nullptr;
    if (!path.CheckServer(server)) {
      thread.Port = path.TargetPort();
      thread.Address = path.TargetHost();
    } else if (server) {
      thread.Port = server->ServerPort;
      thread.Address = server->ServerAddress;
    } else {
      // A cluster with no available server: the check fails at once and nothing is contacted.
      thread.Status = 2;
      thread.StatusText =
          Format("Failed to find an active Load Balancing server on cluster %s.", path.GetCluster()->Name);
      skip = true;
    }
  } catch (const Exception& e) {
    thread.Status = 2;
    thread.StatusText = e.Message();
    skip = true;
  }
}

// A registered path keeps its result; the temporary path of a domain
// without paths hands it to the domain.
void OnVerified(TVirtualPath& path, const TServerVerificationThread& thread) {
  // Paths that are not registered, such as the temporary ones built by VerifyAllDomains, pass
  // their result to their domain.
  if (path.Registered) {
    path.CheckStatusText = thread.StatusText;
    path.CheckStatus = thread.Status;
  } else {
    path.Domain->CheckStatusText = thread.StatusText;
    path.Domain->CheckStatus = thread.Status;
  }
}

void StartPathVerification(TVirtualPath& path, uint8_t checkMethod, TServerCheckWaitList& waitList) {
  // With PoolAfterRun and FreeOnTerminate both false, the thread object stays after it runs, so
  // the wait list can wait on it.
  auto* thread = new TServerVerificationThread();
  thread->Target = &path;
  thread->SetPath(path.DisplayName());
  thread->HostHeader = path.HostHeader();
  thread->CheckMethod = checkMethod;
  thread->PoolAfterRun = false;
  thread->FreeOnTerminate = false;
  // Both hooks capture path by reference, so the path must outlive the thread. VerifyAllDomains
  // waits for every thread before its temporary paths are destroyed.
  thread->OnBeforeTest = [&path](TServerVerificationThread& t, bool& skip) { OnBeforeVerify(path, t, skip); };
  thread->OnCompleted = [&path](TServerVerificationThread& t) { OnVerified(path, t); };
  waitList.Add(thread);
  // The thread is resumed only after it is in the wait list, so WaitForAll covers every started
  // check.
  thread->Resume();
}

}  // namespace

void TDomainHandler::VerifyAllDomains() {
  // Lock order: first the process-wide verify mutex, then the tree's read lock.
  std::lock_guard<std::mutex> one(VerifyLock());
  ReadLockGuard guard(Synchronizer);
  // Temporary paths of domains without paths; the checks that use them end
  // before these go.
  std::vector<std::unique_ptr<TVirtualPath>> temporary;
  {
    // The wait list ends with this block, after WaitForAll and before the temporary paths are
    // released at the end of the function.
    TServerCheckWaitList waitList;
    for (const auto& domain : Domains) {
      if (!domain->Enabled) continue;
      if (domain->VirtualPaths.Count() > 0) {
        for (const auto& path : domain->VirtualPaths) {
          // A disabled path is not checked and gets status 3 directly.
          if (path->Enabled)
            StartPathVerification(*path, CheckMethod, waitList);
          else
            path->CheckStatus = 3;
        }
      } else {
        // A domain without paths is checked through an unregistered path "/" that carries the
        // domain's cluster, port and target address.
        auto path = std::make_unique<TVirtualPath>(domain.get(), false);
        path->SetCluster(domain->ServerCluster);
        path->OutPort = domain->OutPort;
        path->TargetAddress = domain->DefaultTargetAddress;
        path->SetPath("/");
        StartPathVerification(*path, CheckMethod, waitList);
        // Moving the unique_ptr keeps the object at the same address, so the running thread's
        // reference stays valid.
        temporary.push_back(std::move(path));
      }
    }
    waitList.WaitForAll();
  }

  // Both tallies are rebuilt from zero, and only after all checks have finished.
  FDomainsRunningCorrectly = 0;
  for (const auto& domain : Domains) {
    domain->FVirtualPathsConnecting = 0;
    for (const auto& path : domain->VirtualPaths) {
      // Paths of a disabled domain are marked 2 whatever their check gave.
      if (!domain->Enabled)
        path->CheckStatus = 2;
      else if (path->CheckStatus == 1)
        CountUp(domain->FVirtualPathsConnecting, "Domain.FVirtualPathsConnecting", *this);
    }
    // A domain without paths stands by the check of its own target: no paths
    // of none connecting says nothing about it.
    const bool runsCorrectly = !domain->Enabled || (domain->VirtualPaths.Count() > 0
                                                        ? domain->FVirtualPathsConnecting == domain->VirtualPaths.Count()
                                                        : domain->CheckStatus != 2);
    // A domain with 3 paths, 2 of them at status 1, is not counted. A disabled domain always
    // counts.
    if (runsCorrectly) CountUp(FDomainsRunningCorrectly, "FDomainsRunningCorrectly", *this);
  }
}

// --------------------------------------------------------------------- dump

void TDomainHandler::DumpClusterStatus(TStringList& lines) const {
  // At most 101 connections are listed per cluster; the count line above them shows the full
  // total.
  constexpr int MaxListedConnections = 101;
  ReadLockGuard guard(Synchronizer);
  for (int i = 0; i < ServerClusters->Count(); ++i) {
    const std::shared_ptr<TServerCluster>& cluster = ServerClusters->GetCluster(i);
    // The cluster's own recursive lock is held while its servers and connections are read.
    std::lock_guard<std::recursive_mutex> clusterGuard(cluster->Lock);
    lines.Add("");
    lines.Add(Format("ServerCluster[%d]='%s'", i, cluster->Name));
    for (int j = 0; j < cluster->Servers.Count(); ++j) {
      const TServer& s = *cluster->Servers.GetServer(j);
      lines.Add(Format("  Server[%d]='%s' => Host=%s:%d Cap=%f, Key=%d", j, s.ServerName, s.ServerAddress,
                       s.ServerPort, s.Capacity.load(), s.UniqueServerKey));
      // The total from GetWindowSum, then the five LoadWindow slots one by one.
      lines.Add(Format("    Stats: Connections = !! %d !! (%d, %d, %d, %d, %d)", s.GetWindowSum(),
                       s.LoadWindow[0].load(), s.LoadWindow[1].load(), s.LoadWindow[2].load(),
                       s.LoadWindow[3].load(), s.LoadWindow[4].load()));
      // Only the first matching case prints: disabled before offline, and an online server with
      // failed checks shows how many.
      if (!s.Enabled)
        lines.Add("    Server is disabled");
      else if (s.Online && s.FConsecutiveFailedOnlineChecks > 0)
        lines.Add(Format("    SERVER HAS FAILED check %d time(s): %s", s.FConsecutiveFailedOnlineChecks.load(),
                         s.GetLastMessage()));
      else if (!s.Online)
        lines.Add(Format("    SERVER IS OFFLINE: %s", s.GetLastMessage()));
    }
    lines.Add("");
    lines.Add(Format("  Connections : %d", cluster->Connections.GetCount()));
    // The list is copied under the cluster lock and printed in its own order.
    const std::vector<TLoadBalancedConnection*> entries = cluster->Connections.GetList();
    const int listed = std::min(static_cast<int>(entries.size()), MaxListedConnections);
    for (int k = 0; k < listed; ++k) {
      const TLoadBalancedConnection& entry = *entries[static_cast<size_t>(k)];
      // The client key is printed as an IP address; an entry without a server shows "NO SERVER".
      lines.Add(Format("  Connection[%d] = %s => %s (%f s)", k, IntToIP(entry.ClientKey),
                       entry.Server() ? entry.Server()->ServerName : std::string("NO SERVER"),
                       entry.GetConnectionAge()));
    }
    lines.Add("");
  }
  lines.Add("");
}
