#include "platform/CarrierUse.h"

#include <algorithm>

// One more carrier once those in use hold more than a connection over their
// share each: the burst of a client's kept connections is spread about
// evenly, and the few connections ending beside full shares (a client that
// closes and opens again at once) take none. One fewer once the connections
// fit in one carrier less and the count stood a while, so that a count that
// moves around a boundary does not take carriers in and out.
size_t CarrierUse::Place(size_t connections, size_t carriers, Clock::time_point now,
                         const std::function<bool(size_t)>& stalled, bool& widened) {
  const size_t before = InUse();
  if (now - lookedAt_ >= kStallLookEvery || stalled_.size() != carriers) LookAtCarriers(carriers, now, stalled);
  wanted_ = std::clamp<size_t>(wanted_, 1, std::max<size_t>(carriers, 1));
  if (wanted_ < carriers && connections > wanted_ * (kConnectionsPerCarrier + 1)) {
    ++wanted_;
    wantedSince_ = now;
  } else if (wanted_ > 1 && connections <= (wanted_ - 1) * kConnectionsPerCarrier && now - wantedSince_ >= kSettle) {
    --wanted_;
    wantedSince_ = now;
  }
  Recount(carriers);
  widened = widened || InUse() > before;
  return InUse();
}

bool CarrierUse::LookForStalls(size_t carriers, Clock::time_point now, const std::function<bool(size_t)>& stalled) {
  if (now - lookedAt_ < kStallLookEvery && stalled_.size() == carriers) return false;
  const size_t before = InUse();
  LookAtCarriers(carriers, now, stalled);
  Recount(carriers);
  return InUse() > before;
}

bool CarrierUse::Takes(size_t carrier) const noexcept {
  return carrier < InUse() && (carrier >= stalled_.size() || stalled_[carrier] == 0);
}

void CarrierUse::LookAtCarriers(size_t carriers, Clock::time_point now, const std::function<bool(size_t)>& stalled) {
  stalled_.assign(carriers, 0);
  for (size_t c = 0; c < carriers; ++c) stalled_[c] = stalled(c) ? 1 : 0;
  lookedAt_ = now;
}

void CarrierUse::Recount(size_t carriers) {
  size_t n = 0;
  for (size_t usable = 0; n < carriers && usable < wanted_; ++n) {
    if (n >= stalled_.size() || stalled_[n] == 0) ++usable;
  }
  inUse_.store(std::max<size_t>(n, 1), std::memory_order_relaxed);
}
