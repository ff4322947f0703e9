// Channels kept between verifications: a READY channel is handed out again; any other is
// replaced by a new one, so a relay that went away and came back is reached at once.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/RelayChannels.h"
#include "support/TestRelay.h"

namespace {

using vexa::Tidewell::test::TestRelay;

constexpr std::chrono::seconds kWait{5};

bool Connect(const std::shared_ptr<grpc::Channel>& channel) {
  return channel->WaitForConnected(std::chrono::system_clock::now() + kWait);
}

// Waits, event-driven, until the channel leaves `state`.
bool WaitToLeave(const std::shared_ptr<grpc::Channel>& channel, grpc_connectivity_state state) {
  return channel->GetState(false) != state ||
         channel->WaitForStateChange(state, std::chrono::system_clock::now() + kWait);
}

TEST(RelayChannelsTest, ReadyChannelIsHandedOutAgain) {
  TestRelay relay;
  RelayChannels channels;
  const auto first = channels.Get(relay.Address());
  ASSERT_TRUE(Connect(first));
  EXPECT_EQ(channels.Get(relay.Address()), first);
  EXPECT_EQ(channels.Get(relay.Address()), first);
}

TEST(RelayChannelsTest, ChannelThatIsNotReadyIsReplaced) {
  int port;
  {
    TestRelay gone;
    port = gone.Port();
  }
  const std::string target = "127.0.0.1:" + std::to_string(port);
  RelayChannels channels;
  const auto failing = channels.Get(target);
  // Connecting fails at once (nothing listens): the channel goes into connection back-off.
  failing->GetState(true);
  ASSERT_TRUE(WaitToLeave(failing, GRPC_CHANNEL_IDLE));
  ASSERT_TRUE(WaitToLeave(failing, GRPC_CHANNEL_CONNECTING));
  ASSERT_EQ(failing->GetState(false), GRPC_CHANNEL_TRANSIENT_FAILURE);

  TestRelay back(port);
  const auto fresh = channels.Get(target);
  EXPECT_NE(fresh, failing);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Connect(fresh));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << "no back-off";
  EXPECT_EQ(channels.Get(target), fresh) << "the new channel is the one kept";
}

TEST(RelayChannelsTest, ConcurrentCallersGetTheOneReadyChannel) {
  TestRelay relay;
  RelayChannels channels;
  const auto kept = channels.Get(relay.Address());
  ASSERT_TRUE(Connect(kept));
  std::shared_ptr<grpc::Channel> got[2];
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (auto& channel : got) {
    callers.emplace_back([&] {
      while (!go) {
      }
      channel = channels.Get(relay.Address());
    });
  }
  go = true;
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(got[0], kept);
  EXPECT_EQ(got[1], kept);
}

TEST(RelayChannelsTest, KeepsTheMostRecentlyUsedTargets) {
  TestRelay a, b, c;
  RelayChannels channels(2);
  const auto toA = channels.Get(a.Address());
  const auto toB = channels.Get(b.Address());
  ASSERT_TRUE(Connect(toA));
  ASSERT_TRUE(Connect(toB));
  channels.Get(a.Address());  // a is now used more recently than b
  ASSERT_TRUE(Connect(channels.Get(c.Address())));

  EXPECT_EQ(channels.Get(a.Address()), toA);
  EXPECT_NE(channels.Get(b.Address()), toB);
}

}  // namespace
