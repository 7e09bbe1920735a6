// Template JSON writer and reader, JSON string escaping and the token value
// routines.
#include "util/json.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "zul/zul_base.h"
#include "zul/zul_string.h"

namespace {

// The C locale, made once; strtod_l with it never looks at the
// application's locale.
locale_t c_locale() {
	static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
	return loc;
}

// Raw text of a token, or an empty view for a token without valid bounds.
std::string_view token_text(const char *text, const jsmntok_t *tok) {
	// The parser marks an unset bound with a negative number; an empty view lets callers go on
	// without testing for it.
	if (text == nullptr || tok == nullptr || tok->start < 0 || tok->end < tok->start)
		return {};
	return std::string_view(text + tok->start, static_cast<size_t>(tok->end - tok->start));
}

// Copies at most max characters of a token into buf (max + 1 bytes), terminated.
void token_copy(std::string_view raw, char *buf, size_t max) {
	size_t n = raw.size() < max ? raw.size() : max;
	// An empty view may carry a null data pointer, which memcpy must not be given even for zero
	// bytes.
	if (n > 0)
		memcpy(buf, raw.data(), n);
	buf[n] = '\0';
}

template <typename T>
int format_int(char *buf, size_t size, T v) {
	// The last byte is held back for the terminator. The longest 64-bit value,
	// -9223372036854775808, takes 20 characters, so the 32-byte buffer of mkJSONv is ample.
	auto res = std::to_chars(buf, buf + size - 1, v);
	*res.ptr = '\0';
	return static_cast<int>(res.ptr - buf);
}

// Output of the writer: stores what fits, always terminated, and counts the
// full length.
struct Out {
	char *buf;
	size_t size;
	// Length of the text so far as if the buffer had no limit. It may pass size, and from then on
	// nothing more is stored, so the buffer holds a prefix of the full text.
	size_t pos = 0;

	void put(char c) {
		// The test on size comes first because size - 1 would wrap around for a buffer of no
		// bytes.
		if (size > 0 && pos < size - 1) {
			buf[pos] = c;
			buf[pos + 1] = '\0';
		}
		pos++;
	}

