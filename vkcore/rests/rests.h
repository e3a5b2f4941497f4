// Request bodies for route handlers: decodes a whole JSON body into a request record and turns a
// failure into the 400 error record the handler returns.
#pragma once

#include <optional>
#include <string>

#include "platform/http/http.h"
#include "platform/json/json.h"
#include "vkcore/jsons/jsons.h"
#include "vkcore/rstatus/rstatus.h"

namespace vkcore::rests {

template <class T>
std::optional<rstatus::Error> BodyToObject(const platform::http::Request& r, T& obj) {
  platform::Error err = jsons::ReaderToObject(r.body, r.bodyError, obj);
  if (!err) return std::nullopt;
  // The record named as a pointer to it: "*model.QueryRequest" for filter::model::QueryRequest.
  return rstatus::New(400, err, "Could not parse body to " + platform::json::TypeName<T*>());
}

}  // namespace vkcore::rests
