/*
 * The managed profile launcher: proves it runs inside a managed copy, makes the copy's profile
 * directory and becomes the provider executable.
 *
 * Rules this file keeps:
 *  1. Every path lives in a fixed buffer; a formatted path that would not fit is refused, never
 *     cut short.
 *  2. The bundle is found from the canonical path of the running executable, so a symlink to the
 *     launcher cannot point it at another bundle's Info.plist.
 *  3. Only a plain file name from the Info.plist is run, from the launcher's own MacOS
 *     directory, and only when that entry itself (not a symlink) is an executable regular file
 *     and not the launcher itself under any name (it would start itself for ever).
 *  4. The bundle identifier names a directory: it is held to "com.tavlen." plus lower-case
 *     letters, digits, '.' and '-', with no "..", so it cannot climb out of Application Support.
 *  5. A profile root inside Tavlen's own Application Support folder is refused.
 *  6. Every failure ends the process at once with status 1 and one message; nothing runs after.
 */

#include "profile_launcher/launcher.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/fixed_format.h"
#include "platform/foundation/io.h"
#include "platform/process/executable_path.h"

using namespace tavlen;

using platform::formatInto;

// Identifies the launcher in a built copy; nothing reads it, so it is kept from the unused sections
// that linking drops.
__attribute__((used, retain)) const char kLauncherMarker[] = "TAVLEN_MANAGED_PROFILE_LAUNCHER_V1";

[[noreturn]] static void fail(const char* message) {
  fprintf(stderr, "%s: %s\n", LAUNCHER_MESSAGE_NAME, message);
  _exit(1);
}

bool copy_plist_string(const plist_file* dict, const char* key, char* buf) {
  if (plist_file_copy_string(dict, key, buf, LAUNCHER_NAME_MAX) != PLIST_FILE_COPIED)
    return false;
  return buf[0] != '\0';
}

char** build_provider_argv(const char* wrapped_path, const char* profile_arg, const char* bundle_id,
                           int argc, char** argv) {
  char** out = static_cast<char**>(calloc(provider_argv_slots(argc), sizeof(char*)));
  if (out != NULL)
    fill_provider_argv(out, wrapped_path, profile_arg, bundle_id, argc, argv);
  return out;
}

/* Whether st is the running launcher: the image the kernel runs, or the file it was started as.
 * Either one that cannot be looked at counts as the same, since nothing then rules it out. */
static bool is_same_file(const struct stat* st, const char* started_as) {
  struct stat self, started;
  if (platform_executable_stat(&self) != 0 || stat(started_as, &started) != 0)
    return true;
  return (st->st_dev == self.st_dev && st->st_ino == self.st_ino) ||
         (st->st_dev == started.st_dev && st->st_ino == started.st_ino);
}

int launcher_main(int argc, char** argv) {
  static char exe_path[LAUNCHER_PATH_MAX];
  static char macos_dir[LAUNCHER_PATH_MAX];
  static char contents_dir[LAUNCHER_PATH_MAX];
  static char info_path[LAUNCHER_PATH_MAX];
  static char bundle_id[LAUNCHER_NAME_MAX];
  static char wrapped_name[LAUNCHER_NAME_MAX];
  static char wrapped_path[LAUNCHER_PATH_MAX];
  static char profile_dir[LAUNCHER_PATH_MAX];
  static char profile_arg[LAUNCHER_PROFILE_ARG_MAX];

  if (platform_executable_path(exe_path, sizeof exe_path) != 0)
    fail("launcher path is unavailable");

  /* realpath writes at most PATH_MAX bytes; the result must then fit our own buffer too. */
  char* resolved = realpath(exe_path, NULL);
  if (resolved == NULL)
    fail("launcher path could not be resolved");
  bool fits = formatInto(macos_dir, "%s", resolved);
  free(resolved);
  if (!fits)
    fail("launcher path could not be resolved");

  char* slash = strrchr(macos_dir, '/');
  if (slash != NULL)
    *slash = '\0';
  if (!ends_with(macos_dir, "/Contents/MacOS")) {
    fprintf(stderr, "%s: resolved MacOS directory is %s\n", LAUNCHER_MESSAGE_NAME, macos_dir);
    fail("launcher is not inside an application bundle");
  }

  size_t contents_len = strlen(macos_dir) - strlen("/MacOS");
  memcpy(contents_dir, macos_dir, contents_len);
  contents_dir[contents_len] = '\0';
  if (!formatInto(info_path, "%s/Info.plist", contents_dir))
    fail("Info.plist path is too long");

  plist_file* info = plist_file_read(info_path);
  if (info == NULL || plist_file_top_kind(info) != PLIST_FILE_DICTIONARY) {
    plist_file_free(info);
    fail("Info.plist could not be read");
  }
  bool complete = copy_plist_string(info, "CFBundleIdentifier", bundle_id) &&
                  copy_plist_string(info, "TavlenWrappedExecutable", wrapped_name);
  plist_file_free(info);
  if (!complete)
    fail("managed bundle identity is incomplete");

  if (!is_safe_bundle_id(bundle_id) || !is_safe_wrapped_name(wrapped_name))
    fail("managed bundle identity is not an Tavlen provider profile");

  if (!formatInto(wrapped_path, "%s/%s", macos_dir, wrapped_name))
    fail("wrapped executable path is too long");

  struct stat st;
  if (lstat(wrapped_path, &st) != 0 || !S_ISREG(st.st_mode) || access(wrapped_path, X_OK) != 0 ||
      is_same_file(&st, exe_path))
    fail("wrapped provider executable is missing or unsafe");

  const char* home = getenv("HOME");
  if (home == NULL || home[0] != '/') {
    struct passwd* pw = getpwuid(getuid());
    home = pw != NULL ? pw->pw_dir : NULL;
    if (home == NULL || home[0] != '/')
      fail("home directory is unavailable");
  }

  if (!formatInto(profile_dir, "%s/Library/Application Support/%s", home, bundle_id))
    fail("profile path is too long");

  if (is_tavlen_owned_profile(profile_dir))
    fail("refusing an Tavlen-owned nested profile root");

  /* Every missing folder made 0700; an entry that already exists counts as made. */
  if (!platform::makeDirectories(profile_dir, 0700))
    fail("stable profile directory could not be created");

  if (takes_profile_variable(bundle_id) &&
      setenv("CODEX_ELECTRON_USER_DATA_PATH", profile_dir, 1) != 0)
    fail("Codex native managed profile could not be selected");

  /* 16 bytes of prefix and at most 1023 of directory always fit. */
  if (!formatInto(profile_arg, "%s%s", LAUNCHER_PROFILE_ARG_PREFIX, profile_dir))
    fail("profile path is too long");

  char** provider_argv = build_provider_argv(wrapped_path, profile_arg, bundle_id, argc, argv);
  if (provider_argv == NULL)
    fail("argument list could not be allocated");

  execv(wrapped_path, provider_argv);
  fail("wrapped provider executable could not be started");
}