	void chunk(const char *s, size_t len) {
		if (pos < size) {
			// With size 8, pos 5 and len 6 there is room for 2 bytes: they land at 5 and 6, the
			// terminator at 7, and pos moves on to 11.
			size_t room = size - pos - 1;
			size_t n = len < room ? len : room;
			memcpy(buf + pos, s, n);
			buf[pos + n] = '\0';
		}
		pos += len;
	}
};

// Writes the pending name as a quoted JSON name and empties it.
void flush_name(Out &out, char *name, size_t &nlen) {
	// After a value no name is pending, so a following comma or closing bracket adds no empty
	// quotes.
	if (nlen == 0)
		return;
	out.put('"');
	out.chunk(name, nlen);
	out.put('"');
	nlen = 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index of the first token after the token v and everything nested in it.
int skip_value(const jsmntok_t *toks, int ntok, int v) {
	// Tokens stand in the order in which they open in the text, so the nested ones directly follow
	// v and start before its end. In {"a":[1,2],"b":3} the array is token 2 and ends at offset 10;
	// tokens 3 and 4 start at 6 and 8, "b" starts at 12, so the result is 5.
	int end = toks[v].end;
	int j = v + 1;
	while (j < ntok && toks[j].start < end)
		j++;
	return j;
}

// Looks a key up among the members of the object token obj. Member values
// that are objects or arrays are skipped whole, so a string nested in one
// is never taken for a key and the members after it are still found.
// Returns the index of the value token, or -1.
int find_token_in_object(const char *text, const jsmntok_t *toks, int ntok, int obj, const char *key, size_t klen) {
	int k = obj + 1;
	// The size of an object token is its number of keys, not of all tokens below it. The parent
	// checks in the loop stop the search when the tokens do not pair up as key and value.
	for (int m = 0; m < toks[obj].size; m++) {
		if (k >= ntok)
			return -1;
		const jsmntok_t &kt = toks[k];
		if (kt.type != JSMN_STRING || kt.parent != obj)
			return -1;
		int v = k + 1;
		if (v >= ntok || toks[v].parent != k)
			return -1;
		std::string_view raw = token_text(text, &kt);
		if (raw.size() > JSON_PARSE_MAXSTR)
			raw = raw.substr(0, JSON_PARSE_MAXSTR);
		// The key is compared as it is spelled in the text, with its escapes undecoded. Of
		// duplicate keys the first one wins.
		if (raw == std::string_view(key, klen))
			return v;
		k = skip_value(toks, ntok, v);
	}
	return -1;
}

} // namespace

double _json_strtod(const char *s, char **end) { return strtod_l(s, end, c_locale()); }

// Returns the full length even when buf gets only part of the text, so a result of size or more
// means it was cut. The conversion 'f' gives six decimals, anything else six significant digits:
// 1234567.0 becomes 1.23457e+06.
int _json_fmtdouble(char *buf, size_t size, char conv, double v) {
	// "%f" of the largest double has 309 integer digits and 6 decimals.
	char tmp[400];
	std::to_chars_result res;
	if (conv == 'f')
		res = std::to_chars(tmp, tmp + sizeof(tmp) - 1, v, std::chars_format::fixed, 6);
	else
		res = std::to_chars(tmp, tmp + sizeof(tmp) - 1, v, std::chars_format::general, 6);
	size_t len = res.ec == std::errc() ? static_cast<size_t>(res.ptr - tmp) : 0;
	if (size > 0) {
		size_t n = len < size - 1 ? len : size - 1;
		memcpy(buf, tmp, n);
		buf[n] = '\0';
	}
	return static_cast<int>(len);
}

extern "C" {

// Returns buf, or null when the escaped text and its terminator do not fit. After a null the
// buffer may hold an unterminated beginning and must not be read as a string.
char *json_escape(const char *s, char *buf, size_t size) {
	if (s == nullptr || buf == nullptr)
		return nullptr;
	static const char hex[] = "0123456789abcdef";
	size_t o = 0;
	// Reading through unsigned char keeps bytes from 0x80 up out of the control character branch,
	// so UTF-8 text passes unchanged.
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; p++) {
		unsigned char c = *p;
		char esc[6];
		size_t n;
		if (c == '"' || c == '\\') {
			esc[0] = '\\';
			esc[1] = static_cast<char>(c);
			n = 2;
		} else if (c >= 32) {
			esc[0] = static_cast<char>(c);
			n = 1;
		} else if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13) {
			esc[0] = '\\';
			esc[1] = c == 8 ? 'b' : c == 9 ? 't' : c == 10 ? 'n' : c == 12 ? 'f' : 'r';
			n = 2;
		} else {
			esc[0] = '\\';
			esc[1] = 'u';
			esc[2] = '0';
			esc[3] = '0';
			esc[4] = hex[c >> 4];
			esc[5] = hex[c & 0xf];
			n = 6;
		}
		// The extra 1 keeps a byte free for the terminator after each piece.
		if (o + n + 1 > size)
			return nullptr;
		memcpy(buf + o, esc, n);
		o += n;
	}
	// The loop has already kept this byte free, so the test decides only for an empty string with
	// size 0.
	if (o + 1 > size)
		return nullptr;
	buf[o] = '\0';
	return buf;
}

// Decodes in place. Each escape is longer than the one byte it yields, so the write index w never
// overtakes the read index r.
char *json_unescape(char *s) {
	if (s == nullptr)
		return nullptr;
	size_t r = 0, w = 0;
	while (s[r] != '\0') {
		if (s[r] != '\\') {
			s[w++] = s[r++];
			continue;
		}
		r++;
		char c = s[r];
		if (c == '\0')
			break; // a lone backslash at the end is dropped
		r++;
		switch (c) {
		case 'b':
			s[w++] = 8;
			break;
		case 'f':
			s[w++] = 12;
			break;
		case 'n':
			s[w++] = 10;
			break;
		case 'r':
			s[w++] = 13;
			break;
		case 't':
			s[w++] = 9;
			break;
		case 'u': {
			char hexdigits[5];
			size_t k = 0;
			while (k < 4 && s[r] != '\0')
				hexdigits[k++] = s[r++];
			hexdigits[k] = '\0';
			uint32_t v = 0;
			if (k > 0 && zul_strtou32(hexdigits, 16, &v) == 0)
				s[w++] = static_cast<char>(v & 0xff);
			else
				s[w++] = '!';
			// Fewer than four digits means that the string ended inside the escape, so there is
			// nothing left to read.
			if (k < 4) {
				s[w] = '\0';
				return s;
			}
			break;
		}
		default:
			// Covers the quote, the backslash and the slash; an unknown escape just loses its
			// backslash.
			s[w++] = c;
			break;
		}
	}
	s[w] = '\0';
	return s;
}

