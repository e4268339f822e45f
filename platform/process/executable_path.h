/* The path of the running executable, standing in for _NSGetExecutablePath. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the NUL-terminated path into buf. 0 on success; -1 when it is unavailable or does not
 * fit in size bytes (the buffer's content is then undefined). */
int platform_executable_path(char* buf, uint32_t size);

/* The status of the running executable's file as the kernel runs it (fstat of the image, not
 * of a path that could name another file since): 0, or -1. */
int platform_executable_stat(struct stat* st);

/* Opens the running executable for reading, as the kernel knows it (not by a path that could
 * have been replaced since), and writes its path into buf. The descriptor, or -1. */
int platform_open_executable(char* buf, uint32_t size);

#ifdef __cplusplus
}
#endif
