/*
 * Sizes the worker pool from the CPUs this process may use, and turns exceptions thrown while
 * starting a runtime into error codes.
 */
#include <sched.h>

#include <boost/system/system_error.hpp>
#include <korvo/runtime/runtime.hpp>
#include <system_error>
#include <thread>

namespace korvo {

std::size_t default_worker_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails with EINVAL if the kernel's mask is larger than cpu_set_t; the hardware count then
  // stands in.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::build(
    std::size_t worker_count, TaskFailureReports reports) {
  // Other exceptions, such as std::bad_alloc, still propagate to the caller.
  try {
    return std::make_unique<Runtime>(worker_count, reports);
  } catch (const std::system_error& error) {  // a thread that could not start
    return std::unexpected(error.code());
  } catch (const boost::system::system_error& error) {  // a reactor that could not be created
    return std::unexpected(std::error_code(error.code()));
  }
}

}  // namespace korvo
