// The listener's stop on both platforms (the socket-level suites are
// POSIX-only): a connection with an operation pending must not hold the stop
// up. Under Wine closing a socket did not complete its pending write, so the
// listener's I/O threads waited for it for ever.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "signage/http/response.h"
#include "tests/loopback_server.h"

namespace signage {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A reply bigger than the socket buffers to a client that reads none of it:
// the write is pending when the grace runs out.
TEST(HttpListenerTest, StopEndsAWriteToAClientThatDoesNotRead) {
  const std::string body(8 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    tcp::socket client(io);
    test::Gate gate;
    {
      std::optional<test::LoopbackServer> server;
      server.emplace([&](const http::Request&) {
        gate.Hold();  // released at once; says the request arrived
        return http::textResponse(200, body);
      });
      gate.Release();
      client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
      const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      asio::write(client, asio::buffer(request));
      ASSERT_TRUE(gate.WaitArrived());
      server.reset();  // returns once the grace is over and the write ended
    }
  }
}

}  // namespace
}  // namespace signage
