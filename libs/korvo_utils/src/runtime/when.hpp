#pragma once
// Several operations at once, from one task:
//
//   auto first = co_await when_any(
//       [&](std::stop_token stop) { return cache.get(id, stop); },
//       [&](std::stop_token stop) { return sleep_for(50ms, stop); });
//   if (first.index() == 0) use(std::get<0>(first));
//
//   auto [a, b] = co_await when_all([&](std::stop_token stop) { return cache.get(x, stop); },
//                                   [&](std::stop_token stop) { return cache.get(y, stop); });
//
// - Each operation is a callable that takes a `std::stop_token` and returns what to await (a cache
//   operation, a lock acquisition, a sleep, a join, a task of your own). The calls start one after
//   the other on the awaiting task's thread, each running until it first suspends, so all of them
//   wait at once and each resumes on the awaiting task's executor; nothing is spawned. The
//   callables are kept in the returned task's frame: what they capture by reference must outlive
//   the `co_await`.
// - `when_any` yields a `std::variant` with one alternative per operation, in order
//   (`std::monostate` for one that yields nothing); `index()` says which finished first, and its
//   alternative holds that operation's value. An operation that finishes first by throwing wins
//   too: the `co_await` rethrows its exception. As soon as one has finished, the stop of every
//   other one is requested and each settles (it completes, or throws `OperationCancelled`) before
//   the `co_await` completes; what a loser yields, a lock guard it was granted before its stop say,
//   is released then. Operations not yet started when the first finishes are never started.
// - `when_all` yields a `std::tuple` of every operation's value, in order (`std::monostate` for one
//   that yields nothing). When one throws, the stop of every other one is requested, all settle,
//   and the `co_await` rethrows the first exception thrown.
// - `stop`, the caller's own token (the first argument of the overloads that take one), cancels all
//   of them: the `co_await` then throws `OperationCancelled`, unless an operation had already
//   decided the outcome as above.
// - An operation that ignores its token runs to its end: the `co_await` waits for it all the same.
// - Works on any executor, the runtime's or a test's: it needs no timer.

#include <array>
#include <cstddef>
#include <exception>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/detail/arms.hpp>
#include <korvo/runtime/detail/awaitable_traits.hpp>
#include <korvo/runtime/task.hpp>
#include <optional>
#include <stop_token>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvo {

namespace detail {

template <class... Make>
using ArmResults = std::tuple<ArmResult<StoredResult<OperationResult<Make>>>...>;

struct RequestStop {
  std::stop_source* source;
  void operator()() const noexcept { source->request_stop(); }
};

template <class... Make, std::size_t... I>
std::array<Arm, sizeof...(Make)> make_arms(ArmGroup& group, std::tuple<Make...>& makes,
                                           ArmResults<Make...>& results,
                                           std::index_sequence<I...> /*indices*/) {
  return {run_arm(group, I, std::get<I>(results), std::get<I>(makes))...};
}

// Runs every operation in an arm of `group` until all have ended. The caller's stop is linked to
// the group's for as long as any arm may run.
template <class... Make>
Task<void> run_arms(ArmGroup& group, const std::stop_token& caller, std::tuple<Make...>& makes,
                    ArmResults<Make...>& results) {
  std::optional<std::stop_callback<RequestStop>> link;
  if (caller.stop_possible()) link.emplace(caller, RequestStop{&group.stop_source()});
  std::array<Arm, sizeof...(Make)> arms =
      make_arms(group, makes, results, std::index_sequence_for<Make...>{});
  co_await StartArms(group, arms);
}

// Rethrows the failure of arm `index`, if it had one.
template <class Results, std::size_t... I>
void rethrow_failure_of(const Results& results, std::size_t index,
                        std::index_sequence<I...> /*indices*/) {
  const std::exception_ptr* failure = nullptr;
  ((I == index ? (failure = &std::get<I>(results).failure, 0) : 0), ...);
  if (failure != nullptr && *failure) std::rethrow_exception(*failure);
}

template <class... Make>
using AnyResult = std::variant<StoredResult<OperationResult<Make>>...>;

// Coroutines of their own, called from the plain functions below: the callables arrive as named
// parameters, never as temporaries built inside a caller's `co_await` (which g++ 12 destroys
// twice).
template <class... Make>
Task<AnyResult<Make...>> race_any(std::stop_token caller, Make... make) {
  using Indices = std::index_sequence_for<Make...>;
  ArmGroup group(ArmGroup::Rule::kFirstEnd);
  std::tuple<Make...> makes(std::move(make)...);
  ArmResults<Make...> results;
  co_await run_arms(group, caller, makes, results);
  const std::size_t winner = group.decided();
  // Nothing finished: the caller's stop came before any operation started.
  if (winner == ArmGroup::kUndecided) throw OperationCancelled();
  rethrow_failure_of(results, winner, Indices{});
  co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::optional<AnyResult<Make...>> chosen;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the winner ended with a value.
    ((I == winner
          ? (chosen.emplace(std::in_place_index<I>, std::move(*std::get<I>(results).value)), 0)
          : 0),
     ...);
    return std::move(*chosen);
  }
  (Indices{});
}

template <class... Make>
Task<std::tuple<StoredResult<OperationResult<Make>>...>> gather_all(std::stop_token caller,
                                                                    Make... make) {
  using Indices = std::index_sequence_for<Make...>;
  ArmGroup group(ArmGroup::Rule::kFirstFailure);
  std::tuple<Make...> makes(std::move(make)...);
  ArmResults<Make...> results;
  co_await run_arms(group, caller, makes, results);
  const std::size_t failed = group.decided();
  if (failed != ArmGroup::kUndecided) rethrow_failure_of(results, failed, Indices{});
  // No failure, yet some never started: the caller's stop came first.
  const bool all_ended =
      std::apply([](auto&... r) { return (r.value.has_value() && ...); }, results);
  if (!all_ended) throw OperationCancelled();
  co_return std::apply(
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): every operation ended with a value.
      [](auto&... r) {
        return std::tuple<StoredResult<OperationResult<Make>>...>(std::move(*r.value)...);
      },
      results);
}

}  // namespace detail

template <detail::StoppableOperation... Make>
requires(sizeof...(Make) >
         0) Task<detail::AnyResult<std::decay_t<Make>...>> when_any(std::stop_token stop,
                                                                    Make&&... make) {
  return detail::race_any<std::decay_t<Make>...>(std::move(stop), std::forward<Make>(make)...);
}
template <detail::StoppableOperation... Make>
requires(sizeof...(Make) >
         0) Task<detail::AnyResult<std::decay_t<Make>...>> when_any(Make&&... make) {
  return when_any(std::stop_token{}, std::forward<Make>(make)...);
}

template <detail::StoppableOperation... Make>
requires(sizeof...(Make) > 0)
    Task<std::tuple<detail::StoredResult<detail::OperationResult<std::decay_t<Make>>>...>> when_all(
        std::stop_token stop, Make&&... make) {
  return detail::gather_all<std::decay_t<Make>...>(std::move(stop), std::forward<Make>(make)...);
}
template <detail::StoppableOperation... Make>
requires(sizeof...(Make) > 0)
    Task<std::tuple<detail::StoredResult<detail::OperationResult<std::decay_t<Make>>>...>> when_all(
        Make&&... make) {
  return when_all(std::stop_token{}, std::forward<Make>(make)...);
}

}  // namespace korvo
