// A gauge that every carrier changes on every request and few read (the
// status lines, the console): each OS thread adds into a cache line of its
// own, so the carriers do not pass one line between them twice a request; a
// read sums the lines. A read sees every change finished before it, as one
// atomic's would; one change made and undone on different threads still sums
// to nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

class TShardedCounter {
 public:
  void Add(int64_t n) noexcept { slots_[SlotIndex()].value.fetch_add(n, std::memory_order_relaxed); }
  int64_t Load() const noexcept {
    int64_t sum = 0;
    for (const TSlot& slot : slots_) sum += slot.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  // More than the carriers of any machine it runs on need: threads past
  // that share lines, which costs only speed.
  static constexpr size_t kSlots = 16;
  struct alignas(64) TSlot {
    std::atomic<int64_t> value{0};
  };
  static size_t SlotIndex() noexcept {
    static std::atomic<size_t> next{0};
    thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return index;
  }
  std::array<TSlot, kSlots> slots_{};
};
