/*
 * Builds the text of a handler error record from its message and its cause, and gives the handlers
 * a plain constructor for such records.
 */
#include "vkcore/rstatus/rstatus.h"

namespace vkcore::rstatus {

std::string Error::GetErrorString() const {
  if (!Err) return Message;
  const std::string& cause = Err.message();
  if (Message.empty()) return cause;
  // A message that already quotes the cause is returned alone, so the cause is not shown twice.
  if (Message.find(cause) != std::string::npos) return Message;
  return Message + " (" + cause + ")";
}

Error New(int code, platform::Error err, std::string msg) {
  return Error{code, std::move(err), std::move(msg)};
}

}  // namespace vkcore::rstatus
