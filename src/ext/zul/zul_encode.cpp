// Text encodings of the zul runtime: display escaping, URL encoding, base64
// (RFC 4648 alphabet) and hexadecimal forms and dumps.
#include <cstring>

#include "zul/zul_base.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64 character: 0..63, 64 for the padding '=' (decoded as
// zero bits), -1 for characters outside the alphabet.
constexpr int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  if (c == '=')
    return 64;
  return -1;
}

// '%' is escaped so that a literal percent sign is not taken for an escape. zul_isurlencoded
// applies the same test, so what zul_urlencode produces passes it. Characters such as '&', '+' and
// '/' stay as they are.
constexpr bool url_needs_encoding(unsigned char c) {
  return c < 0x21 || c >= 0x7f || c == '%' || c == '=';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  // Other characters count as 0 instead of failing, so zul_hex2data turns "g1" into 0x01.
  return 0;
}

}  // namespace

extern "C" {

// Answers the full escaped length whatever the buffer holds, so a call with a null dst only
// measures. With a real buffer, an answer of dstsize or more means the text was cut.
size_t zul_escape_string(const void *src, size_t srclen, char *dst, size_t dstsize) {
  const unsigned char *s = static_cast<const unsigned char *>(src);
  if (dst == nullptr)
    dstsize = 0;
  size_t full = 0;     // full escaped length
  size_t written = 0;  // characters stored
  auto put = [&](char ch) {
    if (written + 1 < dstsize)
      dst[written++] = ch;
    ++full;
  };
  for (size_t i = 0; i < srclen; ++i) {
    const unsigned char c = s[i];
    switch (c) {
    case '\0': put('\\'); put('0'); break;
    case '\t': put('\\'); put('t'); break;
    case '\n': put('\\'); put('n'); break;
    case '\r': put('\\'); put('r'); break;
    case '"': put('\\'); put('"'); break;
    case '\\': put('\\'); put('\\'); break;
    default:
      if (c < 32 || c >= 128) {
        put('\\');
        put('x');
        put(kHexUpper[c >> 4]);
        put(kHexUpper[c & 0xf]);
      } else {
        put(static_cast<char>(c));
      }
    }
  }
  // Marks a cut by overwriting the last three characters stored: "abcdefghij" in 8 bytes stores 7
  // and becomes "abcd...". With five or fewer stored, the cut text stays unmarked.
  if (full > written && written > 5)
    std::memcpy(dst + written - 3, "...", 3);
  if (dstsize >= 1)
    dst[written] = '\0';
  return full;
}

// Measures first, then fills a block of exactly that size plus the terminator: "a b" becomes
// "a%20b" and *size is 6. Null text gives an empty string. The caller owns the block.
char *zul_urlencode(const char *text, uint32_t len, uint32_t *size) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  if (s == nullptr)
    len = 0;
  size_t olen = 0;
  for (uint32_t i = 0; i < len; ++i)
    olen += url_needs_encoding(s[i]) ? 3 : 1;
  char *out = static_cast<char *>(zul_alloc(olen + 1, ZULM_SLEEP | ZULM_PAGE));
  char *p = out;
  for (uint32_t i = 0; i < len; ++i) {
    const unsigned char c = s[i];
    if (url_needs_encoding(c)) {
      *p++ = '%';
      *p++ = kHexUpper[c >> 4];
      *p++ = kHexUpper[c & 0xf];
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  *p = '\0';
  if (size != nullptr)
    *size = static_cast<uint32_t>(olen + 1);
  return out;
}

int zul_isurlencoded(const char *text, uint32_t len) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  if (s == nullptr)
    return len == 0;
  for (uint32_t i = 0; i < len; ++i) {
    const unsigned char c = s[i];
    if (c == '%') {
      // len - i counts the characters from '%' on, so "%4" leaves 2 and is refused before s[i + 2]
      // is read past the end.
      if (len - i < 3 || !zul_isxdigit(s[i + 1]) || !zul_isxdigit(s[i + 2]))
        return 0;
      i += 2;
    } else if (url_needs_encoding(c)) {
      return 0;
    }
  }
  return 1;
}

char *zul_base64_encode(const void *data, uint32_t len, uint32_t *size) {
  // Size in 32-bit unsigned arithmetic; a result below the input length
  // means the computation wrapped.
  uint32_t olen = len * 4u / 3u + 4u;
  // Adds one newline per 72 characters and the terminator. The result is an upper bound, and *size
  // reports it rather than the text length: 3 bytes give 9, though 4 characters and the terminator
  // are stored. A length of 0x40000000 makes len * 4 wrap to 0 and olen 5, which the check below
  // catches.
  olen = olen + olen / 72u + 1u;
  if (olen < len) {
    if (size != nullptr)
      *size = 0;
    return nullptr;
  }
  const unsigned char *in = static_cast<const unsigned char *>(data);
  char *out = static_cast<char *>(zul_alloc(olen, ZULM_SLEEP | ZULM_PAGE));
  char *p = out;
  uint32_t i = 0;
  unsigned line = 0;
  for (; len - i >= 3; i += 3) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = kB64[(v >> 18) & 0x3f];
    *p++ = kB64[(v >> 12) & 0x3f];
    *p++ = kB64[(v >> 6) & 0x3f];
    *p++ = kB64[v & 0x3f];
    line += 4;
    // A line is 18 groups, or 54 input bytes. The break follows a full line at once, so input of
    // exactly 54 bytes ends in a newline.
    if (line >= 72) {
      *p++ = '\n';
      line = 0;
    }
  }
  // One byte left fills two characters, the second padded with four zero bits: 'M' (0x4D) becomes
  // "TQ==".
  if (len - i == 1) {
    const uint32_t v = uint32_t{in[i]} << 16;
    *p++ = kB64[(v >> 18) & 0x3f];
    *p++ = kB64[(v >> 12) & 0x3f];
    *p++ = '=';
    *p++ = '=';
  } else if (len - i == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    *p++ = kB64[(v >> 18) & 0x3f];
    *p++ = kB64[(v >> 12) & 0x3f];
    *p++ = kB64[(v >> 6) & 0x3f];
    *p++ = '=';
  }
  *p = '\0';
  if (size != nullptr)
    *size = olen;
  return out;
}

