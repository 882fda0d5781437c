/*
 * Models clusters of servers, each cluster with its affinity table, and chooses a server per
 * client request. A request enters through GetServer and GetServerForClient, which reuse the
 * client's entry or create one; when a new server is needed they call SelectServer and
 * FindLeastLoadedServer, which pick the available server with the lowest recent load per unit of
 * capacity. Tick, run periodically, expires entries, shifts each server's load window and starts
 * health checks through the registered starter. On reload, TakeStateFrom carries entries and
 * counters to the new list, matched by cluster key and unique server key, and PackConnections with
 * RestoreConnections carries entries through a file.
 */
#include "Common/uLoadBalancingClasses.h"

#include <algorithm>
#include <limits>

#include "Common/uGuardedCounter.h"
#include "Common/uLogger.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"

namespace {

// LoadFromStream reads a field only when the stored version reaches the one that added it, so
// records of any older version still load.
constexpr int32_t ServerRecordVersion = 3;
constexpr int32_t ClusterRecordVersion = 6;
// Version, name, address, port, capacity, enabled: the fields every server record has.
constexpr size_t MinServerRecordBytes = 4 + 4 + 4 + 4 + 4 + 1;
// Version, name, enabled, server count.
constexpr size_t MinClusterRecordBytes = 4 + 4 + 1 + 4;
// Used by SetConnectionTimeout for zero or less; LoadFromStream keeps a stored value as it is.
constexpr int32_t DefaultConnectionTimeout = 1800;

// Set by SetServerCheckStarter; while it is null StartServerChecks does nothing.
std::atomic<IServerCheckStarter*> checkStarter{nullptr};

// Seconds from Then to Now, as the ages of the tick and the affinity entries.
float SecondsSince(TDateTime now, TDateTime then) { return static_cast<float>((now - then) * 86400.0); }

// A new cluster starts with a random key; LoadFromStream replaces it from version 3 on.
int32_t NewClusterKey() { return Random(std::numeric_limits<int32_t>::max()); }

}  // namespace

// ------------------------------------------------------------------- helpers

const char* LBStatusText(uint8_t status) {
  switch (status) {
    case LBStatus::NotSet: return "Not set";
    case LBStatus::NewConnection: return "New connection";
    case LBStatus::OldConnection: return "Old connection";
    case LBStatus::OldUpdatedConnection: return "Old updated connection";
    case LBStatus::NoServerCapacity: return "No server capacity";
    case LBStatus::NoOnlineServers: return "No online servers";
    case LBStatus::FailedToFindServer: return "Failed to find server";
    case LBStatus::ClusterDisabled: return "Cluster disabled";
    // Any other status code gives an empty string.
    default: return "";
  }
}

int32_t IPToInt(const std::string& text) {
  if (text.empty()) return 0;
  if (text.size() > 255) throw ERangeError();
  uint8_t bytes[4] = {0, 0, 0, 0};
  size_t index = 0;
  int octet = 0;
  auto store = [&] {
    if (index > 3) throw ERangeError();
    bytes[index] = static_cast<uint8_t>(octet);
  };
  for (unsigned char c : text) {
    if (c == '.') {
      store();
      ++index;
      octet = 0;
    } else {
      // c - 48 is the digit's value; the range check after each digit stops a long digit run as
      // soon as it passes 255.
      octet = octet * 10 + c - 48;
      if (octet < 0 || octet > 255) throw ERangeError();
    }
  }
  store();
  // bytes[3] is made unsigned before the shift by 24 so its top bit does not pass through a signed
  // int.
  const uint32_t key = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  return static_cast<int32_t>(key);
}

std::string IntToIP(int32_t key) {
  const uint32_t k = static_cast<uint32_t>(key);
  return Format("%d.%d.%d.%d", k & 255, (k >> 8) & 255, (k >> 16) & 255, k >> 24);
}

void SetServerCheckStarter(IServerCheckStarter* starter) { checkStarter.store(starter); }

IServerCheckStarter* GetServerCheckStarter() { return checkStarter.load(); }

