// The M:N runtime under the TCP layer: fibers (each with its own stack,
// switched through Boost.Context) on carrier threads, one carrier per core.
// A carrier runs its fibers one at a time; a fiber gives its carrier up only
// where it parks (a socket wait, a sleep, a FlowCondition, a join), never in
// the middle of ordinary code. Each carrier owns an epoll set for socket
// waits, a timer heap for time-outs, and an inbox with an eventfd through
// which other threads hand it fibers to resume.
//
// Parking: the fiber first calls PreparePark, then publishes itself to
// whoever will wake it (a condition's waiter list, the epoll set), then
// calls Park. Wake from any thread wins once per park: only the first of
// several wakers (a notify, a socket event, the time-out) schedules it, so a
// fiber is never resumed twice. A fiber stays on the carrier it started on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/DeferredSend.h"
#include "platform/Flow.h"

class Carrier;
class FiberRuntime;

class alignas(64) Fiber {
 public:
  ~Fiber();  // joins first
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // The fiber running on the calling thread; nullptr on a plain thread.
  static Fiber* Current() noexcept;

  // From the fiber itself: marks it about to park. Publish the fiber to its
  // wakers after this call, then call Park.
  void PreparePark() noexcept;
  // Gives the carrier up until Wake or until TimeoutMs passes (< 0: no
  // limit). True when woken, false on the time-out.
  bool Park(int timeoutMs);
  // Any thread. False when the fiber was not parked or another wake won.
  bool Wake() noexcept;

  // Waits (fiber-aware) until the fiber's function has returned.
  void Join();
  bool Finished() const;

  // Storage of one value per fiber and key (see FlowLocal).
  void*& LocalSlot(size_t key, void (*destroy)(void*));

  // The carrier it runs on, counted from 0 in its runtime.
  int CarrierIndex() const noexcept;

 private:
  friend class Carrier;
  friend class FiberRuntime;
  friend int& HeldLockCount() noexcept;

  enum State : int { kReady, kRunning, kParked };

  Fiber(Carrier* carrier, std::function<void()> fn);
  void SwitchToCarrier();

  // The machine context and stack, first in the object with the state: every
  // switch touches them, mostly out of the cache under load.
  struct Context {
    void* self = nullptr;     // where the fiber resumes
    void* carrier = nullptr;  // where its carrier resumes
    void* stack = nullptr;    // mapping, guard page first
    size_t mapped = 0;
    bool done = false;
    void* asanFakeStack = nullptr;
    void* tsanFiber = nullptr;
  };
  Context context_;
  std::atomic<int> state_{kReady};
  Carrier* carrier_;
  std::function<void()> fn_;
  bool woken_ = false;  // written by the wake that won, read after resuming
  // The carrier's time-out slot, taken at the first wait with a time limit
  // and kept until the fiber ends; armed while such a wait is parked.
  uint32_t timerSlot_ = ~uint32_t{0};
  bool timerArmed_ = false;
  int heldLocks_ = 0;
  struct LocalValue {
    void* value = nullptr;
    void (*destroy)(void*) = nullptr;
  };
  std::vector<LocalValue> locals_;

  mutable std::mutex joinMutex_;
  FlowCondition joined_;
  bool finished_ = false;
};

class FiberRuntime {
 public:
  // Carriers <= 0: DefaultCarrierCount() (platform/CpuShare.h).
  explicit FiberRuntime(int carriers = 0);
  // Every fiber must have been joined; ends the carriers.
  ~FiberRuntime();
  FiberRuntime(const FiberRuntime&) = delete;
  FiberRuntime& operator=(const FiberRuntime&) = delete;

