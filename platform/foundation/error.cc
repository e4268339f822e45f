/*
 * Composes the description once, at construction, so that what() can hand out its characters
 * without building anything.
 */
#include "platform/foundation/error.h"

#include <utility>

namespace tavlen::platform {

Error::Error(std::string domain, long code, std::optional<std::string> message)
    : domain_(std::move(domain)), code_(code), message_(std::move(message)) {
  description_ = "Error Domain=" + domain_ + " Code=" + std::to_string(code_);
  if (message_)
    description_ += " \"" + *message_ + "\"";
}

}  // namespace tavlen::platform
