// The synchronous call's spin rule: sequences of reply times, fed back as a
// transport does (each call asks for its spin, then records its reply), and
// the spins decided along the way.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/SpinPolicy.h"

namespace {

using OvlenRpc::SpinPolicy;
using Micros = SpinPolicy::Micros;

// Runs of equal spins: {spin in microseconds, calls}.
using Runs = std::vector<std::pair<int64_t, int>>;

struct SpinCase {
  std::string name;
  int64_t capUs;
  unsigned cpus;
  // The reply time of call `i`, given the spin it was given.
  std::function<int64_t(int i, int64_t spinUs)> reply;
  Runs expected;  // the calls made are as many as these runs hold
};

Runs Decide(const SpinCase& c) {
  SpinPolicy policy{Micros(c.capUs)};
  int calls = 0;
  for (const auto& run : c.expected) calls += run.second;
  Runs runs;
  for (int i = 0; i < calls; ++i) {
    const Micros spin = policy.Next(c.cpus);
    if (runs.empty() || runs.back().first != spin.count()) runs.emplace_back(spin.count(), 0);
    ++runs.back().second;
    policy.Record(Micros(c.reply(i, spin.count())), spin);
  }
  return runs;
}

TEST(SpinPolicyTest, SpinsOnlyWhileRepliesComeWithinIt) {
  const auto at = [](int64_t us) { return [us](int, int64_t) { return us; }; };
  const std::vector<SpinCase> cases = {
      {"one CPU: never", 50, 1, at(4), {{0, 40}}},
      {"spin off: never", 0, 8, at(4), {{0, 40}}},
      // Learns with the whole spin, then spins three times the low replies.
      {"immediate replies: a short spin", 50, 2, at(4), {{50, 5}, {12, 35}}},
      {"replies near the cap: the cap", 50, 2, at(30), {{50, 40}}},
      // Four spins in vain back off; the replies then show no spin can win.
      {"100 us replies: no spin", 50, 2, at(100), {{50, 4}, {0, 200}}},
      {"1 ms replies: no spin", 50, 2, at(1000), {{50, 4}, {0, 200}}},
      {"replies that turn slow stop the spin", 50, 2, [](int i, int64_t) -> int64_t { return i < 20 ? 4 : 1000; },
       {{50, 5}, {12, 19}, {0, 100}}},
      // Calls that slept still teach: once five of the last sixteen replies
      // are fast, the spin is back.
      {"replies that turn fast bring it back", 50, 2,
       [](int i, int64_t) -> int64_t { return i < 40 ? 1000 : 4; }, {{50, 4}, {0, 41}, {12, 55}}},
      // A reply that is fast only when nobody spins (the spinner holds up
      // its own reply): each try loses four times, and the pauses between
      // tries double up to their bound.
      {"a spin that holds its reply up backs off, doubling", 50, 2,
       [](int, int64_t spin) -> int64_t { return spin > 0 ? spin + 1 : 3; },
       {{50, 4}, {0, 16}, {10, 4}, {0, 32}, {10, 4}, {0, 64}, {10, 4}, {0, 128}, {10, 4}, {0, 256}, {10, 4},
        {0, 512}, {10, 4}, {0, 1024}, {10, 4}, {0, 1024}, {10, 4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(c), c.expected) << c.name;
  }
}

TEST(SpinPolicyTest, AWinEndsTheBackOff) {
  // Spins lose four times in a row (a back-off of 16), then the next try
  // wins: the back-off after the following run of losses is 16 again, not 32.
  SpinPolicy policy{Micros(50)};
  for (int i = 0; i < 5; ++i) policy.Record(Micros(4), policy.Next(2));
  const auto lose = [&] {
    for (int i = 0; i < 4; ++i) {
      const Micros spin = policy.Next(2);
      ASSERT_GT(spin.count(), 0);
      policy.Record(spin + Micros(1), spin);
    }
  };
  const auto slept = [&] {
    int calls = 0;
    while (policy.Next(2).count() == 0) {
      policy.Record(Micros(4), Micros(0));
      ++calls;
    }
    return calls;
  };
  lose();
  EXPECT_EQ(slept(), 16);
  policy.Record(Micros(4), Micros(12));  // the try after the pause wins
  lose();
  EXPECT_EQ(slept(), 16);
}

}  // namespace
