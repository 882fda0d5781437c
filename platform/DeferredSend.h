// A send that a fiber leaves to its carrier (FiberDeferSend).
#pragma once

#include <cstddef>
#include <string>

class Fiber;

// A send a fiber leaves to its carrier, which makes it once its fibers have
// had their turn, right after the sends the others left: the peers woken by
// a burst of sends are still awake for its later ones, where sends spread
// over a turn would find each peer asleep again (a wake-up from a halted
// core costs the sender more than the send). The bytes wait in the carrier's
// own buffer, warm from the turn before, not in storage of the connection.
// The owner keeps the entry in place while it is queued.
struct DeferredSend {
  int fd = -1;
  // While queued: where the bytes are in the carrier's buffer.
  size_t at = 0;
  size_t size = 0;
  bool queued = false;
  Fiber* fiber = nullptr;
  // After the send: what the socket's buffer had no room for, which the
  // owner sends itself, and the error that stopped it (0: none).
  std::string rest;
  int error = 0;
};
