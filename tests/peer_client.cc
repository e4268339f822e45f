// A peer for the authorizer's tests: connects to the UNIX socket named by argv[1], and stays
// until the other end closes. With "--exec PROGRAM ARGS..." it runs that program once it has
// connected, keeping the connection.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path)
    return 2;
  std::strcpy(addr.sun_path, argv[1]);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return 1;
  if (argc >= 4 && std::strcmp(argv[2], "--exec") == 0) {
    execv(argv[3], argv + 3);
    return 1;
  }
  char c;
  while (read(s, &c, 1) > 0) {
  }
  return 0;
}
