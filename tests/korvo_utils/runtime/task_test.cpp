#include <gtest/gtest.h>

#include <korvo/runtime/task.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "manual_executor.hpp"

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

// Symmetric transfer: a long loop of awaits that complete synchronously must not grow the stack.
TEST(Task, ManySynchronousAwaitsDoNotOverflowTheStack) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer instrumentation rules out the tail calls this relies on";
#endif
  auto loop = []() -> Task<long> {
    long sum = 0;
    for (int i = 0; i < 1'000'000; ++i) sum += co_await answer();
    co_return sum;
  };
  ManualExecutor executor;
  Started<long> started(executor, loop());
  EXPECT_EQ(started.result(), 42'000'000);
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
