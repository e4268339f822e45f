// Test-only: a credential agent that hangs up. The user manager starts it in place of the real
// agent, with the service's socket as descriptor 3. For every connection it speaks first, as a
// service does, and closes at once, so the client meets a peer that left before its request.
// It stays until no one has connected for 20 seconds, so that the client can still find the
// process behind that first frame.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/xpc/message.h"

using namespace tavlen;

int main() {
  const char* count = std::getenv("LISTEN_FDS");
  if (!count || std::atoi(count) < 1)
    return 1;
  for (;;) {
    pollfd p{3, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0)
      return 0;
    int c = accept4(3, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      return 1;
    xpc::writeFrame(c, xpc::Message{});
    close(c);
  }
}
