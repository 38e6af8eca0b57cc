#pragma once
// A bare routing node for end-to-end runs: mesh::Mesh driven by text commands on standard input,
// reporting every packet it is given and what it did with it as lines on standard output.
//
// Commands (one a line):  peer KEYHEX | flood KEYHEX TEXT | direct KEYHEX PATHHEX TEXT
// Events printed:         ready KEYHEX | rx HASH | forward HASH | recv flood|direct FROM PATHHEX HASH TEXT
//
// MESH_NODE_REPEAT=1 in the environment makes the node repeat others' packets.
#include <string>

#include "Mesh.h"

class LineMeshNode : public mesh::Mesh {
 public:
  LineMeshNode(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng, mesh::RTCClock& rtc,
               mesh::PacketManager& mgr, mesh::MeshTables& tables);

  /// Takes a fresh identity and announces itself with "ready".
  void start(mesh::RNG& key_source);
  void handleLine(const std::string& line);

 protected:
  mesh::DispatcherAction onRecvPacket(mesh::Packet* pkt) override;
  bool allowPacketForward(const mesh::Packet* packet) const override;
  int searchPeersByHash(const uint8_t* hash) override;
  void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) override;
  void onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                      uint8_t* data, size_t len) override;

 private:
  static constexpr int MAX_PEERS = 8;
  struct Peer {
    mesh::Identity id;
    uint8_t secret[SHARED_SECRET_BYTES];
  };
  const Peer* peerWithKey(const std::string& hex) const;
  void sendText(const std::string& key_hex, const std::string& path_hex, const std::string& text, bool flood);

  Peer _peers[MAX_PEERS];
  int _num_peers = 0;
  int _matches[MAX_PEERS];
  std::string _current_hash;  // of the packet being handled
  bool _repeat = false;
};
