// Peer threads kept for reuse, shared by any number of servers. PoolSize is
// how many idle threads are kept, not a cap: GetThread makes a new thread
// whenever none is idle, so active threads may outnumber the pool size.
// MaxActive is the cap the servers keep to: above it they leave new
// connections in the kernel's backlog instead of making threads the
// process's limits would refuse.
// The pool's threads are OS threads or fibers (ConnectionRuntime); the
// counts and the size mean the same either way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/CarrierUse.h"
#include "platform/PeerThread.h"

class ThreadPool {
 public:
  using ThreadFactory = std::function<std::unique_ptr<PeerThread>()>;

  explicit ThreadPool(int poolSize = 0);
  // Ends the idle threads. The servers that use the pool are destroyed
  // (or deactivated) first, which ends every connection; threads still
  // serving are terminated and waited for.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The factory for new threads (the thread class); default: PeerThread.
  void SetThreadClass(ThreadFactory factory);
  int PoolSize() const noexcept { return poolSize_; }
  // Any time; idle threads above the new size are ended at once.
  void SetPoolSize(int size);
  // How new threads run; change it before the pool makes any.
  ConnectionRuntime Runtime() const noexcept { return runtime_; }
  void SetRuntime(ConnectionRuntime runtime);
  // Idle threads.
  int PooledCount() const;
  // Threads serving a connection.
  int ActiveCount() const;

  // The most threads serving at once; 0 (the default) takes it from the
  // process's limits.
  int MaxActive() const noexcept;
  void SetMaxActive(int count) noexcept { maxActive_ = count; }
  // What the limits allow (open files, threads, memory mappings), with room
  // for the rest of the process: a connection may hold two descriptors (the
  // client's and the back end's) and, on threads, a thread and its stack.
  static int CeilingFromLimits(ConnectionRuntime runtime);
  // True when a thread may be taken without passing MaxActive; else waits
  // up to Ms for one to come back and says whether one did.
  bool WaitForRoom(int ms);

  // An idle thread, else a new one; raises when no thread can be made.
  // Carrier (>= 0, fibers): the carrier that accepted the connection, which
  // starts it unless it serves clearly more than the least busy carrier in
  // use (that one does then). Only the carriers in use take connections
  // (CarrierUse.h).
  PeerThread* GetThread(int carrier = -1);
  // The carriers that take new connections are the first CarriersInUse().
  int CarriersInUse() const noexcept { return static_cast<int>(carrierUse_.InUse()); }
  // From the acceptor of a carrier not in use: parks up to Ms, until the
  // carriers in use reach it (it looks for stalled ones first) or
  // WakeCarrierWaits.
  void WaitForCarrierInUse(int carrier, int ms);
  void WakeCarrierWaits();
  // Back to idle while fewer than PoolSize are idle and the thread is not
  // terminated; otherwise the thread is freed. Called on the thread itself.
  void ReleaseThread(PeerThread* thread);
  // Ends and frees every idle thread (Terminate, then wait for it). Threads
  // that have left their server but are not back yet are waited for first,
  // so after every server of the pool was deactivated none is left over.
  void TerminateThreads();

 private:
  friend class PeerThread;

  // Called by a thread before it leaves its server's list; ReleaseThread
  // follows.
  void ThreadReturning();
  void ReapFinished();
  // The carrier a connection accepted on Accepting (< 0: none) starts on;
  // -1 on OS threads. Sets Widened when the carriers in use grew.
  int CarrierFor(int accepting, bool& widened);
  static bool CarrierStalled(size_t carrier);
  // An idle list that holds a thread: Carrier's, else one of a carrier about
  // as busy (Carrier < 0: any); nullptr when there is none.
  std::vector<std::unique_ptr<PeerThread>>* PickIdle(int carrier);
  // Lists a taken or new thread as active.
  void Activate(std::unique_ptr<PeerThread> thread);
  std::vector<std::unique_ptr<PeerThread>>& IdleListOf(const PeerThread& thread);
  static void EndAndFree(std::vector<std::unique_ptr<PeerThread>>& threads, bool callTerminate);

  // Taken twice per connection (its start and its end). What a carrier only
  // looks at per connection (the room, threads to free, a thread on its way
  // back) is mirrored in atomics, so that carriers ending connections at once
  // do not queue on it for a look.
  mutable std::mutex mutex_;
  std::condition_variable released_;
  ThreadFactory factory_;
  std::atomic<int> poolSize_;
  ConnectionRuntime runtime_ = DefaultConnectionRuntime();
  std::atomic<int> maxActive_{0};
  std::atomic<int> limitsCeiling_;
  // How many connections more than the least busy carrier an accepting one
  // may serve and still start a new one itself.
  static constexpr size_t kAcceptingCarrierSlack = 2;
  unsigned nextCarrier_ = 0;  // where the look for the least busy carrier starts
  CarrierUse carrierUse_;
  FlowCondition carriersWidened_;  // over mutex_
  std::atomic<int> returning_{0};  // threads between their server's list and ReleaseThread
  // Idle threads by the carrier their fiber stays on (one list on OS
  // threads), newest last: taking one costs the same however many wait.
  std::vector<std::vector<std::unique_ptr<PeerThread>>> idle_;
  size_t idleCount_ = 0;
  // In no order: each thread knows its slot, and the last one fills the slot
  // a leaving one frees, so a connection costs no node of a map.
  std::vector<std::unique_ptr<PeerThread>> active_;
  std::atomic<size_t> activeCount_{0};  // active_.size(), written under the lock
  std::vector<size_t> activeOn_;  // active threads by carrier
  // Threads whose OS thread is ending; joined and freed by the next caller.
  std::vector<std::unique_ptr<PeerThread>> finished_;
  std::atomic<bool> anyFinished_{false};  // !finished_.empty(), written under the lock
};
