/*
 * Services starts out pointing at a static empty table, so it can be read before Initialize runs.
 */
#include "vkcore/client.h"

namespace vkcore {

namespace {
ServicesTable emptyServices;
}

ServicesTable* Services = &emptyServices;

}  // namespace vkcore
