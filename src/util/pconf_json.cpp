// Configuration tree from JSON text, and its two renderings: compact JSON
// and the indented "pc" text form.
#include <string.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "util/json.h"
#include "util/log_internal.h"
#include "util/pconf.h"
#include "util/pconf_arena.h"
#include "zul/zul_base.h"
#include "zul/zul_notice.h"
#include "zul/zul_string.h"

namespace {

constexpr unsigned PARSE_MAXTOKENS = 4096;
constexpr int PARSE_MAXDEPTH = 32;
constexpr size_t PARSE_MAXKEY = 63;
constexpr size_t PARSE_MAXSTR = 511;
constexpr size_t RENDER_BUF = 8192;
// Characters of a primitive the reader converts as a double.
constexpr size_t READER_NUMBER_MAX = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the escape that begins at s[0] (a backslash) within the first
// len characters: 6 for a complete \uXXXX, 2 for a complete one-letter
// escape, 0 when it is cut or no valid escape.
size_t escape_len(const char *s, size_t len) {
	if (len < 2)
		return 0;
	switch (s[1]) {
	case '"':
	case '\\':
	case '/':
	case 'b':
	case 'f':
	case 'n':
	case 'r':
	case 't':
		return 2;
	case 'u':
		if (len < 6)
			return 0;
		for (size_t i = 2; i < 6; i++)
			if (!is_hex(s[i]))
				return 0;
		return 6;
	default:
		return 0;
	}
}

// The longest prefix of the raw token text (len characters) of at most max
// characters that ends neither inside an escape nor inside a UTF-8
// sequence. Cutting a key or a string there keeps it a well-formed JSON
// string that renders and reads back as itself.
size_t whole_prefix(const char *raw, size_t len, size_t max) {
	if (len <= max)
		return len;
	size_t i = 0;
	while (i < max) {
		size_t n = 1;
		if (raw[i] == '\\') {
			n = escape_len(raw + i, len - i);
			if (n == 0)
				n = 2; // the tokenizer admits no other; keep the pair together
		}
		if (i + n > max)
			break;
		i += n;
	}
	// raw[i] is the first character dropped; when it continues a UTF-8
	// sequence, drop the sequence's lead byte too.
	size_t j = i;
	while (j > 0 && i - j < 3 && (static_cast<unsigned char>(raw[j]) & 0xC0) == 0x80)
		j--;
	if (j < i && (static_cast<unsigned char>(raw[j]) & 0xC0) == 0xC0)
		i = j;
	return i;
}

// Characters of a string token kept: cut by whole_prefix to max.
size_t kept_len(const char *text, const jsmntok_t *tok, size_t max) {
	const size_t len = static_cast<size_t>(tok->end - tok->start);
	return len <= max ? len : whole_prefix(text + tok->start, len, max);
}

// Copies n characters and terminates the copy. Keys and values are mostly
// short: they are moved in at most two overlapping words, without a call.
inline __attribute__((always_inline)) void copy_chars(char *dst, const char *src, size_t n) {
	if (n >= 8 && n <= 16) {
		uint64_t a, b;
		memcpy(&a, src, 8);
		memcpy(&b, src + n - 8, 8);
		memcpy(dst, &a, 8);
		memcpy(dst + n - 8, &b, 8);
	} else if (n >= 4 && n < 8) {
		uint32_t a, b;
		memcpy(&a, src, 4);
		memcpy(&b, src + n - 4, 4);
		memcpy(dst, &a, 4);
		memcpy(dst + n - 4, &b, 4);
	} else if (n < 4) {
		if (n > 0)
			dst[0] = src[0];
		if (n > 1)
			dst[1] = src[1];
		if (n > 2)
			dst[2] = src[2];
	} else {
		memcpy(dst, src, n);
	}
	dst[n] = '\0';
}

// ---- parsing ---------------------------------------------------------------

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The common forms of a primitive read straight from the token: "-"?
// digits with at most 18 digits (an integer that cannot overflow), the
// same followed by "." and digits with at most 15 digits in all (a double:
// both the digits and the power of ten are exact doubles, so the one
// division rounds correctly, as the general reader does), and the words
// true, false and null. False for anything else, which the general readers
// below take; every form taken here reads the same through them.
bool fast_primitive(const char *s, size_t len, pconfentry *e) {
	size_t i = 0;
	const bool neg = len > 0 && s[0] == '-';
	if (neg)
		i++;
	const size_t first = i;
	uint64_t m = 0;
	while (i < len && i - first < 19 && is_digit(s[i]))
		m = m * 10 + static_cast<uint64_t>(s[i++] - '0');
	const size_t nint = i - first;
	if (nint == 0 || nint > 18) {
		if (len == 4 && memcmp(s, "true", 4) == 0) {
			e->type = PCONF_BOOL;
			e->value.b = 1;
			return true;
		}
		if (len == 5 && memcmp(s, "false", 5) == 0) {
			e->type = PCONF_BOOL;
			e->value.b = 0;
			return true;
		}
		if (len == 4 && memcmp(s, "null", 4) == 0) {
			e->type = PCONF_NULL;
			return true;
		}
		return false;
	}
	if (i == len) {
		e->type = PCONF_I64;
		e->value.i64 = neg ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
		return true;
	}
	if (s[i] != '.')
		return false;
	const size_t frac = ++i;
	while (i < len && i - first <= 16 && is_digit(s[i]))
		m = m * 10 + static_cast<uint64_t>(s[i++] - '0');
	const size_t nfrac = i - frac;
	if (nfrac == 0 || i != len || nint + nfrac > 15)
		return false;
	const double d = static_cast<double>(m) / kPow10[nfrac];
	e->type = PCONF_NUMBER;
	e->value.num = neg ? -d : d;
	return true;
}

// Types a primitive token: integer, double, boolean prefix, null. False for
// anything else.
bool type_primitive(const char *text, const jsmntok_t *tok, pconfentry *e) {
	if (fast_primitive(text + tok->start, static_cast<size_t>(tok->end - tok->start), e))
		return true;
	// One copy of the token serves both readings: the integer reads its
	// first 32 characters, the double its first 64 (as pjsmn_int64 and
	// pjsmn_double do).
	constexpr size_t kIntChars = 32;
	char buf[READER_NUMBER_MAX + 1];
	const size_t len = static_cast<size_t>(tok->end - tok->start);
	const size_t n = len < READER_NUMBER_MAX ? len : READER_NUMBER_MAX;
	memcpy(buf, text + tok->start, n);
	buf[n] = '\0';
	const char kept = buf[kIntChars];
	if (n > kIntChars)
		buf[kIntChars] = '\0';
	int64_t i = 0;
	if (zul_strto64(buf, 10, &i) == 0) {
		e->type = PCONF_I64;
		e->value.i64 = i;
		return true;
	}
	if (n > kIntChars)
		buf[kIntChars] = kept;
	char *end = buf;
	const double d = _json_strtod(buf, &end);
	if (end != buf) {
		e->type = PCONF_NUMBER;
		e->value.num = d;
		return true;
	}
	int b = pjsmn_boolean(text, tok);
	if (b >= 0) {
		e->type = PCONF_BOOL;
		e->value.b = b;
		return true;
	}
	if (tok->end - tok->start == 4 && memcmp(text + tok->start, "null", 4) == 0) {
		e->type = PCONF_NULL;
		return true;
	}
	return false;
}

struct Frame {
	pconfentry *container;
	int expect; // keys (object) or elements (array) still to come
};

enum class State { Start, ExpectKey, ExpectValue, Done };

// Walks the tokens of the first JSON value into the document. Returns the
// index of the offending token on error, -1 on success.
int build(pconf *pc, pconfarena *arena, const char *text, const jsmntok_t *toks, int ntok) {
	Frame frames[PARSE_MAXDEPTH];
	int top = -1;
	State state = State::Start;
	const jsmntok_t *keytok = nullptr;
	long remaining = 1;
	int idx = 0;
	for (; remaining > 0 && state != State::Done; idx++) {
		// A structure that promises more tokens than the text holds.
		if (idx >= ntok)
			return idx;
		const jsmntok_t *tok = &toks[idx];
		remaining--;
		if (tok->type == JSMN_OBJECT)
			remaining += 2L * tok->size;
		else if (tok->type == JSMN_ARRAY)
			remaining += tok->size;

		switch (state) {
		case State::Start:
			if (tok->type == JSMN_OBJECT) {
				pc->root->type = PCONF_BLOCK;
				state = State::ExpectKey;
			} else if (tok->type == JSMN_ARRAY) {
				pc->root->type = PCONF_ARRAY;
				state = State::ExpectValue;
			} else {
				return idx;
			}
			top = 0;
			frames[0] = {pc->root, tok->size};
			if (tok->size == 0)
				state = State::Done;
			break;

		case State::ExpectKey:
			frames[top].expect--;
			if (tok->type != JSMN_STRING)
				return idx;
			keytok = tok;
			state = State::ExpectValue;
			break;

		case State::ExpectValue: {
			pconfentry *container = frames[top].container;
			bool inarray = container->type == PCONF_ARRAY;
			if (inarray)
				frames[top].expect--;
			// The member's key: an object's key token, cut, or an array's
			// index.
			char idxtext[16];
			const char *keytext;
			size_t keylen;
			if (inarray) {
				keytext = idxtext;
				keylen = static_cast<size_t>(
				    std::to_chars(idxtext, idxtext + sizeof(idxtext), container->cnt).ptr - idxtext);
			} else if (keytok != nullptr) {
				keytext = text + keytok->start;
				keylen = kept_len(text, keytok, PARSE_MAXKEY);
			} else {
				keytext = "";
				keylen = 0;
			}
			// A new member of the type, its key copied.
			auto carve = [&](int type) {
				pconfentry *m = _pconf_arena_entry(arena, type, keylen + 1);
				copy_chars(m->key, keytext, keylen);
				return m;
			};
			pconfentry *e;
			if (tok->type == JSMN_PRIMITIVE) {
				e = carve(PCONF_NULL);
				if (!type_primitive(text, tok, e)) {
					_pconf_freeentry(e);
					return idx;
				}
			} else if (tok->type == JSMN_STRING) {
				// Copied once and unescaped in place (unescaping never
				// lengthens a text).
				e = carve(PCONF_STRING);
				const size_t n = kept_len(text, tok, PARSE_MAXSTR);
				e->value.str = _pconf_arena_text(arena, n + 1);
				e->store |= PCONF_STORE_STR;
				copy_chars(e->value.str, text + tok->start, n);
				if (memchr(e->value.str, '\\', n) != nullptr)
					json_unescape(e->value.str);
			} else if (tok->type == JSMN_OBJECT || tok->type == JSMN_ARRAY) {
				if (top + 1 >= PARSE_MAXDEPTH)
					return idx;
				e = carve(tok->type == JSMN_OBJECT ? PCONF_BLOCK : PCONF_ARRAY);
			} else {
				return idx;
			}
			e->inarray = inarray;
			if (_pconf_insert(container, e) != 0) {
				_pconf_freeentry(e);
				return idx;
			}
			if (tok->type == JSMN_OBJECT || tok->type == JSMN_ARRAY) {
				top++;
				frames[top] = {e, tok->size};
			}
			while (top > 0 && frames[top].expect <= 0)
				top--;
			state = frames[top].container->type == PCONF_ARRAY ? State::ExpectValue : State::ExpectKey;
			keytok = nullptr;
			break;
		}

		case State::Done:
			break;
		}
	}
	return -1;
}

// ---- rendering -------------------------------------------------------------

// Output into the caller's buffer: a chunk is written whole or the
// rendering ends with ZULN_NOSPC, the buffer holding a terminated prefix.
struct Out {
	char *buf;
	size_t size;
	size_t pos = 0;

