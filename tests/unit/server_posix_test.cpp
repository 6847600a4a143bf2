// The server's files under POSIX modes: the setup key it makes can be read
// by its owner alone.
#include "signage/server/server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/server_harness.h"

namespace signage {
namespace {

TEST(ServerPosixTest, SetupKeyFileIsOwnerOnly) {
  ServerHarness h;
  ASSERT_EQ(h.setupKey().size(), 48u);
  const auto mode = std::filesystem::status(h.data() / "setup-key.txt").permissions();
  EXPECT_EQ(static_cast<unsigned>(mode), 0600u);
}

}  // namespace
}  // namespace signage
