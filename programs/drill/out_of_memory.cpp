#include "out_of_memory.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <korvo/runtime/failure.hpp>
#include <new>
#include <string>
#include <string_view>

#include "fatal.hpp"

namespace drill {
namespace {

// Thread names are at most 15 characters, so the name fits in the string object itself. (clang
// 16, which only lints this code, cannot evaluate GCC 12's constexpr std::string.)
#ifndef __clang__
static_assert(std::string().capacity() >= 15, "thread names must not need the heap");
#endif

iovec piece(std::string_view text) {
  return iovec{const_cast<char*>(text.data()), text.size()};
}

}  // namespace

void install_out_of_memory_handler() {
  std::set_new_handler([] { out_of_memory(); });
}

void out_of_memory() noexcept {
  static std::atomic_flag reporting;
  if (reporting.test_and_set()) {
    // Another thread is writing the one report and is about to end the process.
    for (;;) ::pause();
  }
  const std::string thread = korvo::current_thread_name();
  const iovec report[] = {piece("thread '"), piece(thread), piece("' failed: out of memory\n")};
  // One system call, no buffer to allocate.
  [[maybe_unused]] auto written = ::writev(STDERR_FILENO, report, std::size(report));
  // No unwinding, no static destructors: workers may still be running tasks.
  std::_Exit(kFatalExitStatus);
}

}  // namespace drill
