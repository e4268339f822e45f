#include <unistd.h>

#include "peer_auth/peer_auth.h"
#include "peer_auth/system_platform.h"
#include "platform/foundation/io.h"

using namespace tavlen;

/* The socket to judge is inherited as descriptor 3. */
static const int kInheritedSocket = 3;

int main() {
  SystemPeerAuthPlatform platform;
  char reason[PEER_AUTH_REASON_MAX + 1];
  std::string line = verdict_line(authorize(platform, kInheritedSocket, reason, sizeof reason));
  // One line, whatever happens: nothing else is written, and the status is always 0.
  platform::writeAll(STDOUT_FILENO, line);
  return 0;
}
