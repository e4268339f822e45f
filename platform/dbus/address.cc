/*
 * Turns bus address text into the list of unix sockets a client can try. sessionBusAddress takes
 * the text from the environment; parseBusAddress cuts it at semicolons and hands the pieces to
 * parseEntry, which cuts at commas and has unescape decode the value. A malformed entry comes back
 * as nullopt and is dropped alone, so its neighbours survive.
 */
#include "platform/dbus/address.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>

#include "platform/foundation/bytes.h"

namespace tavlen::dbus {

namespace {

std::optional<std::string> unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // The length test comes first so that both digits exist before they are read: in "/a%2" the
    // '%' is at 2 and only two characters are left, so the value is refused.
    if (v.size() - i < 3 || bytes::hexDigitValue(v[i + 1]) < 0 ||
        bytes::hexDigitValue(v[i + 2]) < 0)
      return std::nullopt;
    // "%2c" gives 2 * 16 + 12 = 44, a comma.
    out.push_back(
        static_cast<char>(bytes::hexDigitValue(v[i + 1]) * 16 + bytes::hexDigitValue(v[i + 2])));
    i += 2;
  }
  return out;
}

// One "unix:key=value,..." entry; nullopt when it is malformed or names no socket to connect to.
std::optional<BusAddress> parseEntry(std::string_view entry) {
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos || entry.substr(0, colon) != "unix")
    return std::nullopt;
  std::optional<BusAddress> found;
  std::string_view rest = entry.substr(colon + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return std::nullopt;
    std::string_view key = pair.substr(0, eq);
    // Other keys are skipped before unescape, so a bad escape in them does not spoil the entry.
    if (key != "path" && key != "abstract")
      continue;  // guid= and the like say nothing about where to connect
    // Decoding comes after the splitting, so an escaped comma or semicolon stays part of the
    // value.
    std::optional<std::string> value = unescape(pair.substr(eq + 1));
    // One place only, and one that fits a socket address with its terminating NUL.
    if (found || !value || value->empty() || value->size() >= sizeof(sockaddr_un::sun_path) ||
        value->find('\0') != std::string::npos)
      return std::nullopt;
    found = BusAddress{key == "abstract", *value};
  }
  return found;
}

}  // namespace

std::vector<BusAddress> parseBusAddress(std::string_view address) {
  std::vector<BusAddress> out;
  while (!address.empty()) {
    size_t semi = address.find(';');
    if (std::optional<BusAddress> a = parseEntry(address.substr(0, semi)))
      out.push_back(std::move(*a));
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
  }
  return out;
}

std::vector<BusAddress> sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address)
    return parseBusAddress(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset; otherwise the path would become "/bus" at the root.
  if (!runtime || !*runtime)
    return {};
  std::string path = std::string(runtime) + "/bus";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      path.size() >= sizeof(sockaddr_un::sun_path))
    return {};
  return {BusAddress{false, path}};
}

}  // namespace tavlen::dbus
