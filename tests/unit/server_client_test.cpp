// Which server origins the player accepts: https anywhere, plain http only
// to the loopback names, and nothing but an origin.
#include "signage/player/server_client.h"

#include <gtest/gtest.h>

#include <string>

#include "signage/base/product.h"

namespace signage {
namespace {

const std::string kOriginError =
    std::string("Use the server origin, for example ") + kDefaultServerOrigin;
const char kHttpsRequired[] = "HTTPS is required except for local testing";

TEST(ValidateServerTest, AcceptsHttpsOriginsAndPlainHttpOnlyToLoopbackNames) {
  struct Case {
    std::string origin;
    std::string want;  // "" when accepted
  };
  const Case kCases[] = {
      {"https://directory.example.com", ""},
      {"https://directory.example.com:8443/", ""},
      {"HTTPS://directory.example.com", ""},
      {"hTTpS://Directory.Example.COM/", ""},
      {"https://203.0.113.5", ""},
      {"https://directory.example.com/?", ""},  // an empty query is none
      {"https://directory.example.com/#", ""},  // as is an empty fragment
      {"http://localhost", ""},
      {"http://localhost:8080/", ""},
      {"http://127.0.0.1", ""},
      {"http://127.0.0.1:9870", ""},
      {"http://[::1]", ""},
      {"http://[::1]:9870/", ""},
      {"HTTP://127.0.0.1:9870", ""},

      {"https://directory.example.com/api", kOriginError},
      {"https://directory.example.com//", kOriginError},
      {"https://directory.example.com/?x=1", kOriginError},
      {"https://directory.example.com/#top", kOriginError},
      {"https://user@directory.example.com", kOriginError},
      {"https://user:secret@directory.example.com", kOriginError},
      {"https://@directory.example.com", kOriginError},
      {"https://", kOriginError},
      {"https:directory.example.com", kOriginError},
      {"directory.example.com", kOriginError},
      {"", kOriginError},
      {"https://directory.example.com:https", kOriginError},
      {"https://direct ory.example.com", kOriginError},
      // Hosts outside the URL grammar: no parser takes them, so they are
      // refused here and not by the transport later.
      {"https://{host}.example.com", kOriginError},
      {"https://ex\\ample.com", kOriginError},
      {"https://a|b.example.com", kOriginError},
      {"https://a<b.example.com", kOriginError},
      {"https://a>b.example.com", kOriginError},
      {"https://a^b.example.com", kOriginError},
      {"https://a`b.example.com", kOriginError},
      {"https://a\"b.example.com", kOriginError},
      {"https://ex%zzample.com", kOriginError},
      {"https://example.com%4", kOriginError},
      {"https://example.com%", kOriginError},
      {"https://[::1%]", kOriginError},
      {"https://[12345::1]", kOriginError},
      {"https://[::1]x", kOriginError},
      {"http://localhost/api", kOriginError},  // the shape is checked first

      {"http://directory.example.com", kHttpsRequired},
      {"http://127.0.0.2", kHttpsRequired},
      {"http://LOCALHOST", kHttpsRequired},
      {"http://Localhost:8080", kHttpsRequired},
      {"http://[0:0:0:0:0:0:0:1]", kHttpsRequired},
      {"http://[::ffff:127.0.0.1]", kHttpsRequired},
      {"http://:8080", kHttpsRequired},
      {"ftp://localhost", kHttpsRequired},
      {"ws://127.0.0.1", kHttpsRequired},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("origin \"" + c.origin + "\"");
    Status s = validateServer(c.origin);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace signage
