// Untyped key/value documents kept as JSON files in the configuration directory (ConfigFile),
// and the framework's process-wide state loaded from "state.conf" at start-up (InitState).
// Nothing here takes a lock: `state` and `isCloud` are written only during start-up, before
// any other thread exists, and are read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/error/error.h"

namespace vkcore {

// A table from keys to any JSON values; numbers read from a file are held as double. A key
// present with the value null counts as absent, except for GetMap. The getters report their
// faults with the fixed texts given at each one.
class ConfigFile : public std::map<std::string, boost::json::value> {
 public:
  using std::map<std::string, boost::json::value>::map;

  // True when the key is present with a value other than null.
  bool ContainsKey(const std::string& key) const;
  // "Does not exist"; "Not a string value".
  platform::Result<std::string> GetString(const std::string& key) const;
  // "Does not exist"; "Not a string array"; "Array contained a non-string value" (null too).
  platform::Result<std::vector<std::string>> GetStringArray(const std::string& key) const;
  // No table and no error for an absent key; "Failed to convert to map value" when the value
  // is null or not an object.
  platform::Result<std::optional<ConfigFile>> GetMap(const std::string& key) const;
  // The number truncated toward zero (beyond the 64-bit range: the nearest end of it).
  // "Does not exist"; "Not a number value" (a numeric text is not a number).
  platform::Result<long long> GetInt(const std::string& key) const;
  platform::Result<std::int64_t> GetInt64(const std::string& key) const;

  // Writes the table as compact JSON with keys in ascending order and no line end to the file
  // GetConfigLoc gives for `filename`: created rw-r--r-- when new, replaced in place otherwise.
  platform::Error SaveConfigFile(const std::string& filename) const;
};

// Reads the file GetConfigLoc gives for `filename` as exactly one JSON object. File and parse
// errors are returned unchanged; a top-level value that is not an object is an error too.
platform::Result<ConfigFile> LoadConfigFile(const std::string& filename);

// The framework's key/value state, and whether the service runs in the cloud.
extern ConfigFile state;
extern bool isCloud;

// Copies the keys of "state.conf" into `state` (overwriting) and sets `isCloud` from the
// environment variable CLOUD_HXD. A file that cannot be read or parsed is logged and leaves
// both as they were.
void InitState();

}  // namespace vkcore
