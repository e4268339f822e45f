/* The managed profile launcher: the executable of every managed application copy. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "platform/plist/plist_file.h"
#include "profile_launcher/rules.h"

extern const char kLauncherMarker[];

/* Copies the non-empty string under key into a LAUNCHER_NAME_MAX-byte buffer. */
bool copy_plist_string(const plist_file* dict, const char* key, char* buf);

/* The provider's argument vector: wrapped path, profile argument unless the user passed a
 * --user-data-dir of their own, "--glass" for the Cursor copy unless the user chose a look,
 * then the launcher's arguments after the first. Heap-allocated and NULL-terminated; NULL when
 * allocation fails. */
char** build_provider_argv(const char* wrapped_path, const char* profile_arg, const char* bundle_id,
                           int argc, char** argv);

/* Runs the launch sequence. Returns only through _exit or execv. */
int launcher_main(int argc, char** argv);
