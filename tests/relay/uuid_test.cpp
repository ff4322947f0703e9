/*
 * Checks that NewUuid gives lowercase 36-character version 4 UUID text, and that 1000 calls give
 * 1000 distinct values.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "relay/Uuid.h"

namespace vexa::Tidewell::gRPC {
namespace {

TEST(NewUuid, IsARandomVersion4UuidText) {
  const auto uuid = NewUuid();
  ASSERT_EQ(uuid.size(), 36u);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-') << uuid;
    } else {
      EXPECT_NE(std::string("0123456789abcdef").find(uuid[i]), std::string::npos) << uuid;
    }
  }
  // Index 14 holds the version digit; index 19 holds the variant digit, whose top two bits must be
  // 10, so it is 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4') << uuid;
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
}

TEST(NewUuid, CallsGiveDifferentIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(seen.insert(NewUuid()).second);
  }
}

}  // namespace
}  // namespace vexa::Tidewell::gRPC
