/*
 * Turns the exception that ended a task into one line on standard error, naming the thread and,
 * for a Failure, the source position.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <korvo/runtime/failure.hpp>

namespace korvo {

Failure::Failure(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where) {
}

std::string current_thread_name() {
  // On Linux the initial thread's id equals the process id.
  if (getpid() == static_cast<pid_t>(syscall(SYS_gettid))) return "main";
  // Linux thread names take at most 16 bytes with the terminator, so this always has room.
  std::array<char, 32> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return "<unnamed>";
  return name.data();
}

std::string format_failure_report(std::string_view thread, const std::source_location* where,
                                  std::string_view message) {
  std::string report = "thread '";
  report.append(thread);
  report.append("' failed");
  if (where != nullptr) {
    report.append(" at ");
    report.append(where->file_name());
    report.push_back(':');
    report.append(std::to_string(where->line()));
  }
  report.append(": ");
  report.append(message);
  report.push_back('\n');
  return report;
}

// The pointer must not be null, since rethrowing a null one is undefined; finish_spawned checks
// before calling.
void report_task_failure(const std::exception_ptr& failure) noexcept {
  try {
    std::string report;
    try {
      // Rethrowing is how the stored exception's type is recovered. Failure is caught first
      // because it is itself a std::exception and would otherwise lose its position.
      std::rethrow_exception(failure);
    } catch (const Failure& error) {
      report = format_failure_report(current_thread_name(), &error.where(), error.what());
    } catch (const std::exception& error) {
      report = format_failure_report(current_thread_name(), nullptr, error.what());
    } catch (...) {
      report = format_failure_report(current_thread_name(), nullptr, "unknown exception");
    }
    // One write, so that reports of tasks failing on several workers do not interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, report.data(), report.size());
  } catch (...) {
    // Out of memory while formatting: nothing more can be said.
  }
}

}  // namespace korvo
