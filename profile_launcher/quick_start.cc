// Built freestanding where the launcher starts early (see quick_start.h for its rules).

#include "profile_launcher/quick_start.h"

#include <errno.h>

#include "platform/process/early_start.h"
#include "profile_launcher/info_scan.h"

namespace {

const char kContentsMacOS[] = "/Contents/MacOS";
const char kSupport[] = "/Library/Application Support/";

// Appends parts to a fixed buffer; fits() is false once anything did not fit whole.
class Path {
 public:
  Path(char* buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }
  Path& add(const char* s) { return add(s, ~size_t{0}); }
  // At most n bytes of s.
  Path& add(const char* s, size_t n) {
    for (; ok_ && n > 0 && *s != '\0'; ++s, --n) {
      if (n_ + 1 >= size_) {
        ok_ = false;
        break;
      }
      buf_[n_++] = *s;
    }
    buf_[n_] = '\0';
    return *this;
  }
  bool fits() const { return ok_; }

 private:
  char* buf_;
  size_t size_;
  size_t n_ = 0;
  bool ok_ = true;
};

// The value of the first HOME in the environment, as getenv finds it; null when there is none.
const char* home(char** envp) {
  for (char** e = envp; *e != nullptr; ++e)
    if (text_starts_with(*e, "HOME="))
      return *e + 5;
  return nullptr;
}

// Reads the whole Info.plist when it is a regular file that fits the buffer: its size, or -1.
long readInfo(const char* path, unsigned char* buf, size_t size) {
  int fd = platform_early_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return -1;
  struct stat st;
  long total = -1;
  if (platform_early_fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A file that fills the buffer may hold more: it is left with total -1.
    for (size_t n = 0; n < size;) {
      long r = platform_early_read(fd, buf + n, size - n);
      if (r <= 0) {
        if (r == 0)
          total = static_cast<long>(n);
        break;
      }
      n += static_cast<size_t>(r);
    }
  }
  platform_early_close(fd);
  return total;
}

// Whether st is the running launcher: the image the kernel runs, or the file at its path.
bool isLauncher(const struct stat* st, const char* exe_path) {
  struct stat self, started;
  if (platform_early_stat("/proc/self/exe", &self) != 0 ||
      platform_early_stat(exe_path, &started) != 0)
    return true;
  return (st->st_dev == self.st_dev && st->st_ino == self.st_ino) ||
         (st->st_dev == started.st_dev && st->st_ino == started.st_ino);
}

// The profile directory and every folder above it that is missing, mode 0700: at each '/' after
// the first byte the part before it, then the whole path, an existing entry counting as made,
// as the full sequence makes it. False at the first other failure.
bool makeDirectories(char* path) {
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/')
      continue;
    *p = '\0';
    int made = platform_early_mkdir(path, 0700);
    *p = '/';
    if (made != 0 && made != -EEXIST)
      return false;
  }
  int made = platform_early_mkdir(path, 0700);
  return made == 0 || made == -EEXIST;
}

// The environment with the profile variable set as setenv sets it: its first entry replaced, or
// the variable added at the end.
bool setProfileVariable(char** envp, quick_launch* q) {
  if (!Path(q->profile_variable, sizeof q->profile_variable)
           .add(QUICK_PROFILE_VARIABLE "=")
           .add(q->profile_dir)
           .fits())
    return false;
  size_t n = 0;
  bool replaced = false;
  for (char** e = envp; *e != nullptr; ++e) {
    if (n == QUICK_ENV_MAX)
      return false;
    bool match = !replaced && text_starts_with(*e, QUICK_PROFILE_VARIABLE "=");
    q->env_table[n++] = match ? q->profile_variable : *e;
    replaced = replaced || match;
  }
  if (!replaced) {
    if (n == QUICK_ENV_MAX)
      return false;
    q->env_table[n++] = q->profile_variable;
  }
  if (n == QUICK_ENV_MAX)
    return false;  // no room for the terminating null
  q->env_table[n] = nullptr;
  q->env = q->env_table;
  return true;
}

}  // namespace

bool launcher_quick_plan(const char* exe_path, int argc, char** argv, char** envp,
                         quick_launch* q) {
  // The MacOS directory and the Info.plist beside it.
  if (!Path(q->macos_dir, sizeof q->macos_dir).add(exe_path).fits())
    return false;
  char* slash = nullptr;
  for (char* p = q->macos_dir; *p != '\0'; ++p)
    if (*p == '/')
      slash = p;
  if (slash == nullptr)
    return false;
  *slash = '\0';
  if (!ends_with(q->macos_dir, kContentsMacOS))
    return false;
  size_t contents = static_cast<size_t>(slash - q->macos_dir) - (sizeof "/MacOS" - 1);
  if (!Path(q->info_path, sizeof q->info_path)
           .add(q->macos_dir, contents)
           .add("/Info.plist")
           .fits())
    return false;

  // The identity.
  long size = readInfo(q->info_path, q->info, sizeof q->info);
  if (size < 0 || !info_scan(q->info, static_cast<size_t>(size), q->bundle_id, q->wrapped_name))
    return false;
  if (!is_safe_bundle_id(q->bundle_id) || !is_safe_wrapped_name(q->wrapped_name))
    return false;

  // The provider beside the launcher: a regular executable file that is not the launcher.
  if (!Path(q->wrapped_path, sizeof q->wrapped_path)
           .add(q->macos_dir)
           .add("/")
           .add(q->wrapped_name)
           .fits())
    return false;
  struct stat st;
  if (platform_early_lstat(q->wrapped_path, &st) != 0 || !S_ISREG(st.st_mode) ||
      platform_early_access(q->wrapped_path, X_OK) != 0 || isLauncher(&st, exe_path))
    return false;

  // The profile directory.
  const char* h = home(envp);
  if (h == nullptr || h[0] != '/')
    return false;
  if (!Path(q->profile_dir, sizeof q->profile_dir).add(h).add(kSupport).add(q->bundle_id).fits())
    return false;
  if (is_tavlen_owned_profile(q->profile_dir))
    return false;
  if (!makeDirectories(q->profile_dir))
    return false;

  q->env = envp;
  if (takes_profile_variable(q->bundle_id) && !setProfileVariable(envp, q))
    return false;
  if (!Path(q->profile_arg, sizeof q->profile_arg)
           .add(LAUNCHER_PROFILE_ARG_PREFIX)
           .add(q->profile_dir)
           .fits())
    return false;
  if (argc < 0 || provider_argv_slots(argc) > QUICK_ARGS_MAX)
    return false;
  fill_provider_argv(q->argv, q->wrapped_path, q->profile_arg, q->bundle_id, argc, argv);
  return true;
}

// Where the launcher's process begins (see platform/process/early_start.h).
void platform_early_main(long* initial_stack) {
  static quick_launch q;
  static char exe_path[LAUNCHER_PATH_MAX];
  int argc = static_cast<int>(initial_stack[0]);
  char** argv = reinterpret_cast<char**>(initial_stack + 1);
  char** envp = argv + argc + 1;
  if (!platform_early_plain_start(initial_stack) ||
      platform_early_executable_path(exe_path, sizeof exe_path) < 0 ||
      !launcher_quick_plan(exe_path, argc, argv, envp, &q))
    return;
  platform_early_execve(q.wrapped_path, q.argv, q.env);
}
