/*
 * A table-driven test of CarrierUse::Place, where each step reports a total connection count, a
 * time and the stalled carriers, then checks the carriers in use, whether the count grew and which
 * carriers Takes. Each case keeps one CarrierUse and one start time across its steps, so a step
 * sees the state the earlier steps left.
 */
#include "platform/CarrierUse.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Step {
  std::chrono::milliseconds at;  // since the start
  size_t connections;            // with the one placed
  // Carriers the callback reports as stalled during this step.
  std::set<size_t> stalled;
  size_t inUse;
  bool widened;
  std::set<size_t> taking = {};  // empty: every carrier in use
};

struct Case {
  const char* name;
  size_t carriers;
  std::vector<Step> steps;
};

}  // namespace

// Each step places one connection beside others and looks at what is in use.
TEST(CarrierUse, CarriersInUseFollowTheConnectionsAndSkipStalledOnes) {
  // The expected counts fit one carrier per share plus one connections: share + 1 keeps one
  // carrier, share + 2 needs two.
  constexpr size_t share = CarrierUse::kConnectionsPerCarrier;
  const std::vector<Case> cases = {
      {"a share each before the next carrier",
       8,
       {{0ms, 1, {}, 1, false},
        {0ms, share + 1, {}, 1, false},
        {0ms, share + 2, {}, 2, true},
        {0ms, 2 * share + 3, {}, 3, true}}},
      {"no more than there are", 2, {{0ms, 1, {}, 1, false}, {0ms, 10 * share, {}, 2, true}, {0ms, 20 * share, {}, 2, false}}},
      {"the few ending beside full shares take no carrier",
       8,
       {{0ms, 1, {}, 1, false},
        {0ms, share + 2, {}, 2, true},
        {0ms, 2 * share + 3, {}, 3, true},
        {0ms, 3 * share + 4, {}, 4, true},
        {0ms, 4 * (share + 1), {}, 4, false},
        {0ms, 4 * (share + 1) + 1, {}, 5, true}}},
      {"one leaves once the rest hold them and the count stood",
       8,
       {{0ms, share + 2, {}, 2, true},
        {500ms, share, {}, 2, false},
        {1000ms, share + 1, {}, 2, false},
        {1100ms, share, {}, 1, false},
        {1200ms, 1, {}, 1, false}}},
      {"a stalled carrier takes nothing and the next stands in",
       4,
       {{0ms, 1, {0}, 2, true, {1}},
        {50ms, 1, {}, 2, false, {1}},  // looked at every kStallLookEvery only
        {150ms, 1, {}, 1, false},
        {300ms, 1, {0, 1}, 3, true, {2}}}},
      {"every carrier stalled", 2, {{0ms, 1, {0, 1}, 2, true, {9}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh CarrierUse per case keeps earlier cases from affecting later ones.
    CarrierUse use;
    const auto start = CarrierUse::Clock::now();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      bool widened = false;
      const size_t inUse = use.Place(step.connections, c.carriers, start + step.at,
                                     [&](size_t carrier) { return step.stalled.count(carrier) > 0; }, widened);
      EXPECT_EQ(inUse, step.inUse);
      EXPECT_EQ(use.InUse(), step.inUse);
      EXPECT_EQ(widened, step.widened);
      // The loop runs one index past the last carrier, so that index must never take.
      for (size_t carrier = 0; carrier <= c.carriers; ++carrier) {
        // When taking is empty, exactly the carriers below inUse must take.
        const bool takes = step.taking.empty() ? carrier < step.inUse : step.taking.count(carrier) > 0;
        EXPECT_EQ(use.Takes(carrier), takes) << "carrier " << carrier;
      }
    }
  }
}
