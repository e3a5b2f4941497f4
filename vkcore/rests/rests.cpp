/*
 * Shortens a demangled qualified name to its last namespace and type as a pointer.
 * "filter::model::QueryRequest" gives "*model.QueryRequest", and "Probe" gives "*Probe".
 */
#include "vkcore/rests/rests.h"

namespace vkcore::rests {

std::string pointerTypeName(const std::string& demangled) {
  size_t last = demangled.rfind("::");
  if (last == std::string::npos) return "*" + demangled;
  size_t prev = demangled.rfind("::", last == 0 ? 0 : last - 1);
  size_t from = prev == std::string::npos ? 0 : prev + 2;
  return "*" + demangled.substr(from, last - from) + "." + demangled.substr(last + 2);
}

}  // namespace vkcore::rests
