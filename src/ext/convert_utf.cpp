// Conversions between UTF-8, UTF-16 and UTF-32.
//
// Ill-formed UTF-8 is never replaced, only reported: it stops every
// conversion with CVTUTF_SOURCE_ILLEGAL whatever the flags.  Unpaired UTF-16
// surrogates and out-of-range UTF-32 values are refused in strict mode and
// passed through or replaced in lenient mode, as each converter notes.

#include "zul/zul_utf.h"

#include <cstddef>
#include <cstdint>

namespace {

// Number of trailing bytes that follow a lead byte.  0x80-0xBF (a stray
// trailing byte) counts 0 and is then refused as ill-formed.
constexpr uint8_t trailingBytesForUTF8[256] = {
#define R16(v) v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v
    R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), R16(0), // 0x00-0x7f
    R16(0), R16(0), R16(0), R16(0),                                 // 0x80-0xbf
    R16(1), R16(1),                                                 // 0xc0-0xdf
    R16(2),                                                         // 0xe0-0xef
    3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5                  // 0xf0-0xff
#undef R16
};

// Subtracted after summing a sequence's bytes in base 64: removes the lead
// and trailing marks of a sequence with that many trailing bytes.
constexpr cvtutf_utf32 offsetsFromUTF8[6] = {0x00000000ULL, 0x00003080ULL, 0x000E2080ULL,
                                             0x03C82080ULL, 0xFA082080ULL, 0x82082080ULL};

// Lead-byte mark by the total length of a sequence.
constexpr cvtutf_utf8 firstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

constexpr cvtutf_utf32 kReplacement = 0xFFFD;
constexpr cvtutf_utf32 kMaxBmp = 0xFFFF;
constexpr cvtutf_utf32 kMaxLegal = 0x10FFFF;
constexpr cvtutf_utf32 kSurHighStart = 0xD800;
constexpr cvtutf_utf32 kSurHighEnd = 0xDBFF;
constexpr cvtutf_utf32 kSurLowStart = 0xDC00;
constexpr cvtutf_utf32 kSurLowEnd = 0xDFFF;

constexpr bool isSurrogate(cvtutf_utf32 c) { return c >= kSurHighStart && c <= kSurLowEnd; }

// Whether `length` bytes (1 to 4) form one well-formed UTF-8 sequence; 5 and
// 6 byte forms are never well-formed.
bool isLegalUTF8(const cvtutf_utf8 *source, int length) {
  if (length < 1 || length > 4)
    return false;
  const cvtutf_utf8 lead = source[0];
  if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4)
    return false;
  for (int i = 1; i < length; i++)
    if (source[i] < 0x80 || source[i] > 0xBF)
      return false;
  if (length >= 2) {
    const cvtutf_utf8 second = source[1];
    switch (lead) {
    case 0xE0: // overlong three-byte forms
      if (second < 0xA0)
        return false;
      break;
    case 0xED: // encoded surrogates
      if (second > 0x9F)
        return false;
      break;
    case 0xF0: // overlong four-byte forms
      if (second < 0x90)
        return false;
      break;
    case 0xF4: // beyond U+10FFFF
      if (second > 0x8F)
        return false;
      break;
    default:
      break;
    }
  }
  return true;
}

// Reads one UTF-8 character at *src.  On success stores the code point,
// advances *src and answers CVTUTF_OK; otherwise leaves *src alone.
cvtutf_result readUTF8(const cvtutf_utf8 *&src, const cvtutf_utf8 *end, cvtutf_utf32 &out) {
  const unsigned extra = trailingBytesForUTF8[*src];
  if (static_cast<ptrdiff_t>(extra) >= end - src)
    return CVTUTF_SOURCE_EXHAUSTED;
  if (!isLegalUTF8(src, static_cast<int>(extra) + 1))
    return CVTUTF_SOURCE_ILLEGAL;
  cvtutf_utf32 ch = 0;
  for (unsigned i = 0; i <= extra; i++) {
    if (i)
      ch <<= 6;
    ch += src[i];
  }
  out = ch - offsetsFromUTF8[extra];
  src += extra + 1;
  return CVTUTF_OK;
}

// Reads one UTF-16 character at *src, combining a surrogate pair.  Unpaired
// surrogates are refused in strict mode and passed through as their own
// value in lenient mode.  A high surrogate that is the last unit exhausts
// the source.
cvtutf_result readUTF16(const cvtutf_utf16 *&src, const cvtutf_utf16 *end, int flags, cvtutf_utf32 &out) {
  const cvtutf_utf16 *p = src;
  cvtutf_utf32 ch = *p++;
  if (ch >= kSurHighStart && ch <= kSurHighEnd) {
    if (p >= end)
      return CVTUTF_SOURCE_EXHAUSTED;
    const cvtutf_utf32 ch2 = *p;
    if (ch2 >= kSurLowStart && ch2 <= kSurLowEnd) {
      ch = ((ch - kSurHighStart) << 10) + (ch2 - kSurLowStart) + 0x10000;
      ++p;
    } else if (flags == CVTUTF_STRICT) {
      return CVTUTF_SOURCE_ILLEGAL;
    }
  } else if (flags == CVTUTF_STRICT && ch >= kSurLowStart && ch <= kSurLowEnd) {
    return CVTUTF_SOURCE_ILLEGAL;
  }
  out = ch;
  src = p;
  return CVTUTF_OK;
}

