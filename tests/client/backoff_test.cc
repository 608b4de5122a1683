/*
 * Pins the reconnect delays computed from the default timing, and the text form of durations.
 */
#include "client/backoff.h"

#include <gtest/gtest.h>

#include "base/duration_format.h"

namespace ferrowyn {
namespace {

TEST(Backoff, DelayPerAttempt) {
  const Timing t;
  struct Case {
    int64_t attempt, jitter, expectMs;
  };
  // The delay doubles from 1000 ms and is capped before jitter is added: attempt 5 gives 30000,
  // not 32000, and a huge attempt with jitter 2999 gives 32999. Attempts 62 and 63 must reach the
  // cap too, not overflow the doubling.
  for (const Case& c : std::vector<Case>{
           {0, 0, 1000}, {1, 0, 2000}, {2, 0, 4000}, {3, 0, 8000}, {4, 0, 16000}, {5, 0, 30000},
           {6, 0, 30000}, {62, 0, 30000}, {63, 0, 30000}, {1'000'000, 2999, 32999}, {0, 2999, 3999},
       }) {
    EXPECT_EQ(backoffDelay(c.attempt, c.jitter, t).count(), c.expectMs) << "attempt " << c.attempt;
  }
  EXPECT_EQ(occupiedDelay(0, t).count(), 30000);
  EXPECT_EQ(occupiedDelay(9999, t).count(), 39999);
}

TEST(Backoff, DurationsPrintLikeTheStatusLines) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // Trailing zeros of a fraction are dropped, but once a larger unit is printed the smaller ones
  // stay even at zero, so 3600000 ms reads "1h0m0s".
  for (const Case& c : std::vector<Case>{{0, "0s"},
                                         {1000, "1s"},
                                         {1500, "1.5s"},
                                         {2460, "2.46s"},
                                         {30000, "30s"},
                                         {32999, "32.999s"},
                                         {1001, "1.001s"},
                                         {20, "0.02s"},
                                         {59999, "59.999s"},
                                         {60000, "1m0s"},
                                         {62500, "1m2.5s"},
                                         {3600000, "1h0m0s"},
                                         {3723004, "1h2m3.004s"}}) {
    EXPECT_EQ(formatDuration(std::chrono::milliseconds(c.ms)), c.text) << c.ms;
  }
}

}  // namespace
}  // namespace ferrowyn
