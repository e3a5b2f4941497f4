/*
 * Checks that Initialize points Services at the configuration's own table and completes both
 * parsed timeouts of every outbound service. It does so for entries that give both timeouts, one
 * of them, or neither. A missing timeout keeps the default of ServerConfiger: 120 s for the
 * handshake and 20 s for the response header.
 */
#include "vkcore/client.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "vkcore/log_testing.h"
#include "vkcore/vkcore.h"

namespace vkcore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Services, InitializePublishesTheTableWithBothTimeoutsCompleted) {
  testsupport::TempDir home;
  home.Write("config/filter.json", R"({"Services": {
    "plain": {"Server": "http://influx:8086"},
    "both": {"HandshakeTimeout": "1m30s", "ResponseHeaderTimeout": "5s"},
    "zero": {"HandshakeTimeout": "0", "ResponseHeaderTimeout": "0s"},
    "header only": {"ResponseHeaderTimeout": "250ms"},
    "handshake only": {"HandshakeTimeout": "2h"}
  }})");
  // The variable is saved here and restored after Initialize, so the test does not change the
  // environment of later tests.
  const char* oldHome = std::getenv("VARNOK_HOME");
  std::string savedHome = oldHome ? oldHome : "";
  ::setenv("VARNOK_HOME", home.path().c_str(), 1);
  ServicesTable* before = Services;
  Configuration cfg;
  {
    testing::LevelCapture quiet(Level::Info);
    Error err = Initialize("filter.json", "v", cfg);
    ASSERT_FALSE(err) << err.message();
  }
  if (oldHome) {
    ::setenv("VARNOK_HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("VARNOK_HOME");
  }

  // The configuration's own table, not a copy.
  EXPECT_EQ(Services, &cfg.Services);
  // Worked values: "1m30s" gives 90 s and "2h" gives 7200 s; "0" and "0s" both give zero; a field
  // absent from the file keeps its default.
  struct Case {
    const char* name;
    std::chrono::nanoseconds handshake, responseHeader;
  } cases[] = {
      {"plain", seconds(120), seconds(20)},
      {"both", seconds(90), seconds(5)},
      {"zero", seconds(0), seconds(0)},
      {"header only", seconds(120), milliseconds(250)},
      {"handshake only", seconds(7200), seconds(20)},
  };
  EXPECT_EQ(Services->size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = Services->find(c.name);
    ASSERT_NE(it, Services->end());
    EXPECT_EQ(it->second.HandshakeTimeoutDuration, c.handshake);
    EXPECT_EQ(it->second.ResponseHeaderTimeoutDuration, c.responseHeader);
  }
  EXPECT_EQ(Services->at("plain").Server, "http://influx:8086");
  // Services is pointed back at the earlier table because it points into cfg, which is destroyed
  // when the test ends.
  Services = before;  // cfg goes away with this test
}

}  // namespace
}  // namespace vkcore
