// The listen-address parser of the HTTP server.

#include <cstdint>

#include <gtest/gtest.h>

#include "service/server/server.hpp"

namespace service::server {
namespace {

// Feeds `parse_listen` well-formed addresses and compares the host and port it writes into fresh
// options, then malformed ones that must each throw `ServerError`.
TEST(ParseListen, HostsAndPorts) {
    struct Case {
        const char* text;
        // Expected without the brackets of an IPv6 address: "[::1]:0" gives "::1".
        const char* host;
        std::uint16_t port;
    };
    for (const Case& c :
         {Case{"127.0.0.1:8080", "127.0.0.1", 8080}, Case{"[::1]:0", "::1", 0},
          Case{"localhost:65535", "localhost", 65535}, Case{"0.0.0.0:1", "0.0.0.0", 1}}) {
        SCOPED_TRACE(c.text);
        ServerOptions options;
        parse_listen(c.text, options);
        EXPECT_EQ(options.host, c.host);
        EXPECT_EQ(options.port, c.port);
    }
    // 65536 is one past the largest 16-bit port; the last number overflows 32 bits too.
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":8080", "127.0.0.1:65536", "127.0.0.1:80a",
                            "127.0.0.1:99999999999"}) {
        SCOPED_TRACE(bad);
        ServerOptions options;
        EXPECT_THROW(parse_listen(bad, options), ServerError);
    }
}

}  // namespace
}  // namespace service::server
