#include "platform/ThreadPool.h"
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "platform/FiberRuntime.h"

namespace {
// Descriptors and threads the rest of the process needs besides its
// connections (listeners, logs, timers, health checks, the consoles).
constexpr long kReservedForTheProcess = 256;
// The longest a stop waits for a thread that left its server to come back:
// it only closes its connection on the way.
constexpr auto kReturnWait = std::chrono::seconds(30);

long ReadProcNumber(const char* path) {
  long value = 0;
  std::ifstream in(path);
  return in >> value ? value : 0;
}

long SoftLimit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<long>(limit.rlim_cur);
}
}  // namespace

ThreadPool::ThreadPool(int poolSize) : poolSize_(poolSize), limitsCeiling_(CeilingFromLimits(runtime_)) {}

ThreadPool::~ThreadPool() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& thread : active_) thread->Terminate();
    released_.wait(lock, [this] { return active_.empty(); });
  }
  TerminateThreads();
}

void ThreadPool::SetThreadClass(ThreadFactory factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  factory_ = std::move(factory);
}

void ThreadPool::SetPoolSize(int size) {
  poolSize_ = size;
  std::vector<std::unique_ptr<PeerThread>> surplus;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The oldest of the longest list go first, so the carriers stay even.
    while (idleCount_ > static_cast<size_t>(std::max(size, 0))) {
      auto& longest = *std::max_element(idle_.begin(), idle_.end(),
                                        [](const auto& a, const auto& b) { return a.size() < b.size(); });
      surplus.push_back(std::move(longest.front()));
      longest.erase(longest.begin());
      --idleCount_;
    }
  }
  EndAndFree(surplus, true);
}

int ThreadPool::PooledCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(idleCount_);
}

int ThreadPool::ActiveCount() const { return static_cast<int>(activeCount_.load()); }

void ThreadPool::SetRuntime(ConnectionRuntime runtime) {
  runtime_ = runtime;
  limitsCeiling_ = CeilingFromLimits(runtime);
}

int ThreadPool::MaxActive() const noexcept {
  const int set = maxActive_;
  return set > 0 ? set : limitsCeiling_.load();
}

int ThreadPool::CeilingFromLimits(ConnectionRuntime runtime) {
  long ceiling = 1L << 20;
  const auto cap = [&](long available, long perConnection) {
    if (available > 0) ceiling = std::min(ceiling, (available - kReservedForTheProcess) / perConnection);
  };
  cap(SoftLimit(RLIMIT_NOFILE), 2);
  // Every stack is a mapping and its guard page another, threads or fibers.
  cap(ReadProcNumber("/proc/sys/vm/max_map_count"), 2);
  if (runtime == ConnectionRuntime::Threads) {
    cap(SoftLimit(RLIMIT_NPROC), 1);
    cap(ReadProcNumber("/proc/sys/kernel/threads-max"), 1);
  }
  return static_cast<int>(std::max(ceiling, 16L));
}

bool ThreadPool::WaitForRoom(int ms) {
  const size_t ceiling = static_cast<size_t>(MaxActive());
  if (activeCount_.load() < ceiling) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  return released_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return active_.size() < ceiling; });
}

void ThreadPool::ThreadReturning() { ++returning_; }

// A pooled fiber stays on its carrier, and so does the connection it takes.
// A connection starts where it was accepted while that carrier serves no more
// than a few connections above the least busy one in use: handing it on
// would wake a second carrier, at a cost of a wake-up per connection.
// Otherwise, and for a connection nobody accepted on a carrier, the least
// busy carrier in use takes it, ties going round them: the newest idle fibers
// mostly come from the carrier that ended its connections last, and taking
// them in order would pile the next burst onto that one (after 1000 kept
// connections ended, 64 new TLS clients got a third of the throughput), while
// kept connections that are not spread evenly leave carriers idle beside a
// busy one.
int ThreadPool::CarrierFor(int accepting, bool& widened) {
  if (runtime_ != ConnectionRuntime::Fibers) return -1;
  const size_t carriers = static_cast<size_t>(FiberRuntime::Shared().CarrierCount());
  if (activeOn_.size() < carriers) activeOn_.resize(carriers);
  const size_t inUse = carrierUse_.Place(active_.size() + 1, carriers, CarrierUse::Clock::now(), CarrierStalled, widened);
  const size_t first = nextCarrier_++ % inUse;
  size_t least = SIZE_MAX;
  for (size_t i = 0; i < inUse; ++i) {
    const size_t c = (first + i) % inUse;
    if (carrierUse_.Takes(c) && (least == SIZE_MAX || activeOn_[c] < activeOn_[least])) least = c;
  }
  if (least == SIZE_MAX) least = first;  // every carrier stalled
  const size_t own = static_cast<size_t>(accepting);
  if (accepting >= 0 && carrierUse_.Takes(own) && activeOn_[own] <= activeOn_[least] + kAcceptingCarrierSlack) {
    return accepting;
  }
  return static_cast<int>(least);
}

bool ThreadPool::CarrierStalled(size_t carrier) {
  return FiberRuntime::Shared().CarrierStalled(static_cast<int>(carrier), CarrierUse::kStalledAfter);
}