	int put(const char *s, size_t len) {
		size_t room = size - 1 - pos;
		if (len > room) {
			memcpy(buf + pos, s, room);
			pos += room;
			buf[pos] = '\0';
			return ZULN_NOSPC;
		}
		memcpy(buf + pos, s, len);
		pos += len;
		buf[pos] = '\0';
		return 0;
	}
	int put(std::string_view s) { return put(s.data(), s.size()); }
	int put(char c) { return put(&c, 1); }
	int tabs(int n) {
		for (int i = 0; i < n; i++) {
			if (int rc = put('\t'))
				return rc;
		}
		return 0;
	}
};

#define TRY(expr)                                                                                                      \
	do {                                                                                                               \
		if (int rc_ = (expr))                                                                                          \
			return rc_;                                                                                                \
	} while (0)

// "%f" of the double with the trailing zeros of the fraction dropped, one
// digit kept after the point.
size_t jsonnumber(char (&buf)[RENDER_BUF], double v) {
	size_t n = static_cast<size_t>(_json_fmtdouble(buf, sizeof(buf), 'f', v));
	if (n >= sizeof(buf))
		n = sizeof(buf) - 1;
	const char *dot = static_cast<const char *>(memchr(buf, '.', n));
	if (dot != nullptr) {
		size_t keep = static_cast<size_t>(dot - buf) + 2;
		while (n > keep && buf[n - 1] == '0')
			n--;
		buf[n] = '\0';
	}
	return n;
}

// A double as the JSON rendering writes it: the "%f" text above when it
// is short enough for the reader to convert whole, else the shortest
// exponent form that reads back as the same double. Infinities are
// written as numbers that overflow to them when read; NaN, which JSON
// cannot express as a number, is written as null.
size_t json_number_text(char (&buf)[RENDER_BUF], double v) {
	const char *fixed = nullptr;
	if (std::isnan(v))
		fixed = "null";
	else if (std::isinf(v))
		fixed = v < 0 ? "-1e999" : "1e999";
	if (fixed != nullptr) {
		size_t n = strlen(fixed);
		memcpy(buf, fixed, n + 1);
		return n;
	}
	size_t n = jsonnumber(buf, v);
	if (n <= READER_NUMBER_MAX)
		return n;
	auto res = std::to_chars(buf, buf + sizeof(buf) - 1, v, std::chars_format::scientific);
	*res.ptr = '\0';
	return static_cast<size_t>(res.ptr - buf);
}

// Writes a key between its quotes. Keys read from JSON keep their escapes
// and are written as they stand; what would end the key early or break the
// text (a quote, or a backslash that starts no complete escape, as keys
// given by callers may hold) is escaped.
int put_key(Out &out, const char *key) {
	char chunk[256];
	size_t n = 0;
	size_t len = strlen(key);
	for (size_t i = 0; i < len;) {
		if (n + 6 > sizeof(chunk)) {
			TRY(out.put(chunk, n));
			n = 0;
		}
		unsigned char c = static_cast<unsigned char>(key[i]);
		if (c == '\\') {
			size_t e = escape_len(key + i, len - i);
			if (e > 0) {
				memcpy(chunk + n, key + i, e);
				n += e;
				i += e;
				continue;
			}
			chunk[n++] = '\\';
			chunk[n++] = '\\';
		} else if (c == '"') {
			chunk[n++] = '\\';
			chunk[n++] = '"';
		} else {
			chunk[n++] = static_cast<char>(c);
		}
		i++;
	}
	return out.put(chunk, n);
}

template <typename T>
int put_int(Out &out, T v) {
	char num[32];
	auto res = std::to_chars(num, num + sizeof(num), v);
	return out.put(num, static_cast<size_t>(res.ptr - num));
}

// Escaping for the pc form: printable ASCII (32 to 127) except the quote
// and the backslash passes; control characters get their letter escapes;
// every other byte, taken as signed, is written as "%04d" of its value.
// Null when the escaped text does not fit.
const char *pc_escape(const char *s, char *buf, size_t size) {
	size_t o = 0;
	for (; *s != '\0'; s++) {
		int c = static_cast<signed char>(*s);
		char esc[8];
		size_t n;
		if (c >= 32 && c <= 127 && c != '\'' && c != '\\') {
			esc[0] = static_cast<char>(c);
			n = 1;
		} else {
			esc[0] = '\\';
			switch (c) {
			case 8:
				esc[1] = 'b';
				n = 2;
				break;
			case 9:
				esc[1] = 't';
				n = 2;
				break;
			case 10:
				esc[1] = 'n';
				n = 2;
				break;
			case 12:
				esc[1] = 'f';
				n = 2;
				break;
			case 13:
				esc[1] = 'r';
				n = 2;
				break;
			case '\'':
			case '\\':
				esc[1] = static_cast<char>(c);
				n = 2;
				break;
			default: {
				int m = c < 0 ? -c : c;
				char *p = esc + 1;
				if (c < 0) {
					*p++ = '-';
					*p++ = static_cast<char>('0' + m / 100);
				} else {
					*p++ = static_cast<char>('0' + m / 1000);
					*p++ = static_cast<char>('0' + m / 100 % 10);
				}
				*p++ = static_cast<char>('0' + m / 10 % 10);
				*p++ = static_cast<char>('0' + m % 10);
				n = 5;
				break;
			}
			}
		}
		if (o + n + 1 > size)
			return nullptr;
		memcpy(buf + o, esc, n);
		o += n;
	}
	buf[o] = '\0';
	return buf;
}

int json_value(Out &out, const pconfentry *e);

int json_members(Out &out, const pconfentry *c) {
	bool block = c->type == PCONF_BLOCK;
	bool first = true;
	for (const pconfentry *m = _pconf_first(c); m != nullptr; m = _pconf_next(m)) {
		if (!first)
			TRY(out.put(','));
		first = false;
		if (block) {
			TRY(out.put('"'));
			TRY(put_key(out, m->key));
			TRY(out.put("\":", 2));
		}
		TRY(json_value(out, m));
	}
	return 0;
}

// A scalar in JSON or pc form; kept apart from the container recursion so
// that only this frame holds the 8192-character work buffer.
__attribute__((noinline)) int put_scalar(Out &out, const pconfentry *e, bool pcform) {
	char tmp[RENDER_BUF];
	switch (e->type) {
	case PCONF_STRING: {
		const char quote = pcform ? '\'' : '"';
		const char *s =
		    pcform ? pc_escape(e->value.str, tmp, sizeof(tmp)) : json_escape(e->value.str, tmp, sizeof(tmp));
		TRY(out.put(quote));
		TRY(out.put(s != nullptr ? s : "(null)"));
		return out.put(quote);
	}
	case PCONF_NUMBER: {
		size_t n = pcform ? jsonnumber(tmp, e->value.num) : json_number_text(tmp, e->value.num);
		return out.put(tmp, n);
	}
	case PCONF_U64:
		return put_int(out, e->value.u64);
	case PCONF_I64:
		return put_int(out, e->value.i64);
	case PCONF_BOOL:
		return out.put(e->value.b != 0 ? "true" : "false");
	case PCONF_NULL:
		return out.put("null");
	default:
		return ZULN_ERR;
	}
}

int json_value(Out &out, const pconfentry *e) {
	switch (e->type) {
	case PCONF_BLOCK:
		TRY(out.put('{'));
		TRY(json_members(out, e));
		return out.put('}');
	case PCONF_ARRAY:
		TRY(out.put('['));
		TRY(json_members(out, e));
		return out.put(']');
	default:
		return put_scalar(out, e, false);
	}
}

int pc_members(Out &out, const pconfentry *c, int depth, bool asarray, bool root);

int pc_member(Out &out, const pconfentry *m, int depth, bool asarray, bool first) {
	TRY(out.tabs(depth));
	if (asarray && !first)
		TRY(out.put(", ", 2));
	if (!asarray) {
		TRY(out.put(m->key));
		TRY(out.put(m->type == PCONF_BLOCK ? " " : ": "));
	}
	switch (m->type) {
	case PCONF_BLOCK:
		TRY(out.put("{\n", 2));
		TRY(pc_members(out, m, depth + 1, false, false));
		TRY(out.tabs(depth));
		TRY(out.put('}'));
		break;
	case PCONF_ARRAY:
		TRY(out.put('['));
		TRY(pc_members(out, m, 0, true, false));
		TRY(out.put(']'));
		break;
	default:
		TRY(put_scalar(out, m, true));
		break;
	}
	if (!asarray && depth >= 1)
		TRY(out.put('\n'));
	return 0;
}

// Members of a container. Members of a root block are separated by a
// newline so that each top-level member stands on its own line.
int pc_members(Out &out, const pconfentry *c, int depth, bool asarray, bool root) {
	bool first = true;
	for (const pconfentry *m = _pconf_first(c); m != nullptr; m = _pconf_next(m)) {
		if (root && !asarray && !first)
			TRY(out.put('\n'));
		TRY(pc_member(out, m, depth, asarray, first));
		first = false;
	}
	return 0;
}

// The token array of this thread's parses, made at its first parse and
// kept until the thread ends: an 80 KB block taken and given back per
// parse made the allocator merge its free lists every time.
class TokenArray {
  public:
	~TokenArray() {
		if (toks_ != nullptr)
			zul_free(toks_, PARSE_MAXTOKENS * sizeof(jsmntok_t));
	}
	jsmntok_t *get() {
		if (toks_ == nullptr)
			toks_ = static_cast<jsmntok_t *>(zul_alloc(PARSE_MAXTOKENS * sizeof(jsmntok_t), ZULM_SLEEP | ZULM_PAGE));
		return toks_;
	}

