// Request bodies for route handlers: decodes a whole JSON body into a request record and turns a
// failure into the 400 error record the handler returns.
#pragma once

#include <boost/core/demangle.hpp>
#include <optional>
#include <string>
#include <typeinfo>

#include "platform/http/http.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/rstatus/rstatus.h"

namespace vkcore::rests {

// The name of a record type as the error message shows it: "*" then its innermost namespace,
// a dot and the record's name ("*model.QueryRequest" for filter::model::QueryRequest).
std::string pointerTypeName(const std::string& demangled);

template <class T>
std::optional<rstatus::Error> BodyToObject(const platform::http::Request& r, T& obj) {
  platform::Error err = jsons::ReaderToObject(r.body, r.bodyError, obj);
  if (!err) return std::nullopt;
  return rstatus::New(400, err,
                      "Could not parse body to " + pointerTypeName(boost::core::demangle(typeid(T).name())));
}

}  // namespace vkcore::rests
