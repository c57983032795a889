#pragma once
// Awaits one asynchronous operation that reports completion through a callback, such as a
// Boost.Asio operation of the runtime's I/O driver:
//
//   auto [error] = co_await async_io<boost::system::error_code>(
//       [&](auto done) { timer.async_wait(std::move(done)); });
//
// `initiate` receives a completion handler taking `Args...` and must start the operation. The
// handler may be called on any thread (the I/O thread, typically); it stores the arguments and
// posts the coroutine back to the executor it was suspended on. The result is the tuple of the
// arguments. Abandoning the waiting coroutine before the operation completes is undefined: cancel
// the operation and await its completion instead.

#include <cassert>
#include <coroutine>
#include <korvo/runtime/executor.hpp>
#include <optional>
#include <tuple>
#include <utility>

namespace korvo {

template <class... Args, class Initiate>
auto async_io(Initiate initiate) {
  class Awaiter {
   public:
    explicit Awaiter(Initiate initiate) : initiate_(std::move(initiate)) {}

    static bool await_ready() noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiter) {
      node_.handle = waiter;
      home_ = current_executor();
      assert(home_ != nullptr && "async_io awaited outside any executor");
      initiate_(Handler{this});
    }

    // The handler stores the result before it resumes the waiter.
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
    std::tuple<Args...> await_resume() { return std::move(*result_); }

   private:
    struct Handler {
      Awaiter* awaiter;
      void operator()(Args... args) const {
        awaiter->result_.emplace(std::move(args)...);
        awaiter->home_->post(awaiter->node_);
      }
    };

    Initiate initiate_;
    ScheduleNode node_;
    Executor* home_ = nullptr;
    std::optional<std::tuple<Args...>> result_;
  };
  return Awaiter(std::move(initiate));
}

}  // namespace korvo
