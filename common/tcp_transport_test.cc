/*
 * Runs parse_server_address over a table of accepted texts and a list of refused ones. The
 * accepted ones cover default and explicit ports, schemes in mixed case, bracketed IPv6 and a
 * URL's trailing slash.
 */
#include "common/tcp_transport.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ParseServerAddress, Table) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    bool tls;
  };
  const Case kCases[] = {
      {"news.example.org", "news.example.org", 119, false},
      {"news.example.org:1119", "news.example.org", 1119, false},
      {"[::1]:563", "::1", 563, false},
      {"nntps://news.example.org", "news.example.org", 563, true},
      {"NNTPS://news.example.org:1563", "news.example.org", 1563, true},
      {"news://news.example.org", "news.example.org", 119, false},
      {"nntp://news.example.org/", "news.example.org", 119, false},
      {"News://[::1]:1119", "::1", 1119, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ServerAddress address;
    std::string error;
    // A failed parse ends the whole test here, because the fields compared below would hold only
    // defaults.
    ASSERT_TRUE(parse_server_address(c.text, &address, &error)) << error;
    EXPECT_EQ(c.host, address.host);
    EXPECT_EQ(c.port, address.port);
    EXPECT_EQ(c.tls, address.tls);
  }
  // The first two have no host left once the scheme is gone, and the third has a port below 1. The
  // message must quote the text as it was given, scheme included.
  for (const char* bad : {"news://", "nntp://:119", "news://host:0"}) {
    SCOPED_TRACE(bad);
    ServerAddress address;
    std::string error;
    EXPECT_FALSE(parse_server_address(bad, &address, &error));
    EXPECT_NE(std::string::npos, error.find(bad));
  }
}

}  // namespace
}  // namespace common
