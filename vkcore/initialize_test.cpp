// Initialize with service records of other shapes than the usual one.
#include <pthread.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "vkcore/client.h"
#include "vkcore/log_testing.h"
#include "vkcore/vkcore.h"

namespace vkcore {
namespace {

struct WithoutFramework {
  std::string DataDir;
};
BOOST_DESCRIBE_STRUCT(WithoutFramework, (), (DataDir))

// The published outbound-service table must outlive Initialize even when the service's record
// has no framework configuration of its own.
TEST(Initialize, RecordWithoutConfigurationPublishesALastingEmptyTable) {
  testsupport::TempDir home;
  home.Write("config/app.json", R"({"DataDir": "x"})");
  ::setenv("VARNOK_HOME", home.path().c_str(), 1);
  testing::LevelCapture quiet(Level::Info);
  WithoutFramework record;
  ASSERT_FALSE(Initialize("app.json", "v", record));
  ::unsetenv("VARNOK_HOME");
  EXPECT_EQ(record.DataDir, "x");

  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  void* stack = nullptr;
  size_t size = 0;
  ASSERT_EQ(pthread_attr_getstack(&attr, &stack, &size), 0);
  pthread_attr_destroy(&attr);
  const char* table = reinterpret_cast<const char*>(Services);
  const char* low = static_cast<const char*>(stack);
  EXPECT_FALSE(table >= low && table < low + size) << "the table lies on the stack of a call that has returned";
  EXPECT_TRUE(Services->empty());
}

}  // namespace
}  // namespace vkcore