// -------------------------------------------------------------------- TServer

std::shared_ptr<TServer> TServer::Create(TServerCluster& cluster) {
  auto server = std::make_shared<TServer>(&cluster);
  // The key is drawn before the server joins the list. During a cluster load NextUniqueServerKey
  // returns 0 here, and LoadFromStream then sets the stored key.
  server->UniqueServerKey = cluster.NextUniqueServerKey(false);
  cluster.Servers.items_.push_back(server);
  return server;
}

TServer::TServer(TServerCluster* cluster) : Cluster(cluster), Stats(std::make_shared<TServerStatHolder>()) {}

TServer::~TServer() = default;

void TServer::SaveToStream(StreamWriter& w) const {
  w.WriteInteger(ServerRecordVersion);
  w.WriteString(ServerName);
  w.WriteString(ServerAddress);
  w.WriteInteger(ServerPort);
  w.WriteSingle(Capacity.load());
  w.WriteBoolean(Enabled.load());
  w.WriteWord(UniqueServerKey);
  w.WriteBoolean(AutoActivate.load());
}

void TServer::LoadFromStream(StreamReader& r) {
  const int32_t version = r.ReadInteger();
  ServerName = r.ReadString();
  ServerAddress = r.ReadString();
  ServerPort = r.ReadInteger();
  Capacity = r.ReadSingle();  // as stored: the setter's rule is for edits
  Enabled = r.ReadBoolean();
  // Version 0 records carry no key, so a forced one is drawn, skipping keys already held; a server
  // with no cluster gets 0.
  if (version >= 1)
    UniqueServerKey = r.ReadWord();
  else
    UniqueServerKey = Cluster ? Cluster->NextUniqueServerKey(true) : 0;
  // Before version 3, AutoActivate keeps its default.
  if (version >= 3) AutoActivate = r.ReadBoolean();
}

void TServer::SetCapacity(float value) { Capacity = value < 0 ? 0.0f : value; }

void TServer::RegisterHit(TDateTime now) {
  LoadWindow[0].fetch_add(1, std::memory_order_relaxed);
  TotalRequests.fetch_add(1, std::memory_order_relaxed);
  LastNewRequest = now;
}

void TServer::ShiftLoadWindow() {
  // Slots move up one from the top down, so each value is copied before it is overwritten; the top
  // slot's value drops out.
  for (size_t i = LoadWindow.size() - 1; i > 1; --i) LoadWindow[i].store(LoadWindow[i - 1].load());
  // A hit counted while the window moves lands in one slot or the other, never nowhere.
  LoadWindow[1].store(LoadWindow[0].exchange(0));
}

