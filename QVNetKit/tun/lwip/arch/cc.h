/* Compiler and platform glue of the engine's lwIP build (Linux, gcc/clang). */
#ifndef VEYRA_LWIP_ARCH_CC_H
#define VEYRA_LWIP_ARCH_CC_H

#include <endian.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A uniformly random 32-bit number from the kernel's cryptographic
 * generator (qv_lwip_port.c). lwIP draws its first ephemeral ports with it. */
uint32_t qv_lwip_rand(void);

#ifdef __cplusplus
}
#endif

#define LWIP_RAND() qv_lwip_rand()

/* lwIP's assertions guard its own invariants, not input: a broken one means
 * the stack's state is corrupt, and going on would corrupt connections. */
#define LWIP_PLATFORM_ASSERT(x)                                                \
  do {                                                                         \
    fprintf(stderr, "lwIP assertion \"%s\" failed at line %d in %s\n", x,      \
            __LINE__, __FILE__);                                               \
    fflush(NULL);                                                              \
    abort();                                                                   \
  } while (0)

#endif /* VEYRA_LWIP_ARCH_CC_H */