// Copies the text of a string token with its escapes still in place and cuts it to cap - 1 bytes;
// decoding is left to the caller.
char *pjsmn_string(const char *text, const jsmntok_t *tok, char *buf, size_t cap) {
	if (tok == nullptr || tok->type != JSMN_STRING || buf == nullptr || cap == 0)
		return nullptr;
	token_copy(token_text(text, tok), buf, cap - 1);
	return buf;
}

// The token may be any beginning of the word: t and true give 1, fal gives 0, null gives -1. The
// token type is not looked at, so a quoted "true" counts as well.
int pjsmn_boolean(const char *text, const jsmntok_t *tok) {
	if (text == nullptr || tok == nullptr)
		return -1;
	std::string_view raw = token_text(text, tok);
	if (std::string_view("true").starts_with(raw))
		return 1;
	if (std::string_view("false").starts_with(raw))
		return 0;
	return -1;
}

int pjsmn_uint64(const char *text, const jsmntok_t *tok, uint64_t *val) {
	if (tok == nullptr || tok->type != JSMN_PRIMITIVE || val == nullptr)
		return -1;
	char buf[33];
	token_copy(token_text(text, tok), buf, 32);
	uint64_t v = 0;
	// The value goes through a local variable, so a failed conversion leaves *val as the caller
	// had it.
	if (zul_strtou64(buf, 10, &v) != 0)
		return -1;
	*val = v;
	return 0;
}

int pjsmn_int64(const char *text, const jsmntok_t *tok, int64_t *val) {
	if (tok == nullptr || tok->type != JSMN_PRIMITIVE || val == nullptr)
		return -1;
	char buf[33];
	token_copy(token_text(text, tok), buf, 32);
	int64_t v = 0;
	if (zul_strto64(buf, 10, &v) != 0)
		return -1;
	*val = v;
	return 0;
}

int pjsmn_double(const char *text, const jsmntok_t *tok, double *val) {
	if (tok == nullptr || tok->type != JSMN_PRIMITIVE || val == nullptr)
		return -1;
	char buf[65];
	token_copy(token_text(text, tok), buf, 64);
	char *end = buf;
	double v = _json_strtod(buf, &end);
	// No character was used, as with null, which is a primitive too. Unlike the integer readers,
	// this one sets *val to 0 on that failure.
	if (end == buf) {
		*val = 0;
		return -1;
	}
	*val = v;
	return 0;
}

// Bare text in the template collects in name until a delimiter quotes it, and = stands for a
// colon. The template {a=%d,b=%s} with 5 and x gives {"a":5,"b":"x"} and returns 15. The result is
// the full length even if buf was too small, or -1 for a null template, a bad l form or a string
// that cannot be written.
int mkJSONv(char *buf, uint32_t size, const char *tmpl, va_list va) {
	// A null buf is treated as size 0, so a call can be made just to measure the length.
	Out out{buf, buf == nullptr ? 0 : size};
	if (out.size > 0)
		buf[0] = '\0';
	if (tmpl == nullptr)
		return -1;
	char name[JSON_MK_MAXNAME + 1];
	size_t nlen = 0;
	char num[32];
	const char *t = tmpl;
	for (;;) {
		char c = *t++;
		switch (c) {
		case '\0':
			return static_cast<int>(out.pos);
		case ',':
		case ':':
		case '}':
		case ']':
			flush_name(out, name, nlen);
			out.put(c);
			continue;
		case '=':
			flush_name(out, name, nlen);
			out.put(':');
			continue;
		case '{':
		case '[':
			out.put(c);
			continue;
		case '%':
			break;
		default:
			// A name beyond JSON_MK_MAXNAME is cut silently, and it is written without escaping.
			if (nlen < JSON_MK_MAXNAME)
				name[nlen++] = c;
			continue;
		}

		// A conversion; a width has no effect.
		while (is_digit(*t))
			t++;
		char conv = *t;
		if (conv == '\0')
			return static_cast<int>(out.pos);
		t++;
		switch (conv) {
		case 'c':
			out.put(static_cast<char>(va_arg(va, int) & 0xff));
			break;
		case 'd':
			out.chunk(num, static_cast<size_t>(format_int(num, sizeof(num), va_arg(va, int))));
			break;
		case 'u':
			out.chunk(num, static_cast<size_t>(format_int(num, sizeof(num), va_arg(va, unsigned int))));
			break;
		case 'f':
		case 'g': {
			// Both letters use the six-digit form, whose longest results, such as -1.23457e-308,
			// fit in num; n is therefore also the number of bytes stored there.
			int n = _json_fmtdouble(num, sizeof(num), 'g', va_arg(va, double));
			out.chunk(num, static_cast<size_t>(n));
			break;
		}
		case 'l': {
			char sub = *t;
			// Both forms take a 64-bit argument; passing a plain int here would read the argument
			// list wrongly.
			if (sub == 'd')
				out.chunk(num, static_cast<size_t>(format_int(num, sizeof(num), va_arg(va, long long))));
			else if (sub == 'u')
				out.chunk(num, static_cast<size_t>(format_int(num, sizeof(num), va_arg(va, unsigned long long))));
			else
				return -1;
			t++;
			break;
		}
		case 's': {
			const char *s = va_arg(va, const char *);
			if (s == nullptr)
				return -1;
			char esc[JSON_MK_MAXSTR + 1];
			// The limit applies to the escaped length. A string beyond it fails the whole call,
			// while a small output buffer only shortens the stored text.
			if (json_escape(s, esc, sizeof(esc)) == nullptr)
				return -1;
			out.put('"');
			out.chunk(esc, strlen(esc));
			out.put('"');
			break;
		}
		default:
			// "%%" and unknown conversions write nothing and take no argument.
			break;
		}
		// Text that no delimiter ended before the conversion is dropped: {a%d} with 5 gives {5}.
		nlen = 0;
	}
}

int mkJSON(char *buf, uint32_t size, const char *tmpl, ...) {
	va_list va;
	va_start(va, tmpl);
	int r = mkJSONv(buf, size, tmpl, va);
	va_end(va);
	return r;
}

const char *mkJSONc(char *buf, int size, const char *tmpl, ...) {
	if (buf == nullptr || size <= 0)
		return "";
	va_list va;
	va_start(va, tmpl);
	int r = mkJSONv(buf, static_cast<uint32_t>(size), tmpl, va);
	va_end(va);
	// r leaves out the terminator, so 15 characters need a size of 16. The caller gets an empty
	// string rather than JSON cut short.
	if (r >= size)
		return "";
	return buf;
}

// Works through the template one conversion at a time, looking up the key before each and storing
// through the next pointer argument. Members may come in any order in the text. Destinations
// filled before a failure keep their new values.
int parseJSONv(const char *text, int len, char *pool, uint32_t poolsize, const char *tmpl, va_list va) {
	if (text == nullptr || tmpl == nullptr)
		return -1;
	jsmntok_t toks[JSON_PARSE_MAXTOKENS];
	jsmn_parser parser;
	jsmn_init(&parser);
	// A negative len is parsed as empty text, which yields no tokens and so fails below, as does
	// text needing more than JSON_PARSE_MAXTOKENS tokens.
	int ntok = jsmn_parse(&parser, text, len < 0 ? 0 : static_cast<size_t>(len), toks, JSON_PARSE_MAXTOKENS);
	if (ntok <= 0 || toks[0].type != JSMN_OBJECT)
		return -1;

	char *poolpos = pool;
	size_t poolleft = pool == nullptr ? 0 : poolsize;
	char sbuf[JSON_PARSE_MAXSTR + 1];

	// The object in which keys are looked up. It starts at the root, so a template need not open
	// with %O.
	int curobj = 0;
	int curtok = 0; // -1: none
	const char *t = tmpl;
	int i = 0;
	while (i < ntok) {
		char key[JSON_PARSE_MAXKEY + 1];
		size_t klen = 0;
		bool optional = false;
		for (;;) {
			char c = *t;
			if (c == '\0')
				return i;
			t++;
			if (c == '%')
				break;
			switch (c) {
			case ' ':
			case '\t':
			case ',':
			case '=':
			case ':':
			case '{':
			case '}':
				break;
			case '?':
				// The mark may stand anywhere before the percent sign and applies to this
				// conversion only.
				optional = true;
				break;
			default:
				key[klen++] = c;
				// Tested after the store: key has one byte more than the limit, so the store is in
				// bounds, and a key that passes the test leaves that byte for the terminator.
				if (klen > JSON_PARSE_MAXKEY)
					return -1;
				break;
			}
		}
		key[klen] = '\0';

		while (is_digit(*t))
			t++;
		char conv = *t;
		if (conv == '\0')
			return i;
		t++;
		if (conv == 'l') {
			char sub = *t;
			if (sub != 'd' && sub != 'u')
				return -1;
			t++;
			// Single letters for the 64-bit forms keep the switches below to one character.
			conv = sub == 'd' ? 'D' : 'U'; // 64-bit forms
		}

		switch (conv) {
		case 'O': {
			int *dest = va_arg(va, int *);
			// The token tested is the one in curtok, not a member found by key; for a leading %O
			// that is the root. The destination receives its number of keys.
			if (curtok < 0 || curtok >= ntok || toks[curtok].type != JSMN_OBJECT)
				return -1;
			if (dest != nullptr)
				*dest = toks[curtok].size;
			curobj = curtok;
			curtok = curtok + 1;
			break;
		}
		case 'c':
		case 'd':
		case 'u':
		case 'h':
		case 'f':
		case 'g':
		case 'D':
		case 'U':
		case 's': {
			// Taken before the lookup, so that the later arguments stay in step when an optional
			// key is absent.
			void *dest = va_arg(va, void *);
			int v = find_token_in_object(text, toks, ntok, curobj, key, klen);
			curtok = v;
			if (v < 0) {
				if (!optional)
					return -1;
				// Only a string destination is reset for an absent key; number destinations keep
				// the caller's value, which can serve as a default.
				if (conv == 's' && dest != nullptr)
					*static_cast<char **>(dest) = nullptr;
				break;
			}
			const jsmntok_t *vt = &toks[v];
			uint64_t u = 0;
			int64_t s = 0;
			double d = 0;
			switch (conv) {
			case 'c':
			case 'u':
			case 'U':
				if (pjsmn_uint64(text, vt, &u) != 0)
					return -i;
				// The value has been converted by now, so a null destination still demands a
				// number of the right kind.
				if (dest == nullptr)
					break;
				// Narrow destinations keep the low bits: 300 read by %c stores 44.
				if (conv == 'c')
					*static_cast<uint8_t *>(dest) = static_cast<uint8_t>(u);
				else if (conv == 'u')
					*static_cast<unsigned int *>(dest) = static_cast<unsigned int>(u);
				else
					*static_cast<uint64_t *>(dest) = u;
				break;
			case 'd':
			case 'h':
			case 'D':
				if (pjsmn_int64(text, vt, &s) != 0)
					return -i;
				if (dest == nullptr)
					break;
				// Going through the unsigned type keeps the low 32 bits, so 4294967295 read by %d
				// stores -1.
				if (conv == 'd')
					*static_cast<int *>(dest) = static_cast<int>(static_cast<uint32_t>(s));
				else if (conv == 'h')
					*static_cast<int16_t *>(dest) = static_cast<int16_t>(static_cast<uint16_t>(s));
				else
					*static_cast<int64_t *>(dest) = s;
				break;
			case 'f':
			case 'g':
				if (pjsmn_double(text, vt, &d) != 0)
					return -i;
				if (dest == nullptr)
					break;
				if (conv == 'f')
					*static_cast<float *>(dest) = static_cast<float>(d);
				else
					*static_cast<double *>(dest) = d;
				break;
			case 's': {
				// The cut at JSON_PARSE_MAXSTR counts characters before decoding, so a string full
				// of escapes comes out shorter than the limit.
				if (pjsmn_string(text, vt, sbuf, sizeof(sbuf)) == nullptr)
					return -i;
				json_unescape(sbuf);
				if (dest == nullptr)
					break;
				size_t slen = strlen(sbuf);
				// Strings are packed one after another into the caller's pool. Without a pool, or
				// once it is used up, each string is a zul_strdup copy that the caller owns, so
				// one call can return both kinds.
				if (poolpos != nullptr && poolleft > 0) {
					char *at = poolpos;
					// An exact fit also ends here and closes the pool. With 4 bytes left, abc is
					// stored whole and abcdef is cut to abc; the next string goes to zul_strdup.
					if (slen + 1 >= poolleft) {
						memcpy(at, sbuf, poolleft - 1);
						at[poolleft - 1] = '\0';
						poolleft = 0;
						poolpos = nullptr;
					} else {
						memcpy(at, sbuf, slen + 1);
						poolpos += slen + 1;
						poolleft -= slen + 1;
					}
					*static_cast<char **>(dest) = at;
				} else {
					*static_cast<char **>(dest) = zul_strdup(sbuf);
				}
				break;
			}
			}
			break;
		}
		default:
			// Unknown conversions take no destination.
			break;
		}
		// Absent optional keys and unknown conversions count too, so the result is the number of
		// conversions handled, not of values stored.
		i++;
	}
	return i;
}

int parseJSON(const char *text, int len, char *pool, uint32_t poolsize, const char *tmpl, ...) {
	va_list va;
	va_start(va, tmpl);
	int r = parseJSONv(text, len, pool, poolsize, tmpl, va);
	va_end(va);
	return r;
}

} // extern "C"