// Number of UTF-8 bytes for a code point of at most 0x10FFFF.
constexpr int utf8Length(cvtutf_utf32 ch) {
  return ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
}

// Writes ch (at most 0x10FFFF) as UTF-8 when it fits before end.
bool writeUTF8(cvtutf_utf8 *&dst, cvtutf_utf8 *end, cvtutf_utf32 ch) {
  const int n = utf8Length(ch);
  if (end - dst < n)
    return false;
  for (int i = n - 1; i > 0; i--) {
    dst[i] = static_cast<cvtutf_utf8>((ch | 0x80) & 0xBF);
    ch >>= 6;
  }
  dst[0] = static_cast<cvtutf_utf8>(ch | firstByteMark[n]);
  dst += n;
  return true;
}

// Writes ch (at most 0x10FFFF) as one UTF-16 unit or a surrogate pair when
// it fits before end.
bool writeUTF16(cvtutf_utf16 *&dst, cvtutf_utf16 *end, cvtutf_utf32 ch) {
  if (ch <= kMaxBmp) {
    if (dst >= end)
      return false;
    *dst++ = static_cast<cvtutf_utf16>(ch);
    return true;
  }
  if (end - dst < 2)
    return false;
  ch -= 0x10000;
  *dst++ = static_cast<cvtutf_utf16>((ch >> 10) + kSurHighStart);
  *dst++ = static_cast<cvtutf_utf16>((ch & 0x3FF) | kSurLowStart);
  return true;
}

// A code point decoded from UTF-8: surrogates and values above 0x10FFFF
// are refused in strict mode and replaced in lenient mode.  (Well-formed
// UTF-8 never yields either; the check guards the arithmetic all the same.)
bool checkDecoded(cvtutf_utf32 &ch, int flags) {
  if (isSurrogate(ch) || ch > kMaxLegal) {
    if (flags == CVTUTF_STRICT)
      return false;
    ch = kReplacement;
  }
  return true;
}

} // namespace

