#include <signal.h>

#include <iostream>

#include "dock/rebuild.h"

using namespace tavlen;

int main(int argc, char** argv) {
  // A report written into a pipe nobody reads any more must fail with its message like any
  // other lost report, not end the process without a word.
  signal(SIGPIPE, SIG_IGN);
  fs::LocalFiles files;
  bookmark::BookBookmarks bookmarks;
  dock::RebuildManagedDockBookmarks::Platform platform{files, bookmarks};
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return dock::RebuildManagedDockBookmarks::main(args, platform, std::cout, std::cerr);
}
