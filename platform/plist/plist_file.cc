/*
 * Wraps a parsed property list in an opaque handle for C callers. plist_file_read creates it, the
 * queries inspect its root value, and plist_file_free destroys it; failures come back as null or
 * an enum value.
 */
#include "platform/plist/plist_file.h"

#include <cstring>
#include <new>

#include "platform/plist/codec.h"

using namespace tavlen;

struct plist_file {
  plist::Value root;
};

plist_file* plist_file_read(const char* path) {
  if (!path)
    return nullptr;
  try {
    return new plist_file{plist::readFile(path).root};
  } catch (...) {
    return nullptr;
  }
}

enum plist_file_kind plist_file_top_kind(const plist_file* file) {
  // Valid only while plist::Kind and plist_file_kind number their members alike, so change both
  // together.
  return static_cast<plist_file_kind>(file->root.kind());
}

enum plist_file_copy_result plist_file_copy_string(const plist_file* file, const char* key,
                                                   char* buf, size_t size) {
  const plist::Dictionary* d = file->root.dictionary();
  if (!d)
    return PLIST_FILE_NOT_A_DICTIONARY;
  const plist::Value* v = d->find(key);
  if (!v)
    return PLIST_FILE_NO_VALUE;
  const std::string* s = v->string();
  if (!s)
    return PLIST_FILE_NOT_A_STRING;
  if (s->find('\0') != std::string::npos)
    return PLIST_FILE_HAS_NUL;
  // The terminator counts: "abc" needs a size of 4. On every failure buf is left untouched.
  if (s->size() + 1 > size)
    return PLIST_FILE_TOO_LONG;
  std::memcpy(buf, s->c_str(), s->size() + 1);
  return PLIST_FILE_COPIED;
}

void plist_file_free(plist_file* file) {
  delete file;
}
