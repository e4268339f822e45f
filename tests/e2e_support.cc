/*
 * Gives the end-to-end tests scratch folders, file helpers and a way to run a program to its end.
 * A run merges the environment, spawns the child on three pipes, then feeds input and collects
 * both outputs in one poll loop until every pipe is closed, and only then reaps the child. Setup
 * failures such as a missing variable or a failed spawn are thrown, while the child's own failure
 * is returned as a status.
 */
#include "tests/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavlen::e2e {

std::string binDir() {
  const char* d = getenv("TAVLEN_BIN_DIR");
  if (!d)
    throw std::runtime_error("TAVLEN_BIN_DIR is not set");
  return d;
}

TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/tavlen-e2e-XXXXXX";
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make folders without write permission; give it back so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only on the next increment, so the mode is restored just in
    // time. Links are skipped because chmod follows them and would change a target outside the
    // tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

void makeDirs(const std::string& path, int mode) {
  std::filesystem::create_directories(path);
  // Sets the mode past the umask, on the last folder only; parents created on the way keep the
  // default.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

void writeFile(const std::string& path, const std::string& bytes, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so a late write error still shows in the check below.
  f.close();
  if (!f)
    throw std::runtime_error("cannot write " + path);
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f)
    throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void copyFile(const std::string& from, const std::string& to, int mode) {
  writeFile(to, readFile(from), mode);
}

bool exists(const std::string& path) {
  struct stat st;
  // Does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void makeSocket(const std::string& path) {
  sockaddr_un addr{};
  // An equal length is refused too, since the copy below needs one more byte for the terminating
  // NUL.
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot make a socket at " + path);
  close(s);
}

namespace {

// Splits at the first '=', so "A=b=c" gives A the value "b=c". The map lets a change replace an
// inherited value instead of adding a second entry.
std::vector<std::string> environmentWith(const Run& r) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = strchr(*e, '=');
    if (eq)
      env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [k, v] : r.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env)
    out.push_back(k + "=" + v);
  return out;
}

// The result borrows the strings' buffers, so v must outlive it unchanged; the null ends the list,
// as spawning requires.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v)
    p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

Result run(const Run& r) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Comes after the standard streams are set up, because a pipe end may itself be number 3.
  if (r.fd3 >= 0)
    posix_spawn_file_actions_adddup2(&fa, r.fd3, 3);
  else if (r.fd3 == kCloseFd3)
    posix_spawn_file_actions_addclose(&fa, 3);
  if (!r.cwd.empty())
    posix_spawn_file_actions_addchdir_np(&fa, r.cwd.c_str());
  std::vector<std::string> args = r.argv, env = environmentWith(r);
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  pid_t pid;
  int rc = posix_spawn(&pid, r.program.c_str(), &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held the child's output ends, reading would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + r.program + ": " + strerror(rc));
  }
  // Makes writing to a child that stopped reading fail with an error instead of ending the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (r.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  Result result;
  std::string* sinks[] = {&result.out, &result.err};
  int fds[] = {out[0], err[0]};
  int open = 2;
  // Truncates to milliseconds: 0.0001 s becomes 0, yet still counts as a limit, so the first pass
  // kills the child.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(r.timeoutSeconds * 1000));
  bool killed = false;
  while (open > 0 || in[1] >= 0) {
    int wait = -1;
    if (r.timeoutSeconds > 0 && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);  // its pipes close with it
        killed = true;
      } else {
        // Rounds up what the cast cut off: with 2.7 ms left, poll waits 3.
        wait = static_cast<int>(left.count()) + 1;
      }
    }
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0)
        p[n++] = {fds[i], POLLIN, 0};
    if (in[1] >= 0)
      p[n++] = {in[1], POLLOUT, 0};
    if (poll(p, static_cast<nfds_t>(n), wait) < 0 && errno != EINTR)
      break;
    for (int k = 0; k < n; ++k) {
      // Hang-ups and errors count as well as data; the read or write below then closes that pipe.
      if (!p[k].revents)
        continue;
      if (p[k].fd == in[1]) {
        ssize_t w = write(in[1], r.input.data() + written, r.input.size() - written);
        if (w > 0)
          written += static_cast<size_t>(w);
        if (w < 0 || written == r.input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      int i = p[k].fd == fds[0] ? 0 : 1;
      char buf[4096];
      ssize_t got = read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i]);
        fds[i] = -1;
        --open;
      }
    }
  }
  int status;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peakKiB = usage.ru_maxrss;
  // A child killed by SIGKILL (9) yields 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tavlen::e2e