int32_t TServer::GetWindowSum() const {
  int64_t sum = 0;
  for (const auto& slot : LoadWindow) sum += slot.load(std::memory_order_relaxed);
  // The sum is kept in 64 bits and clamped to the int32 range, so a large hit count cannot wrap it
  // to a negative.
  return static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void TServer::OnBackendConnected() { LiveConnections.fetch_add(1, std::memory_order_relaxed); }

// The compare-exchange loop decrements only from a positive value, so extra disconnect calls leave
// 0 rather than going negative. old is the value before the decrement, so old == 1 means the last
// connection just closed.
void TServer::OnBackendDisconnected() {
  int32_t old = LiveConnections.load(std::memory_order_relaxed);
  do {
    if (old <= 0) return;
  } while (!LiveConnections.compare_exchange_weak(old, old - 1, std::memory_order_relaxed));
  // A retired record may share Stats with its successor, whose connections
  // are not this record's to judge.
  if (old == 1 && !Retired.load()) Stats->ResetResponseTimes();
}

std::string TServer::GetLastMessage() const {
  std::lock_guard<std::mutex> guard(messageLock_);
  return lastMessage_;
}

void TServer::SetLastMessage(const std::string& text) {
  std::string message;
  message.reserve(text.size());
  // Carriage returns become colons and line feeds are dropped, so "a\r\nb" is stored as "a:b" on
  // one line.
  for (char c : text) {
    if (c == '\r')
      message += ':';
    else if (c != '\n')
      message += c;
  }
  std::lock_guard<std::mutex> guard(messageLock_);
  lastMessage_ = std::move(message);
}

// Copies the load window, Online, Responding and the last message only; counters and Stats are
// carried by TakeStateFrom.
void TServer::CopyStatsFrom(const TServer& other) {
  for (size_t i = 0; i < LoadWindow.size(); ++i) LoadWindow[i].store(other.LoadWindow[i].load());
  Online = other.Online.load();
  SetLastMessage(other.GetLastMessage());
  Responding = other.Responding.load();
}

void TServer::TakeStateFrom(const TServer& old) {
  CopyStatsFrom(old);
  FConsecutiveFailedOnlineChecks = old.FConsecutiveFailedOnlineChecks.load();
  LastNewRequest = old.LastNewRequest.load();
  LastNewSession = old.LastNewSession.load();
  TotalRequests = old.TotalRequests.load();
  TotalSessions = old.TotalSessions.load();
  // Stats is shared, not copied, so the old and new records use one holder; this is why Retired is
  // checked in OnBackendDisconnected.
  Stats = old.Stats;
}

// ---------------------------------------------------------------- TServerList

const std::shared_ptr<TServer>& TServerList::GetServer(int index) const {
  CheckIndex(index, Count());
  return items_[index];
}

TServer* TServerList::FindByKey(uint16_t key) const {
  for (const auto& server : items_)
    if (server->UniqueServerKey == key) return server.get();
  return nullptr;
}

int TServerList::IndexOf(const TServer* server) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == server) return static_cast<int>(i);
  return -1;
}

void TServerList::SaveToStream(StreamWriter& w) const {
  w.WriteInteger(Count());
  for (const auto& server : items_) server->SaveToStream(w);
}

void TServerList::LoadFromStream(StreamReader& r, TServerCluster& cluster) {
  const int32_t count = r.ReadCount(MinServerRecordBytes);
  // Each server joins the cluster before its record is read, so it is created while Loading is set
  // and draws no key.
  for (int32_t i = 0; i < count; ++i) TServer::Create(cluster)->LoadFromStream(r);
}

// ------------------------------------------------------------- TServerCluster

TServerCluster::TServerCluster(TServerClusterList* ownerList) : OwnerList(ownerList), ClusterKey(NewClusterKey()) {}

TServerCluster::~TServerCluster() {
  // Entries point at the servers; they go first.
  Connections.Clear();
}

void TServerCluster::SaveToStream(StreamWriter& w) const {
  w.WriteInteger(ClusterRecordVersion);
  w.WriteString(Name);
  w.WriteBoolean(Enabled.load());
  w.WriteInteger(ConnectionTimeout.load());
  Servers.SaveToStream(w);
  // Written after the servers, so on load the servers come back before the counter they were
  // numbered from.
  w.WriteWord(FLastUniqueServerKey);
  w.WriteInteger(ClusterKey);
  w.WriteInteger(MaxFailBeforeOffline.load());
  w.WriteInteger(FailoverCheckInterval.load());
  w.WriteInteger(LoadAveragingPeriod.load());
  w.WriteString(UserAgent);
  w.WriteString(HostName);
  w.WriteString(Document);
  w.WriteInteger(VerifyMethod);
  w.WriteInteger(SessionMethod);
}

