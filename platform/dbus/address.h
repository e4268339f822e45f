// Where the session bus listens: the D-Bus address forms a client can connect to over a unix
// socket, read from the environment without starting any bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlen::dbus {

struct BusAddress {
  bool abstract = false;  // a Linux abstract socket name instead of a file path
  std::string path;
};

// The first entry of an address list that names a unix socket by "path=" or "abstract=", with
// its value unescaped; nullopt when none does or an entry is malformed.
std::optional<BusAddress> parseBusAddress(std::string_view address);

// DBUS_SESSION_BUS_ADDRESS when it is set, else $XDG_RUNTIME_DIR/bus when that is a socket.
std::optional<BusAddress> sessionBusAddress();

}  // namespace tavlen::dbus
