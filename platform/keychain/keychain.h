// Keychain generic-password items, standing in for SecItemCopyMatching, SecItemUpdate,
// SecItemAdd and SecItemDelete with their query and attribute dictionaries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/secure/secret_bytes.h"

namespace tavlen::keychain {

using Status = int32_t;  // an OSStatus
inline constexpr Status errSecSuccess = 0;
inline constexpr Status errSecItemNotFound = -25300;
inline constexpr Status errSecDuplicateItem = -25299;
inline constexpr Status errSecInteractionNotAllowed = -25308;
inline constexpr Status errSecNotAvailable = -25291;
inline constexpr Status errSecInternalComponent = -2070;
inline constexpr Status errSecParam = -50;  // a query or attributes we cannot serve

// Dictionary keys and the constant values the programs use, by the platform's names.
inline constexpr const char* kSecClass = "kSecClass";
inline constexpr const char* kSecAttrService = "kSecAttrService";
inline constexpr const char* kSecAttrAccount = "kSecAttrAccount";
inline constexpr const char* kSecAttrLabel = "kSecAttrLabel";
inline constexpr const char* kSecAttrAccessible = "kSecAttrAccessible";
inline constexpr const char* kSecValueData = "kSecValueData";
inline constexpr const char* kSecReturnData = "kSecReturnData";
inline constexpr const char* kSecMatchLimit = "kSecMatchLimit";
inline constexpr const char* kSecClassGenericPassword = "kSecClassGenericPassword";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly";
inline constexpr const char* kSecMatchLimitOne = "kSecMatchLimitOne";

using Value = std::variant<std::string, bool, secure::SecretBytes>;
using Dictionary = std::map<std::string, Value>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // With kSecReturnData, *result receives the item's data on success.
  virtual Status copyMatching(const Dictionary& query,
                              std::optional<secure::SecretBytes>* result) = 0;
  virtual Status update(const Dictionary& query, const Dictionary& attributes) = 0;
  virtual Status add(const Dictionary& attributes) = 0;
  virtual Status remove(const Dictionary& query) = 0;
  // Makes ready now what the first operation would otherwise make first (here the connection to
  // the service and the encrypted session), so that a process that knows a request is coming
  // need not wait for it then. Whatever fails is left for the operations to meet again. macOS
  // has no counterpart: its keychain needs no preparing, so the default does nothing.
  virtual void prepare() {}
};

}  // namespace tavlen::keychain
