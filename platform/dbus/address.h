// Where the session bus listens: the D-Bus address forms a client can connect to over a unix
// socket, read from the environment without starting any bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlen::dbus {

struct BusAddress {
  bool abstract = false;  // a Linux abstract socket name instead of a file path
  std::string path;
};

// Every entry of an address list that names a unix socket by "path=" or "abstract=", in the
// list's order, with its value unescaped: the places a client tries in turn. Entries of other
// transports and malformed entries are left out; empty when none is left.
std::vector<BusAddress> parseBusAddress(std::string_view address);

// DBUS_SESSION_BUS_ADDRESS when it is set, else $XDG_RUNTIME_DIR/bus when that is a socket.
std::vector<BusAddress> sessionBusAddress();

}  // namespace tavlen::dbus
