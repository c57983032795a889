#pragma once
// A small number for the calling thread, handed out in turn as threads first ask: what spreads
// threads over the slots, shards or stacks of a structure that many of them write (a lock's reader
// slots, the timers' shards, a connection's submission stacks), so that threads that ask in turn
// land on different ones. Constant-initialised, so that the number of a thread that has one is a
// plain thread-local load.

#include <cstddef>

namespace korvo::detail {

inline constexpr std::size_t kNoThreadOrdinal = ~std::size_t{0};
inline thread_local std::size_t tls_thread_ordinal = kNoThreadOrdinal;
std::size_t next_thread_ordinal() noexcept;

inline std::size_t thread_ordinal() noexcept {
  std::size_t ordinal = tls_thread_ordinal;
  if (ordinal == kNoThreadOrdinal) ordinal = tls_thread_ordinal = next_thread_ordinal();
  return ordinal;
}

}  // namespace korvo::detail
