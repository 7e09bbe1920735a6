/*
 * SHA-256, SHA-384 and SHA-512 (FIPS 180-4).
 *
 * Each variant has Init, Update, Final (digest bytes), End (lower-case hex
 * text) and Data (a whole message to hex text).  Final and End wipe the
 * context, which must be started again before it is reused.
 */
#ifndef ZUL_SHA2_H
#define ZUL_SHA2_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

typedef uint8_t sha2_byte;

#define ZUL_SHA256_BLOCK_LENGTH 64
#define ZUL_SHA256_DIGEST_LENGTH 32
#define ZUL_SHA256_DIGEST_STRING_LENGTH (ZUL_SHA256_DIGEST_LENGTH * 2 + 1)
#define ZUL_SHA384_BLOCK_LENGTH 128
#define ZUL_SHA384_DIGEST_LENGTH 48
#define ZUL_SHA384_DIGEST_STRING_LENGTH (ZUL_SHA384_DIGEST_LENGTH * 2 + 1)
#define ZUL_SHA512_BLOCK_LENGTH 128
#define ZUL_SHA512_DIGEST_LENGTH 64
#define ZUL_SHA512_DIGEST_STRING_LENGTH (ZUL_SHA512_DIGEST_LENGTH * 2 + 1)

typedef struct SHA256_CTX {
	uint32_t state[8];
	uint64_t bitcount; /* message bits processed so far */
	sha2_byte buffer[ZUL_SHA256_BLOCK_LENGTH];
} SHA256_CTX;

typedef struct SHA512_CTX {
	uint64_t state[8];
	uint64_t bitcount[2]; /* message bits: low word first, carry into [1] */
	sha2_byte buffer[ZUL_SHA512_BLOCK_LENGTH];
} SHA512_CTX;

typedef SHA512_CTX SHA384_CTX;

KORVANE_API void zul_SHA256_Init(SHA256_CTX *context);
KORVANE_API void zul_SHA256_Update(SHA256_CTX *context, const sha2_byte *data, size_t len);
KORVANE_API void zul_SHA256_Final(sha2_byte digest[], SHA256_CTX *context);
KORVANE_API char *zul_SHA256_End(SHA256_CTX *context, char buffer[]);
KORVANE_API char *zul_SHA256_Data(const sha2_byte *data, size_t len, char buffer[]);
KORVANE_API void zul_SHA256_Transform(SHA256_CTX *context, const sha2_byte *block);

KORVANE_API void zul_SHA384_Init(SHA384_CTX *context);
KORVANE_API void zul_SHA384_Update(SHA384_CTX *context, const sha2_byte *data, size_t len);
KORVANE_API void zul_SHA384_Final(sha2_byte digest[], SHA384_CTX *context);
KORVANE_API char *zul_SHA384_End(SHA384_CTX *context, char buffer[]);
KORVANE_API char *zul_SHA384_Data(const sha2_byte *data, size_t len, char buffer[]);

KORVANE_API void zul_SHA512_Init(SHA512_CTX *context);
KORVANE_API void zul_SHA512_Update(SHA512_CTX *context, const sha2_byte *data, size_t len);
KORVANE_API void zul_SHA512_Final(sha2_byte digest[], SHA512_CTX *context);
KORVANE_API char *zul_SHA512_End(SHA512_CTX *context, char buffer[]);
KORVANE_API char *zul_SHA512_Data(const sha2_byte *data, size_t len, char buffer[]);
KORVANE_API void zul_SHA512_Transform(SHA512_CTX *context, const sha2_byte *block);
KORVANE_API void zul_SHA512_Last(SHA512_CTX *context);

KORVANE_END_DECLS

#endif /* ZUL_SHA2_H */
