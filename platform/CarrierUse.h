// Which carriers of the fiber runtime take new connections. The first ones
// only: as many as hold about kConnectionsPerCarrier connections each, the
// pool spreading its connections evenly over them. A carrier that serves few
// connections sleeps and is woken for nearly every event, and on a machine
// whose cores it shares a wake-up costs more than the request; carriers that
// always find work ready never sleep. A carrier found stalled (awake, yet not
// looking at its sockets: a fiber holds it, or the system does not run it)
// takes no new connection, and one more carrier is used in its place.
// Not thread-safe: the pool calls it under its lock; InUse may be read
// anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

class CarrierUse {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kConnectionsPerCarrier = 16;
  // How long the count in use stands before one carrier may leave it.
  static constexpr std::chrono::milliseconds kSettle{1000};
  // How long a carrier may go without a look at its sockets; and how often
  // the carriers are looked at for that.
  static constexpr std::chrono::milliseconds kStalledAfter{100};
  static constexpr std::chrono::milliseconds kStallLookEvery{100};

  // Carriers (>= 1) in use for one connection more beside Connections.
  // Stalled(c) says whether carrier c is stalled now; it is asked for every
  // carrier at most once per kStallLookEvery. Sets Widened when the carriers
  // in use grew.
  size_t Place(size_t connections, size_t carriers, Clock::time_point now,
               const std::function<bool(size_t)>& stalled, bool& widened);
  // The stall look alone, from a carrier not in use now and then: true when
  // the carriers in use grew.
  bool LookForStalls(size_t carriers, Clock::time_point now, const std::function<bool(size_t)>& stalled);
  // Carriers [0, InUse()) are in use; those found stalled among them take
  // nothing (Takes).
  size_t InUse() const noexcept { return inUse_.load(std::memory_order_relaxed); }
  bool Takes(size_t carrier) const noexcept;

 private:
  void LookAtCarriers(size_t carriers, Clock::time_point now, const std::function<bool(size_t)>& stalled);
  // The fewest first carriers that hold wanted_ carriers not stalled.
  void Recount(size_t carriers);

  size_t wanted_ = 1;  // carriers not stalled to use
  Clock::time_point wantedSince_{};
  std::vector<char> stalled_;
  Clock::time_point lookedAt_{};
  std::atomic<size_t> inUse_{1};
};
