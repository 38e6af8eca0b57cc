#pragma once
#include <cstdint>

#include "Identity.h"

/// Never chosen for overwriting when the contact table is full.
constexpr uint8_t CONTACT_FLAG_FAVOURITE = 0x01;
/// `out_path_len` when no direct route is known: everything to the peer goes by flood.
constexpr uint8_t OUT_PATH_UNKNOWN = 0xFF;

/// One known peer. Every field starts zeroed.
struct ContactInfo {
  mesh::Identity id;
  /// Display name from the peer's advert, NUL-terminated, at most 31 bytes.
  char name[32] = {0};
  /// Node type from the advert; 0 (ADV_TYPE_NONE) marks a transient contact.
  uint8_t type = 0;
  /// Bit 0 is CONTACT_FLAG_FAVOURITE; the other bits belong to the application.
  uint8_t flags = 0;
  /// Encoded path length byte of the direct route, or OUT_PATH_UNKNOWN.
  uint8_t out_path_len = 0;
  /// The secret cache below is filled. Neither is stored nor taken over when a record is added.
  mutable bool shared_secret_valid = false;
  /// Hop hashes from this node to the peer.
  uint8_t out_path[64] = {0};
  /// The peer's clock in the newest advert accepted from it (seconds).
  uint32_t last_advert_timestamp = 0;
  /// This node's wall-clock time of the last change or activity (seconds).
  uint32_t lastmod = 0;
  /// Location from the advert in millionths of a degree; 0 if never advertised.
  int32_t gps_lat = 0;
  int32_t gps_lon = 0;
  /// Newest timestamp of a signed message from this peer; sent in a login to a room server.
  uint32_t sync_since = 0;
  mutable uint8_t shared_secret[32] = {0};

  /// The pairwise secret with this peer, computed on first use and cached.
  const uint8_t* getSharedSecret(const mesh::LocalIdentity& self_id) const {
    if (!shared_secret_valid) {
      self_id.calcSharedSecret(shared_secret, id);
      shared_secret_valid = true;
    }
    return shared_secret;
  }
};
