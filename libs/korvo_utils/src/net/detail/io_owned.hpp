#pragma once
// Ownership of the Asio objects behind the network types: each is used on the I/O thread only
// (detail/io_operation.hpp), and destroyed there too. Its holders (the stream or listener, and each
// operation in flight) share it; the last to let go posts its destruction to the I/O thread. With
// the I/O thread stopped (the runtime is shutting down), the posted destruction waits in the I/O
// context and happens when the context goes, which the object's owner keeps alive until then.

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
  return korvo::detail::current_timer_driver(caller).share_context();
}

// `object` (built on `*io`), shared, and destroyed on the I/O thread by its last holder.
template <class T>
std::shared_ptr<T> make_io_owned(std::shared_ptr<boost::asio::io_context> io,
                                 std::unique_ptr<T> object) {
  // The deleter holds the context, so that the object never outlives it; the posted step holds only
  // the object, so that a step left in a stopped context is freed with the context.
  return std::shared_ptr<T>(object.release(), [io = std::move(io)](T* released) {
    boost::asio::post(*io, [owned = std::unique_ptr<T>(released)] {});
  });
}

}  // namespace korvo::net::detail
