/*
 * Checks a credential request and turns it into keychain calls on one generic-password item per
 * account. A get is one lookup and a delete one removal, while a set tries an update first and
 * adds the item only when there was none to update. A missing item is no error for get and delete,
 * which then answer empty bytes. Other keychain failures are thrown with the raw status as their
 * code. Nothing is kept between calls.
 */
#include "credentials/account_credential_store.h"

namespace tavlen::credentials {

using keychain::Dictionary;

platform::Error invalidRequestError() {
  return platform::Error(accountErrorDomain, kInvalidRequestCode,
                         "Invalid account credential request");
}

platform::Error desktopSessionError() {
  return platform::Error(
      accountErrorDomain, kDesktopSessionCode,
      "Sign in to this Mac's desktop to use the Tavlen account credential service");
}

platform::Error foreignLaunchAgentError() {
  return platform::Error(accountErrorDomain, kForeignLaunchAgentCode,
                         "The account credential LaunchAgent belongs to another configuration");
}

platform::Error keychainError(keychain::Status status) {
  return platform::Error(accountErrorDomain, status,
                         "The macOS account credential store could not complete the request");
}

namespace {

// Plain range comparisons do not depend on the locale, and no byte of a multi-byte UTF-8 character
// falls inside them.
bool accountCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The value matters only to a set, where 1 to 32768 bytes of any content pass; a get or delete may
// carry one and it is ignored.
void validate(std::string_view action, std::string_view account,
              const std::optional<secure::SecretBytes>& value) {
  if (action != "get" && action != "set" && action != "delete")
    throw invalidRequestError();
  if (account.empty())
    throw invalidRequestError();
  // Accepted accounts are ASCII, one byte per character; counting bytes refuses every account
  // that is too long in characters, and the ones it refuses beyond those fail the next check.
  if (account.size() > maxAccountLength)
    throw invalidRequestError();
  for (char c : account)
    if (!accountCharacter(c))
      throw invalidRequestError();
  if (action == "set" && (!value || value->empty() || value->size() > maxValueLength))
    throw invalidRequestError();
}

// These three attributes select the item. Every action starts from them, so what a set adds is
// what later gets and deletes find.
Dictionary baseQuery(std::string_view account) {
  return {{keychain::kSecClass, std::string(keychain::kSecClassGenericPassword)},
          {keychain::kSecAttrService, std::string(keychainService)},
          {keychain::kSecAttrAccount, std::string(account)}};
}

}  // namespace

secure::SecretBytes AccountCredentialStore::perform(
    keychain::Keychain& keychain, std::string_view action, std::string_view account,
    const std::optional<secure::SecretBytes>& value) {
  validate(action, account, value);

  if (action == "get") {
    Dictionary query = baseQuery(account);
    query[keychain::kSecReturnData] = true;
    query[keychain::kSecMatchLimit] = std::string(keychain::kSecMatchLimitOne);
    std::optional<secure::SecretBytes> result;
    keychain::Status status = keychain.copyMatching(query, &result);
    if (status == keychain::errSecItemNotFound)
      return {};
    if (status != keychain::errSecSuccess)
      throw keychainError(status);
    // A success that filled in no data reads the same as nothing stored.
    return result ? std::move(*result) : secure::SecretBytes();
  }

  if (action == "set") {
    // One copy of the value on its way: the update's, moved on to the new item when there is
    // none to update.
    Dictionary change{{keychain::kSecValueData, *value}};
    keychain::Status status = keychain.update(baseQuery(account), change);
    // If another writer adds the item between this update and the add below, the add's duplicate
    // status is thrown to the caller; there is no second try.
    if (status == keychain::errSecItemNotFound) {
      Dictionary item = baseQuery(account);
      // Moving is possible here because the update has already returned and nothing reads the
      // change again.
      item[keychain::kSecValueData] = std::move(change[keychain::kSecValueData]);
      // Accessibility and label are set only at creation; an update passes the value alone and
      // does not mention them.
      item[keychain::kSecAttrAccessible] =
          std::string(keychain::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
      item[keychain::kSecAttrLabel] = std::string(keychainLabel);
      status = keychain.add(item);
    }
    if (status != keychain::errSecSuccess)
      throw keychainError(status);
    return {};
  }

  keychain::Status status = keychain.remove(baseQuery(account));
  // Deleting an absent item succeeds, so a delete can be repeated.
  if (status != keychain::errSecSuccess && status != keychain::errSecItemNotFound)
    throw keychainError(status);
  return {};
}

}  // namespace tavlen::credentials
