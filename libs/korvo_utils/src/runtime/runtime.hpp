#pragma once
// The task runtime: a work-stealing worker pool plus the I/O and timer driver.
//
// Built once with `Runtime::build`; the thread that built it drives the top-level task with
// `block_on`. Destroying the runtime stops and joins the workers and the I/O thread.

#include <cstddef>
#include <expected>
#include <korvo/runtime/block_on.hpp>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/io_driver.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <system_error>

namespace korvo {

// One worker per logical processor that the process may run on (its CPU affinity mask).
std::size_t default_worker_count() noexcept;

class Runtime {
 public:
  // `reports`: whether each spawned task that fails is reported on standard error (see
  // `TaskFailureReports`).
  static std::expected<std::unique_ptr<Runtime>, std::error_code> build(
      std::size_t worker_count = default_worker_count(),
      TaskFailureReports reports = TaskFailureReports::kEachToStderr);

  template <class T>
  T block_on(Task<T> task) {
    return korvo::block_on(scheduler_, std::move(task));
  }
  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return scheduler_.spawn(std::move(task));
  }
  // The I/O thread's context (io_driver.hpp), for Asio objects of your own: start, cancel and
  // destroy them on that thread only (post there), and await them with `async_io`. The sockets and
  // signal waits of korvo::net (net/stream.hpp) keep to that rule themselves.
  boost::asio::io_context& io_context() noexcept { return io_.context(); }
  std::size_t worker_count() const noexcept { return scheduler_.worker_count(); }

  explicit Runtime(std::size_t worker_count,
                   TaskFailureReports reports = TaskFailureReports::kEachToStderr)
      : io_(worker_count + 1), scheduler_(worker_count, &io_, reports) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // The timer and I/O threads stop first, so no expiry or completion is posted to a pool that is
  // shutting down: a pending sleep or I/O wait then never completes, and its coroutine is left
  // suspended as the pool's destructor describes. The I/O context and the timers are destroyed
  // last, after the workers, which may still touch them (the timers' shards later still, while a
  // sleep or deadline left armed at shutdown holds them).
  ~Runtime() { io_.stop(); }

 private:
  IoDriver io_;
  Scheduler scheduler_;
};

}  // namespace korvo
