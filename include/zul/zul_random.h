/*
 * Random bytes from the system's random device.
 */
#ifndef ZUL_RANDOM_H
#define ZUL_RANDOM_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"
#include "zul/zul_notice.h"

KORVANE_BEGIN_DECLS

#define ZULRANDOM_DEVICE "/dev/random"

/* A source of random bytes; owns one open descriptor of the device. */
typedef struct zulrandom {
	int32_t fd;
} zulrandom;

/*
 * Opens the random device.  Answers 0 with a new handle in *out;
 * ZULN_INVAL when seedlen is not 0 (seeded sources are not implemented);
 * ZULN_ERR when the device cannot be opened (nothing stays allocated).
 */
KORVANE_API int zulrandom_alloc(zul_iop *iop, const void *seed, size_t seedlen, zulrandom **out);

/*
 * Fills buf with len random bytes, continuing short reads until the buffer
 * is full.  Answers 0, or ZULN_IO when a read fails or returns no data.
 * A length of 0 answers 0 without reading.
 */
KORVANE_API int zulrandom_getbytes(zulrandom *rnd, zul_iop *iop, void *buf, size_t len);

/* Closes the descriptor, frees the handle and sets *rndp to NULL. */
KORVANE_API void zulrandom_free(zulrandom **rndp);

KORVANE_END_DECLS

#endif /* ZUL_RANDOM_H */
