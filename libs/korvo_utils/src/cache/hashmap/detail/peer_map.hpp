#pragma once
// The map behind HashMapCache and its three steps, as plain functions that know nothing of locks or
// tasks: the cache runs each under its lock, and programs that measure the map alone run them
// directly. Keeping them out of the cache's coroutines also keeps those coroutines' frames small.

#include <boost/unordered/unordered_flat_map.hpp>
#include <functional>
#include <korvo/cache/cached_peer.hpp>
#include <korvo/cache/hashmap/detail/siphash.hpp>
#include <string>
#include <string_view>

namespace korvo::detail {

using PeerMap = boost::unordered_flat_map<std::string, PeerHandle, SipHasher13, std::equal_to<>>;

// A new, empty map hashing under a SipHash key drawn at random.
PeerMap make_peer_map();

// A new handle to the record stored under `id`, or null.
PeerHandle share_peer(const PeerMap& map, std::string_view id);

// Stores `peer` under `id`. A replaced entry keeps its stored key, and the record it displaces is
// released before this returns (destroyed when nobody else holds it).
void store_peer(PeerMap& map, std::string id, const PeerHandle& peer);

// Takes the entry under `id` out and hands over the map's own handle, or null.
PeerHandle take_peer(PeerMap& map, std::string_view id);

}  // namespace korvo::detail
