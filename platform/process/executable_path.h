/* The path of the running executable, standing in for _NSGetExecutablePath. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the NUL-terminated path into buf. 0 on success; -1 when it is unavailable or does not
 * fit in size bytes (the buffer's content is then undefined). */
int platform_executable_path(char* buf, uint32_t size);

#ifdef __cplusplus
}
#endif
