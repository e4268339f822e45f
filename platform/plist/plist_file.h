/* A C-style property-list reader for the small programs, standing in for
 * CFReadStreamCreateWithFile + CFPropertyListCreateWithStream, CFGetTypeID and
 * CFDictionaryGetValue + CFStringGetCString(kCFStringEncodingUTF8). No call throws. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct plist_file plist_file;

enum plist_file_kind {
  PLIST_FILE_DICTIONARY,
  PLIST_FILE_ARRAY,
  PLIST_FILE_STRING,
  PLIST_FILE_DATA,
  PLIST_FILE_INTEGER,
  PLIST_FILE_REAL,
  PLIST_FILE_BOOLEAN,
  PLIST_FILE_DATE,
};

/* Reads a file in any format the platform accepts. NULL when it cannot be opened or parsed. */
plist_file* plist_file_read(const char* path);

enum plist_file_kind plist_file_top_kind(const plist_file* file);

enum plist_file_copy_result {
  PLIST_FILE_COPIED = 0,
  PLIST_FILE_NOT_A_DICTIONARY,
  PLIST_FILE_NO_VALUE,
  PLIST_FILE_NOT_A_STRING,
  PLIST_FILE_TOO_LONG, /* the UTF-8 form and its terminator need more than size bytes */
  PLIST_FILE_HAS_NUL,  /* a NUL inside the text would cut it short */
};

/* Copies the string stored under key in the top-level dictionary, NUL-terminated, into buf. */
enum plist_file_copy_result plist_file_copy_string(const plist_file* file, const char* key,
                                                   char* buf, size_t size);

void plist_file_free(plist_file* file);

#ifdef __cplusplus
}
#endif
