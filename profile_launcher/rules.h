/* The launcher's rules for a managed copy's identity and the provider's arguments. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

/* Every path lives in a buffer of LAUNCHER_PATH_MAX bytes, and each of the two identity strings
 * in one of LAUNCHER_NAME_MAX; a text that does not fit whole with its terminator is refused. */
#define LAUNCHER_PATH_MAX 1024
#define LAUNCHER_NAME_MAX 256
#define LAUNCHER_PROFILE_ARG_MAX 1056

/* Prefixes every message; a wrapped executable may not bear it. */
#define LAUNCHER_MESSAGE_NAME "TavlenManagedProfile"
/* The provider's profile argument is this prefix and the profile directory. */
#define LAUNCHER_PROFILE_ARG_PREFIX "--user-data-dir="

#ifdef __cplusplus
extern "C" {
#endif

/* False when suffix is null; otherwise whether text ends with suffix. */
bool ends_with(const char* text, const char* suffix);

/* "com.tavlen." followed by lower-case letters, digits, '.' and '-', never "com.tavlen.app"
 * and never "..". */
bool is_safe_bundle_id(const char* id);

/* A plain file name that is not the launcher's own name: no '/', no "..", not empty. */
bool is_safe_wrapped_name(const char* name);

/* Whether a profile directory lies inside Tavlen's own Application Support folder. */
bool is_tavlen_owned_profile(const char* profile_dir);

/* Whether the bundle's provider also takes its profile from CODEX_ELECTRON_USER_DATA_PATH. */
bool takes_profile_variable(const char* bundle_id);

/* Whether two NUL-terminated texts are equal. */
bool text_equal(const char* a, const char* b);

/* Whether text begins with prefix. */
bool text_starts_with(const char* text, const char* prefix);

/* How many slots the provider's argument vector needs, its terminating null included. */
size_t provider_argv_slots(int argc);

/* Fills out (provider_argv_slots(argc) slots) with the provider's argument vector: the wrapped
 * path, the profile argument unless the user passed a --user-data-dir of their own, "--glass"
 * for the Cursor copy unless the user chose a look, the launcher's arguments after the first,
 * then the null. */
void fill_provider_argv(char** out, const char* wrapped_path, const char* profile_arg,
                        const char* bundle_id, int argc, char** argv);

#ifdef __cplusplus
}
#endif