void TServerCluster::LoadFromStream(StreamReader& r) {
  // Loading stays true for the whole read, even if a read throws, so servers created by the load
  // draw no keys.
  struct LoadingScope {
    bool& flag;
    explicit LoadingScope(bool& f) : flag(f) { flag = true; }
    ~LoadingScope() { flag = false; }
  } loading(Loading);

  const int32_t version = r.ReadInteger();
  Name = r.ReadString();
  Enabled = r.ReadBoolean();
  if (version >= 1) ConnectionTimeout = r.ReadInteger();  // as stored, even 0 or less
  Servers.LoadFromStream(r, *this);
  if (version >= 2) FLastUniqueServerKey = r.ReadWord();
  // Without a stored key the cluster keeps the random one it was created
  // with, so older affinity entries cannot be matched to it.
  if (version >= 3) ClusterKey = r.ReadInteger();
  if (version >= 4) {
    MaxFailBeforeOffline = r.ReadInteger();
    FailoverCheckInterval = r.ReadInteger();
    LoadAveragingPeriod = r.ReadInteger();
  }
  if (version >= 5) {
    UserAgent = r.ReadString();
    HostName = r.ReadString();
    Document = r.ReadString();
    // Only the low byte of the stored integer is kept.
    VerifyMethod = static_cast<uint8_t>(r.ReadInteger() & 0xFF);
  }
  if (version >= 6) SessionMethod = static_cast<uint8_t>(r.ReadInteger() & 0xFF);
}

bool TServerCluster::KeyInUse(uint16_t key) const { return Servers.FindByKey(key) != nullptr; }

uint16_t TServerCluster::NextUniqueServerKey(bool forced) {
  // During a load keys come from the stream; only a forced request, made for version 0 records,
  // draws one then.
  if (Loading && !forced) return 0;
  // Past a wrap of the counter, keys still held by servers are skipped so
  // that every key stays unique in the cluster.
  for (int attempt = 0; attempt < 65535; ++attempt) {
    // Keys run from 1 to 65535 and 0 is never handed out. At 65535 with key 1 held, the counter
    // moves to 1, finds it in use, then returns 2; the loop gives up after 65535 tries.
    if (FLastUniqueServerKey == 65535) {
      LogCounterReset("FLastUniqueServerKey", FLastUniqueServerKey);
      FLastUniqueServerKey = 1;
    } else {
      ++FLastUniqueServerKey;
    }
    if (!KeyInUse(FLastUniqueServerKey)) break;
  }
  return FLastUniqueServerKey;
}

void TServerCluster::RemoveServer(TServer* server) {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  const int index = Servers.IndexOf(server);
  if (index < 0) return;
  // Entries bound to the server are unbound, which releases their sessions; they stay in the table
  // and get a new server on the client's next request.
  for (TLoadBalancedConnection* entry : Connections.GetList())
    if (entry->Server() == server) entry->SetServer(nullptr);
  // Retired stops OnBackendDisconnected from resetting the Stats this record may share with a
  // successor.
  server->Retired = true;
  Servers.items_.erase(Servers.items_.begin() + index);
}

