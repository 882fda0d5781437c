/*
 * Keeps one cluster's affinity entries in a map that owns them. Each entry binds a client key to a
 * server and records when it was last used. An entry counts itself in LBConnectionCount from
 * construction to destruction, and it holds one ActiveSessions count on whichever server it points
 * at, so freeing it through Remove, Clear or erasure gives that session back. The list mirrors the
 * map's size in the atomic FCount for readers without the lock, and TakeEntriesFrom moves whole
 * map nodes in from another list while rebinding each entry's server.
 */
#include "Common/uLoadBalancedConnections.h"

#include <algorithm>

#include "Common/uGuardedCounter.h"
#include "Common/uLoadBalancingClasses.h"

std::atomic<int32_t> LBConnectionCount{0};

TLoadBalancedConnection::TLoadBalancedConnection() : LastUse(Now()) {
  IncrementGuarded(LBConnectionCount, "LBConnectionCount");
}

TLoadBalancedConnection::~TLoadBalancedConnection() {
  DecrementGuarded(LBConnectionCount);
  // The session counted when SetServer bound this entry is given back here, so a server's
  // ActiveSessions tracks the entries that point at it.
  if (server_) server_->ActiveSessions.fetch_sub(1, std::memory_order_relaxed);
}

float TLoadBalancedConnection::GetConnectionAge(TDateTime now) const {
  // TDateTime counts days, so the difference times 86400 gives seconds; a LastUse half a day back
  // gives 43200.
  return static_cast<float>((now - LastUse) * 86400.0);
}

void TLoadBalancedConnection::SetServer(TServer* server) {
  if (server) {
    server->LastNewRequest = Now();
    server->ActiveSessions.fetch_add(1, std::memory_order_relaxed);
    server->TotalSessions.fetch_add(1, std::memory_order_relaxed);
  }
  // The new server is counted before the old one is released, so passing the current server leaves
  // ActiveSessions unchanged while TotalSessions still grows by one; passing null only releases.
  if (server_) server_->ActiveSessions.fetch_sub(1, std::memory_order_relaxed);
  server_ = server;
}

std::string TLoadBalancedConnection::GetClientIP() const { return IntToIP(ClientKey); }

void TLoadBalancedConnection::SetClientIP(const std::string& text) { ClientKey = IPToInt(text); }

bool TLoadBalancedConnectionHandlerBucketList::Add(std::unique_ptr<TLoadBalancedConnection> entry) {
  const int32_t key = entry->ClientKey;
  // try_emplace leaves both the map and the argument untouched on a duplicate key, so the
  // parameter still owns the entry and frees it on return.
  if (!table_.try_emplace(key, std::move(entry)).second) return false;
  IncrementGuarded(FCount, "FCount");
  return true;
}

void TLoadBalancedConnectionHandlerBucketList::Remove(int32_t clientKey) {
  if (table_.erase(clientKey) > 0) DecrementGuarded(FCount);
}

void TLoadBalancedConnectionHandlerBucketList::Clear() {
  FCount = 0;
  table_.clear();
}

void TLoadBalancedConnectionHandlerBucketList::RemoveExpired(float maxAge) {
  const TDateTime now = Now();
  // Keys are gathered first and removed after the walk, since erasing inside the range-for would
  // invalidate its iterator.
  std::vector<int32_t> expired;
  for (const auto& [key, entry] : table_)
    if (entry->GetConnectionAge(now) > maxAge) expired.push_back(key);
  for (int32_t key : expired) Remove(key);
}

void TLoadBalancedConnectionHandlerBucketList::RemoveOldest(int32_t count) {
  if (count <= 0) return;
  std::vector<std::pair<TDateTime, int32_t>> byAge;
  byAge.reserve(table_.size());
  for (const auto& [key, entry] : table_) byAge.emplace_back(entry->LastUse, key);
  const size_t n = std::min(byAge.size(), static_cast<size_t>(count));
  // nth_element only partitions: the n pairs with the earliest LastUse (ties by key) end up in
  // front, unsorted, which is all the removal needs. With 5 entries and count 2 the two oldest go;
  // a count above the size removes all.
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(n), byAge.end());
  for (size_t i = 0; i < n; ++i) Remove(byAge[i].second);
}

TLoadBalancedConnection* TLoadBalancedConnectionHandlerBucketList::Find(int32_t clientKey) const {
  auto it = table_.find(clientKey);
  return it == table_.end() ? nullptr : it->second.get();
}

std::vector<TLoadBalancedConnection*> TLoadBalancedConnectionHandlerBucketList::GetList() const {
  std::vector<TLoadBalancedConnection*> list;
  list.reserve(table_.size());
  for (const auto& [key, entry] : table_) list.push_back(entry.get());
  return list;
}

void TLoadBalancedConnectionHandlerBucketList::TakeEntriesFrom(TLoadBalancedConnectionHandlerBucketList& other,
                                                               const std::function<TServer*(const TServer*)>& rebind) {
  for (auto it = other.table_.begin(); it != other.table_.end();) {
    // An entry the rebind maps to no server is erased from Other at once, so its destructor
    // releases the session on its old server.
    TServer* server = rebind(it->second->Server());
    if (server) {
      it->second->SetServer(server);
      ++it;
    } else {
      it = other.table_.erase(it);
    }
  }
  // Whole nodes change tables: no entry and no node is allocated again.
  if (table_.empty())
    table_.swap(other.table_);
  else
    table_.merge(other.table_);
  other.table_.clear();  // keys this table held already
  other.FCount = 0;
  // The count is taken from the map after the merge, so keys that merge left behind in Other never
  // count here.
  FCount = static_cast<int32_t>(table_.size());
}
