// Test support: a private InfluxDB server (Debian's influxd) for the tests of the InfluxDB source
// and of the reports. It runs on free loopback ports with its own temporary directories, holds
// the database "revuziduz" with the retention policies "yearly" and "forever", and is stopped
// when the object goes away. Its log stays out of the test output unless a test failed.
//
// A test program that needs a server calls InfluxdEnvironment::Server(): the first call starts
// one for the whole program, and it stops when the tests end. Tests and benchmarks that want a
// server of their own make an Influxd.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace testsupport {

class Influxd {
 public:
  // Starts the server and creates the database and its retention policies. Throws
  // std::runtime_error, with the server's log, when the server does not come up.
  Influxd();
  // Stops the server (SIGTERM, SIGKILL after ten seconds) and removes its directories.
  ~Influxd();
  Influxd(const Influxd&) = delete;
  Influxd& operator=(const Influxd&) = delete;

  // "http://127.0.0.1:PORT", for VARNOK_INFLUX_URL and filter::influx::URL.
  std::string URL() const;

  // Writes points in line protocol (times in nanoseconds) into "revuziduz", into the retention
  // policy `rp` (the default policy when empty). Throws unless the server answers 204.
  void Write(std::string_view lines, std::string_view rp = "") const;

  // Runs InfluxQL statements against "revuziduz" and answers the server's JSON text. Throws when
  // the server cannot be reached.
  std::string Query(std::string_view q) const;

  // What the server has logged so far.
  std::string Log() const;

 private:
  bool Start();
  std::string Curl(const std::vector<std::string>& args) const;

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// One server shared by the tests of a program (see above).
class InfluxdEnvironment : public ::testing::Environment {
 public:
  static Influxd& Server();
  // Stops the server; shows its log when a test failed.
  void TearDown() override;
};

}  // namespace testsupport
