#pragma once
// What awaiting a value of a type yields, and what an operation that takes a stop token yields: the
// types the combinators (timeout.hpp, when.hpp) compute their results from.

#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvo::detail {

template <class Awaitable>
decltype(auto) get_awaiter(Awaitable&& awaitable) {
  if constexpr (requires { std::forward<Awaitable>(awaitable).operator co_await(); }) {
    return std::forward<Awaitable>(awaitable).operator co_await();
  } else {
    return std::forward<Awaitable>(awaitable);
  }
}

template <class Awaitable>
using AwaitResult = decltype(get_awaiter(std::declval<Awaitable>()).await_resume());

// An operation is a callable that, given a stop token, returns what to await: the token is the
// operation's way of being cancelled by the combinator that runs it.
template <class Make>
concept StoppableOperation = std::is_invocable_v<Make&, std::stop_token>;

template <StoppableOperation Make>
using OperationResult =
    std::remove_cvref_t<AwaitResult<std::invoke_result_t<Make&, std::stop_token>>>;

// A result as a combinator stores it: `void` becomes `std::monostate`.
template <class T>
using StoredResult = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace korvo::detail
