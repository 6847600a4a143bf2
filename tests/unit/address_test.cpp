/*
 * Runs splitHostPort over one table of accepted and refused addresses. A bracketed IPv6 host comes
 * back without its brackets, the host or the port may be empty as long as the colon is there, and
 * several colons without brackets are refused.
 */
#include "signage/http/address.h"

#include <gtest/gtest.h>


namespace signage::http {
namespace {

TEST(SplitHostPortTest, AcceptsHostPortForms) {
  struct Case {
    const char* address;
    const char* host;  // nullptr: refused
    const char* port;
  };
  const Case kCases[] = {
      {"127.0.0.1:9870", "127.0.0.1", "9870"},
      {"localhost:8765", "localhost", "8765"},
      {"[::1]:8765", "::1", "8765"},
      {":9870", "", "9870"},
      {"127.0.0.1:", "127.0.0.1", ""},
      {"127.0.0.1", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"[::1:80", nullptr, nullptr},
      {"[::1]x:80", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "address=\"" << c.address << "\"");
    auto got = splitHostPort(c.address);
    ASSERT_EQ(got.has_value(), c.host != nullptr);
    // Refused cases have a null host and port, which must not reach the comparisons.
    if (!got) continue;
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
  }
}

}  // namespace
}  // namespace signage::http
