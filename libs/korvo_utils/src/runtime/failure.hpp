#pragma once
// Failures of a task, and how they are reported.
//
// A task fails by throwing. `Failure` carries the source position where it was raised, so that the
// report written for a failed spawned task can name it; any other exception is reported by its
// message alone.

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvo {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message,
                   std::source_location where = std::source_location::current());
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// The calling thread's name: "main" on the process's initial thread, the OS thread name elsewhere.
std::string current_thread_name();

// "thread '<name>' failed at <file>:<line>: <message>\n"; the position is left out when unknown.
std::string format_failure_report(std::string_view thread, const std::source_location* where,
                                  std::string_view message);

// Writes the report of a failed spawned task to standard error in one write, from the calling
// thread (the worker that ran the task).
void report_task_failure(const std::exception_ptr& failure) noexcept;

// Whether a runtime calls `report_task_failure` for each spawned task that ends with an exception
// (the default), or leaves failures to whoever joins the task. A program that joins its tasks and
// sums up their failures itself opts out: a million failing tasks would otherwise write a million
// reports. The outcome of a failed task carries its exception either way.
enum class TaskFailureReports : bool { kEachToStderr, kNone };

}  // namespace korvo