  private:
	jsmntok_t *toks_ = nullptr;
};

thread_local TokenArray tTokens;

int parsejson(pconf **out, const char *text, size_t len, bool logfailure) {
	if (out == nullptr || text == nullptr)
		return ZULN_FAULT;
	// No parse runs inside another on one thread: build() calls no parser.
	jsmntok_t *toks = tTokens.get();
	jsmn_parser parser;
	jsmn_init(&parser);
	int ntok = jsmn_parse(&parser, text, len, toks, PARSE_MAXTOKENS);
	if (ntok < 0)
		return ZULN_ERR;
	pconf *pc = nullptr;
	pconf_create(&pc);
	// Room for about every token as an entry with a short key and text;
	// the arena takes more blocks when that is short.
	pconfarena *arena = _pconf_arena_create(static_cast<size_t>(ntok) * (sizeof(pconfentry) + 8) + len / 2);
	int bad = build(pc, arena, text, toks, ntok);
	int rc = 0;
	if (bad >= 0) {
		int at = bad < ntok ? toks[bad].start : (ntok > 0 ? toks[ntok - 1].end : 0);
		if (logfailure)
			logerr("json parse failed token %d: char:%d", bad, at);
		pconf_release(&pc);
		rc = ZULN_INVAL;
	} else {
		_pconf_arena_adopt(pc, arena);
		*out = pc;
	}
	// The document's entries hold the arena from here.
	_pconf_arena_unhold(arena);
	return rc;
}

} // namespace

extern "C" {

int pconf_parsejson(pconf **out, const char *text, size_t len) { return parsejson(out, text, len, true); }

int _pconf_parsejson_quiet(pconf **out, const char *text, size_t len) { return parsejson(out, text, len, false); }

int pconf_renderjson(const pconf *pc, char *buf, size_t size) {
	if (pc == nullptr || buf == nullptr)
		return ZULN_FAULT;
	if (size <= 2)
		return ZULN_NOSPC;
	Out out{buf, size};
	buf[0] = '\0';
	const pconfentry *root = pc->root;
	if (root == nullptr || (root->type != PCONF_BLOCK && root->type != PCONF_ARRAY))
		return ZULN_ERR;
	return json_value(out, root);
}

int pconf_renderpc(const pconf *pc, char *buf, size_t size) {
	if (pc == nullptr || buf == nullptr)
		return ZULN_FAULT;
	if (size <= 2)
		return ZULN_NOSPC;
	Out out{buf, size};
	buf[0] = '\0';
	const pconfentry *root = pc->root;
	if (root == nullptr || (root->type != PCONF_BLOCK && root->type != PCONF_ARRAY))
		return ZULN_ERR;
	return pc_members(out, root, 0, root->type == PCONF_ARRAY, true);
}

} // extern "C"
