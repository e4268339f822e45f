// Error objects, standing in for NSError: a domain, a signed code and an optional description.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tavlen::platform {

class Error : public std::exception {
 public:
  Error(std::string domain, long code, std::optional<std::string> message = std::nullopt);

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  // The NSLocalizedDescriptionKey text, when the error carries one.
  const std::optional<std::string>& message() const { return message_; }

  // "Error Domain=D Code=N \"message\"", the shape the platform prints for an error.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  long code_;
  std::optional<std::string> message_;
  std::string description_;
};

}  // namespace tavlen::platform
