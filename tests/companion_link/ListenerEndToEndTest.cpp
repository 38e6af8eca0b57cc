// The TCP listener of a real program whose main thread takes no input: a client that fills the
// receive buffer and leaves, and clients that connect in a burst, must not keep later ones out.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <memory>

#include "LinkTestSupport.h"
#include "support/Subprocess.h"

using namespace linktest;
using testsupport::Subprocess;

namespace {

const std::string ECHO = std::string(OMBRIX_BIN_DIR) + "/companion-link-echo";
constexpr const char* LISTENING = "serial: listening on 127.0.0.1:";
constexpr int WAIT_MS = 20000;

/// A stand-in node that never reads and writes a "beat" frame every 100 ms, on a free port.
class DeafListener : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::make_unique<Subprocess>(
        std::vector<std::string>{ECHO, "deaf"},
        std::map<std::string, std::string>{{"OMBRIX_SERIAL_LISTEN", "127.0.0.1:0"}});
    ASSERT_TRUE(node->waitFor(LISTENING, WAIT_MS)) << node->output();
    ASSERT_TRUE(node->waitFor("\n", WAIT_MS));
    const std::string& out = node->output();
    port = uint16_t(atoi(out.c_str() + out.find(LISTENING) + strlen(LISTENING)));
    ASSERT_NE(port, 0) << out;
  }

  /// True when the client is the one being served: it receives the node's writes.
  static bool served(Client& client) { return client.receiveUntil(fromNode("beat"), WAIT_MS); }

  std::unique_ptr<Subprocess> node;
  uint16_t port = 0;
};

TEST_F(DeafListener, AClientThatFillsTheBufferAndLeavesDoesNotKeepTheNextOneOut) {
  {
    Client flooder(port);
    ASSERT_TRUE(flooder.connected());
    ASSERT_TRUE(served(flooder));
    ASSERT_TRUE(flooder.send(std::string(70000, '\0')));  // more than the node's receive buffer holds
  }
  Client next(port);
  ASSERT_TRUE(next.connected());
  EXPECT_TRUE(served(next)) << node->output();
  EXPECT_EQ(node->waitExit(0), -1) << node->output();
}

TEST_F(DeafListener, ClientsThatConnectInABurstWaitWithoutRetryingAndAreServedInTurn) {
  Client first(port);
  ASSERT_TRUE(served(first));
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 4; i++) {
    waiting.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(waiting.back()->connected());
  }
  first.disconnect();
  for (auto& client : waiting) {
    ASSERT_TRUE(served(*client));
    tcp_info info{};
    socklen_t len = sizeof(info);
    ASSERT_EQ(getsockopt(client->fd(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_EQ(info.tcpi_total_retrans, 0u) << "the connection had to be retried: the backlog was full";
    client->disconnect();
  }
}

}  // namespace