  // Starts Fn on a fiber of carrier CarrierIndex (< 0: the next carrier,
  // round robin). Nothing may escape Fn: an exception that does ends the
  // process.
  std::unique_ptr<Fiber> Spawn(std::function<void()> fn, int carrierIndex = -1);
  int CarrierCount() const noexcept { return static_cast<int>(carriers_.size()); }
  // Fibers started and not finished yet.
  int FiberCount() const noexcept { return fibers_.load(); }
  // Any thread: carrier Index is awake and has not looked at its sockets for
  // Limit or longer (a fiber holds it instead of parking, or the system does
  // not run it).
  bool CarrierStalled(int index, std::chrono::milliseconds limit) const noexcept;

  // The process-wide runtime the servers use, with the default carrier count,
  // started on first use and never ended.
  static FiberRuntime& Shared();

 private:
  friend class Carrier;
  std::vector<std::unique_ptr<Carrier>> carriers_;
  std::atomic<unsigned> next_{0};
  std::atomic<int> fibers_{0};
};

// Waits on a carrier's epoll set until Fd is ready for Events (POLLIN /
// POLLOUT; an error or hang-up counts as ready) or TimeoutMs passes (< 0: no
// limit). From a fiber only. True when ready.
bool FiberWaitFd(int fd, short events, int timeoutMs);
// FiberWaitFd for reading on a descriptor whose file other carriers wait on
// too, each through a number of its own (dup): a listener that every carrier
// accepts from. A new event wakes one sleeping carrier, not every one; a busy
// carrier finds it at its next look. Edge-triggered as every wait: the waiter
// takes what is queued until the call would block before it waits again.
bool FiberWaitShared(int fd, int timeoutMs);
// From a fiber: takes Fd out of its carrier's epoll set, for a descriptor
// whose file stays open under other numbers after Fd closes (a closed file
// leaves every set by itself).
void FiberRemoveFd(int fd) noexcept;
// The index of the carrier running the calling thread; -1 on other threads.
int CurrentCarrierIndex() noexcept;
// From a fiber, after a receive on Fd: Drained says the receive emptied the
// socket's queue (it took less than it asked for, or found nothing).
void FiberNoteReceive(int fd, bool drained) noexcept;
// The monotonic clock for time-outs and short windows. On a fiber it is read
// at the first ask after the fiber resumed and kept until it gives its
// carrier up: a turn is short, and the waits and looks of one request asked
// the clock about twenty times. A loop on a fiber that waits for the time to
// pass must therefore park between its looks. Off a fiber: the clock itself.
std::chrono::steady_clock::time_point FiberTurnNow() noexcept;
// From a fiber: true when Fd certainly had nothing to read at its carrier's
// last look at the epoll set, which is under a millisecond older than the
// turn's clock (FiberTurnNow): it was drained before that look and no event
// came for it. A receive that must not wait can then answer without a system
// call, as the look's report would.
bool FiberKnownQuiet(int fd) noexcept;
// From a fiber: true when Fd is in its carrier's epoll set and no event for
// reading came since it was drained or added: whatever a receive could find
// now, the carrier's next look reports, so a receive that may wait can wait
// first and spare a receive that finds nothing.
bool FiberKnownDrained(int fd) noexcept;
// From a fiber: true when Fd is in its carrier's epoll set and no error or
// hang-up was reported for it. A connect whose wait for writing ended so has
// succeeded: an error would have come with the event that ended the wait.
bool FiberKnownNoError(int fd) noexcept;
// Any thread, right before Fd is closed: the number may come back for
// another socket, which must be added to an epoll set anew.
void FiberForgetFd(int fd) noexcept;

// From a fiber: leaves Head and Tail to its carrier as D's send to Fd, after
// what D already holds when it is the last send left. False when the carrier
// cannot take them (too many bytes, or D is queued with sends after it); the
// caller then sends itself, after FiberSendNow. When the carrier's send
// stops short it keeps the rest in D and wakes the fiber if it waits on Fd.
bool FiberDeferSend(DeferredSend& d, int fd, std::string_view head, std::string_view tail);
// From the fiber that queued D: makes its send at once, out of the queue.
// No-op when it is not queued.
void FiberSendNow(DeferredSend& d) noexcept;
