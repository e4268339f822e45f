// The entry point of a program with an early step (see early_start.h). The kernel leaves the
// initial stack at %rsp (16-byte aligned) and, for a program it starts directly, 0 in %rdx; the
// dynamic loader leaves its finaliser there instead. Both are kept for the C library's _start,
// which then runs exactly as if it had been the entry point.

#include "platform/process/early_start.h"

__asm__(R"(
  .text
  .globl platform_early_start
  .type platform_early_start, @function
platform_early_start:
  .cfi_startproc
  .cfi_undefined rip
  xor %ebp, %ebp
  mov %rdx, %r12
  mov %rsp, %rbx
  mov %rsp, %rdi
  and $-16, %rsp
  call platform_early_main
  mov %rbx, %rsp
  mov %r12, %rdx
  xor %ebp, %ebp
  jmp _start
  .cfi_endproc
  .size platform_early_start, .-platform_early_start
)");
