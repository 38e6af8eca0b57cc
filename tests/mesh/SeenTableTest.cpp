/*
 * Checks the table of seen packets through markSeen, wasSeen and clear: how many marks it holds,
 * what clearing removes and which duplicate counter a hit raises. Packets built from the same
 * number count as the same packet, so a test chooses identity by the number it passes to
 * packetNumber. Each test starts with its own table, so no marks or counts carry over.
 */
#include <gtest/gtest.h>

#include "helpers/SimpleMeshTables.h"

namespace {

mesh::Packet packetNumber(int n, uint8_t route = ROUTE_FLOOD) {
  mesh::Packet p;
  p.header = uint8_t(route | (PAYLOAD_TEXT << PH_TYPE_SHIFT));
  p.payload_len = 4;
  // Low byte first: 160 becomes A0 00, and numbers up to 65535 give distinct payloads.
  p.payload[0] = uint8_t(n);
  p.payload[1] = uint8_t(n >> 8);
  p.payload[2] = p.payload[3] = 0x5A;
  return p;
}

}  // namespace

TEST(SimpleMeshTables, RingOverwritesTheOldestAfter160Marks) {
  SimpleMeshTables table;
  mesh::Packet first = packetNumber(0);
  EXPECT_FALSE(table.wasSeen(&first));
  // Packet 0 takes the first mark, so one mark beyond a full ring replaces it and leaves packet 1
  // in place.
  for (int i = 0; i < SimpleMeshTables::MAX_SEEN_HASHES; i++) {
    mesh::Packet p = packetNumber(i);
    table.markSeen(&p);
  }
  EXPECT_TRUE(table.wasSeen(&first));
  mesh::Packet p160 = packetNumber(160);
  table.markSeen(&p160);
  EXPECT_FALSE(table.wasSeen(&first));
  mesh::Packet second = packetNumber(1);
  EXPECT_TRUE(table.wasSeen(&second));
  EXPECT_TRUE(table.wasSeen(&p160));
}

TEST(SimpleMeshTables, ClearForgetsOneCopyOnly) {
  SimpleMeshTables table;
  mesh::Packet p = packetNumber(7);
  table.markSeen(&p);
  // A second mark of the same packet takes its own entry, so two clears are needed before it is
  // forgotten.
  table.markSeen(&p);
  table.clear(&p);
  EXPECT_TRUE(table.wasSeen(&p));
  table.clear(&p);
  EXPECT_FALSE(table.wasSeen(&p));
  table.clear(&p);  // absent: nothing happens
  EXPECT_FALSE(table.wasSeen(&p));
}

TEST(SimpleMeshTables, DuplicatesCountByTheRouteOfThePacketChecked) {
  SimpleMeshTables table;
  mesh::Packet flooded = packetNumber(3, ROUTE_FLOOD);
  table.markSeen(&flooded);
  mesh::Packet same_direct = packetNumber(3, ROUTE_DIRECT);
  same_direct.path_len = 0x42;  // another route and path, same packet
  EXPECT_TRUE(table.wasSeen(&same_direct));
  EXPECT_EQ(table.getNumDirectDups(), 1u);
  EXPECT_EQ(table.getNumFloodDups(), 0u);
  mesh::Packet with_codes = packetNumber(3, ROUTE_FLOOD_WITH_CODES);
  EXPECT_TRUE(table.wasSeen(&with_codes));
  EXPECT_EQ(table.getNumFloodDups(), 1u);
  mesh::Packet unseen = packetNumber(4);
  EXPECT_FALSE(table.wasSeen(&unseen));
  // The miss raises neither counter, so the sum stays 1 + 1.
  EXPECT_EQ(table.getNumDirectDups() + table.getNumFloodDups(), 2u);
}
