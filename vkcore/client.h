// The table of outbound services from the configuration, published by Initialize with both
// timeouts completed. Written only during start-up; read-only afterwards.
#pragma once

#include "vkcore/config.h"

namespace vkcore {

// The configuration's own table once Initialize has run (shared, not copied); an empty table
// before that.
extern ServicesTable* Services;

}  // namespace vkcore
