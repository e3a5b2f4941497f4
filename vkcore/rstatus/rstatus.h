// The error record a route handler returns: the HTTP status to answer with, the cause (logged,
// never sent) and the message sent to the client. Used by the router and every handler.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace vkcore::rstatus {

struct Error {
  int Code = 0;
  platform::Error Err;
  std::string Message;

  // The record's text: the cause alone, the message alone, or the message followed by the cause
  // in parentheses unless the message already holds it.
  std::string GetErrorString() const;
  std::string error() const { return GetErrorString(); }
  // The record as a plain error value with the same text.
  platform::Error ToError() const { return platform::Error(GetErrorString()); }
};

Error New(int code, platform::Error err, std::string msg);

}  // namespace vkcore::rstatus