// Skips characters outside the alphabet in both passes, so the encoder's line breaks do no harm.
// The answer is null for null text, or when the significant characters, '=' included, do not form
// one or more whole groups of four; *outlen is then 0.
uint8_t *zul_base64_decode(const char *text, uint32_t len, uint32_t *outlen) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  if (outlen != nullptr)
    *outlen = 0;
  if (s == nullptr)
    return nullptr;
  // First pass: count the significant characters and note the padding of
  // the last group.
  uint32_t n = 0;
  int third = 0, fourth = 0;  // values of the last group's 3rd and 4th characters
  for (uint32_t i = 0; i < len; ++i) {
    const int v = b64_value(s[i]);
    if (v < 0)
      continue;
    if (n % 4 == 2)
      third = v;
    else if (n % 4 == 3)
      fourth = v;
    ++n;
  }
  if (n < 4 || n % 4 != 0)
    return nullptr;
  uint32_t olen = n / 4 * 3;
  // "TQ==" has four characters, so olen starts at 3 and drops to 1.
  if (third == 64)
    olen -= 2;
  else if (fourth == 64)
    olen -= 1;

  uint8_t *out = static_cast<uint8_t *>(zul_alloc(olen, ZULM_SLEEP | ZULM_PAGE));
  uint32_t o = 0;
  uint32_t acc = 0;
  int k = 0;
  for (uint32_t i = 0; i < len && o < olen; ++i) {
    int v = b64_value(s[i]);
    if (v < 0)
      continue;
    // Padding still fills its six bits, which keeps the earlier characters at their places in acc;
    // the limit olen then holds back the extra bytes.
    if (v == 64)
      v = 0;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++k == 4) {
      const uint8_t bytes[3] = {static_cast<uint8_t>(acc >> 16), static_cast<uint8_t>(acc >> 8),
                                static_cast<uint8_t>(acc)};
      for (int b = 0; b < 3 && o < olen; ++b)
        out[o++] = bytes[b];
      acc = 0;
      k = 0;
    }
  }
  if (outlen != nullptr)
    *outlen = olen;
  return out;
}

// Answers 2 * len even when size cuts the output, and writes no terminator. A cut can fall inside
// a byte: 0xAB into a one-byte buffer stores 'a' and answers 2.
size_t zul_data2hex(const void *data, size_t len, char *buf, size_t size) {
  const unsigned char *in = static_cast<const unsigned char *>(data);
  size_t pos = 0;
  for (size_t i = 0; i < len && pos < size; ++i) {
    buf[pos++] = kHexLower[in[i] >> 4];
    if (pos < size)
      buf[pos++] = kHexLower[in[i] & 0xf];
  }
  return 2 * len;
}

size_t zul_hex2data(const char *text, size_t len, void *buf, size_t size) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  unsigned char *out = static_cast<unsigned char *>(buf);
  // An odd last digit is dropped: "4a4" yields the one byte 0x4a. The answer counts the pairs in
  // the text and may exceed size.
  const size_t pairs = len / 2;
  for (size_t i = 0; i < pairs && i < size; ++i)
    out[i] = static_cast<unsigned char>((hex_value(s[2 * i]) << 4) | hex_value(s[2 * i + 1]));
  return pairs;
}

void zul_hexdump(const void *data, size_t len) {
  const unsigned char *in = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < len; ++i) {
    if (i % 16 == 0)
      zul_printf("%p  ", static_cast<const void *>(in + i));
    zul_printf("%02x ", in[i]);
    if (i % 16 == 15)
      zul_printf("\n");
  }
  zul_printf("\n");
}

void zul_hexdumpstr(const void *data, size_t len, char *buf, size_t size) {
  const unsigned char *in = static_cast<const unsigned char *>(data);
  if (buf == nullptr)
    return;
  if (size >= 1)
    buf[0] = '\0';
  char *pos = buf;
  size_t room = size;
  // Formats one piece into the room left; false ends the dump.
  auto piece = [&](int n) {
    // A piece as long as the room left is accepted and takes room to 0, with pos one past the
    // buffer; the next call then passes null instead of that pointer.
    if (n < 0 || static_cast<size_t>(n) > room)
      return false;
    room -= static_cast<size_t>(n);
    pos += n;
    return true;
  };
  for (size_t i = 0; i < len; ++i) {
    if (i % 16 == 0 && !piece(zul_snprintf(room ? pos : nullptr, room, "%p  ",
                                           static_cast<const void *>(in + i))))
      return;
    if (!piece(zul_snprintf(room ? pos : nullptr, room, "%02x ", in[i])))
      return;
    if (i % 16 == 15 && !piece(zul_snprintf(room ? pos : nullptr, room, "\n")))
      return;
  }
}

}  // extern "C"
