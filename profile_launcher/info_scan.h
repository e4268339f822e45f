/* A quick read of a managed copy's identity from its Info.plist, for the launcher's early start.
 *
 * Rules this file keeps:
 *  1. "Found" only for a document that the full property-list reader reads as a dictionary
 *     holding the same two strings under CFBundleIdentifier and TavlenWrappedExecutable, each
 *     non-empty, without NUL and fitting LAUNCHER_NAME_MAX bytes with its terminator. Anything
 *     else, sound or not, is "unsure" and goes to the full reader; so is anything this reader
 *     does not know well (binary lists, entities, comments in XML, escapes, data, numbers,
 *     dates, a repeated identity key). A fuzz target holds it to this against the full reader.
 *  2. Every read is checked against the end of the input, nesting is bounded, and a string is
 *     copied only when it fits whole.
 *  3. It calls no library function, so that it can run before the C library has started. */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when both strings were found (rule 1); each buffer holds LAUNCHER_NAME_MAX bytes. */
bool info_scan(const unsigned char* data, size_t size, char* bundle_id, char* wrapped_name);

#ifdef __cplusplus
}
#endif
