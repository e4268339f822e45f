// Fuzzes the decoding of XPC frames: a message that decodes encodes to bytes that decode to the
// same message. Through a stream socket, the same body in a frame reads as decode has it, the
// input as a stream reads as its announced length and decode have it, and a message read is
// written back as a frame that reads again to the same message.
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "fuzz/fuzz_check.h"
#include "platform/foundation/bytes.h"
#include "platform/xpc/message.h"

using namespace tavlen;

namespace {

// Frames up to this size fit a socket's buffer, so each is written whole before it is read.
constexpr size_t kThroughSocket = 64 * 1024;

// A connected pair of stream sockets, closed at the end of the run.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
};

// What readFrame makes of a stream holding these bytes and then its end.
std::optional<xpc::Message> readStream(const std::vector<uint8_t>& stream) {
  SocketPair s;
  FUZZ_CHECK(write(s.fd[0], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
  shutdown(s.fd[0], SHUT_WR);
  xpc::Message m;
  if (!xpc::readFrame(s.fd[1], m))
    return std::nullopt;
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<xpc::Message> m = xpc::decode(data, size);
  bool throughSocket = size <= kThroughSocket;
  std::optional<xpc::Message> framed = m;
  if (throughSocket) {
    // The input as a body in a frame of its own reads as decode has it.
    std::vector<uint8_t> frame;
    bytes::putLittle(frame, size, 4);
    frame.insert(frame.end(), data, data + size);
    framed = readStream(frame);
    // The input as a stream: its first four bytes announce the length of the body after them.
    size_t announced = size >= 4 ? bytes::getLittle(data, 4) : 0;
    bool whole = size >= 4 && announced <= size - 4;
    std::optional<xpc::Message> streamed = readStream({data, data + size});
    FUZZ_CHECK(streamed.has_value() == (whole && xpc::decode(data + 4, announced).has_value()));
  }
  FUZZ_CHECK(framed.has_value() == m.has_value());
  if (!m)
    return 0;
  std::vector<uint8_t> body = xpc::encode(*m);
  FUZZ_CHECK(xpc::encode(*framed) == body);
  std::optional<xpc::Message> again = xpc::decode(body.data(), body.size());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->id == m->id && again->replyTo == m->replyTo &&
             again->expectsReply == m->expectsReply);
  FUZZ_CHECK(xpc::encode(*again) == body);
  if (!throughSocket)
    return 0;
  SocketPair s;
  FUZZ_CHECK(xpc::writeFrame(s.fd[0], *m));
  xpc::Message read;
  FUZZ_CHECK(xpc::readFrame(s.fd[1], read) && xpc::encode(read) == body);
  return 0;
}
