/*
 * Tests for trust decisions on requests, CIDR parsing and normalization, and the loader's single
 * run under concurrent first calls.
 */
#include "vusk/net_range.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vusk {
namespace {

TEST(NetRange, IsTrustedRequest) {
  const struct {
    const char* remote;
    const char* forwarded;  // X-Forwarded-For, or none
    bool xff;
    std::vector<std::string> range;
    bool trusted;
  } cases[] = {
      {"10.0.0.5:1234", "127.0.0.1, 10.0.0.9", true, {}, true},
      {"10.0.0.5:1234", "127.0.0.1, 10.0.0.9", false, {}, false},
      {"10.0.0.5:1234", "10.0.0.9", true, {"10.0.0.0/30"}, false},
      {"10.0.0.5:1234", "garbage", true, {"10.0.0.4/30"}, true},
      {"10.0.0.5:1234", nullptr, false, {"10.0.0.0/8"}, true},
      {"[::1]:80", nullptr, false, {}, true},
      {"127.8.9.10:80", nullptr, false, {}, true},
      {"[::ffff:127.0.0.1]:5", nullptr, false, {}, true},
      {"[fd00::1]:1", nullptr, false, {"fd00::/8"}, true},
      {"192.168.1.1:1", nullptr, false, {"fd00::/8"}, false},
      {"10.0.0.5", nullptr, false, {"10.0.0.0/8"}, false},
      {"host:80", nullptr, false, {"10.0.0.0/8"}, false},
      {"@", nullptr, false, {"10.0.0.0/8"}, false},
  };
  for (const auto& c : cases) {
    NetRange range = NetRange::FromCIDRs(c.range);
    net::Request r("GET", "/");
    r.SetRemoteAddr(c.remote);
    if (c.forwarded) r.Header().Set("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(range.IsTrustedRequest(r, c.xff), c.trusted) << c.remote << " " << (c.forwarded ? c.forwarded : "");
  }
}

TEST(NetRange, Networks) {
  const struct {
    const char* cidr;
    const char* want;  // "" for invalid
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"}, {"192.168.7.255/23", "192.168.6.0/23"}, {"0.0.0.0/0", "0.0.0.0/0"},
      {"fd00::1/8", "fd00::/8"},   {"::1/128", "::1/128"},                 {"1.2.3.4/33", ""},
      {"::1/129", ""},             {"1.2.3.4", ""},                        {"x/1", ""},
      {"1.2.3.4/-1", ""},
  };
  for (const auto& c : cases) {
    const auto n = IPNet::Parse(c.cidr);
    EXPECT_EQ(n ? n->String() : "", c.want) << c.cidr;
  }
  // One invalid entry makes the whole construction throw, even after a valid one.
  EXPECT_THROW(NetRange::FromCIDRs({"10.0.0.0/8", "nope"}), std::exception);
}

TEST(NetRange, LoaderRunsOnceAtFirstTest) {
  std::atomic<int> calls{0};
  NetRange range;
  range.WithLoader([&] {
    ++calls;
    return std::vector<IPNet>{*IPNet::Parse("10.0.0.0/8")};
  });
  EXPECT_EQ(calls.load(), 0);
  std::vector<std::thread> threads;
  std::atomic<int> inside{0};
  // Four threads race to the first membership test. All of them must see the loaded network, and
  // the loader must run only once.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { inside += range.Contains(*IP::Parse("10.2.3.4")) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(inside.load(), 4);
  // Networks added after loading are appended and kept, and the loader does not run again.
  range.Add({*IPNet::Parse("192.168.0.0/16")});
  EXPECT_TRUE(range.Contains(*IP::Parse("192.168.1.1")));
  EXPECT_EQ(range.Get().size(), 2u);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace vusk