void TServerCluster::GetServer(int32_t clientKey, std::shared_ptr<TServer>& server, uint8_t& status,
                               int32_t& port, std::string& host) {
  server.reset();
  // A disabled cluster answers before taking Lock and leaves port and host untouched.
  if (!Enabled.load()) {
    status = LBStatus::ClusterDisabled;
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(Lock);
  status = LBStatus::NotSet;
  TServer* chosen = GetServerForClient(clientKey, status);
  if (!chosen) return;
  host = chosen->ServerAddress;
  port = chosen->ServerPort;
  // shared_from_this works because Create makes every server with make_shared; the returned
  // pointer keeps the server alive even if RemoveServer drops it from the list.
  server = chosen->shared_from_this();
}

TServer* TServerCluster::GetServerForClient(int32_t clientKey, uint8_t& status) {
  // Lock is recursive, so this takes it a second time when reached through GetServer.
  std::lock_guard<std::recursive_mutex> guard(Lock);
  // One reading of the clock serves the whole request.
  const TDateTime now = Now();
  TLoadBalancedConnection* entry = Connections.Find(clientKey);

  // Also when an error ends the steps: the entry, if there is one by then,
  // counts as used and its server gets the hit.
  struct Finish {
    // Holds the entry variable by reference, so it also sees the entry assigned later on the
    // new-client path.
    TLoadBalancedConnection*& entry;
    TDateTime now;
    ~Finish() {
      if (!entry) return;
      entry->LastUse = now;
      // Every answered request stamps LastUse, so an entry's age is the time since its client's
      // last request.
      if (entry->Server()) entry->Server()->RegisterHit(now);
    }
  } finish{entry, now};

  if (!entry) {
    // Room is made before the new entry is added, so the table holds no more than its cap.
    MakeRoom();
    auto created = std::make_unique<TLoadBalancedConnection>();
    status = LBStatus::NewConnection;
    created->ClientKey = clientKey;
    created->LastUse = now;
    created->SetServer(SelectServer(status));
    if (created->Server()) created->Server()->LastNewSession = now;
    TLoadBalancedConnection* added = created.get();
    // The key was just looked up under Lock and not found, so Add keeps the entry and added stays
    // valid.
    Connections.Add(std::move(created));
    entry = added;
    return entry->Server();
  }

  status = LBStatus::OldConnection;
  TServer* current = entry->Server();
  // An entry needs a new server when it has none or its server is disabled or offline; one that is
  // online but disabled keeps its clients.
  if (!current || !current->Enabled.load() || !current->Online.load()) {
    status = LBStatus::OldUpdatedConnection;
    if (current && current->Online.load() && !current->Enabled.load()) {
      // A server being drained keeps the clients it has.
      entry->LastUse = now;
      current->LastNewSession = now;
      current->LastNewRequest = now;
    } else {
      entry->SetServer(SelectServer(status));
    }
  }
  // An entry idle longer than ConnectionTimeout seconds is rebalanced: with the default 1800, a
  // client returning after 31 minutes may land on another server.
  if (entry->GetConnectionAge(now) > static_cast<float>(ConnectionTimeout.load())) {
    status = LBStatus::OldUpdatedConnection;
    entry->SetServer(SelectServer(status));
  }
  current = entry->Server();
  // A server with capacity 0 is a spare: FindLeastLoadedServer picks it only when no available
  // server has positive capacity, and this step reselects on every request, so clients leave it
  // once capacity returns.
  if (current && current->Enabled.load() && current->Online.load() && current->Capacity.load() == 0) {
    // A spare holds a client only until the next request.
    status = LBStatus::OldUpdatedConnection;
    entry->LastUse = now;
    entry->SetServer(SelectServer(status));
    if (TServer* next = entry->Server()) {
      next->LastNewSession = now;
      next->LastNewRequest = now;
    }
  }
  return entry->Server();
}

TServer* TServerCluster::SelectServer(uint8_t& status) {
  try {
    int count = 0;
    float sum = 0;
    for (const auto& server : Servers) {
      const float capacity = server->Capacity.load();
      if (server->IsAvailable() && capacity > 0) {
        ++count;
        sum += capacity;
      }
    }
    // When no available server has positive capacity, each available spare counts with weight 1.
    if (count == 0) {
      for (const auto& server : Servers) {
        if (server->IsAvailable() && server->Capacity.load() == 0) {
          ++count;
          sum += 1;
        }
      }
    }
    if (count == 0) {
      status = LBStatus::NoOnlineServers;
      return nullptr;
    }
    if (sum == 0) {
      status = LBStatus::NoServerCapacity;
      return nullptr;
    }
    TServer* server = FindLeastLoadedServer();
    if (!server) status = LBStatus::FailedToFindServer;
    return server;
  } catch (...) {
    status = LBStatus::FailedToFindServer;
    return nullptr;
  }
}

TServer* TServerCluster::FindLeastLoadedServer() const {
  TServer* best = nullptr;
  float bestScore = 0;
  for (const auto& server : Servers) {
    const float capacity = server->Capacity.load();
    if (!server->IsAvailable() || !(capacity > 0)) continue;
    // Score is recent load plus one per unit of capacity: loads 9 and 19 on capacities 1 and 4
    // score 10 and 5, so the larger server wins. The added one makes idle servers differ by
    // capacity, and on a tie the earlier server in the list stays.
    const float score = (server->GetRecentLoad() + 1) / capacity;
    if (!best || score < bestScore) {
      best = server.get();
      bestScore = score;
    }
  }
  if (best) return best;
  // Only when no server qualified do spares compete, on load alone.
  for (const auto& server : Servers) {
    if (!server->IsAvailable() || server->Capacity.load() != 0) continue;
    const float score = server->GetRecentLoad() + 1;
    if (!best || score < bestScore) {
      best = server.get();
      bestScore = score;
    }
  }
  return best;
}

void TServerCluster::RemoveExpiredConnections(float maxAge) {
  // LastExpiry is set before taking Lock, and Tick waits 60 seconds from it before the next run.
  LastExpiry = Now();
  std::lock_guard<std::recursive_mutex> guard(Lock);
  // A maxAge of -1 means the cluster's own ConnectionTimeout.
  Connections.RemoveExpired(maxAge == -1 ? static_cast<float>(ConnectionTimeout.load()) : maxAge);
  // The episode ends once expiry alone keeps the table well below its cap.
  if (FEvicting && Connections.GetCount() < MaxConnections.load() / 2) FEvicting = false;
}

void TServerCluster::MakeRoom() {
  const int32_t cap = std::max<int32_t>(MaxConnections.load(), 1);
  // Eviction runs only at or over the cap, which is at least 1. With cap 1000, a full table drops
  // its 100 least recently used entries, so this client and the next 99 new ones fit before
  // eviction runs again.
  if (Connections.GetCount() < cap) return;
  if (!FEvicting) {
    // FEvicting logs once per episode; RemoveExpiredConnections clears it when the count falls
    // below half the cap.
    FEvicting = true;
    GlobalLogger->LogInfoFmt("Affinity table of cluster %s full (%d entries): the oldest entries make room", Name,
                             cap);
  }
  // A tenth at a time, so that a full table does not sort on every request.
  Connections.RemoveOldest(std::max<int32_t>(cap / 10, 1));
}

void TServerCluster::Tick() {
  const TDateTime now = Now();
  // Expiry runs about once a minute even for a disabled cluster; the rest of the tick is skipped
  // while disabled.
  if (SecondsSince(now, LastExpiry) > 60) RemoveExpiredConnections(static_cast<float>(ConnectionTimeout.load()));
  if (!Enabled.load()) return;
  // The window shifts every sixth of LoadAveragingPeriod in integer seconds: a period of 300
  // shifts every 50 seconds, and a period under 6 shifts on every tick.
  if (SecondsSince(now, LastWindowShift) > static_cast<float>(LoadAveragingPeriod.load() / 6)) {
    LastWindowShift = now;
    ShiftLoadWindows();
  }
  if (SecondsSince(now, LastCheck) > static_cast<float>(FailoverCheckInterval.load())) {
    LastCheck = now;
    StartServerChecks(nullptr);
  }
}

void TServerCluster::ShiftLoadWindows() {
  for (const auto& server : Servers) server->ShiftLoadWindow();
}

void TServerCluster::StartServerChecks(TServerCheckWaitList* waitList) {
  IServerCheckStarter* starter = GetServerCheckStarter();
  if (!starter) return;
  // A cluster that no shared_ptr holds (a scratch object) is never checked.
  if (auto self = weak_from_this().lock()) starter->StartServerChecks(self, waitList);
}

bool TServerCluster::HasAvailableServer() const { return GetFirstAvailableServer() != nullptr; }

TServer* TServerCluster::GetFirstAvailableServer() const {
  for (const auto& server : Servers)
    if (server->IsAvailable()) return server.get();
  return nullptr;
}

int TServerCluster::GetEnabledCount() const {
  return static_cast<int>(std::count_if(Servers.begin(), Servers.end(), [](const auto& s) { return s->Enabled.load(); }));
}

float TServerCluster::GetTotalCapacity() const {
  float total = 0;
  // Only enabled servers add capacity, while GetTotalLoad sums the load of every server.
  for (const auto& server : Servers)
    if (server->Enabled.load()) total += server->Capacity.load();
  return total;
}

float TServerCluster::GetTotalLoad() const {
  float total = 0;
  for (const auto& server : Servers) total += server->GetRecentLoad();
  return total;
}

void TServerCluster::SetConnectionTimeout(int32_t seconds) {
  // Zero or less falls back to 1800 seconds.
  ConnectionTimeout = seconds <= 0 ? DefaultConnectionTimeout : seconds;
}

void TServerCluster::Retire() {
  std::lock_guard<std::recursive_mutex> guard(Lock);
  // Entries go first, releasing their sessions, and every server is marked retired, so none resets
  // Stats it may share.
  Connections.Clear();
  for (const auto& server : Servers) server->Retired = true;
  Retired = true;
}

// --------------------------------------------------------- TServerClusterList

const std::shared_ptr<TServerCluster>& TServerClusterList::GetCluster(int index) const {
  CheckIndex(index, Count());
  return items_[index];
}

int TServerClusterList::IndexOf(const TServerCluster* cluster) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == cluster) return static_cast<int>(i);
  return -1;
}