extern "C" {

KORVANE_API int isLegalUTF8Sequence(const cvtutf_utf8 *source, const cvtutf_utf8 *sourceEnd) {
  if (source == nullptr || sourceEnd == nullptr || source >= sourceEnd)
    return 0;
  const int length = trailingBytesForUTF8[*source] + 1;
  if (length > sourceEnd - source)
    return 0;
  return isLegalUTF8(source, length) ? 1 : 0;
}

KORVANE_API cvtutf_result ConvertUTF8toUTF16(const cvtutf_utf8 **sourceStart, const cvtutf_utf8 *sourceEnd,
                                             cvtutf_utf16 **targetStart, cvtutf_utf16 *targetEnd, int flags) {
  cvtutf_result result = CVTUTF_OK;
  const cvtutf_utf8 *src = *sourceStart;
  cvtutf_utf16 *dst = *targetStart;
  flags = flags ? CVTUTF_LENIENT : CVTUTF_STRICT;
  while (src < sourceEnd) {
    const cvtutf_utf8 *start = src;
    cvtutf_utf32 ch;
    if ((result = readUTF8(src, sourceEnd, ch)) != CVTUTF_OK)
      break;
    if (!checkDecoded(ch, flags)) {
      src = start;
      result = CVTUTF_SOURCE_ILLEGAL;
      break;
    }
    if (!writeUTF16(dst, targetEnd, ch)) {
      src = start;
      result = CVTUTF_TARGET_EXHAUSTED;
      break;
    }
  }
  *sourceStart = src;
  *targetStart = dst;
  return result;
}

KORVANE_API cvtutf_result ConvertUTF8toUTF32(const cvtutf_utf8 **sourceStart, const cvtutf_utf8 *sourceEnd,
                                             cvtutf_utf32 **targetStart, cvtutf_utf32 *targetEnd, int flags) {
  cvtutf_result result = CVTUTF_OK;
  const cvtutf_utf8 *src = *sourceStart;
  cvtutf_utf32 *dst = *targetStart;
  flags = flags ? CVTUTF_LENIENT : CVTUTF_STRICT;
  while (src < sourceEnd) {
    const cvtutf_utf8 *start = src;
    cvtutf_utf32 ch;
    if ((result = readUTF8(src, sourceEnd, ch)) != CVTUTF_OK)
      break;
    if (!checkDecoded(ch, flags)) {
      src = start;
      result = CVTUTF_SOURCE_ILLEGAL;
      break;
    }
    if (dst >= targetEnd) {
      src = start;
      result = CVTUTF_TARGET_EXHAUSTED;
      break;
    }
    *dst++ = ch;
  }
  *sourceStart = src;
  *targetStart = dst;
  return result;
}

KORVANE_API cvtutf_result ConvertUTF16toUTF8(const cvtutf_utf16 **sourceStart, const cvtutf_utf16 *sourceEnd,
                                             cvtutf_utf8 **targetStart, cvtutf_utf8 *targetEnd, int flags) {
  cvtutf_result result = CVTUTF_OK;
  const cvtutf_utf16 *src = *sourceStart;
  cvtutf_utf8 *dst = *targetStart;
  flags = flags ? CVTUTF_LENIENT : CVTUTF_STRICT;
  while (src < sourceEnd) {
    const cvtutf_utf16 *start = src;
    cvtutf_utf32 ch;
    if ((result = readUTF16(src, sourceEnd, flags, ch)) != CVTUTF_OK)
      break;
    if (!writeUTF8(dst, targetEnd, ch)) {
      src = start;
      result = CVTUTF_TARGET_EXHAUSTED;
      break;
    }
  }
  *sourceStart = src;
  *targetStart = dst;
  return result;
}

KORVANE_API cvtutf_result ConvertUTF16toUTF32(const cvtutf_utf16 **sourceStart, const cvtutf_utf16 *sourceEnd,
                                              cvtutf_utf32 **targetStart, cvtutf_utf32 *targetEnd, int flags) {
  cvtutf_result result = CVTUTF_OK;
  const cvtutf_utf16 *src = *sourceStart;
  cvtutf_utf32 *dst = *targetStart;
  flags = flags ? CVTUTF_LENIENT : CVTUTF_STRICT;
  while (src < sourceEnd) {
    const cvtutf_utf16 *start = src;
    cvtutf_utf32 ch;
    if ((result = readUTF16(src, sourceEnd, flags, ch)) != CVTUTF_OK)
      break;
    if (dst >= targetEnd) {
      src = start;
      result = CVTUTF_TARGET_EXHAUSTED;
      break;
    }
    *dst++ = ch;
  }
  *sourceStart = src;
  *targetStart = dst;
  return result;
}

// Surrogates: refused in strict mode, U+FFFD in lenient mode.  Values above
// 0x10FFFF always become U+FFFD; the result is then CVTUTF_SOURCE_ILLEGAL
// while the conversion goes on (unless a later stop overrides it).
KORVANE_API cvtutf_result ConvertUTF32toUTF8(const cvtutf_utf32 **sourceStart, const cvtutf_utf32 *sourceEnd,
                                             cvtutf_utf8 **targetStart, cvtutf_utf8 *targetEnd, int flags) {
  cvtutf_result result = CVTUTF_OK;
  const cvtutf_utf32 *src = *sourceStart;
  cvtutf_utf8 *dst = *targetStart;
  flags = flags ? CVTUTF_LENIENT : CVTUTF_STRICT;
  while (src < sourceEnd) {
    const cvtutf_utf32 *start = src;
    cvtutf_utf32 ch = *src++;
    if (isSurrogate(ch)) {
      if (flags == CVTUTF_STRICT) {
        src = start;
        result = CVTUTF_SOURCE_ILLEGAL;
        break;
      }
      ch = kReplacement;
    } else if (ch > kMaxLegal) {
      ch = kReplacement;
      result = CVTUTF_SOURCE_ILLEGAL;
    }
    if (!writeUTF8(dst, targetEnd, ch)) {
      src = start;
      result = CVTUTF_TARGET_EXHAUSTED;
      break;
    }
  }
  *sourceStart = src;
  *targetStart = dst;
  return result;
}

// Surrogates: refused in strict mode, U+FFFD in lenient mode.  Values above
// 0x10FFFF: skipped in strict mode (nothing written, result
// CVTUTF_SOURCE_ILLEGAL, the conversion goes on), U+FFFD in lenient mode.
KORVANE_API cvtutf_result ConvertUTF32toUTF16(const cvtutf_utf32 **sourceStart, const cvtutf_utf32 *sourceEnd,
                                              cvtutf_utf16 **targetStart, cvtutf_utf16 *targetEnd, int flags) {
  cvtutf_result result = CVTUTF_OK;
  const cvtutf_utf32 *src = *sourceStart;
  cvtutf_utf16 *dst = *targetStart;
  flags = flags ? CVTUTF_LENIENT : CVTUTF_STRICT;
  while (src < sourceEnd) {
    const cvtutf_utf32 *start = src;
    cvtutf_utf32 ch = *src++;
    if (isSurrogate(ch)) {
      if (flags == CVTUTF_STRICT) {
        src = start;
        result = CVTUTF_SOURCE_ILLEGAL;
        break;
      }
      ch = kReplacement;
    } else if (ch > kMaxLegal) {
      if (flags == CVTUTF_STRICT) {
        result = CVTUTF_SOURCE_ILLEGAL;
        continue;
      }
      ch = kReplacement;
    }
    if (!writeUTF16(dst, targetEnd, ch)) {
      src = start;
      result = CVTUTF_TARGET_EXHAUSTED;
      break;
    }
  }
  *sourceStart = src;
  *targetStart = dst;
  return result;
}

} // extern "C"
