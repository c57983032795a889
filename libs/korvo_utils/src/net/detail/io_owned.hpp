#pragma once
// Ownership of the Asio objects behind the network types: each is used on the I/O thread only
// (detail/io_operation.hpp), and destroyed there too. Its holders (the stream or listener, and each
// operation in flight) share it; the last to let go posts its destruction to the I/O thread. With
// the I/O thread stopped (the runtime is shutting down), the posted destruction waits in the I/O
// context and happens as the context is destroyed, when Asio destroys what is queued in it.
//
// The object does not keep the context alive: an operation left pending in a stopped context (its
// task abandoned, or suspended at shutdown) holds the object, and a hold on the context from there
// would keep both for ever. Whoever may outlive the runtime (a stream, a listener) holds the
// context itself. An object whose context is already being destroyed is destroyed at once, as
// Asio destroys the objects of the handlers it drops.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <korvo/runtime/detail/timer_driver.hpp>
#include <korvo/runtime/io_driver.hpp>
#include <memory>
#include <utility>

namespace korvo::net::detail {

// The I/O context of the runtime the calling thread runs tasks for; throws std::logic_error,
// naming `caller`, anywhere else.
inline std::shared_ptr<boost::asio::io_context> current_io_context(const char* caller) {
  return korvo::detail::current_io_driver(caller).share_context();
}

// `object` (built on `*io`), shared, and destroyed on the I/O thread by its last holder.
template <class T>
std::shared_ptr<T> make_io_owned(const std::shared_ptr<boost::asio::io_context>& io,
                                 std::unique_ptr<T> object) {
  return std::shared_ptr<T>(object.release(), [context = std::weak_ptr(io)](T* released) {
    std::unique_ptr<T> owned(released);
    if (const auto live = context.lock()) {
      boost::asio::post(*live, [doomed = std::move(owned)] {});
    }
  });
}

}  // namespace korvo::net::detail
