// The service's configuration record: the framework's configuration at the top level of the
// file, beside the service's own setting.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "vkcore/config.h"

namespace filter {

struct ApplicationConfiguration : vkcore::Configuration {
  std::string DataDir;
};
BOOST_DESCRIBE_STRUCT(ApplicationConfiguration, (vkcore::Configuration), (DataDir))

}  // namespace filter
