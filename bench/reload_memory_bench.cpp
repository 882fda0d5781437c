// Resident memory across settings reloads while a cluster's affinity table
// is full (195,000 clients). The reloads take turns on 32 threads, as saves
// from the web administration's workers do, so whatever a reload allocates
// for the table lands in another allocator arena each time. Counters:
// resident memory after the fill (rss_start_MB) and after the reloads
// (rss_end_MB), the growth between them (growth_MB) and the entries left
// (entries, which must not change). Run one case per process
// (--benchmark_filter=.../400) so that no earlier case's memory is counted.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Common/uDomainHandler.h"
#include "Common/uLoadBalancingClasses.h"
#include "platform/ProcInfo.h"

namespace {

constexpr int32_t Clients = 195000;
constexpr int ReloadThreads = 32;

// Job I runs on thread I % Threads, one job at a time, in order.
void RunTakingTurns(int threads, int jobs, const std::function<void()>& job) {
  std::mutex mutex;
  std::condition_variable next;
  int turn = 0;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = t; i < jobs; i += threads) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          next.wait(lock, [&] { return turn == i; });
        }
        job();
        {
          std::lock_guard<std::mutex> g(mutex);
          ++turn;
        }
        next.notify_all();
      }
    });
  }
  for (auto& thread : pool) thread.join();
}

// A cookie cluster of two servers behind one domain, as stored bytes.
std::vector<uint8_t> SettingsBytes() {
  TDomainHandler config;
  auto cluster = config.ServerClusters->Add();
  cluster->Name = "farm";
  cluster->SessionMethod = 1;
  for (int i = 0; i < 2; ++i) {
    auto server = TServer::Create(*cluster);
    server->ServerName = "S" + std::to_string(i + 1);
    server->ServerAddress = "10.0.0." + std::to_string(i + 1);
    server->ServerPort = 80;
    server->SetCapacity(1);
    server->Enabled = true;
  }
  TDomain* domain = config.AddDomain();
  domain->DomainName = "shop.example";
  domain->ListenOnPort = 80;
  domain->ServerCluster = cluster.get();
  StreamWriter w;
  config.SaveToStream(w);
  return w.Bytes();
}

double MegaBytes(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void BM_ReloadsWithFullAffinityTable(benchmark::State& state) {
  const int reloads = static_cast<int>(state.range(0));
  const std::vector<uint8_t> bytes = SettingsBytes();
  TDomainHandler live;
  live.LoadFromStream(bytes);
  {
    ReadLockGuard g(live.Synchronizer);
    TServerCluster& cluster = *live.ServerClusters->GetCluster(0);
    uint8_t status = 0;
    for (int32_t key = 1; key <= Clients; ++key) cluster.GetServerForClient(key, status);
  }
  const int64_t start = ProcessMemoryUsage();
  for (auto _ : state) RunTakingTurns(ReloadThreads, reloads, [&] { live.LoadFromStream(bytes); });
  const int64_t end = ProcessMemoryUsage();
  const int32_t entries = live.ServerClusters->GetConnectionCount();
  if (entries != Clients) state.SkipWithError("the reloads changed the affinity table");
  state.counters["reloads"] = reloads;
  state.counters["entries"] = entries;
  state.counters["rss_start_MB"] = MegaBytes(start);
  state.counters["rss_end_MB"] = MegaBytes(end);
  state.counters["growth_MB"] = MegaBytes(end - start);
}
BENCHMARK(BM_ReloadsWithFullAffinityTable)->Arg(100)->Arg(400)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
