/*
 * Tests Writer against a fake log: a bound Unix datagram socket in a fresh temporary directory
 * whose path is put in SocketPath before dialling. One test checks the framed line with a regex.
 * The other checks that dialling a missing path fails and names the path.
 */
#include "platform/syslog/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>

namespace platform::syslog {
namespace {

// A datagram socket standing in for the local system log.
class FakeLog {
 public:
  FakeLog() {
    char tmpl[] = "/tmp/syslogtestXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/log";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A five-second receive timeout keeps Read from blocking forever when nothing arrives; Read
    // then returns an empty string.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeLog() {
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  std::string Read() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string dir_, path_;
  int fd_;
};

TEST(SyslogWriter, SendsFramedMessages) {
  FakeLog log;
  SocketPath = log.path();
  // 40 | 3 is 43, the number the regex expects between the angle brackets.
  auto w = Writer::Dial(40 | 3, "filter");
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_FALSE(w.value()->Write("2020/01/01 00:00:00.000000 a.cpp:1: hello\n"));
  std::string got = log.Read();
  // The day field allows a leading blank because %e pads a one-digit day with a space, and the
  // text's own trailing newline means Write adds none.
  std::regex want(R"(<43>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d filter\[\d+\]: 2020/01/01 00:00:00\.000000 a\.cpp:1: hello\n)");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST(SyslogWriter, DialFailsWithoutDaemon) {
  SocketPath = "/nonexistent/dir/log";
  auto w = Writer::Dial(46, "filter");
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find("/nonexistent/dir/log"), std::string::npos);
}

}  // namespace
}  // namespace platform::syslog