TServerCluster* TServerClusterList::FindByClusterKey(int32_t key) const {
  for (const auto& cluster : items_)
    if (cluster->ClusterKey == key) return cluster.get();
  return nullptr;
}

std::shared_ptr<TServerCluster> TServerClusterList::Add() {
  auto cluster = std::make_shared<TServerCluster>(this);
  items_.push_back(cluster);
  return cluster;
}

void TServerClusterList::Remove(TServerCluster* cluster) {
  const int index = IndexOf(cluster);
  if (index < 0) return;
  // The cluster's entries are cleared before the list drops its shared_ptr; holders elsewhere keep
  // a retired cluster.
  cluster->Retire();
  items_.erase(items_.begin() + index);
}

void TServerClusterList::Clear() {
  for (const auto& cluster : items_) cluster->Retire();
  items_.clear();
}

void TServerClusterList::SaveToStream(StreamWriter& w) const {
  w.WriteInteger(Count());
  for (const auto& cluster : items_) cluster->SaveToStream(w);
}

void TServerClusterList::LoadFromStream(StreamReader& r) {
  const int32_t count = r.ReadCount(MinClusterRecordBytes);
  for (int32_t i = 0; i < count; ++i) Add()->LoadFromStream(r);
}

void TServerClusterList::Tick() {
  for (const auto& cluster : items_) cluster->Tick();
}

