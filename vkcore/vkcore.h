// The framework's start-up: home and configuration directories, the version text, the random
// seed, duration settings, and `Initialize`, which every service built on the framework calls
// first. Start-up state is written only by the main thread before any listener exists and is
// read-only afterwards.
#pragma once

#include <boost/core/demangle.hpp>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "platform/error/error.h"
#include "platform/text/duration.h"
#include "vkcore/config.h"
#include "vkcore/home.h"
#include "vkcore/jsons/jsons.h"
#include "platform/json/json.h"

namespace vkcore {

using platform::Error;
using Duration = platform::text::Duration;

// A setting a service may change before it calls Initialize.
extern bool EnableStatePersistence;  // off: do not load the state file

std::string GetVersionString(std::string_view major, std::string_view minor, std::string_view maint,
                             std::string_view build, std::string_view date);

// `defaultValue` for the empty text; otherwise the parsed duration, or 0 and an error naming it.
std::pair<Duration, Error> Durationify(std::string_view value, Duration defaultValue);

// The framework steps of Initialize after the file was read into `cfg`.
Error initializeWith(Configuration& cfg, const std::string& version);

namespace detail {

// The last component of a type's name ("a::b::Configuration" -> "Configuration").
template <class T>
std::string shortTypeName() {
  return platform::json::detail::BareTypeName(typeid(T).name());
}

// Finds the framework's Configuration in a record: the record itself, one of its bases, or a
// member whose type is named Configuration. A member or record of another type that bears that
// name is refused.
template <class T>
Error findConfiguration(T& record, Configuration*& found) {
  if constexpr (std::is_same_v<T, Configuration>) {
    found = &record;
    return {};
  } else {
    if (shortTypeName<T>() == "Configuration") {
      return Error(platform::text::Sprintf("Expected a %v to be of type vkcore.Configuration",
                                           boost::core::demangle(typeid(T).name())));
    }
    Error err;
    if constexpr (boost::describe::has_describe_bases<T>::value) {
      boost::mp11::mp_for_each<boost::describe::describe_bases<T, boost::describe::mod_public>>([&](auto B) {
        using Base = typename decltype(B)::type;
        if (err) return;
        if constexpr (std::is_same_v<Base, Configuration>) {
          found = static_cast<Configuration*>(&record);
        } else if (shortTypeName<Base>() == "Configuration") {
          err = Error(platform::text::Sprintf("Expected a %v to be of type vkcore.Configuration",
                                              boost::core::demangle(typeid(Base).name())));
        }
      });
    }
    if constexpr (boost::describe::has_describe_members<T>::value) {
      boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto D) {
        using M = std::remove_cvref_t<decltype(record.*D.pointer)>;
        if (err) return;
        if constexpr (std::is_same_v<M, Configuration>) {
          found = &(record.*D.pointer);
        } else if constexpr (std::is_class_v<M>) {
          if (shortTypeName<M>() == "Configuration") {
            err = Error(platform::text::Sprintf("Expected a %v to be of type vkcore.Configuration",
                                                boost::core::demangle(typeid(M).name())));
          }
        }
      });
    }
    return err;
  }
}

}  // namespace detail

// Start-up of the framework: finds the home, reads `filename` from the configuration directory
// into `configuration`, publishes the outbound services, starts the profiler when enabled, seeds
// the random generator and moves logging to the system log when enabled. Returns the reading
// error unchanged; fatal configuration errors end the process.
template <class T>
Error Initialize(const std::string& filename, const std::string& version, T& configuration) {
  InitializeHome();
  if (Error e = jsons::Load(GetConfigLoc(filename), configuration)) return e;
  Configuration* cfg = nullptr;
  if (Error e = detail::findConfiguration(configuration, cfg)) return e;
  // A record without the framework's configuration gets an empty one that lives as long as the
  // process: the published outbound-service table points into it.
  static Configuration* const empty = new Configuration();
  return initializeWith(cfg ? *cfg : *empty, version);
}

}  // namespace vkcore
