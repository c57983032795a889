#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <korvo/runtime/rw_lock.hpp>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "manual_executor.hpp"
#include "yield.hpp"

namespace korvo {
namespace {

using testing::ManualExecutor;
using testing::Started;

Task<int> answer() {
  co_return 42;
}

Task<std::string> doubled(int depth) {
  if (depth == 0) co_return std::string("x");
  std::string inner = co_await doubled(depth - 1);
  co_return inner + inner;
}

Task<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(Task, IsLazyAndYieldsItsValueWhenAwaited) {
  bool ran = false;
  auto body = [&]() -> Task<int> {
    ran = true;
    co_return co_await answer();
  };
  Task<int> task = body();
  EXPECT_FALSE(ran);
  ManualExecutor executor;
  Started<int> started(executor, std::move(task));
  EXPECT_TRUE(ran);
  ASSERT_TRUE(started.done());
  EXPECT_EQ(started.result(), 42);
}

TEST(Task, NestedAwaitsComposeResults) {
  ManualExecutor executor;
  Started<std::string> started(executor, doubled(4));
  ASSERT_TRUE(started.done());
  EXPECT_EQ(started.result(), std::string(16, 'x'));
}

TEST(Task, ExceptionPropagatesToTheAwaiter) {
  auto catcher = []() -> Task<std::string> {
    try {
      co_await throws();
    } catch (const std::runtime_error& error) {
      co_return error.what();
    }
    co_return "not thrown";
  };
  ManualExecutor executor;
  Started<std::string> started(executor, catcher());
  EXPECT_EQ(started.result(), "boom");
}

// A long loop of awaits that complete without suspending must not grow the stack, in sanitizer
// builds too (ASan's stack, TSan's limit of 65,536 frames).
TEST(Task, ManySynchronousAwaitsDoNotOverflowTheStack) {
  auto loop = []() -> Task<long> {
    long sum = 0;
    for (int i = 0; i < 1'000'000; ++i) sum += co_await answer();
    co_return sum;
  };
  ManualExecutor executor;
  Started<long> started(executor, loop());
  EXPECT_EQ(started.result(), 42'000'000);
}

// Each task awaits the next, down to one that ends at once or, in the second round, one that
// suspends first and is resumed from the executor.
Task<long> chain(long depth, bool suspend_at_the_end) {
  if (depth == 0) {
    if (suspend_at_the_end) co_await testing::Yield{};
    co_return 0;
  }
  co_return 1 + co_await chain(depth - 1, suspend_at_the_end);
}

// A chain of a million nested awaits keeps the stack bounded, both on the way down and on the way
// back up. The way up is a symmetric transfer from each task to its awaiter, which sanitizer builds
// do not make a tail call: there it nests a frame a level, so the chain is shorter (see the
// guide's limits).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr long kChainDepth = 1'000'000;
#else
constexpr long kChainDepth = 2'000;
#endif

TEST(Task, ADeepChainOfAwaitsDoesNotOverflowTheStack) {
  constexpr long kDepth = kChainDepth;
  for (const bool suspend_at_the_end : {false, true}) {
    ManualExecutor executor;
    Started<long> started(executor, chain(kDepth, suspend_at_the_end));
    executor.run_all();
    ASSERT_TRUE(started.done());
    EXPECT_EQ(started.result(), kDepth);
  }
}

// A task runs once: awaiting it after it completed, or awaiting a moved-from task, throws instead
// of resuming a finished coroutine or none.
TEST(Task, AwaitingASpentTaskThrows) {
  auto twice = []() -> Task<std::string> {
    Task<int> task = answer();
    EXPECT_EQ(co_await task, 42);
    try {
      co_await task;
    } catch (const std::logic_error& error) {
      co_return error.what();
    }
    co_return "not thrown";
  };
  auto moved_from = []() -> Task<std::string> {
    Task<int> task = answer();
    Task<int> taker = std::move(task);
    try {
      co_await task;  // NOLINT(bugprone-use-after-move): the misuse under test
    } catch (const std::logic_error& error) {
      co_return error.what();
    }
    co_return "not thrown";
  };
  ManualExecutor executor;
  for (auto* scenario : {+twice, +moved_from}) {
    Started<std::string> started(executor, scenario());
    ASSERT_TRUE(started.done());
    EXPECT_NE(started.result().find("korvo::Task"), std::string::npos);
  }
}

// Locals of over-aligned types live in the frame, at a multiple of their alignment from its
// start, so the frame must start that aligned. Extra bytes beside them vary the frame's size. The
// constructors are calls on the objects, which UBSan checks for alignment.
template <std::size_t kAlignment>
struct alignas(kAlignment) Aligned {
  Aligned() noexcept { bytes[0] = std::byte{1}; }
  std::array<std::byte, 8> bytes{};
};
using HalfLine = Aligned<32>;
using Line = Aligned<64>;

template <class Local, std::size_t kExtra>
Task<std::size_t> local_misalignment() {
  Local local;
  std::array<std::byte, kExtra> extra{};
  co_await answer();
  extra[0] = std::byte{1};
  // Read back through a volatile, since the compiler takes the alignment as given and would fold
  // the remainder to zero.
  void* volatile address = &local;
  co_return reinterpret_cast<std::uintptr_t>(address) % alignof(Local);
}

TEST(Task, FramesHonourTheAlignmentOfTheirLocals) {
  ManualExecutor executor;
  for (auto* task : {&local_misalignment<HalfLine, 1>, &local_misalignment<HalfLine, 24>,
                     &local_misalignment<Line, 1>, &local_misalignment<Line, 8>,
                     &local_misalignment<Line, 40>, &local_misalignment<AsyncRwLock, 1>}) {
    Started<std::size_t> started(executor, task());
    ASSERT_TRUE(started.done());
    EXPECT_EQ(started.result(), 0U);
  }
}

// A suspended task that is destroyed releases what its frame holds.
TEST(Task, AbandoningASuspendedTaskReleasesItsFrame) {
  struct Suspend {
    static bool await_ready() noexcept { return false; }
    static void await_suspend(std::coroutine_handle<>) noexcept {}
    static void await_resume() noexcept {}
  };
  auto holder = [](std::shared_ptr<int> held) -> Task<void> {
    co_await Suspend{};
    *held += 1;
  };
  auto value = std::make_shared<int>(0);
  std::weak_ptr<int> observer = value;
  ManualExecutor executor;
  {
    Started<void> started(executor, holder(std::move(value)));
    EXPECT_FALSE(started.done());
    EXPECT_FALSE(observer.expired());
  }
  EXPECT_TRUE(observer.expired());

  // A task that never started is released the same way.
  auto never = std::make_shared<int>(0);
  observer = never;
  { Task<void> unstarted = holder(std::move(never)); }
  EXPECT_TRUE(observer.expired());
}

}  // namespace
}  // namespace korvo
