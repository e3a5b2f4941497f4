/*
 * Gives ConfigFile its typed getters over a sorted map of JSON values, saves and loads it through
 * the JSON codec, and loads the global state at start-up. Every getter except GetMap goes through
 * lookup, which maps an absent key to a shared null, so absent and null are one case; GetMap uses
 * find and tells them apart. Integer getters share getInteger, which truncates doubles and clamps
 * them to the 64-bit range. InitState merges the loaded table into `state` and reads the
 * environment only after a successful load, so a failed load leaves `isCloud` untouched.
 */
#include "vkcore/state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "platform/json/json.h"
#include "platform/io/io.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/log.h"
#include "vkcore/home.h"

namespace vkcore {

using platform::Error;
using platform::Result;

ConfigFile state;
bool isCloud = false;

namespace {

// The value of a key, or null when the key is absent.
const boost::json::value& lookup(const ConfigFile& c, const std::string& key) {
  // A static null lets lookup return a reference that stays valid after the call.
  static const boost::json::value null;
  auto it = c.find(key);
  return it == c.end() ? null : it->second;
}

Result<std::int64_t> getInteger(const ConfigFile& c, const std::string& key) {
  const auto& v = lookup(c, key);
  if (v.is_null()) return Error("Does not exist");
  if (v.is_int64()) return v.get_int64();
  // Unsigned values above INT64_MAX clamp to it; for example 2^64-1 gives INT64_MAX.
  if (v.is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get_uint64(), INT64_MAX));
  if (!v.is_double()) return Error("Not a number value");
  // Truncation goes toward zero before the range checks: 3.9 gives 3 and -3.9 gives -3.
  double d = std::trunc(v.get_double());
  // 2^63 is exact as a double; anything from there on does not fit.
  if (d >= 9223372036854775808.0) return INT64_MAX;
  // -2^63 is exact and casts to INT64_MIN as it is; anything below it clamps to the same value.
  if (d < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace

bool ConfigFile::ContainsKey(const std::string& key) const { return !lookup(*this, key).is_null(); }

Result<std::string> ConfigFile::GetString(const std::string& key) const {
  const auto& v = lookup(*this, key);
  if (v.is_null()) return Error("Does not exist");
  if (!v.is_string()) return Error("Not a string value");
  return std::string(v.get_string());
}

Result<std::vector<std::string>> ConfigFile::GetStringArray(const std::string& key) const {
  const auto& v = lookup(*this, key);
  if (v.is_null()) return Error("Does not exist");
  if (!v.is_array()) return Error("Not a string array");
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    // A null element is not a string either, so ["a",null] fails as a whole and no partial array
    // is returned.
    if (!e.is_string()) return Error("Array contained a non-string value");
    out.emplace_back(e.get_string());
  }
  return out;
}

Result<std::optional<ConfigFile>> ConfigFile::GetMap(const std::string& key) const {
  auto it = find(key);
  if (it == end()) return std::optional<ConfigFile>();
  // A present null is not an object and fails here, unlike an absent key.
  if (!it->second.is_object()) return Error("Failed to convert to map value");
  ConfigFile m;
  for (const auto& kv : it->second.get_object()) m.emplace(std::string(kv.key()), kv.value());
  return std::optional<ConfigFile>(std::move(m));
}

Result<long long> ConfigFile::GetInt(const std::string& key) const {
  auto r = getInteger(*this, key);
  if (!r.ok()) return r.error();
  return static_cast<long long>(r.value());
}

Result<std::int64_t> ConfigFile::GetInt64(const std::string& key) const { return getInteger(*this, key); }

Error ConfigFile::SaveConfigFile(const std::string& filename) const {
  auto text = platform::json::Encode(*this);
  if (!text.ok()) return text.error();
  // New files are created with mode 0644; the path comes from GetConfigLoc, as in LoadConfigFile.
  return platform::io::WriteFile(GetConfigLoc(filename), text.value(), 0644);
}

Result<ConfigFile> LoadConfigFile(const std::string& filename) {
  auto text = platform::io::ReadFile(GetConfigLoc(filename));
  if (!text.ok()) return text.error();
  auto value = platform::json::ParseWhole(text.value());
  if (!value.ok()) return value.error();
  // Null would decode as an empty table; callers expect the file to hold an object.
  if (value.value().is_null()) {
    return Error("json: cannot unmarshal null into value of type " +
                 platform::json::TypeName<ConfigFile>());
  }
  ConfigFile c;
  if (Error err = platform::json::Decode(value.value(), c)) return err;
  return c;
}

void InitState() {
  if (EnableInitLogging) {
    LogInfo("Loading global state");
    LogInfo("Using state configuration file: " + GetConfigLoc("state.conf"));
  }
  auto loaded = LoadConfigFile("state.conf");
  if (!loaded.ok()) {
    LogErrorf("Failed to load state configuration: %v\n", loaded.error());
    return;
  }
  // Keys already in `state` but not in the file are kept; keys found in both take the file's
  // value.
  for (auto& [key, value] : loaded.value()) state.insert_or_assign(key, std::move(value));
  const char* cloud = std::getenv("CLOUD_HXD");
  // Only a set, non-empty variable marks the cloud; an empty value counts as unset.
  isCloud = cloud != nullptr && *cloud != '\0';
}

}  // namespace vkcore
