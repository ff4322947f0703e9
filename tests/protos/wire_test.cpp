#include <gtest/gtest.h>

#include "plugin.pb.h"
#include "tidewell_relay.pb.h"

TEST(Wire, RelayMessageWithTopicOnly) {
  vexa::Tidewell::gRPC::Message message;
  message.set_topic("a");
  EXPECT_EQ(message.SerializeAsString(), std::string("\x0A\x01\x61", 3));
}
