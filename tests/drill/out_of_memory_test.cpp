// Lack of memory under the system allocator: this binary does not link mimalloc, so operator new
// is libstdc++'s, which calls the handler instead of throwing.

#include "out_of_memory.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fatal.hpp"

namespace drill {
namespace {

// Takes 64 KiB blocks, and keeps them, until there are none left. The blocks are never written, so
// they cost address space rather than memory.
void allocate_forever() {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (;;) blocks.push_back(std::make_unique_for_overwrite<char[]>(64 << 10));
}

// Two named threads run out of memory together; the main thread only waits.
void run_out_of_memory_on_two_threads() {
  install_out_of_memory_handler();
  std::vector<std::thread> threads;
  for (const char* name : {"oom-probe-0", "oom-probe-1"}) {
    threads.emplace_back(allocate_forever);
    pthread_setname_np(threads.back().native_handle(), name);
  }
  // Set once the threads have their stacks and names: 512 MiB leaves them a few hundred megabytes
  // to fill.
  constexpr rlim_t kLimit = rlim_t{512} << 20;
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  for (std::thread& thread : threads) thread.join();
}

TEST(OutOfMemoryDeathTest, EndsTheProcessWithOneLineNamingTheThread) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of shadow memory: no address-space limit fits";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_out_of_memory_on_two_threads(), testing::ExitedWithCode(kFatalExitStatus),
              "^thread 'oom-probe-[01]' failed: out of memory\n$");
}

}  // namespace
}  // namespace drill
