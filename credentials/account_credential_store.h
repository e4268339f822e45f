// One secret per account name, kept as a generic-password item in the user's keychain.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/keychain/keychain.h"
#include "platform/secure/secret_bytes.h"

namespace tavlen::credentials {

inline constexpr const char* accountErrorDomain = "tavlen.account";
inline constexpr const char* keychainService = "com.tavlen.messaging.wordpress-account";
inline constexpr const char* keychainLabel = "Tavlen WordPress account";
inline constexpr size_t maxAccountLength = 128;
inline constexpr size_t maxValueLength = 32768;

inline constexpr long kInvalidRequestCode = 4;
inline constexpr long kForeignLaunchAgentCode = 6;
inline constexpr long kDesktopSessionCode = 7;

// Code 4 with the message "Invalid account credential request".
platform::Error invalidRequestError();

// Code 7: no usable desktop session for the agent.
platform::Error desktopSessionError();

// Code 6: a LaunchAgent property list that this copy of the tool did not write.
platform::Error foreignLaunchAgentError();

// A keychain failure: the status as code, with the store's message.
platform::Error keychainError(keychain::Status status);

struct AccountCredentialStore {
  // "get" answers the stored bytes (none when nothing is stored); "set" and "delete" answer no
  // bytes. Throws platform::Error of the account domain.
  static secure::SecretBytes perform(keychain::Keychain& keychain, std::string_view action,
                                     std::string_view account,
                                     const std::optional<secure::SecretBytes>& value);
};

}  // namespace tavlen::credentials