void TServerClusterList::RemoveExpiredConnections(float maxAge) {
  for (const auto& cluster : items_) cluster->RemoveExpiredConnections(maxAge);
}

int32_t TServerClusterList::GetConnectionCount() const {
  int64_t total = 0;
  for (const auto& cluster : items_) total += cluster->Connections.GetCount();
  // Summed in 64 bits so many clusters cannot wrap the total before the conversion.
  return CheckedToInt32(total);
}

void TServerClusterList::CopyServerStats(const TServerClusterList& previous) {
  for (const auto& cluster : items_) {
    // Clusters match by ClusterKey and servers by UniqueServerKey, so renamed ones still get their
    // stats; unmatched ones keep their own.
    const TServerCluster* old = previous.FindByClusterKey(cluster->ClusterKey);
    if (!old) continue;
    for (const auto& server : cluster->Servers)
      if (const TServer* oldServer = old->Servers.FindByKey(server->UniqueServerKey)) server->CopyStatsFrom(*oldServer);
  }
}

void TServerClusterList::PackConnections(TPackedConnectionList& list) const {
  list.Clear();
  for (const auto& cluster : items_) {
    std::lock_guard<std::recursive_mutex> guard(cluster->Lock);
    for (const TLoadBalancedConnection* entry : cluster->Connections.GetList()) {
      const TServer* server = entry->Server();
      // Only entries on an available server are packed; unbound entries and those on down servers
      // are left out.
      if (!server || !server->IsAvailable()) continue;
      list.Items.push_back({cluster->ClusterKey, entry->ClientKey, server->UniqueServerKey, entry->LastUse});
    }
  }
}

