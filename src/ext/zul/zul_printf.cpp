// The runtime's formatter engine and the functions around it: bounded
// formatting, formatting into a new allocation, the console printers and the
// table of run-time conversion handlers.
#include "zul/zul_printf.h"

#include <atomic>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>

#include "zul/zul_base.h"
#include "zul/zul_notice.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

namespace {

// Indexed by digit value, and its 36 entries are why zul_kvprintf and bitfield_out only accept
// bases from 2 to 36.
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kNullText[] = "(null)";

// ---------------------------------------------------------------------------
// Handler slots. Registration is meant for start-up and shut-down; the
// fields are atomic so that a late registration never races a formatter.

struct Slot {
  // 0 marks a free slot. The letter is what publishes the slot: it is stored after the handler on
  // registration and cleared before it on removal.
  std::atomic<int> letter{0};
  std::atomic<zul_format_handler> handler{nullptr};
};
Slot g_slots[ZUL_FORMATTER_SLOTS];

// Letters that zul_register_formatter accepts. The modifiers h, j, l, t and z are left out because
// zul_kvprintf consumes them before it picks a conversion.
constexpr char kRegistrable[] = "ABCEFGHIJKLMOPQRUVWYZaefgkmqvw";

// Returns null both when no slot has the letter and when a slot is being cleared between the two
// loads. The acquire load of the letter pairs with the release store in zul_register_formatter, so
// a reader that sees the letter also sees the handler stored before it.
zul_format_handler find_handler(int letter) {
  for (Slot &s : g_slots)
    if (s.letter.load(std::memory_order_acquire) == letter)
      return s.handler.load(std::memory_order_acquire);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Memory of one conversion, freed when the conversion has been printed.

struct ConvBuffer {
  char *p = nullptr;
  // Kept beside the pointer because zul_free needs the size of the block as well.
  uint64_t size = 0;
  ConvBuffer() = default;
  // Copying is ruled out because two objects holding the same block would both free it.
  ConvBuffer(const ConvBuffer &) = delete;
  ConvBuffer &operator=(const ConvBuffer &) = delete;
  ~ConvBuffer() { reset(); }
  // Frees the previous block first, so the handler retry loop holds one block at a time and any
  // pointer from an earlier call is dead.
  char *alloc(uint64_t n) {
    reset();
    p = static_cast<char *>(zul_alloc(n, ZULM_SLEEP | ZULM_PAGE));
    size = n;
    return p;
  }
  // Takes over a block that another routine allocated. The n given here is later passed to
  // zul_free, so it must be the allocation size, not the text length.
  void adopt(char *q, uint64_t n) {
    reset();
    p = q;
    size = n;
  }
  void reset() {
    if (p != nullptr)
      zul_free(p, size);
    p = nullptr;
    size = 0;
  }
};

// ---------------------------------------------------------------------------
// Output sink: a character callback, or a buffer written without bound.

struct Sink {
  zul_kvprintf_func func;
  void *arg;
  // Used only without a callback, when the argument itself is the output buffer. No terminator is
  // written to it, so the caller has to add one and make sure there is room for everything.
  char *buf;
  // Counts each character produced, even one that the callback drops. The measuring passes with a
  // zero-sized buffer depend on this.
  unsigned count = 0;

  Sink(zul_kvprintf_func f, void *a) : func(f), arg(a), buf(f ? nullptr : static_cast<char *>(a)) {}
  void put(int c) {
    if (func != nullptr)
      func(c, arg);
    else
      *buf++ = static_cast<char>(c);
    ++count;
  }
  // A zero or negative n prints nothing, so callers can pass width minus length without checking
  // the sign.
  void repeat(int c, long n) {
    for (; n > 0; --n)
      put(c);
  }
  // Bytes go out as unsigned char, so a byte of 0x80 or more reaches the callback as a positive
  // number.
  void text(const char *s) {
    for (; *s != '\0'; ++s)
      put(static_cast<unsigned char>(*s));
  }
};

// Conversion state, reset at each '%'.
struct Spec {
  bool alt = false;
  bool left = false;
  // Read only by the 'r' conversion, where it selects a signed argument; no plus sign is ever
  // printed.
  bool sign = false;
  // Tells a missing precision from a precision of 0: "%s" prints the whole text, "%.s" prints none
  // of it.
  bool dot = false;
  char pad = ' ';
  int width = 0;
  int precision = 0;
  int h = 0;  // 1: short, 2: char
  int l = 0;  // 1: long, 2: long long
  bool j = false, t = false, z = false;
};

enum class Len { Int, Char, Short, Long, LLong, Intmax, Ptrdiff, Size };

// Width of an integer argument: j, t, l, ll, z, h, hh, else int. Three or
// more 'l' take no part.
Len pick_length(const Spec &s) {
  // The order of these tests settles mixed modifiers, so "%hjd" reads an intmax_t.
  if (s.j)
    return Len::Intmax;
  if (s.t)
    return Len::Ptrdiff;
  if (s.l == 1)
    return Len::Long;
  if (s.l == 2)
    return Len::LLong;
  if (s.z)
    return Len::Size;
  if (s.h == 1)
    return Len::Short;
  if (s.h >= 2)
    return Len::Char;
  return Len::Int;
}

bool needs_escape(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '%' || c == '\\';
}

char escape_letter(unsigned char c) {
  switch (c) {
  case '\t': return 't';
  case '\n': return 'n';
  case '\r': return 'r';
  default: return static_cast<char>(c);  // '"', '%' and '\\' follow their escape character
  }
}

// String output: precision, alternate (escaped) form and padding.
void string_out(Sink &o, const Spec &sp, const char *p) {
  if (p == nullptr)
    p = kNullText;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(p);
  size_t taken = 0;
  size_t outlen = 0;
  // The text is measured before anything is printed, because right alignment needs the padding
  // first. An escaped character counts as two columns.
  if (!sp.dot) {
    for (; s[taken] != '\0'; ++taken)
      outlen += (sp.alt && needs_escape(s[taken])) ? 2 : 1;
  } else {
    // The precision limits the characters printed, not those read, and an escape pair is never
    // split: "%#.2s" on an 'a' followed by a newline prints only the 'a', since the pair would
    // make three. The limit is tested before the next byte is read, so a text without terminator
    // works if the precision covers it.
    const size_t limit = static_cast<size_t>(sp.precision);
    while (outlen < limit && s[taken] != '\0') {
      const size_t w = (sp.alt && needs_escape(s[taken])) ? 2 : 1;
      if (outlen + w > limit)
        break;
      outlen += w;
      ++taken;
    }
  }
  const long padn = static_cast<long>(sp.width) - static_cast<long>(outlen);
  if (!sp.left)
    o.repeat(sp.pad, padn);
  for (size_t i = 0; i < taken; ++i) {
    const unsigned char c = s[i];
    if (sp.alt && needs_escape(c)) {
      // A percent sign is doubled, while the other special characters get a backslash.
      o.put(c == '%' ? '%' : '\\');
      o.put(escape_letter(c));
    } else {
      o.put(c);
    }
  }
  if (sp.left)
    o.repeat(sp.pad, padn);
}

// Number output in the given base (d i u o x X y r p).
void number_out(Sink &o, const Spec &sp, uint64_t mag, bool neg, unsigned base) {
  // Digits are produced lowest first and printed backwards. The longest case, 64 bits in base 2,
  // needs 64 places.
  char digits[72];
  int nd = 0;
  do {
    digits[nd++] = kDigits[mag % base];
    mag /= base;
  } while (mag != 0);
  // Zero gets no prefix, so "%#x" of 0 prints "0". The digits are examined because mag has been
  // divided down to 0 by now.
  const bool nonzero = !(nd == 1 && digits[0] == '0');
  long n = nd;
  if (sp.alt && nonzero && base == 8)
    n += 1;
  if (sp.alt && nonzero && base == 16)
    n += 2;
  if (neg)
    n += 1;
  // n holds the digits, the prefix and the sign, so the width covers all of them.
  const long padn = static_cast<long>(sp.width) - n;
  if (!sp.left && sp.pad == ' ')
    o.repeat(' ', padn);
  if (neg)
    o.put('-');
  if (sp.alt && nonzero) {
    if (base == 8) {
      o.put('0');
    } else if (base == 16) {
      o.put('0');
      o.put('x');
    }
  }
  // Space padding went out before the sign and prefix, but zero padding belongs between them and
  // the digits: "%06d" of -42 gives "-00042" and "%#06x" of 26 gives "0x001a".
  if (!sp.left && sp.pad == '0')
    o.repeat('0', padn);
  while (nd > 0)
    o.put(digits[--nd]);
  if (sp.left)
    o.repeat(sp.pad, padn);
}

// The C locale, so that e, f and g never follow the application's locale.
locale_t c_locale() {
  // Created once, on first use, and kept for the life of the process. If newlocale fails it stays
  // null and float_out works in whatever locale is current.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Floating form: the platform's formatter in the C locale; width and
// precision reach it only when non-zero.
void float_out(Sink &o, const Spec &sp, int conv, double v) {
  char out[80];
  const int w = sp.width, p = sp.precision;
  // Bit 1 stands for a width and bit 0 for a precision. Each combination has its own format
  // string, so an absent precision leaves the platform's default in force.
  const int mode = (w != 0 ? 2 : 0) | (p != 0 ? 1 : 0);
  const locale_t loc = c_locale();
  // uselocale switches the calling thread only, and the old locale must be put back before
  // returning, or the application's own formatting on this thread would change.
  const locale_t old = loc != static_cast<locale_t>(nullptr) ? uselocale(loc) : nullptr;
  int n = 0;
  switch (conv) {
  case 'e':
    switch (mode) {
    case 3: n = snprintf(out, sizeof out, "%*.*e", w, p, v); break;
    case 2: n = snprintf(out, sizeof out, "%*e", w, v); break;
    case 1: n = snprintf(out, sizeof out, "%.*e", p, v); break;
    default: n = snprintf(out, sizeof out, "%e", v); break;
    }
    break;
  case 'f':
    switch (mode) {
    case 3: n = snprintf(out, sizeof out, "%*.*f", w, p, v); break;
    case 2: n = snprintf(out, sizeof out, "%*f", w, v); break;
    case 1: n = snprintf(out, sizeof out, "%.*f", p, v); break;
    default: n = snprintf(out, sizeof out, "%f", v); break;
    }
    break;
  default:
    switch (mode) {
    case 3: n = snprintf(out, sizeof out, "%*.*g", w, p, v); break;
    case 2: n = snprintf(out, sizeof out, "%*g", w, v); break;
    case 1: n = snprintf(out, sizeof out, "%.*g", p, v); break;
    default: n = snprintf(out, sizeof out, "%g", v); break;
    }
    break;
  }
  if (old != nullptr)
    uselocale(old);
  if (n < 0)
    out[0] = '\0';
  o.text(out);
}

// Bit-field form: the value in the description's base, then the names of
// the set bits in angle brackets.
void bitfield_out(Sink &o, uint32_t v, const char *desc) {
  if (desc == nullptr) {
    o.text(kNullText);
    return;
  }
  const unsigned char *d = reinterpret_cast<const unsigned char *>(desc);
  // The first byte of the description is the base as a raw value, not as a digit character. Values
  // outside 2 to 36 fall back to decimal.
  unsigned base = *d;
  if (base < 2 || base > 36)
    base = 10;
  Spec plain;
  number_out(o, plain, v, false, base);
  if (*d == '\0' || v == 0)
    return;
  bool any = false;
  for (++d; *d != '\0';) {
    // Each entry is one byte with a bit number, 1 being the lowest bit, followed by its name. Bit
    // numbers reach at most 32, the code of a space, so a byte of that value or below ends the
    // name before it. With the description "\20\1ON\3RUN" the value 5 prints "5<ON,RUN>".
    const unsigned bit = *d++;
    if (bit >= 1 && bit <= 32 && (v & (uint32_t{1} << (bit - 1))) != 0) {
      o.put(any ? ',' : '<');
      any = true;
      for (; *d > ' '; ++d)
        o.put(*d);
    } else {
      // The name of a clear bit still has to be skipped, or its letters would be read as bit
      // numbers.
      while (*d > ' ')
        ++d;
    }
  }
  if (any)
    o.put('>');
}

// Prints width bytes, or 16 if no width was given, as two hex digits each, with the separator
// between bytes but not after the last. The source must have that many readable bytes. Three bytes
// with ":" look like "0a:ff:10".
void hexdump_out(Sink &o, const unsigned char *p, int width, const char *sep) {
  if (p == nullptr) {
    o.text(kNullText);
    return;
  }
  if (sep == nullptr)
    sep = "";
  const int n = width != 0 ? width : 16;
  for (int i = 0; i < n; ++i) {
    o.put(kDigits[p[i] >> 4]);
    o.put(kDigits[p[i] & 0xf]);
    if (i + 1 < n)
      o.text(sep);
  }
}

// Tests before multiplying so the int never overflows. With a 32-bit int, 214748364 followed by 7
// gives exactly INT_MAX, and followed by 8 it is held at INT_MAX.
int saturating_digit(int acc, int d) {
  if (acc > (INT_MAX - d) / 10)
    return INT_MAX;
  return acc * 10 + d;
}

}  // namespace

extern "C" {

// Copies plain text to the sink and, at each '%', collects modifiers into a fresh Spec until a
// conversion letter arrives, then hands the argument to the matching output function. It works on
// a copy of the argument list, so the caller's list is not advanced. The radix serves only 'r'.
// The result is the number of characters produced, whether or not the callback kept them.
int zul_kvprintf(const char *fmt, zul_kvprintf_func func, void *arg, int radix, va_list ap0) {
  va_list ap;
  va_copy(ap, ap0);
  if (fmt == nullptr)
    fmt = "(fmt null)\n";
  if (radix < 2 || radix > 36)
    radix = 10;
  Sink o(func, arg);
  const unsigned char *f = reinterpret_cast<const unsigned char *>(fmt);

  for (;;) {
    while (*f != '%') {
      if (*f == '\0')
        goto done;
      o.put(*f++);
    }
    // Remembered so that an unfinished or unknown conversion can be printed as written.
    const unsigned char *percent = f++;
    Spec sp;
    // A modifier uses continue to fetch the next character, while a conversion letter breaks out
    // of the first switch into the second. Modifiers are therefore accepted in any order, and a
    // later width or precision replaces an earlier one.
    for (;;) {
      const int c = *f++;
      switch (c) {
      case '.':
        sp.dot = true;
        continue;
      case '#':
        sp.alt = true;
        continue;
      case '+':
        sp.sign = true;
        continue;
      case '-':
        sp.left = true;
        continue;
      case '0':
        // Only a leading zero gets here, since zeros inside a number such as 10 are taken by the
        // digit loop below. Before the dot it is the padding flag, after it a digit of the
        // precision.
        if (!sp.dot)
          sp.pad = '0';
        else
          sp.precision = saturating_digit(sp.precision, 0);
        continue;
      case '1': case '2': case '3': case '4': case '5':
      case '6': case '7': case '8': case '9': {
        int n = c - '0';
        while (*f >= '0' && *f <= '9')
          n = saturating_digit(n, *f++ - '0');
        if (sp.dot)
          sp.precision = n;
        else
          sp.width = n;
        continue;
      }
      case '*': {
        int v = va_arg(ap, int);
        if (!sp.dot) {
          // A negative width toggles the alignment and counts by its magnitude. INT_MIN has no
          // positive counterpart in an int, so it becomes INT_MAX.
          if (v < 0) {
            sp.left = !sp.left;
            v = v == INT_MIN ? INT_MAX : -v;
          }
          sp.width = v;
        } else if (v < 0) {
          // A negative precision counts as none.
          sp.dot = false;
          sp.precision = 0;
        } else {
          sp.precision = v;
        }
        continue;
      }
      case 'h':
        // Stops at 2, so further h modifiers still mean char.
        if (sp.h < 2)
          ++sp.h;
        continue;
      case 'l':
        ++sp.l;
        continue;
      case 'j':
        sp.j = true;
        continue;
      case 't':
        sp.t = true;
        continue;
      case 'z':
        sp.z = true;
        continue;
      default:
        break;
      }

      // The conversion ends here; c is its letter.
      switch (c) {
      case '\0':
        // The format ended inside a conversion: print it as it stands.
        for (const unsigned char *q = percent; q < f - 1; ++q)
          o.put(*q);
        // f is already past the terminator, so returning to the outer loop would read beyond the
        // format.
        goto done;

      case '%':
        o.put('%');
        break;

      case 'c':
        o.put(static_cast<unsigned char>(va_arg(ap, int)));
        break;

      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'y': case 'r': {
        // 'y' is signed hexadecimal, so -26 prints as "-1a". 'r' prints in the caller's radix and
        // is unsigned unless '+' was given.
        const bool is_signed = c == 'd' || c == 'i' || c == 'y' || (c == 'r' && sp.sign);
        unsigned base = 10;
        if (c == 'o')
          base = 8;
        else if (c == 'x' || c == 'X' || c == 'y')
          base = 16;
        else if (c == 'r')
          base = static_cast<unsigned>(radix);
        uint64_t mag;
        bool neg = false;
        // The length must match what the caller passed, because it decides how much va_arg takes,
        // and a mismatch would upset the arguments after it. Short and char values arrive promoted
        // to int and are cut back here: "%hd" of 65537 prints 1, and "%hhu" of 300 prints 44.
        const Len len = pick_length(sp);
        if (is_signed) {
          int64_t v;
          switch (len) {
          case Len::Intmax: v = va_arg(ap, intmax_t); break;
          case Len::Ptrdiff: v = va_arg(ap, ptrdiff_t); break;
          case Len::Long: v = va_arg(ap, long); break;
          case Len::LLong: v = va_arg(ap, long long); break;
          case Len::Size: v = static_cast<int64_t>(va_arg(ap, size_t)); break;
          case Len::Short: v = static_cast<short>(va_arg(ap, int)); break;
          case Len::Char: v = static_cast<signed char>(va_arg(ap, int)); break;
          default: v = va_arg(ap, int); break;
          }
          neg = v < 0;
          // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64_t,
          // where a signed negation would overflow.
          mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        } else {
          switch (len) {
          case Len::Intmax: mag = va_arg(ap, uintmax_t); break;
          case Len::Ptrdiff: mag = static_cast<uint64_t>(va_arg(ap, ptrdiff_t)); break;
          case Len::Long: mag = va_arg(ap, unsigned long); break;
          case Len::LLong: mag = va_arg(ap, unsigned long long); break;
          case Len::Size: mag = va_arg(ap, size_t); break;
          case Len::Short: mag = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case Len::Char: mag = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          default: mag = va_arg(ap, unsigned); break;
          }
        }
        number_out(o, sp, mag, neg, base);
        break;
      }

      case 'p': {
        const void *p = va_arg(ap, void *);
        // Without a width the 0x prefix is implied; with one it appears only if '#' was given. A
        // null pointer prints "0", since number_out gives zero no prefix.
        if (sp.width == 0)
          sp.alt = true;
        number_out(o, sp, reinterpret_cast<uintptr_t>(p), false, 16);
        break;
      }

      case 'n': {
        void *p = va_arg(ap, void *);
        // Stores the number of characters produced so far and prints nothing. The target must be
        // as wide as the store: eight bytes for j, t, l, ll and z, two for h, one for hh,
        // otherwise four.
        switch (pick_length(sp)) {
        case Len::Intmax: case Len::Ptrdiff: case Len::Long: case Len::LLong: case Len::Size:
          *static_cast<int64_t *>(p) = o.count;
          break;
        case Len::Short:
          *static_cast<int16_t *>(p) = static_cast<int16_t>(o.count);
          break;
        case Len::Char:
          *static_cast<int8_t *>(p) = static_cast<int8_t>(o.count);
          break;
        default:
          *static_cast<int32_t *>(p) = static_cast<int32_t>(o.count);
          break;
        }
        break;
      }

      case 's':
        string_out(o, sp, va_arg(ap, const char *));
        break;

      case 'b': {
        // Two arguments are taken, and the value has to be fetched before its description.
        const uint32_t v = va_arg(ap, unsigned);
        const char *desc = va_arg(ap, const char *);
        bitfield_out(o, v, desc);
        break;
      }

      case 'D': {
        const unsigned char *p = va_arg(ap, const unsigned char *);
        const char *sep = va_arg(ap, const char *);
        hexdump_out(o, p, sp.width, sep);
        break;
      }

      case 'e': case 'f': case 'g':
        float_out(o, sp, c, va_arg(ap, double));
        break;

      case 'B': case 'E': {
        // The width is the number of source bytes.
        const unsigned char *p = va_arg(ap, const unsigned char *);
        const size_t n = static_cast<size_t>(sp.width);
        // Cleared because string_out would otherwise pad the encoded text to the byte count.
        sp.width = 0;
        // Null with a count prints "(null)"; null with a count of 0 is treated as empty input and
        // goes on to the encoder.
        if (p == nullptr && n != 0) {
          string_out(o, sp, nullptr);
          break;
        }
        ConvBuffer cb;
        if (c == 'B') {
          // The first call, without a buffer, only measures; the second writes into a block with
          // one more byte for the terminator.
          const size_t len = zul_escape_string(p, n, nullptr, 0);
          zul_escape_string(p, n, cb.alloc(len + 1), len + 1);
        } else {
          uint32_t size = 0;
          char *text = zul_base64_encode(p, static_cast<uint32_t>(n), &size);
          if (text != nullptr)
            cb.adopt(text, size);
        }
        string_out(o, sp, cb.p != nullptr ? cb.p : "");
        break;
      }

      case 'R': {
        const char *text = va_arg(ap, const char *);
        if (text == nullptr) {
          string_out(o, sp, nullptr);
          break;
        }
        // The precision counts source bytes (never beyond the terminator);
        // the encoded text is printed whole.
        const size_t n = sp.precision != 0 ? zul_strnlen(text, static_cast<size_t>(sp.precision))
                                           : zul_strlen(text);
        uint32_t size = 0;
        ConvBuffer cb;
        cb.adopt(zul_urlencode(text, static_cast<uint32_t>(n), &size), size);
        sp.dot = false;
        sp.precision = 0;
        string_out(o, sp, cb.p);
        break;
      }

      case 'N': {
        zul_iop *iop = va_arg(ap, zul_iop *);
        char *text = nullptr;
        size_t size = 0;
        // The rendered text goes back through zul_iop_render_free with the size reported here,
        // which is why no ConvBuffer holds it. If the text stays null, string_out prints "(null)".
        zul_iop_render(iop, &text, &size);
        string_out(o, sp, text);
        if (text != nullptr)
          zul_iop_render_free(text, size);
        break;
      }

      case 'T': {
        const zultimestamp *ts = va_arg(ap, const zultimestamp *);
        zultimestamp now;
        std::memset(&now, 0, sizeof now);
        // A null timestamp means the current time, in local time if '#' was given. ts then points
        // at now, so now has to live until the text is printed.
        if (ts == nullptr) {
          if (sp.alt)
            zultimestamp_localnow(&now);
          else
            zultimestamp_now(&now);
          ts = &now;
        }
        // Any number of l modifiers selects the RFC 1123 date.
        if (sp.l > 0) {
          char *text = nullptr;
          uint32_t size = 0;
          ConvBuffer cb;
          if (zultimestamp_torfc1123date(ts, &text, &size) == 0 && text != nullptr)
            cb.adopt(text, size);
          string_out(o, sp, cb.p != nullptr ? cb.p : "");
        } else {
          char buf[80];
          // Ended in advance so that an empty text is printed if nothing gets written.
          buf[0] = '\0';
          zultimestamp_string(ts, buf, sizeof buf);
          string_out(o, sp, buf);
        }
        break;
      }

      default: {
        // Any other letter takes one pointer-sized argument.
        void *argp = va_arg(ap, void *);
        // The argument was taken before this lookup, so the conversions that follow stay in step
        // even when the letter has no handler and is printed as written.
        const zul_format_handler handler = find_handler(c);
        if (handler == nullptr) {
          for (const unsigned char *q = percent; q < f; ++q)
            o.put(*q);
          break;
        }
        ConvBuffer cb;
        size_t size = 4096;
        // On entry len tells the handler the buffer size; on return it holds the text length
        // without terminator. A 5000-character text reports 5000 against 4096 and is fetched again
        // with 5001 bytes. The loop ends only when the reported length is below the size, so a
        // handler must always set it.
        size_t len = size;
        handler(argp, cb.alloc(size), &len);
        while (len >= size) {
          // The text and its terminator did not fit: again with room for both.
          size = len + 1;
          len = size;
          handler(argp, cb.alloc(size), &len);
        }
        // Bounds the text at the end of the block even if the handler did not terminate it.
        cb.p[size - 1] = '\0';
        string_out(o, sp, cb.p);
        break;
      }
      }
      break;  // conversion printed: back to plain characters
    }
  }

done:
  va_end(ap);
  return static_cast<int>(o.count);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Bounded formatting and allocation

namespace {

struct Bounded {
  char *pos;
  // Bytes left, including the one reserved for the terminator.
  size_t room;
};

// Drops characters once only the terminator's byte is left. With a size of 4, "hello" stores "hel"
// and pos ends on the fourth byte, while the engine still counts 5.
void bounded_put(int c, void *arg) {
  Bounded *b = static_cast<Bounded *>(arg);
  if (b->room >= 2) {
    *b->pos++ = static_cast<char>(c);
    --b->room;
  }
}

// Console printing shared by standard output and standard error.
int console_print(FILE *stream, uint32_t flags, const char *fmt, va_list ap) {
  // An argument list can be walked only once, so the measuring and the printing pass each get
  // their own copy.
  va_list measure;
  va_copy(measure, ap);
  const int len = zul_vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  char local[64];
  char *buf = local;
  size_t size = sizeof local;
  // 63 characters and the terminator just fill the local buffer; anything longer needs an
  // allocation. If that fails, nothing is printed and the result is -1.
  if (len > 63) {
    size = static_cast<size_t>(len) + 1;
    buf = static_cast<char *>(zul_alloc(size, flags));
    if (buf == nullptr)
      return -1;
  }
  va_list again;
  va_copy(again, ap);
  zul_vsnprintf(buf, size, fmt, again);
  va_end(again);
  // Printed through "%s" because the finished text may itself contain percent signs.
  fprintf(stream, "%s", buf);
  if (buf != local)
    zul_free(buf, size);
  return len;
}

}  // namespace

extern "C" {

// Returns the full length of the text, not the part stored, so a result of size or more means it
// was cut. A null buffer is allowed with size 0, as nothing is written then, not even the
// terminator.
int zul_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
  Bounded b{buf, size};
  const int n = zul_kvprintf(fmt, bounded_put, &b, 10, ap);
  if (size >= 1)
    *b.pos = '\0';
  return n;
}

int zul_snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = zul_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// Measures, allocates, then formats again into the new block. The caller owns the block, and *size
// receives its allocation size, terminator included, which is what zul_free needs.
int zul_vasprintf(char **ret, uint32_t *size, const char *fmt, va_list ap) {
  if (size != nullptr)
    *size = 0;
  va_list measure;
  va_copy(measure, ap);
  const int len = zul_vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  const size_t alloc = static_cast<size_t>(len) + 1;
  char *text = static_cast<char *>(zul_alloc(alloc, ZULM_SLEEP | ZULM_PAGE));
  va_list again;
  va_copy(again, ap);
  const int n = zul_vsnprintf(text, alloc, fmt, again);
  va_end(again);
  *ret = text;
  if (size != nullptr)
    *size = static_cast<uint32_t>(alloc);
  // A conversion whose text changed between the two passes (the current
  // time, a chain another thread is adding to) is cut to the allocation.
  return n < len ? n : len;
}

int zul_asprintf(char **ret, uint32_t *size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = zul_vasprintf(ret, size, fmt, ap);
  va_end(ap);
  return n;
}

int zul_vprintf(const char *fmt, va_list ap) {
  return console_print(stdout, ZULM_NOSLEEP | ZULM_PAGE, fmt, ap);
}

int zul_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = zul_vprintf(fmt, ap);
  va_end(ap);
  return n;
}

int zul_vprintef(const char *fmt, va_list ap) { return console_print(stderr, ZULM_NOSLEEP, fmt, ap); }

int zul_printef(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = zul_vprintef(fmt, ap);
  va_end(ap);
  return n;
}

// ---------------------------------------------------------------------------
// Handler registration

int zul_register_formatter(zul_iop *iop, int letter, zul_format_handler handler) {
  // The range test must come first: strchr finds the terminator when asked for 0, so letter 0
  // would pass, although it marks a free slot.
  if (letter <= 0 || letter > 0x7f || std::strchr(kRegistrable, letter) == nullptr)
    return zul_iop_addnotice(iop, nullptr, ZULN_INVALARG, __FILE__, __LINE__, __func__,
                             "invalid format character 0x%x", letter);
  if (handler == nullptr)
    return zul_iop_addnotice(iop, nullptr, ZULN_INVALARG, __FILE__, __LINE__, __func__,
                             "handler is null for 0x%x", letter);
  // A letter holds one handler at a time, and the existing one has to be unregistered before it
  // can be replaced.
  for (Slot &s : g_slots)
    if (s.letter.load(std::memory_order_acquire) == letter)
      return zul_iop_addnotice(iop, nullptr, ZULN_EXIST, __FILE__, __LINE__, __func__,
                               "handler already exists for 0x%x", letter);
  for (Slot &s : g_slots) {
    if (s.letter.load(std::memory_order_acquire) == 0) {
      // The handler goes in before the letter, so a formatter that finds the letter also finds its
      // handler.
      s.handler.store(handler, std::memory_order_release);
      s.letter.store(letter, std::memory_order_release);
      return 0;
    }
  }
  return zul_iop_addnotice(iop, nullptr, ZULN_NOSPC, __FILE__, __LINE__, __func__,
                           "too many registered handlers");
}

int zul_unregister_formatter(zul_iop *iop, int letter) {
  for (Slot &s : g_slots) {
    // Without the test for 0, letter 0 would match a free slot and report success.
    if (letter != 0 && s.letter.load(std::memory_order_acquire) == letter) {
      // Clearing the letter first makes new lookups miss the slot. A formatter that has already
      // fetched the handler may still call it after this function returns.
      s.letter.store(0, std::memory_order_release);
      s.handler.store(nullptr, std::memory_order_release);
      return 0;
    }
  }
  return zul_iop_addnotice(iop, nullptr, ZULN_NOENT, __FILE__, __LINE__, __func__,
                           "no such handler for 0x%x", letter);
}

}  // extern "C"

// Nothing to do at run time, because the slots start out free through their static initializers.
void _zul_printf_init(void) {}
