// The launcher's identity and argument rules, kept apart from the launch sequence so that the
// unit tests can hold them to their tables.

#include "profile_launcher/rules.h"

#include <string.h>

namespace {

// The bare flag, whose value is the argument after it.
const char kUserDataDirFlag[] = "--user-data-dir";

bool contains(const char* text, const char* part) {
  return strstr(text, part) != nullptr;
}

}  // namespace

bool text_starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool text_equal(const char* a, const char* b) {
  return strcmp(a, b) == 0;
}

bool ends_with(const char* text, const char* suffix) {
  if (suffix == nullptr)
    return false;
  size_t tl = strlen(text);
  size_t sl = strlen(suffix);
  // The length test must come first: with a longer suffix the pointer would fall before the text.
  return tl >= sl && text_equal(text + tl - sl, suffix);
}

bool is_safe_bundle_id(const char* id) {
  static const char prefix[] = "com.tavlen.";
  const size_t prefix_len = sizeof prefix - 1;
  if (!text_starts_with(id, prefix))
    return false;
  if (text_equal(id, "com.tavlen.app"))
    return false;
  if (id[prefix_len] == '\0')
    return false;
  if (contains(id, ".."))
    return false;
  // The prefix is already known to match, so only the rest is checked. Bytes of multi-byte
  // characters lie outside these ranges and are refused.
  for (const char* p = id + prefix_len; *p; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  }
  return true;
}

bool is_safe_wrapped_name(const char* name) {
  return name[0] != '\0' && !text_equal(name, LAUNCHER_MESSAGE_NAME) &&
         strchr(name, '/') == nullptr && !contains(name, "..");
}

// The match may lie anywhere in the path, so a HOME inside that folder is caught too. The closing
// slash keeps a sibling such as "Tavlen2" out.
bool is_tavlen_owned_profile(const char* profile_dir) {
  return contains(profile_dir, "/Library/Application Support/Tavlen/");
}

bool takes_profile_variable(const char* bundle_id) {
  return text_equal(bundle_id, "com.tavlen.chatgpt");
}

// Counts both optional arguments whether or not they are used: argc 0 gives 4, argc 3 gives 6.
// argc must not be negative, as the cast would wrap.
size_t provider_argv_slots(int argc) {
  int first = argc > 0 ? 1 : 0;
  return 1 + 1 + 1 + static_cast<size_t>(argc - first) + 1;
}

// Stores pointers without copying, so the strings passed in must outlive out.
void fill_provider_argv(char** out, const char* wrapped_path, const char* profile_arg,
                        const char* bundle_id, int argc, char** argv) {
  int first = argc > 0 ? 1 : 0;
  bool user_dir = false;
  bool user_look = false;
  // A first pass, because the optional arguments go ahead of the user's and depend on all of them.
  for (int i = first; i < argc; ++i) {
    const char* a = argv[i];
    if (text_equal(a, kUserDataDirFlag) || text_starts_with(a, LAUNCHER_PROFILE_ARG_PREFIX))
      user_dir = true;
    if (text_equal(a, "--classic") || text_equal(a, "--glass"))
      user_look = true;
  }
  bool add_glass = text_equal(bundle_id, "com.tavlen.cursor") && !user_look;

  size_t n = 0;
  out[n++] = const_cast<char*>(wrapped_path);
  if (!user_dir)
    out[n++] = const_cast<char*>(profile_arg);
  if (add_glass)
    out[n++] = const_cast<char*>("--glass");
  for (int i = first; i < argc; ++i)
    out[n++] = argv[i];
  out[n] = nullptr;
}