void TServerClusterList::RestoreConnections(const TPackedConnectionList* list) {
  Assert(list != nullptr, "APackedConnectionList must be assigned");
  for (const TPackedConnection& packed : list->Items) {
    TServerCluster* cluster = FindByClusterKey(packed.ClusterKey);
    if (!cluster) continue;
    std::lock_guard<std::recursive_mutex> guard(cluster->Lock);
    TServer* server = cluster->Servers.FindByKey(packed.ServerKey);
    // A key is held once: the first packed entry for it wins.
    if (!server || cluster->Connections.Find(packed.ClientKey)) continue;
    auto entry = std::make_unique<TLoadBalancedConnection>();
    entry->ClientKey = packed.ClientKey;
    // SetServer stamps the server's LastNewRequest with now, and LastUse is then set to the stored
    // time, so restored entries keep their age and expire on schedule.
    entry->SetServer(server);
    entry->LastUse = packed.LastUse;
    cluster->Connections.Add(std::move(entry));
  }
}

void TServerClusterList::TakeStateFrom(TServerClusterList& old) {
  // The entries move rather than being copied: a reload on another thread
  // than the last one would otherwise leave a whole table's copy behind in
  // each thread's allocator arena. Clusters in list order, so the first
  // entry of a key wins.
  for (const auto& oldCluster : old.items_) {
    TServerCluster* cluster = FindByClusterKey(oldCluster->ClusterKey);
    if (!cluster) continue;
    // scoped_lock takes both locks together, avoiding deadlock whatever order other threads take
    // them in.
    std::scoped_lock guard(oldCluster->Lock, cluster->Lock);
    std::vector<std::pair<const TServer*, TServer*>> successors;
    for (const auto& server : oldCluster->Servers) {
      // A successor must carry the same UniqueServerKey in the new cluster. Entries of old servers
      // that were unavailable, are gone, or are disabled in the new configuration are freed
      // instead of moved.
      TServer* next = cluster->Servers.FindByKey(server->UniqueServerKey);
      // A server the reload disabled is out of service: its clients move.
      if (server->IsAvailable() && next && next->Enabled.load()) successors.emplace_back(server.get(), next);
    }
    // Maps each entry's old server to its successor, or to null, which frees the entry.
    cluster->Connections.TakeEntriesFrom(oldCluster->Connections, [&](const TServer* server) -> TServer* {
      for (const auto& [from, to] : successors)
        if (from == server) return to;
      return nullptr;
    });
  }
  // After the entries, so that the carried counters are the old totals and
  // not those plus the moved sessions.
  for (const auto& cluster : items_) {
    const TServerCluster* oldCluster = old.FindByClusterKey(cluster->ClusterKey);
    if (!oldCluster) continue;
    // The timers carry over, so a reload does not restart the expiry, window shift and check
    // schedules.
    cluster->LastWindowShift = oldCluster->LastWindowShift.load();
    cluster->LastCheck = oldCluster->LastCheck.load();
    cluster->LastExpiry = oldCluster->LastExpiry.load();
    for (const auto& server : cluster->Servers)
      if (const TServer* oldServer = oldCluster->Servers.FindByKey(server->UniqueServerKey))
        server->TakeStateFrom(*oldServer);
  }
}

void TServerClusterList::SaveConnectionsToFile(const std::string& fileName) const {
  TPackedConnectionList list;
  PackConnections(list);
  StreamWriter w;
  list.SaveToStream(w);
  // The old file stays until the new one is complete.
  WriteFileReplacing(fileName, w.Bytes());
}

void TServerClusterList::LoadConnectionsFromFile(const std::string& fileName) {
  // A missing file is not an error; nothing is restored.
  if (!FileExists(fileName)) return;
  const std::vector<uint8_t> bytes = ReadFileBytes(fileName);
  StreamReader r(bytes);
  TPackedConnectionList list;
  list.LoadFromStream(r);
  // Entries go through RestoreConnections, so unknown clusters, unknown servers and repeated keys
  // are skipped.
  RestoreConnections(&list);
}
