#pragma once
// The outcome of an operation whose stop token was requested before it completed. Every
// cancellable wait (it takes a `std::stop_token`) throws it from its `co_await`, on the executor
// the waiting task was suspended on; what the task holds unwinds as for any exception.

#include <stdexcept>

namespace korvo {

class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("operation cancelled: its stop token was requested") {}
};

}  // namespace korvo
