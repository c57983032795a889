#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <korvo/cache/detail/striped_ref.hpp>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace korvo::detail {
namespace {

// Counts its destructions and, when destroyed, adds up what the threads wrote into it.
struct Tracked {
  Tracked(int& destroyed, long& total) : destructions(destroyed), sum(total) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    ++destructions;
    for (long count : written) sum += count;
  }

  int& destructions;
  long& sum;
  std::array<long, 3> written{};
};

using Ref = StripedRef<Tracked>;

// Enough copies of one handle to go round every stripe three times.
constexpr std::size_t kCopiesOfOne = std::size_t{Ref::kStripes} * Ref::kRegion * 3;

enum class Order { kFirstToLast, kLastToFirst, kOriginalLast, kShuffled };

// The handle that empties the last stripe destroys the object, and no handle before it does,
// whichever stripes the handles ended up in and in whatever order they go.
TEST(StripedRef, OnlyTheLastReleaseDestroysInAnyOrder) {
  for (Order order :
       {Order::kFirstToLast, Order::kLastToFirst, Order::kOriginalLast, Order::kShuffled}) {
    SCOPED_TRACE(static_cast<int>(order));
    int destroyed = 0;
    long total = 0;
    std::vector<Ref> refs;
    refs.push_back(Ref::make(destroyed, total));
    for (std::size_t i = 0; i < kCopiesOfOne; ++i) refs.push_back(refs.front());
    // A copy holds a single unit, so every copy made from it moves it to another stripe.
    for (std::size_t i = 0; i < std::size_t{Ref::kStripes} * 2; ++i) refs.push_back(refs.back());

    std::vector<std::size_t> sequence(refs.size());
    for (std::size_t i = 0; i < sequence.size(); ++i) sequence[i] = i;
    switch (order) {
      case Order::kFirstToLast:
        break;
      case Order::kLastToFirst:
        std::reverse(sequence.begin(), sequence.end());
        break;
      case Order::kOriginalLast:
        std::rotate(sequence.begin(), sequence.begin() + 1, sequence.end());
        break;
      case Order::kShuffled:
        std::shuffle(sequence.begin(), sequence.end(), std::mt19937(7));
        break;
    }
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      ASSERT_EQ(destroyed, 0) << "destroyed before release " << i << " of " << sequence.size();
      refs[sequence[i]] = Ref();
    }
    EXPECT_EQ(destroyed, 1);
  }
}

TEST(StripedRef, MovesAndAssignmentsHandOverWithoutCounting) {
  int destroyed_a = 0;
  int destroyed_b = 0;
  long total = 0;
  Ref a = Ref::make(destroyed_a, total);
  Ref b = Ref::make(destroyed_b, total);
  Ref copy_of_a = a;

  Ref moved = std::move(copy_of_a);
  copy_of_a = Ref();  // a moved-from handle holds nothing to release
  a = Ref();
  EXPECT_EQ(destroyed_a, 0);

  moved = b;  // releases the last handle of the first object
  EXPECT_EQ(destroyed_a, 1);
  b = std::move(moved);  // b's own share goes and the copy's arrives: one handle left
  EXPECT_EQ(destroyed_b, 0);
  b = Ref();
  EXPECT_EQ(destroyed_b, 1);
}

// Real threads: one copies the handle for two others that release the copies as they come, while a
// fourth copies the same handle at the same time. The last release, on whichever thread, destroys
// the object once, and sees what every thread wrote into it before releasing.
TEST(StripedRef, CopiesAndReleasesOnManyThreads) {
  constexpr std::size_t kCopies = 20'000;
  int destroyed = 0;
  long total = 0;
  Ref source = Ref::make(destroyed, total);

  std::vector<Ref> slots(kCopies);
  std::atomic<std::size_t> published{0};
  std::atomic<std::size_t> next_to_release{0};
  std::thread producer([&] {
    for (std::size_t i = 0; i < kCopies; ++i) {
      slots[i] = source;
      published.store(i + 1, std::memory_order_release);
    }
  });
  auto release_slots = [&](std::size_t writer) {
    while (true) {
      const std::size_t i = next_to_release.fetch_add(1, std::memory_order_relaxed);
      if (i >= kCopies) return;
      while (published.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      ++slots[i]->written[writer];
      slots[i] = Ref();
    }
  };
  std::thread consumer_a(release_slots, 0);
  std::thread consumer_b(release_slots, 1);
  std::thread copier([&] {
    std::vector<Ref> own;
    for (std::size_t i = 0; i < kCopies; ++i) own.push_back(source);
    for (Ref& ref : own) {
      ++ref->written[2];
      ref = Ref();
    }
  });

  producer.join();
  copier.join();
  source = Ref();
  consumer_a.join();
  consumer_b.join();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(total, static_cast<long>(kCopies * 2));
}

// A handle may be assigned from a handle that lives inside the object it releases, as
// `std::shared_ptr` allows: the source must be taken before the old object goes.
TEST(StripedRef, MoveAssignmentFromInsideTheReleasedObject) {
  struct Node {
    StripedRef<Node> next;
    int value = 0;
  };
  StripedRef<Node> head = StripedRef<Node>::make();
  head->next = StripedRef<Node>::make();
  head->next->value = 2;
  head = std::move(head->next);
  EXPECT_EQ(head->value, 2);
  EXPECT_FALSE(head->next);
}

}  // namespace
}  // namespace korvo::detail
