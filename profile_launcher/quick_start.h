/* The launcher's early start: the whole launch sequence for the usual managed copy, run before
 * the C library starts (platform/process/early_start.h), which is most of what the launcher
 * would otherwise cost.
 *
 * Rules this file keeps:
 *  1. It only ever does what the full sequence (launcher.cc) would do for the same copy, and
 *     execs the provider with the same arguments and environment. Whatever it is not sure of
 *     (a failure of any step, an Info.plist the quick reader leaves to the full one, no usable
 *     HOME, more arguments or variables than its tables hold, a start the kernel marks secure,
 *     for which the C library cleans the environment first) it leaves to the full sequence,
 *     which then decides and words any failure; the one step it may have done by then, making
 *     the profile directory, the full sequence repeats.
 *  2. Every path lives in a fixed buffer and is refused, never cut, when it does not fit.
 *  3. It calls no library function. */
#pragma once

#include <stdbool.h>

#include "profile_launcher/rules.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUICK_INFO_MAX 65536
#define QUICK_ARGS_MAX 512
#define QUICK_ENV_MAX 1024
#define QUICK_PROFILE_VARIABLE "CODEX_ELECTRON_USER_DATA_PATH"

struct quick_launch {
  char macos_dir[LAUNCHER_PATH_MAX];
  char info_path[LAUNCHER_PATH_MAX];
  unsigned char info[QUICK_INFO_MAX];
  char bundle_id[LAUNCHER_NAME_MAX];
  char wrapped_name[LAUNCHER_NAME_MAX];
  char wrapped_path[LAUNCHER_PATH_MAX];
  char profile_dir[LAUNCHER_PATH_MAX];
  char profile_arg[LAUNCHER_PROFILE_ARG_MAX];
  char profile_variable[sizeof QUICK_PROFILE_VARIABLE + LAUNCHER_PATH_MAX];
  char* argv[QUICK_ARGS_MAX];
  char* env_table[QUICK_ENV_MAX];
  char** env; /* the environment the provider gets */
};

/* Runs the sequence, short of the exec, for the launcher whose canonical path is exe_path. True
 * when the provider is to be started: q->wrapped_path with q->argv and q->env. */
bool launcher_quick_plan(const char* exe_path, int argc, char** argv, char** envp,
                         struct quick_launch* q);

#ifdef __cplusplus
}
#endif
