#include "client/backoff.h"

namespace ferrowyn {

milliseconds backoffDelay(int64_t attempt, int64_t jitterMs, const Timing& t) {
  milliseconds base = t.backoffBase;
  // Doubling stops at the cap, so a client that stays offline for days
  // never overflows.
  for (int64_t i = 0; i < attempt && base < t.backoffCap; ++i) base *= 2;
  if (base > t.backoffCap) base = t.backoffCap;
  return base + milliseconds(jitterMs);
}

milliseconds occupiedDelay(int64_t jitterMs, const Timing& t) {
  return t.occupiedBase + milliseconds(jitterMs);
}

}  // namespace ferrowyn
