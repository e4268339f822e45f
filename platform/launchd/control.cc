/*
 * The codecs are plain functions over bytes, and ask is the client's side of the exchange: it
 * finds the domain folder, encodes the request, connects, writes it and decodes the status that
 * comes back. Each way ask can fail, from no folder to a malformed answer, ends as kNoDaemon.
 */
#include "platform/launchd/control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/foundation/io.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/domain.h"

namespace tavlen::launchd {

std::vector<uint8_t> encodeRequest(const std::vector<std::string>& args) {
  std::vector<uint8_t> out;
  for (const std::string& a : args) {
    out.insert(out.end(), a.begin(), a.end());
    out.push_back('\0');
  }
  return out;
}

std::optional<std::vector<std::string>> decodeRequest(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxRequest || bytes.back() != '\0')
    return std::nullopt;
  std::vector<std::string> args;
  std::string current;
  // The check above made the last byte a NUL, so current is empty when the loop ends and no
  // argument is lost.
  for (uint8_t b : bytes) {
    if (b == '\0') {
      args.push_back(std::move(current));
      // A moved-from string holds an unspecified value; empty it before the next argument.
      current.clear();
    } else {
      current += static_cast<char>(b);
    }
  }
  return args;
}

std::string encodeReply(int status) {
  return std::to_string(status) + "\n";
}

std::optional<int> decodeReply(std::span<const uint8_t> bytes) {
  // One to three digits and a newline, so status stays within 999 and cannot overflow.
  if (bytes.size() < 2 || bytes.size() > 4 || bytes.back() != '\n')
    return std::nullopt;
  int status = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    // A leading zero passes only alone: "0\n" has 2 bytes, "05\n" has 3 and is refused.
    if (bytes[i] < '0' || bytes[i] > '9' || (i == 0 && bytes[i] == '0' && bytes.size() > 2))
      return std::nullopt;
    status = status * 10 + (bytes[i] - '0');
  }
  return status <= 255 ? std::optional<int>(status) : std::nullopt;
}

int ask(const std::vector<std::string>& args) {
  std::optional<std::string> folder = domainFolder(getuid(), false);
  if (!folder)
    return kNoDaemon;
  std::vector<uint8_t> request = encodeRequest(args);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = controlSocket(*folder);
  // A path exactly as long as sun_path is refused too, since strcpy also writes the ending NUL.
  if (path.size() >= sizeof addr.sun_path || request.size() > kMaxRequest)
    return kNoDaemon;
  std::strcpy(addr.sun_path, path.c_str());
  platform::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !platform::writeAll(fd.get(), request))
    return kNoDaemon;
  // The answer is short and comes whole; the daemon closes after it. Read up to its newline
  // only, into a buffer of its greatest length, rather than waiting for the close.
  uint8_t reply[8];
  size_t got = 0;
  for (;;) {
    ssize_t n =
        platform::retryOnInterrupt([&] { return read(fd.get(), reply + got, sizeof reply - got); });
    // On a close or an error, decodeReply judges what has arrived; without its newline it is
    // refused.
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
    if (got == sizeof reply || reply[got - 1] == '\n')
      break;
  }
  return decodeReply({reply, got}).value_or(kNoDaemon);
}

}  // namespace tavlen::launchd
