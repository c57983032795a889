// Every interleaving, up to a bound, of threads that copy and release one handle of a striped count
// at once, over the count's own code with atomics that yield to the explorer. The object must be
// destroyed exactly once, and never while a handle of it lives.
//
// Bounds: every interleaving with at most 2 preemptions (1 under ThreadSanitizer, whose runs are
// slow); memory sequentially consistent. Each copier makes enough copies from the shared handle to
// drive it through the last unit of its stripe, where it moves to the next stripe: the step at
// which two copiers at once once freed the object under its handles.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <korvo/cache/detail/striped_ref.hpp>
#include <vector>

#include "interleave/explorer.hpp"
#include "interleave/model_sync.hpp"

namespace korvo::detail {
namespace {

namespace ilv = korvo::interleave;

struct ModelAtomics {
  template <class U>
  using Atomic = ilv::Atomic<U>;
};

// Handles alive in the scenario, counted by the test around each handle's life.
std::atomic<int> live_handles{0};
std::atomic<int> destroyed{0};

struct Counted {
  Counted() = default;
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() {
    if (live_handles.load() != 0) ilv::fail("the object was destroyed while a handle of it lives");
    destroyed.fetch_add(1);
  }
};

using Ref = StripedRef<Counted, ModelAtomics>;

#if defined(__SANITIZE_THREAD__)
constexpr int kMaxPreemptions = 1;
#else
constexpr int kMaxPreemptions = 2;
#endif

// Copies `source` `copies` times, keeping the copies, then releases them.
void copy_and_release(const Ref& source, int copies) {
  std::vector<Ref> kept;
  kept.reserve(static_cast<std::size_t>(copies));
  for (int i = 0; i < copies; ++i) {
    kept.push_back(source);
    live_handles.fetch_add(1);
  }
  while (!kept.empty()) {
    live_handles.fetch_sub(1);
    kept.pop_back();
  }
}

ilv::Bounds bounds() {
  ilv::Bounds bounds;
  bounds.max_preemptions = kMaxPreemptions;
  bounds.max_steps = 20000;
  return bounds;
}

struct Shared {
  Ref root;
};

TEST(StripedRefInterleavings, CopiesFromSeveralThreadsKeepTheObjectAlive) {
  struct Row {
    int threads;
    int copies;
  };
  for (const Row row : {Row{2, static_cast<int>(Ref::kRegion)}, Row{3, 3}}) {
    std::shared_ptr<Shared> shared;
    const ilv::Stats stats = ilv::explore(
        [&] {
          live_handles = 1;
          destroyed = 0;
          shared = std::make_shared<Shared>();
          shared->root = Ref::make();
          ilv::Scenario scenario;
          for (int t = 0; t < row.threads; ++t) {
            scenario.threads.emplace_back(
                [&shared, copies = row.copies] { copy_and_release(shared->root, copies); });
          }
          scenario.at_end = [&] {
            if (destroyed.load() != 0) ilv::fail("the object was destroyed under its root handle");
            live_handles.fetch_sub(1);
            shared->root = Ref();
            if (destroyed.load() != 1) ilv::fail("the object was not destroyed exactly once");
          };
          return scenario;
        },
        bounds());
    EXPECT_GT(stats.runs, 1U);
    std::printf("%d threads x %d copies: %llu interleavings\n", row.threads, row.copies,
                static_cast<unsigned long long>(stats.runs));
  }
}

}  // namespace
}  // namespace korvo::detail