void ThreadPool::WaitForCarrierInUse(int carrier, int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (carrier < CarriersInUse()) return;
  const size_t carriers = static_cast<size_t>(FiberRuntime::Shared().CarrierCount());
  if (carrierUse_.LookForStalls(carriers, CarrierUse::Clock::now(), CarrierStalled)) {
    lock.unlock();
    carriersWidened_.NotifyAll();
    return;
  }
  carriersWidened_.WaitFor(lock, ms);
}

void ThreadPool::WakeCarrierWaits() { carriersWidened_.NotifyAll(); }

std::vector<std::unique_ptr<PeerThread>>* ThreadPool::PickIdle(int carrier) {
  const size_t index = static_cast<size_t>(carrier);
  if (carrier >= 0 && index < idle_.size() && !idle_[index].empty()) return &idle_[index];
  // An idle fiber of another carrier that takes connections and is about as
  // busy serves as well: a new one would cost a stack while that one stays
  // unused.
  const size_t limit = carrier >= 0 ? activeOn_[index] + kAcceptingCarrierSlack : SIZE_MAX;
  for (size_t c = 0; c < idle_.size(); ++c) {
    const size_t on = c < activeOn_.size() ? activeOn_[c] : 0;
    if (!idle_[c].empty() && on <= limit && (carrier < 0 || carrierUse_.Takes(c))) return &idle_[c];
  }
  return nullptr;
}

std::vector<std::unique_ptr<PeerThread>>& ThreadPool::IdleListOf(const PeerThread& thread) {
  const size_t index = static_cast<size_t>(std::max(thread.CarrierIndex(), 0));
  if (idle_.size() <= index) idle_.resize(index + 1);
  return idle_[index];
}

PeerThread* ThreadPool::GetThread(int carrier) {
  ReapFinished();
  ThreadFactory factory;
  bool widened = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    carrier = CarrierFor(carrier, widened);
    if (auto* list = idleCount_ > 0 ? PickIdle(carrier) : nullptr) {
      std::unique_ptr<PeerThread> thread = std::move(list->back());
      list->pop_back();
      --idleCount_;
      PeerThread* raw = thread.get();
      Activate(std::move(thread));
      lock.unlock();
      if (widened) carriersWidened_.NotifyAll();
      return raw;
    }
    factory = factory_;
  }
  if (widened) carriersWidened_.NotifyAll();
  // The factory runs outside the lock: it is the user's constructor.
  std::unique_ptr<PeerThread> thread = factory ? factory() : std::make_unique<PeerThread>();
  thread->StartOsThread(runtime_, carrier);
  PeerThread* raw = thread.get();
  std::lock_guard<std::mutex> lock(mutex_);
  Activate(std::move(thread));
  return raw;
}

void ThreadPool::Activate(std::unique_ptr<PeerThread> thread) {
  const int carrier = thread->CarrierIndex();
  if (carrier >= 0) {
    if (activeOn_.size() <= static_cast<size_t>(carrier)) activeOn_.resize(carrier + 1);
    ++activeOn_[carrier];
  }
  thread->activeSlot_ = active_.size();
  active_.push_back(std::move(thread));
  activeCount_ = active_.size();
}

void ThreadPool::ReleaseThread(PeerThread* thread) {
  ReapFinished();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (returning_ > 0) --returning_;
    // A thread active in another pool holds a slot of that pool's list.
    const size_t slot = thread->activeSlot_;
    if (slot >= active_.size() || active_[slot].get() != thread) return;
    std::unique_ptr<PeerThread> owned = std::move(active_[slot]);
    if (slot + 1 < active_.size()) {
      active_[slot] = std::move(active_.back());
      active_[slot]->activeSlot_ = slot;
    }
    active_.pop_back();
    thread->activeSlot_ = SIZE_MAX;
    activeCount_ = active_.size();
    if (thread->CarrierIndex() >= 0) --activeOn_[thread->CarrierIndex()];
    if (!thread->Terminated() && idleCount_ < static_cast<size_t>(std::max(poolSize_.load(), 0))) {
      IdleListOf(*thread).push_back(std::move(owned));
      ++idleCount_;
    } else {
      // Called on the thread itself, which cannot wait for itself: it ends
      // after this call and the next caller of the pool frees it.
      thread->terminated_ = true;
      finished_.push_back(std::move(owned));
      anyFinished_ = true;
    }
    // Notified under the lock: once nothing is active the pool may be gone.
    released_.notify_all();
  }
}

void ThreadPool::TerminateThreads() {
  std::vector<std::unique_ptr<PeerThread>> idle;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait_for(lock, kReturnWait, [this] { return returning_ == 0; });
    for (auto& list : idle_) {
      for (auto& thread : list) idle.push_back(std::move(thread));
      list.clear();
    }
    idleCount_ = 0;
  }
  EndAndFree(idle, true);
  ReapFinished();
}

void ThreadPool::ReapFinished() {
  // A thread finished just now may be missed: the next caller frees it.
  if (!anyFinished_.load()) return;
  std::vector<std::unique_ptr<PeerThread>> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished.swap(finished_);
    anyFinished_ = false;
  }
  EndAndFree(finished, false);
}

void ThreadPool::EndAndFree(std::vector<std::unique_ptr<PeerThread>>& threads, bool callTerminate) {
  for (auto& thread : threads) {
    if (callTerminate) thread->Terminate();
    thread->EndOsThread();
    thread.reset();
  }
}
