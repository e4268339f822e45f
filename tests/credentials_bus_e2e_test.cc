// The built credential tool where the session bus itself is part of the case: an address list
// whose first entries lead nowhere, the keyring locking between the tool's search and its
// GetSecrets (a relay between the tool and gnome-keyring's bus holds the call back while it locks
// the collection), and what a set waiting on a silent bus leaves for a core file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/dbus/address.h"
#include "platform/dbus/message_parser.h"
#include "platform/foundation/unique_fd.h"
#include "platform/keychain/secret_service_keychain.h"
#include "tests/e2e_support.h"

using namespace tavlen;

namespace {

const std::string kFailure = "Tavlen operating-system credential access is unavailable\n";
using platform::UniqueFd;

e2e::Result tool(std::vector<std::string> args, const std::string& input = "",
                 std::map<std::string, std::optional<std::string>> env = {}) {
  e2e::Run r{e2e::binDir() + "/tavlen-account-credentials",
             {"tavlen-account-credentials"},
             env,
             input,
             -1,
             "",
             30};
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  return e2e::run(r);
}

UniqueFd listenAt(const std::string& path) {
  UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s.get(), 4) != 0)
    return UniqueFd();
  return s;
}

UniqueFd connectTo(const dbus::BusAddress& a) {
  UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t offset = a.abstract ? 1 : 0;
  a.path.copy(sa.sun_path + offset, sizeof sa.sun_path - 1 - offset);
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                            a.path.size() + (a.abstract ? 0 : 1));
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0)
    return UniqueFd();
  return s;
}

// Stands between the first client and the session bus, passing bytes both ways; each method call of
// the client is shown to `before` first, which may act on the bus before the call goes on.
class Relay {
 public:
  explicit Relay(std::function<void(const dbus::Message&)> before)
      : before_(std::move(before)), listener_(listenAt(dir_ / "bus")) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == 0) {
      stopRead_ = UniqueFd(p[0]);
      stopWrite_ = UniqueFd(p[1]);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    (void)!write(stopWrite_.get(), "x", 1);
    thread_.join();
  }
  std::string address() const { return "unix:path=" + dir_ / "bus"; }

 private:
  void run() {
    const UniqueFd& stopRead = stopRead_;
    pollfd wait[2] = {{listener_.get(), POLLIN, 0}, {stopRead.get(), POLLIN, 0}};
    if (poll(wait, 2, -1) <= 0 || wait[1].revents)
      return;
    UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // One client only: a later connection (the tool asking for the user manager on its way to
    // the agent) is refused at once instead of waiting in the backlog.
    listener_.reset();
    std::vector<dbus::BusAddress> addresses = dbus::sessionBusAddress();
    UniqueFd bus = addresses.empty() ? UniqueFd() : connectTo(addresses[0]);
    if (!client || !bus)
      return;
    std::vector<uint8_t> pending;
    bool begun = false;
    for (;;) {
      pollfd p[3] = {
          {client.get(), POLLIN, 0}, {bus.get(), POLLIN, 0}, {stopRead.get(), POLLIN, 0}};
      if (poll(p, 3, -1) <= 0 || p[2].revents)
        return;
      uint8_t chunk[65536];
      if (p[1].revents) {
        ssize_t n = read(bus.get(), chunk, sizeof chunk);
        if (n <= 0 || write(client.get(), chunk, static_cast<size_t>(n)) != n)
          return;
      }
      if (!p[0].revents)
        continue;
      ssize_t n = read(client.get(), chunk, sizeof chunk);
      if (n <= 0)
        return;
      pending.insert(pending.end(), chunk, chunk + n);
      size_t at = 0;
      if (!begun) {
        std::string_view text(reinterpret_cast<const char*>(pending.data()), pending.size());
        size_t end = text.find("BEGIN\r\n");
        if (end == std::string_view::npos)
          continue;
        begun = true;
        at = end + 7;
      }
      while (pending.size() - at >= dbus::kFixedHeaderSize) {
        std::span<const uint8_t> rest(pending.data() + at, pending.size() - at);
        std::optional<size_t> size = dbus::messageSize(rest.first(dbus::kFixedHeaderSize));
        if (!size || rest.size() < *size)
          break;
        dbus::ParseResult parsed = dbus::parseMessage(rest.first(*size));
        if (parsed.ok())
          before_(parsed.message);
        at += *size;
      }
      if (write(bus.get(), pending.data(), at) != static_cast<ssize_t>(at))
        return;
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(at));
    }
  }

  std::function<void(const dbus::Message&)> before_;
  e2e::TempDir dir_;
  UniqueFd listener_;
  UniqueFd stopRead_, stopWrite_;
  std::thread thread_;
};

e2e::Result gdbusLock() {
  return e2e::run(
      {"/usr/bin/gdbus",
       {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
        "['/org/freedesktop/secrets/collection/login']"},
       {},
       ""});
}

// The bus is found behind entries where nothing listens and of other transports.
TEST(LockingKeyring, EveryAddressIsTriedInTurn) {
  const char* real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(real, nullptr);
  ASSERT_EQ(tool({"set", "alice"}, "value").status, 0);
  e2e::TempDir dead;
  for (std::string before :
       {"unix:path=" + dead / "nothing;", std::string("tcp:host=localhost,port=1;"),
        "unix:abstract=" + dead.path() + "/none,guid=00;unix:path=%2fnone;"}) {
    e2e::Result get = tool({"get", "alice"}, "", {{"DBUS_SESSION_BUS_ADDRESS", before + real}});
    EXPECT_EQ(get.status, 0) << before << get.err;
    EXPECT_EQ(get.out, "value") << before;
  }
  e2e::Result none =
      tool({"get", "alice"}, "", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dead / "nothing"}});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, kFailure);
}

