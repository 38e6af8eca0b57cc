// The node's radio start-up functions and object wiring.
#include <gtest/gtest.h>

#include "simradio_portduino.h"
#include "target.h"

namespace {

TEST(StartupFunctions, NewIdentitiesAreFreshKeyPairsThatSign) {
  mesh::LocalIdentity a = radio_new_identity();
  mesh::LocalIdentity b = radio_new_identity();
  EXPECT_FALSE(a.matches(b));
  uint8_t sig[64];
  const uint8_t msg[] = {1, 2, 3};
  // Verifying with the same identity shows that the private and public halves belong together,
  // which the comparison of two identities cannot show.
  a.sign(sig, msg, sizeof(msg));
  EXPECT_TRUE(a.verify(sig, msg, sizeof(msg)));
}

TEST(StartupFunctions, ModulePinsAreTheSimulatedChipDefaults) {
  Module* mod = radio.getMod();
  EXPECT_EQ(mod->getCs(), uint32_t(MODULE_PIN_NSS));
  EXPECT_EQ(mod->getRst(), uint32_t(MODULE_PIN_RESET));
  EXPECT_EQ(mod->getGpio(), uint32_t(MODULE_PIN_BUSY));
  EXPECT_EQ(mod->getIrq(), uint32_t(MODULE_PIN_DIO1));
  // Compares addresses: the module has to use the global hal object itself, not another instance.
  EXPECT_EQ(mod->hal, &hal);
}

}  // namespace
