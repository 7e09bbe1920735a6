// SHA-256, SHA-384 and SHA-512 as FIPS 180-4 specifies them.
//
// Update fills the block buffer first, transforms it when it is full,
// transforms whole blocks straight from the caller's data and keeps the
// remainder.  Final and End wipe the context in every case.

#include "zul/zul_sha2.h"

#include <cstring>

#include "zul/zul_base.h"

namespace {

// Fatal when cond does not hold: a null context or data pointer is a
// programming error of the caller.
#define SHA2_ASSERT(cond, text) ZUL_ASSERT_TEXT(cond, text)

// Wipes memory in a way the compiler may not drop as a dead store.
void wipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n--)
    *v++ = 0;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Round j adds K256[j], so the order of the table matters as much as its values. Each entry equals
// the upper 32 bits of the entry at the same index in K512.
constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t H256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint64_t K512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// SHA-384 starts from its own eight words, so its result is not simply a shortened SHA-512 digest
// of the same input.
constexpr uint64_t H384[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                              0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                              0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};

constexpr uint64_t H512[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                              0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                              0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Both rotations need n strictly between 0 and the word size, because a shift by the full width is
// undefined. The transforms pass only constants inside that range.
constexpr uint32_t rotr32(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
constexpr uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

// Assembling the word byte by byte gives big-endian order on every host and puts no alignment
// demand on p. Each byte is widened before its shift, because a promoted int could not hold 0x80
// or more shifted left by 24.
uint32_t load32be(const sha2_byte *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t load64be(const sha2_byte *p) { return (uint64_t(load32be(p)) << 32) | load32be(p + 4); }
void store32be(sha2_byte *p, uint32_t v) {
  p[0] = sha2_byte(v >> 24);
  p[1] = sha2_byte(v >> 16);
  p[2] = sha2_byte(v >> 8);
  p[3] = sha2_byte(v);
}
void store64be(sha2_byte *p, uint64_t v) {
  store32be(p, uint32_t(v >> 32));
  store32be(p + 4, uint32_t(v));
}

// Needs room for 2 * len + 1 characters, so 65 for a 32-byte digest. The result points at the
// terminating NUL, not at the start of the text.
char *toHex(const sha2_byte *digest, size_t len, char *buffer) {
  for (size_t i = 0; i < len; i++) {
    *buffer++ = kHexDigits[digest[i] >> 4];
    *buffer++ = kHexDigits[digest[i] & 0x0f];
  }
  *buffer = '\0';
  return buffer;
}

// Shared by SHA-384 and SHA-512, which differ only in starting state and digest length. An empty
// update returns before the assertion, so null pointers are accepted with len 0.
void sha512Update(SHA512_CTX *context, const sha2_byte *data, size_t len) {
  if (len == 0)
    return;
  SHA2_ASSERT(context != nullptr && data != nullptr, "(context != (SHA512_CTX*)0 && data != (sha2_byte*)0)");
  // The fill level of the buffer is not stored but derived from the bit count, so every byte taken
  // in must be counted exactly once. The low word is enough, because 2^64 bits is a whole number
  // of 128-byte blocks.
  size_t used = size_t((context->bitcount[0] >> 3) % ZUL_SHA512_BLOCK_LENGTH);
  auto addBits = [context](size_t bytes) {
    const uint64_t lo = uint64_t(bytes) << 3;
    context->bitcount[0] += lo;
    // Unsigned addition wraps, and a sum smaller than the addend shows that it did; the carry then
    // goes to the high word.
    if (context->bitcount[0] < lo)
      context->bitcount[1]++;
    // The shift by 3 dropped the top three bits of bytes from lo; they belong to the high half of
    // the count.
    context->bitcount[1] += uint64_t(bytes) >> 61;
  };
  if (used > 0) {
    const size_t room = ZUL_SHA512_BLOCK_LENGTH - used;
    // With 120 bytes buffered, room is 8: an update of 7 bytes is only stored, while one of 8
    // completes the block, which is transformed at once. A full block therefore never waits in the
    // buffer between calls.
    if (len < room) {
      std::memcpy(&context->buffer[used], data, len);
      addBits(len);
      return;
    }
    std::memcpy(&context->buffer[used], data, room);
    addBits(room);
    data += room;
    len -= room;
    zul_SHA512_Transform(context, context->buffer);
  }
  while (len >= ZUL_SHA512_BLOCK_LENGTH) {
    zul_SHA512_Transform(context, data);
    addBits(ZUL_SHA512_BLOCK_LENGTH);
    data += ZUL_SHA512_BLOCK_LENGTH;
    len -= ZUL_SHA512_BLOCK_LENGTH;
  }
  if (len > 0) {
    std::memcpy(context->buffer, data, len);
    addBits(len);
  }
}

// Finishes a SHA-512-family context into `outlen` digest bytes (64 or 48)
// when digest is given; wipes the context in every case.
void sha512Finish(sha2_byte *digest, SHA512_CTX *context, size_t outlen) {
  SHA2_ASSERT(context != nullptr, "(context != (SHA512_CTX*)0)");
  // Padding and output happen only for a non-null digest; otherwise the hash is abandoned and the
  // context just wiped.
  if (digest != nullptr) {
    zul_SHA512_Last(context);
    // All eight state words are serialized first and the leading outlen bytes are kept: for
    // SHA-384 that is 48 bytes, or six words. This copy also holds the two words that are not
    // handed out, hence the wipe.
    sha2_byte full[ZUL_SHA512_DIGEST_LENGTH];
    for (int i = 0; i < 8; i++)
      store64be(&full[i * 8], context->state[i]);
    std::memcpy(digest, full, outlen);
    wipe(full, sizeof full);
  }
  wipe(context, sizeof *context);
}

} // namespace

extern "C" {

// ---- SHA-256 ----

KORVANE_API void zul_SHA256_Init(SHA256_CTX *context) {
  if (context == nullptr)
    return;
  std::memcpy(context->state, H256, sizeof H256);
  std::memset(context->buffer, 0, sizeof context->buffer);
  context->bitcount = 0;
}

// Mixes one 64-byte block into the state. It leaves bitcount alone, so callers count the bytes
// themselves, and it checks neither pointer.
KORVANE_API void zul_SHA256_Transform(SHA256_CTX *context, const sha2_byte *block) {
  // A schedule word depends only on the 16 before it, so w is a ring indexed modulo 16 instead of
  // an array of 64.
  uint32_t w[16];
  uint32_t a = context->state[0], b = context->state[1], c = context->state[2], d = context->state[3];
  uint32_t e = context->state[4], f = context->state[5], g = context->state[6], h = context->state[7];
  for (int j = 0; j < 64; j++) {
    uint32_t wj;
    if (j < 16) {
      wj = w[j] = load32be(block + 4 * j);
    } else {
      // In a ring of 16, slot j + 1 holds word j - 15, slot j + 14 holds word j - 2 and slot j + 9
      // holds word j - 7. For j = 16 these are slots 1, 14 and 9.
      const uint32_t w15 = w[(j + 1) & 15], w2 = w[(j + 14) & 15];
      const uint32_t s0 = rotr32(w15, 7) ^ rotr32(w15, 18) ^ (w15 >> 3);
      const uint32_t s1 = rotr32(w2, 17) ^ rotr32(w2, 19) ^ (w2 >> 10);
      // The slot still holds word j - 16, so adding in place supplies the fourth term and
      // overwrites a word that no later round needs.
      wj = w[j & 15] += s1 + w[(j + 9) & 15] + s0;
    }
    const uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + K256[j] + wj;
    const uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift must run from h down to a so that each variable takes its neighbour's old value.
    // t1 and t2 are computed first because they too need the values from before the shift.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  context->state[0] += a;
  context->state[1] += b;
  context->state[2] += c;
  context->state[3] += d;
  context->state[4] += e;
  context->state[5] += f;
  context->state[6] += g;
  context->state[7] += h;
  wipe(w, sizeof w);
}

// Takes input in pieces of any size. With 60 bytes buffered, an update of 70 first adds 4 to
// complete a block, then transforms 64 bytes in place and leaves 2 in the buffer.
KORVANE_API void zul_SHA256_Update(SHA256_CTX *context, const sha2_byte *data, size_t len) {
  if (len == 0)
    return;
  SHA2_ASSERT(context != nullptr && data != nullptr, "(context != (SHA256_CTX*)0 && data != (sha2_byte*)0)");
  size_t used = size_t((context->bitcount >> 3) % ZUL_SHA256_BLOCK_LENGTH);
  if (used > 0) {
    const size_t room = ZUL_SHA256_BLOCK_LENGTH - used;
    if (len < room) {
      std::memcpy(&context->buffer[used], data, len);
      context->bitcount += uint64_t(len) << 3;
      return;
    }
    std::memcpy(&context->buffer[used], data, room);
    context->bitcount += uint64_t(room) << 3;
    data += room;
    len -= room;
    zul_SHA256_Transform(context, context->buffer);
  }
  while (len >= ZUL_SHA256_BLOCK_LENGTH) {
    zul_SHA256_Transform(context, data);
    context->bitcount += uint64_t(ZUL_SHA256_BLOCK_LENGTH) << 3;
    data += ZUL_SHA256_BLOCK_LENGTH;
    len -= ZUL_SHA256_BLOCK_LENGTH;
  }
  if (len > 0) {
    std::memcpy(context->buffer, data, len);
    context->bitcount += uint64_t(len) << 3;
  }
}

KORVANE_API void zul_SHA256_Final(sha2_byte digest[], SHA256_CTX *context) {
  SHA2_ASSERT(context != nullptr, "(context != (SHA256_CTX*)0)");
  if (digest != nullptr) {
    size_t used = size_t((context->bitcount >> 3) % ZUL_SHA256_BLOCK_LENGTH);
    // used is at most 63 before this line, since Update never leaves a full block behind, so the
    // mandatory 0x80 byte fits.
    context->buffer[used++] = 0x80;
    // The last 8 bytes belong to the length. A 55-byte tail makes used 56 and still fits in one
    // block; a 56-byte tail makes it 57, so this block is zero-filled and transformed and the
    // length goes into a further one.
    if (used > ZUL_SHA256_BLOCK_LENGTH - 8) {
      std::memset(&context->buffer[used], 0, ZUL_SHA256_BLOCK_LENGTH - used);
      zul_SHA256_Transform(context, context->buffer);
      used = 0;
    }
    std::memset(&context->buffer[used], 0, ZUL_SHA256_BLOCK_LENGTH - 8 - used);
    // Padding never touches bitcount, so it still counts message bits only and can be stored as it
    // stands.
    store64be(&context->buffer[ZUL_SHA256_BLOCK_LENGTH - 8], context->bitcount);
    zul_SHA256_Transform(context, context->buffer);
    for (int i = 0; i < 8; i++)
      store32be(&digest[i * 4], context->state[i]);
  }
  wipe(context, sizeof *context);
}

KORVANE_API char *zul_SHA256_End(SHA256_CTX *context, char buffer[]) {
  SHA2_ASSERT(context != nullptr, "(context != (SHA256_CTX*)0)");
  if (buffer == nullptr) {
    wipe(context, sizeof *context);
    return nullptr;
  }
  sha2_byte digest[ZUL_SHA256_DIGEST_LENGTH];
  // Final leaves the context wiped, so only the local digest remains to be cleared once it has
  // been turned into text.
  zul_SHA256_Final(digest, context);
  char *end = toHex(digest, sizeof digest, buffer);
  wipe(digest, sizeof digest);
  return end;
}

KORVANE_API char *zul_SHA256_Data(const sha2_byte *data, size_t len, char buffer[]) {
  SHA256_CTX context;
  zul_SHA256_Init(&context);
  zul_SHA256_Update(&context, data, len);
  return zul_SHA256_End(&context, buffer);
}

// ---- SHA-512 ----

KORVANE_API void zul_SHA512_Init(SHA512_CTX *context) {
  if (context == nullptr)
    return;
  std::memcpy(context->state, H512, sizeof H512);
  std::memset(context->buffer, 0, sizeof context->buffer);
  context->bitcount[0] = context->bitcount[1] = 0;
}

// The 128-byte, 80-round counterpart of the SHA-256 transform, with 64-bit words and other
// rotation amounts; the ring of 16 schedule words works the same way.
KORVANE_API void zul_SHA512_Transform(SHA512_CTX *context, const sha2_byte *block) {
  uint64_t w[16];
  uint64_t a = context->state[0], b = context->state[1], c = context->state[2], d = context->state[3];
  uint64_t e = context->state[4], f = context->state[5], g = context->state[6], h = context->state[7];
  for (int j = 0; j < 80; j++) {
    uint64_t wj;
    if (j < 16) {
      wj = w[j] = load64be(block + 8 * j);
    } else {
      const uint64_t w15 = w[(j + 1) & 15], w2 = w[(j + 14) & 15];
      const uint64_t s0 = rotr64(w15, 1) ^ rotr64(w15, 8) ^ (w15 >> 7);
      const uint64_t s1 = rotr64(w2, 19) ^ rotr64(w2, 61) ^ (w2 >> 6);
      wj = w[j & 15] += s1 + w[(j + 9) & 15] + s0;
    }
    const uint64_t t1 = h + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) + K512[j] + wj;
    const uint64_t t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  context->state[0] += a;
  context->state[1] += b;
  context->state[2] += c;
  context->state[3] += d;
  context->state[4] += e;
  context->state[5] += f;
  context->state[6] += g;
  context->state[7] += h;
  wipe(w, sizeof w);
}

KORVANE_API void zul_SHA512_Update(SHA512_CTX *context, const sha2_byte *data, size_t len) {
  sha512Update(context, data, len);
}

// Pads and processes the final data but neither writes the digest nor wipes anything: the result
// stays in state, where sha512Finish picks it up. A second call would hash padding again.
KORVANE_API void zul_SHA512_Last(SHA512_CTX *context) {
  size_t used = size_t((context->bitcount[0] >> 3) % ZUL_SHA512_BLOCK_LENGTH);
  context->buffer[used++] = 0x80;
  // Sixteen bytes are reserved for the 128-bit length, so a tail of 111 bytes still fits in one
  // block and one of 112 needs a second.
  if (used > ZUL_SHA512_BLOCK_LENGTH - 16) {
    std::memset(&context->buffer[used], 0, ZUL_SHA512_BLOCK_LENGTH - used);
    zul_SHA512_Transform(context, context->buffer);
    used = 0;
  }
  std::memset(&context->buffer[used], 0, ZUL_SHA512_BLOCK_LENGTH - 16 - used);
  // bitcount[1] holds the upper 64 bits, so the big-endian length begins with it.
  store64be(&context->buffer[ZUL_SHA512_BLOCK_LENGTH - 16], context->bitcount[1]);
  store64be(&context->buffer[ZUL_SHA512_BLOCK_LENGTH - 8], context->bitcount[0]);
  zul_SHA512_Transform(context, context->buffer);
}

KORVANE_API void zul_SHA512_Final(sha2_byte digest[], SHA512_CTX *context) {
  sha512Finish(digest, context, ZUL_SHA512_DIGEST_LENGTH);
}

// buffer must hold 129 characters: two per digest byte and the terminator.
KORVANE_API char *zul_SHA512_End(SHA512_CTX *context, char buffer[]) {
  SHA2_ASSERT(context != nullptr, "(context != (SHA512_CTX*)0)");
  if (buffer == nullptr) {
    wipe(context, sizeof *context);
    return nullptr;
  }
  sha2_byte digest[ZUL_SHA512_DIGEST_LENGTH];
  zul_SHA512_Final(digest, context);
  char *end = toHex(digest, sizeof digest, buffer);
  wipe(digest, sizeof digest);
  return end;
}

KORVANE_API char *zul_SHA512_Data(const sha2_byte *data, size_t len, char buffer[]) {
  SHA512_CTX context;
  zul_SHA512_Init(&context);
  zul_SHA512_Update(&context, data, len);
  return zul_SHA512_End(&context, buffer);
}

// ---- SHA-384: the SHA-512 machinery with its own initial values ----

KORVANE_API void zul_SHA384_Init(SHA384_CTX *context) {
  if (context == nullptr)
    return;
  // Only these words set SHA-384 apart until output. A context started here must be finished with
  // the SHA-384 functions, since the SHA-512 ones would emit 64 bytes.
  std::memcpy(context->state, H384, sizeof H384);
  std::memset(context->buffer, 0, sizeof context->buffer);
  context->bitcount[0] = context->bitcount[1] = 0;
}

KORVANE_API void zul_SHA384_Update(SHA384_CTX *context, const sha2_byte *data, size_t len) {
  sha512Update(context, data, len);
}

KORVANE_API void zul_SHA384_Final(sha2_byte digest[], SHA384_CTX *context) {
  sha512Finish(digest, context, ZUL_SHA384_DIGEST_LENGTH);
}

// Writes 96 hex digits and a terminator, so buffer needs 97 characters.
KORVANE_API char *zul_SHA384_End(SHA384_CTX *context, char buffer[]) {
  SHA2_ASSERT(context != nullptr, "(context != (SHA384_CTX*)0)");
  if (buffer == nullptr) {
    wipe(context, sizeof *context);
    return nullptr;
  }
  sha2_byte digest[ZUL_SHA384_DIGEST_LENGTH];
  zul_SHA384_Final(digest, context);
  char *end = toHex(digest, sizeof digest, buffer);
  wipe(digest, sizeof digest);
  return end;
}

KORVANE_API char *zul_SHA384_Data(const sha2_byte *data, size_t len, char buffer[]) {
  SHA384_CTX context;
  zul_SHA384_Init(&context);
  zul_SHA384_Update(&context, data, len);
  return zul_SHA384_End(&context, buffer);
}

} // extern "C"