// A value far beyond what the tool itself stores, stored by another client (the keychain library
// here; secret-tool stops at 8 KiB): read back whole, byte for byte, in a reply over 4 MiB.
TEST(LockingKeyring, LargeItemsOfOtherClientsAreReadWhole) {
  std::string value(5u << 20, '\0');
  for (size_t i = 0; i < value.size(); ++i)
    value[i] = static_cast<char>(i * 131 + (i >> 12));
  keychain::SecretServiceKeychain k;
  keychain::Dictionary item = {
      {keychain::kSecClass, std::string(keychain::kSecClassGenericPassword)},
      {keychain::kSecAttrService, std::string("com.tavlen.messaging.wordpress-account")},
      {keychain::kSecAttrAccount, std::string("large")},
      {keychain::kSecValueData, secure::SecretBytes(value)}};
  ASSERT_EQ(k.add(item), keychain::errSecSuccess);
  e2e::Result get = tool({"get", "large"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_TRUE(get.out == value) << get.out.size();
}

// Locked after the search found the item and before its secret is asked for: the keyring then
// answers GetSecrets with nothing, as for an item gone. The tool must not say "nothing stored".
TEST(LockingKeyring, LockedBetweenSearchAndSecret) {
  ASSERT_EQ(tool({"set", "bob"}, "stored").status, 0);
  bool locked = false;
  {
    Relay relay([&](const dbus::Message& m) {
      if (m.member == "GetSecrets" && !locked)
        locked = gdbusLock().status == 0;
    });
    e2e::Result get = tool({"get", "bob"}, "", {{"DBUS_SESSION_BUS_ADDRESS", relay.address()}});
    EXPECT_EQ(get.status, 2) << get.out;
    EXPECT_EQ(get.out, "");
    EXPECT_EQ(get.err, kFailure);
  }
  EXPECT_TRUE(locked);  // the case happened as described
  e2e::Result again = tool({"get", "bob"});
  EXPECT_EQ(again.status, 2);  // locked from the start: the same answer
}

// A set waiting for a bus that never answers, looked at from outside as a core file would see it:
// no core at all (limit 0), and in the memory a core file would hold (every mapping not marked
// "dd", do not dump) no copy of the value.
TEST(CoreFiles, ASetWaitingHoldsTheValueOnlyInPagesLeftOutOfCores) {
  e2e::TempDir dir;
  UniqueFd listener = listenAt(dir / "bus");
  ASSERT_TRUE(listener);
  const std::string value =
      "core-probe-7f3a9c1e5b2d48e6a0c4f8b1d3e5a7c9-" + std::to_string(getpid());
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  std::string tool = e2e::binDir() + "/tavlen-account-credentials";
  std::string address = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir / "bus";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    char* argv[] = {const_cast<char*>("tavlen-account-credentials"), const_cast<char*>("set"),
                    const_cast<char*>("carol"), nullptr};
    char* envp[] = {const_cast<char*>(address.c_str()), nullptr};
    execve(tool.c_str(), argv, envp);
    _exit(127);
  }
  close(in[0]);
  ASSERT_EQ(write(in[1], value.data(), value.size()), static_cast<ssize_t>(value.size()));
  close(in[1]);
  // The tool reads all of its input before it connects: once it has, it holds the value and waits.
  UniqueFd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(client);
  std::string proc = "/proc/" + std::to_string(child);
  std::string limits = e2e::readFile(proc + "/limits");
  size_t at = limits.find("Max core file size");
  ASSERT_NE(at, std::string::npos);
  std::istringstream line(limits.substr(at + 18, limits.find('\n', at) - at - 18));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, "0");

  if (geteuid() == 0) {
    // Root may read the memory of a process that is not dumpable.
    std::ifstream smaps(proc + "/smaps");
    UniqueFd mem(open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(mem);
    std::string text((std::istreambuf_iterator<char>(smaps)), std::istreambuf_iterator<char>());
    size_t inDumped = 0, inKept = 0;
    std::istringstream lines(text);
    std::string l;
    unsigned long start = 0, end = 0;
    while (std::getline(lines, l)) {
      unsigned long s, e;
      if (sscanf(l.c_str(), "%lx-%lx ", &s, &e) == 2 && l.find(':') > 8) {
        start = s, end = e;
        continue;
      }
      // Mappings of a gigabyte and more are a sanitizer's shadow, never where values live.
      if (l.rfind("VmFlags:", 0) != 0 || l.find(" rd") == std::string::npos ||
          end - start >= (1ul << 30))
        continue;
      std::string bytes(end - start, '\0');
      ssize_t n = pread(mem.get(), bytes.data(), bytes.size(), static_cast<off_t>(start));
      if (n <= 0)
        continue;
      bytes.resize(static_cast<size_t>(n));
      size_t found = 0;
      for (size_t p = 0; (p = bytes.find(value, p)) != std::string::npos; ++p)
        ++found;
      (l.find(" dd") == std::string::npos ? inDumped : inKept) += found;
    }
    EXPECT_EQ(inDumped, 0u);
    EXPECT_GE(inKept, 1u);  // the value is there to be found: the scan sees it where it is
  } else {
    // Not dumpable: its /proc entries belong to root.
    struct stat st;
    ASSERT_EQ(stat((proc + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace
