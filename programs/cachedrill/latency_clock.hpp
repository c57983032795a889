#pragma once
// The clock of the timed operations: steady_clock's time, read from the processor's time-stamp
// counter where there is one (x86-64). Each operation reads a clock twice, and in the write phases
// those readings lie on the lock's hand-off chain, which runs one operation after another: there a
// steady_clock reading (about 20 ns, through the C library and the vDSO) cost a tenth of the phase,
// and the counter costs a third of that.
//
// `anchor` ties the counter to steady_clock: it is called before each phase's operations start
// (on the thread that starts them, so that they see it), and the conversion holds for the phase.
// The first anchor measures the counter's rate against steady_clock for 2 ms; each later one
// refines it over the whole time since then, so the rate's error falls below a millionth within a
// few seconds, and a phase's times drift from steady_clock's by that share of the phase's length
// at most. The counter must run at a constant rate on every core (constant_tsc, as the kernel's
// tsc clock source needs); where it does not, or on other processors, `now` is steady_clock's.

#include <chrono>

namespace cachedrill {

class LatencyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  static void anchor();
  static time_point now() noexcept;
};

}  // namespace cachedrill
