// ASCII character classes, string functions and number parsers of the zul
// runtime. Nothing here consults the locale: bytes of 0x80 and above belong
// to no class and case folding is ASCII only.
#include "zul/zul_string.h"

#include <cstring>

#include "zul/zul_base.h"
#include "zul/zul_notice.h"

// ---------------------------------------------------------------------------
// Character classes

extern "C" {

// Provides ASCII character tests, C string routines and number parsing that work on plain bytes
// and keep no state between calls. The searches share small helpers, with const and non-const
// wrappers around them. Every number parser rests on scan_number, which yields a magnitude, a
// sign, an overflow flag and a stop position. The parsers with an underscore return that result
// clamped to their range, while the others pass it through check_parse, which refuses trailing
// text except for a one-letter size suffix.
int zul_isspace(int c) { return c == ' ' || (c >= 9 && c <= 13); }
// The cast turns negative values into large ones, so a single comparison rejects both ends.
int zul_isascii(int c) { return static_cast<unsigned>(c) <= 127u; }
int zul_isupper(int c) { return c >= 'A' && c <= 'Z'; }
int zul_islower(int c) { return c >= 'a' && c <= 'z'; }
int zul_isalpha(int c) { return zul_isupper(c) || zul_islower(c); }
int zul_isdigit(int c) { return c >= '0' && c <= '9'; }
int zul_isxdigit(int c) {
  return zul_isdigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
int zul_isprint(int c) { return c >= 32 && c <= 126; }
// Bytes of 0x80 and above pass, so they must arrive as unsigned values; a negative char would be
// refused.
int zul_isprint_utf8(int c) { return c >= 32; }
int zul_tolower(int c) { return zul_isupper(c) ? c + ('a' - 'A') : c; }
int zul_toupper(int c) { return zul_islower(c) ? c - ('a' - 'A') : c; }

char *zul_uppercase(char *s) {
  if (s == nullptr)
    return nullptr;
  for (; *s != '\0'; ++s)
    *s = static_cast<char>(zul_toupper(static_cast<unsigned char>(*s)));
  return s;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Strings

namespace {

inline unsigned char ub(char c) { return static_cast<unsigned char>(c); }

const char *find_first(const char *s, int c) {
  const char ch = static_cast<char>(c);
  for (;; ++s) {
    // Tested before the terminator, so a search for '\0' finds the end of the string instead of
    // failing.
    if (*s == ch)
      return s;
    if (*s == '\0')
      return nullptr;
  }
}

const char *find_last(const char *s, int c) {
  const char ch = static_cast<char>(c);
  const char *found = nullptr;
  for (;; ++s) {
    if (*s == ch)
      found = s;
    if (*s == '\0')
      return found;
  }
}

// Tries each start position in turn, folding both sides when Fold is set. Searching "aab" for "ab"
// fails at start 0 on the second byte and succeeds at start 1. An empty needle matches at once.
template <bool Fold>
const char *find_sub(const char *h, const char *n) {
  if (*n == '\0')
    return h;
  for (; *h != '\0'; ++h) {
    size_t i = 0;
    for (;; ++i) {
      if (n[i] == '\0')
        return h;
      if (h[i] == '\0')
        return nullptr;  // the rest of the haystack is shorter than the needle
      int a = ub(h[i]), b = ub(n[i]);
      if (Fold) {
        a = zul_tolower(a);
        b = zul_tolower(b);
      }
      if (a != b)
        break;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

size_t zul_strlen(const char *s) {
  size_t n = 0;
  while (s[n] != '\0')
    ++n;
  return n;
}

size_t zul_strnlen(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != '\0')
    ++n;
  return n;
}

int zul_strcmp(const char *a, const char *b) {
  for (;; ++a, ++b) {
    // The bytes differ as char but are subtracted as unsigned, so 0x80 and above sort after ASCII
    // even where char is signed.
    if (*a != *b)
      return ub(*a) - ub(*b);
    if (*a == '\0')
      return 0;
  }
}

int zul_strncmp(const char *a, const char *b, size_t n) {
  for (; n > 0; --n, ++a, ++b) {
    if (*a != *b)
      return ub(*a) - ub(*b);
    if (*a == '\0')
      return 0;
  }
  return 0;
}

int zul_strcasecmp(const char *a, const char *b) {
  for (;; ++a, ++b) {
    const int x = zul_tolower(ub(*a)), y = zul_tolower(ub(*b));
    if (x != y)
      return x - y;
    if (x == 0)
      return 0;
  }
}

int zul_strncasecmp(const char *a, const char *b, size_t n) {
  for (; n > 0; --n, ++a, ++b) {
    const int x = zul_tolower(ub(*a)), y = zul_tolower(ub(*b));
    if (x != y)
      return x - y;
    if (x == 0)
      return 0;
  }
  return 0;
}

char *zul_strchr(char *s, int c) { return const_cast<char *>(find_first(s, c)); }
const char *zul_strchrc(const char *s, int c) { return find_first(s, c); }
char *zul_strrchr(char *s, int c) { return const_cast<char *>(find_last(s, c)); }
const char *zul_strrchrc(const char *s, int c) { return find_last(s, c); }
char *zul_strstr(char *h, const char *n) { return const_cast<char *>(find_sub<false>(h, n)); }
const char *zul_strstrc(const char *h, const char *n) { return find_sub<false>(h, n); }
char *zul_strcasestr(char *h, const char *n) { return const_cast<char *>(find_sub<true>(h, n)); }
const char *zul_strcasestrc(const char *h, const char *n) { return find_sub<true>(h, n); }

// Returns the full source length, so a result of size or more means truncation: "hello" into size
// 4 stores "hel" and returns 5. Size 0 writes nothing.
size_t zul_strlcpy(char *dst, const char *src, size_t size) {
  const size_t len = zul_strlen(src);
  if (size > 0) {
    const size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return len;
}

size_t zul_strlcat(char *dst, const char *src, size_t size) {
  const size_t dlen = zul_strnlen(dst, size);
  const size_t slen = zul_strlen(src);
  if (dlen == size)  // no terminator within size: nothing is written
    return size + slen;
  // Cannot wrap, because dlen is below size here. With "ab" in a buffer of 5, room is 2, so
  // appending "cdef" gives "abcd" and returns 6.
  const size_t room = size - dlen - 1;
  const size_t n = slen < room ? slen : room;
  std::memcpy(dst + dlen, src, n);
  dst[dlen + n] = '\0';
  return dlen + slen;
}

// Pads with zeros up to n, but leaves dst without a terminator when src has n or more characters.
char *zul_strncpy(char *dst, const char *src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i] != '\0'; ++i)
    dst[i] = src[i];
  for (; i < n; ++i)
    dst[i] = '\0';
  return dst;
}

char *zul__strdup(const char *s, uint32_t *size, uint32_t flags, const char *file, const char *func,
                  int line) {
  // Zeroed first so that a failed allocation reports size 0; on success the size includes the
  // terminator.
  if (size != nullptr)
    *size = 0;
  const size_t len = zul_strlen(s);
  char *d = static_cast<char *>(_zul_alloc(len + 1, flags, file, func, line));
  if (d == nullptr)
    return nullptr;
  std::memcpy(d, s, len + 1);
  if (size != nullptr)
    *size = static_cast<uint32_t>(len + 1);
  return d;
}

// Invalid arguments give a literal empty string rather than buf, so callers must use the returned
// pointer. src is never modified.
const char *zul_strtrim(const char *src, char *buf, size_t size) {
  if (src == nullptr || buf == nullptr || size == 0)
    return "";
  while (zul_isspace(ub(*src)))
    ++src;
  if (*src == '\0') {
    buf[0] = '\0';
    return buf;
  }
  // Trailing space is cut after the copy, so truncation comes first: "ab cd" with size 4 is copied
  // as "ab " and ends as "ab".
  zul_strlcpy(buf, src, size);
  size_t n = zul_strlen(buf);
  while (n > 0 && zul_isspace(ub(buf[n - 1])))
    --n;
  buf[n] = '\0';
  return buf;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Numbers

namespace {

enum class Kind { U64, S64, S32 };

struct Scan {
  uint64_t magnitude = 0;  // accumulated digits (the limit after an overflow)
  bool neg = false;
  bool overflow = false;
  const char *end = nullptr;
};

// The largest magnitude allowed for each sign. Two's complement has one more negative value, so
// S32 allows 2147483648 with a minus and 2147483647 without.
constexpr uint64_t limit_of(Kind k, bool neg) {
  switch (k) {
  case Kind::U64:
    return UINT64_MAX;
  case Kind::S64:
    return neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  case Kind::S32:
    return neg ? (uint64_t{1} << 31) : (uint64_t{1} << 31) - 1;
  }
  return 0;
}

int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  // Larger than any permitted base, so every other byte, the terminator included, ends the digit
  // loop.
  return 99;
}

Scan scan_number(const char *text, int base, Kind kind) {
  Scan r;
  r.end = text;
  // Bases other than 0 and 2..36 yield no number.
  if (base < 0 || base == 1 || base > 36)
    return r;
  const char *s = text;
  while (zul_isspace(ub(*s)))
    ++s;
  if (*s == '\0')
    return r;
  if (*s == '-' || *s == '+') {
    r.neg = *s == '-';
    ++s;
  }
  if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
    base = 16;
  }
  // The leading zero is not skipped; it counts as an octal digit, so a plain "0" is still a
  // number.
  if (base == 0)
    base = *s == '0' ? 8 : 10;

  const uint64_t limit = limit_of(kind, r.neg);
  // Lets the loop detect overflow before multiplying. For a positive S32 in base 10, cutoff is
  // 214748364 and cutlim is 7, so the last digit of 2147483648 is refused because 8 > 7.
  const uint64_t cutoff = limit / static_cast<uint64_t>(base);
  const uint64_t cutlim = limit % static_cast<uint64_t>(base);
  uint64_t acc = 0;
  bool any = false;
  for (;; ++s) {
    const int d = digit_value(ub(*s));
    if (d >= base)
      break;
    any = true;
    if (r.overflow)
      continue;  // keep consuming digits
    if (acc > cutoff || (acc == cutoff && static_cast<uint64_t>(d) > cutlim)) {
      r.overflow = true;
      acc = limit;
      continue;
    }
    acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // Text such as "-" or "0x" has no digits: the sign is forgotten and end returns to the start of
  // text.
  if (!any)
    return Scan{0, false, false, text};
  r.magnitude = acc;
  r.end = s;
  // An overflow that ran to the end of the text reports the last digit as
  // its end, so that the checking parsers always refuse it.
  if (r.overflow && *s == '\0')
    r.end = s - 1;
  return r;
}

// The value a scanner answers, as a 64-bit two's-complement pattern.
uint64_t scan_result(const Scan &r, Kind kind) {
  if (r.overflow) {
    if (kind == Kind::U64)
      return UINT64_MAX;
    return r.neg ? (0 - r.magnitude) : r.magnitude;  // signed minimum or maximum
  }
  // Unsigned negation wraps, so "-1" scanned as U64 yields UINT64_MAX.
  return r.neg ? 0 - r.magnitude : r.magnitude;
}

// Checking parse shared by the three widths. value_out receives the value as
// a two's-complement 64-bit pattern (already stored by the caller's wrapper).
int check_parse(const char *text, int base, Kind kind, uint64_t *value) {
  if (text == nullptr || *text == '\0') {
    return ZULN_INVAL;
  }
  // The value is stored before the tail is checked, so a refused "12xy" still leaves 12 behind.
  const Scan r = scan_number(text, base, kind);
  uint64_t v = scan_result(r, kind);
  *value = v;

  const char *rest = r.end;
  // Looking at two characters is enough to tell no tail, a single suffix letter and anything
  // longer apart.
  const size_t after = zul_strnlen(rest, 2);
  if (after > 1)
    return ZULN_INVAL;
  const bool is_limit = kind == Kind::U64
                            ? v == UINT64_MAX
                            : (v == limit_of(kind, false) ||
                               (kind == Kind::S64 ? v == (uint64_t{1} << 63)
                                                  : v == (0 - (uint64_t{1} << 31))));
  // An overflow comes back as the limit with one character left, so this refuses it. It also
  // refuses a lone letter, which scans as 0, and with it a suffix on a true zero or limit.
  if (after == 1 && (v == 0 || is_limit))
    return ZULN_INVAL;
  if (after == 0)
    return 0;

  int steps;
  // A suffix that is a digit in the given base never gets here: "1B" in base 16 is simply 27.
  switch (zul_toupper(ub(*rest))) {
  case 'B': steps = 0; break;
  case 'K': steps = 1; break;
  case 'M': steps = 2; break;
  case 'G': steps = 3; break;
  case 'T': steps = 4; break;
  case 'P': steps = 5; break;
  case 'E': steps = 6; break;
  default: return ZULN_INVAL;
  }
  // Signed values are multiplied as magnitudes.
  const bool neg = kind != Kind::U64 && r.neg;
  uint64_t mag = neg ? 0 - v : v;
  uint64_t step_limit;
  switch (kind) {
  // Each bound is the type's limit divided by 1024. For S32, "2G" reaches 2097152 after two steps
  // and exceeds 2097151, so it is refused; "-2G" is allowed one more and gives exactly the
  // minimum.
  case Kind::U64: step_limit = (uint64_t{1} << 54) - 1; break;
  case Kind::S64: step_limit = neg ? (uint64_t{1} << 53) : (uint64_t{1} << 53) - 1; break;
  case Kind::S32:
  default: step_limit = neg ? (uint64_t{1} << 21) : (uint64_t{1} << 21) - 1; break;
  }
  for (int i = 0; i < steps; ++i) {
    if (mag > step_limit)
      return ZULN_INVAL;
    mag *= 1024;
  }
  *value = neg ? 0 - mag : mag;
  return 0;
}

}  // namespace

extern "C" {

uint64_t _zul_strtou64(const char *text, char **end, int base) {
  const Scan r = scan_number(text, base, Kind::U64);
  if (end != nullptr)
    *end = const_cast<char *>(r.end);
  return scan_result(r, Kind::U64);
}

int64_t _zul_strto64(const char *text, char **end, int base) {
  const Scan r = scan_number(text, base, Kind::S64);
  if (end != nullptr)
    *end = const_cast<char *>(r.end);
  return static_cast<int64_t>(scan_result(r, Kind::S64));
}

int32_t _zul_strto32(const char *text, char **end, int base) {
  const Scan r = scan_number(text, base, Kind::S32);
  if (end != nullptr)
    *end = const_cast<char *>(r.end);
  // Going through int64_t keeps the sign of the 64-bit pattern before it is narrowed; clamping has
  // already brought it into range.
  return static_cast<int32_t>(static_cast<int64_t>(scan_result(r, Kind::S32)));
}

int zul_strtou64(const char *text, int base, uint64_t *value) {
  uint64_t v = 0;
  const int rc = check_parse(text, base, Kind::U64, &v);
  // *value is written even when parsing fails, except for null or empty text, so callers must test
  // the return code.
  if (text != nullptr && *text != '\0')
    *value = v;
  return rc;
}

int zul_strto64(const char *text, int base, int64_t *value) {
  uint64_t v = 0;
  const int rc = check_parse(text, base, Kind::S64, &v);
  if (text != nullptr && *text != '\0')
    *value = static_cast<int64_t>(v);
  return rc;
}

int zul_strto32(const char *text, int base, int32_t *value) {
  uint64_t v = 0;
  const int rc = check_parse(text, base, Kind::S32, &v);
  if (text != nullptr && *text != '\0')
    *value = static_cast<int32_t>(static_cast<int64_t>(v));
  return rc;
}

int zul_strtou32(const char *text, int base, uint32_t *value) {
  uint64_t v = 0;
  const int rc = zul_strtou64(text, base, &v);
  if (rc != 0)
    return rc;
  // Negative input mostly ends here: "-1" wraps to UINT64_MAX in the 64-bit parse. On any failure
  // *value stays untouched.
  if (v > UINT32_MAX)
    return ZULN_INVAL;
  *value = static_cast<uint32_t>(v);
  return 0;
}

uint16_t zul_bytes2units(uint64_t value, const char **unit) {
  static const char *const units[] = {"", "K", "M", "G", "T", "P", "E"};
  size_t u = 0;
  bool round_up = false;
  // Divides until at most four digits remain or the units run out. 20000000 becomes 19531 and then
  // 19, with unit "M".
  while (value > 9999 && u + 1 < sizeof units / sizeof units[0]) {
    // Only the remainder of the last division decides the rounding: 10000 leaves 784, so 9 is
    // raised to 10 with unit "K".
    round_up = (value % 1024) > 511;
    value >>= 10;
    ++u;
  }
  if (round_up)
    ++value;
  if (unit != nullptr)
    *unit = units[u];
  // Fits in 16 bits: the loop leaves at most 9999, rounding adds one, and even UINT64_MAX comes
  // out as 16 with unit "E".
  return static_cast<uint16_t>(value);
}

}  // extern "C"
