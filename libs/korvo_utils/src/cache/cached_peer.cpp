/*
 * Builds a peer record around three shared cells and releases them in a fixed order.
 */
#include <korvo/cache/cached_peer.hpp>

namespace korvo {

std::shared_ptr<CachedPeer> CachedPeer::create() {
  // Separate statements fix the order of the clock readings, which call arguments would not;
  // make_shared zeroes the bytes.
  auto bytes = std::make_shared<Bytes32>();
  auto instant = std::make_shared<Instant>(one_hour_ago());
  auto guarded = std::make_shared<GuardedInstant>(one_hour_ago());
  return std::make_shared<CachedPeer>(std::move(bytes), std::move(instant), std::move(guarded));
}

CachedPeer::CachedPeer(std::shared_ptr<Bytes32> bytes, std::shared_ptr<Instant> instant,
                       std::shared_ptr<GuardedInstant> guarded, PeerFields fields) noexcept
    : bytes_(std::move(bytes)),
      instant_(std::move(instant)),
      guarded_(std::move(guarded)),
      fields_(std::move(fields)) {
}

CachedPeer::~CachedPeer() {
  // Without these resets, members would be destroyed in reverse declaration order, fields_ first.
  bytes_.reset();
  instant_.reset();
  guarded_.reset();
}

}  // namespace korvo
