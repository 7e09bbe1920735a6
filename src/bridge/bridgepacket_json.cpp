// Bridge packets in their JSON wire form, raw data carried as base64
// chunks, and the minimal network connection record the parser takes its
// token array from.
#include "bridge/bridgepacket_json.h"

#include <float.h>
#include <limits.h>
#include <string.h>

#include <charconv>
#include <string_view>

#include "korvane22/enums.h"
#include "network/network.h"
#include "core/object.h"
#include "util/json.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_string.h"

namespace {

constexpr uint32_t kAlloc = ZULM_SLEEP | ZULM_PAGE;
constexpr uint32_t kAllocZero = ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO;

// Format version of the wire form.
constexpr uint64_t kWireVersion = 0;
// Longest BPE_JSON text the reader takes.
constexpr size_t kMaxJsonText = 8191;
// Most array elements the reader takes (before the 16-bit length check).
constexpr int kMaxArrayElements = 8192;
// Base64 texts of this many 8192-character blocks or more are refused.
constexpr uint32_t kMaxB64Blocks = 35;
// Tokens a parse without a connection tries on the stack first (a packet of
// a few dozen scalar entries needs a few hundred).
constexpr unsigned kStackTokens = 256;

char *copyText(std::string_view text) {
	char *s = static_cast<char *>(zul_alloc(text.size() + 1, kAlloc));
	memcpy(s, text.data(), text.size());
	s[text.size()] = '\0';
	return s;
}

// ---------------------------------------------------------------------------
// Writer

// Appends to the caller's buffer; every step checks that it still fits.
struct Out {
	char *buf;
	size_t cap;
	size_t pos = 0;

	bool put(std::string_view s) {
		if (s.size() > cap - pos)
			return false;
		memcpy(buf + pos, s.data(), s.size());
		pos += s.size();
		return true;
	}

	bool putU64(uint64_t v) {
		char tmp[24];
		auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
		return put(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
	}

	bool putI64(int64_t v) {
		char tmp[24];
		auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
		return put(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
	}
};

enum class Fmt { Ok, NoRoom, Failed };

// A double as printf's "%e" writes it in the C locale: one digit, a point,
// six digits and an exponent of at least two digits (1.500000e+00).
// Positive infinity is the exception: "inf" is not a JSON primitive the
// reader accepts, so it travels as a number that reads back as infinity.
// NaN ("nan", "-nan") and "-inf" already read back.
Fmt putDouble(Out &o, double v) {
	if (v > DBL_MAX)
		return o.put("1e+999") ? Fmt::Ok : Fmt::NoRoom;
	char tmp[64];
	auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific, 6);
	if (r.ec != std::errc())
		return Fmt::Failed;
	return o.put(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp))) ? Fmt::Ok : Fmt::NoRoom;
}

bool isSignedType(uint32_t t) { return t == BPE_I16 || t == BPE_I32 || t == BPE_I64; }

bool isUnsignedType(uint32_t t) { return t == BPE_UI8 || t == BPE_UI16 || t == BPE_UI32 || t == BPE_UI64; }

bool isArrayType(uint32_t t) { return t >= BPE_UI8ARRAY && t <= BPE_DBLARRAY; }

// One element of an array entry, as the writer prints it.
Fmt putArrayElement(Out &o, const BridgePacketEntry &e, int i) {
	bool ok;
	switch (e.type) {
	case BPE_UI8ARRAY:
		ok = o.putU64(e.value.u8a[i]);
		break;
	case BPE_I16ARRAY:
		ok = o.putI64(e.value.i16a[i]);
		break;
	case BPE_UI16ARRAY:
		ok = o.putU64(e.value.u16a[i]);
		break;
	case BPE_I32ARRAY:
		ok = o.putI64(e.value.i32a[i]);
		break;
	case BPE_UI32ARRAY:
		ok = o.putU64(e.value.u32a[i]);
		break;
	case BPE_I64ARRAY:
		ok = o.putI64(e.value.i64a[i]);
		break;
	case BPE_UI64ARRAY:
		ok = o.putU64(e.value.u64a[i]);
		break;
	default:
		return putDouble(o, e.value.dbla[i]);
	}
	return ok ? Fmt::Ok : Fmt::NoRoom;
}

// The "v" member's value of one entry.
int putEntryValue(Out &o, const BridgePacketEntry &e, char *work) {
	const uint32_t t = e.type;
	if (isUnsignedType(t))
		return o.putU64(e.value.u64) ? EKORVANE_OK : EKORVANE_INVALIDARG;
	if (isSignedType(t))
		return o.putI64(e.value.i64) ? EKORVANE_OK : EKORVANE_INVALIDARG;
	if (t == BPE_FLT || t == BPE_DBL) {
		Fmt f = putDouble(o, e.value.dbl);
		return f == Fmt::Ok ? EKORVANE_OK : f == Fmt::NoRoom ? EKORVANE_INVALIDARG : EKORVANE_UNEXPECTED;
	}
	if (t == BPE_STR) {
		// A text entry without text travels as the empty text.
		const char *s = e.value.str != nullptr ? e.value.str : "";
		if (json_escape(s, work, BRIDGEPACKET_JSON_STRBUF) == nullptr)
			return EKORVANE_INVALID;
		if (!o.put("\"") || !o.put(work) || !o.put("\""))
			return EKORVANE_INVALIDARG;
		return EKORVANE_OK;
	}
	if (t == BPE_JSON) {
		if (e.value.str == nullptr || e.value.str[0] == '\0')
			return EKORVANE_INVALID;
		return o.put(e.value.str) ? EKORVANE_OK : EKORVANE_INVALIDARG;
	}
	// Arrays.
	if (!o.put("["))
		return EKORVANE_INVALIDARG;
	const int cnt = e.value.arr != nullptr ? e.cnt : 0;
	for (int i = 0; i < cnt; i++) {
		Fmt f = putArrayElement(o, e, i);
		if (f != Fmt::Ok)
			return f == Fmt::NoRoom ? EKORVANE_INVALIDARG : EKORVANE_UNEXPECTED;
		if (i + 1 < cnt && !o.put(","))
			return EKORVANE_INVALIDARG;
	}
	return o.put("]") ? EKORVANE_OK : EKORVANE_INVALIDARG;
}

// ---------------------------------------------------------------------------
// Reader

// A number token as pjsmn_uint64 / pjsmn_int64 read it (0, or -1 when it is
// no number they take). The usual form on the wire, a plain run of at
// most 19 decimal digits (18 after a minus sign for a signed value), is
// read straight from the token: no such run can overflow, and the general
// readers give it the same value. Every other form (signs, blanks,
// suffixes, longer runs) goes to them.
// Reads text[from, end) as a plain run of 1 to maxDigits decimal digits.
bool plainDigits(const char *text, int from, int end, int maxDigits, uint64_t *value) {
	if (from < 0 || end <= from || end - from > maxDigits)
		return false;
	uint64_t v = 0;
	for (int i = from; i < end; i++) {
		const unsigned d = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
		if (d > 9)
			return false;
		v = v * 10 + d;
	}
	*value = v;
	return true;
}

int readUInt64(const char *text, const jsmntok_t *tok, uint64_t *value) {
	if (tok->type == JSMN_PRIMITIVE && plainDigits(text, tok->start, tok->end, 19, value))
		return 0;
	return pjsmn_uint64(text, tok, value);
}

int readInt64(const char *text, const jsmntok_t *tok, int64_t *value) {
	if (tok->type == JSMN_PRIMITIVE && tok->start >= 0 && tok->end > tok->start) {
		const bool negative = text[tok->start] == '-';
		uint64_t v = 0;
		if (plainDigits(text, tok->start + (negative ? 1 : 0), tok->end, 18, &v)) {
			*value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
			return 0;
		}
	}
	return pjsmn_int64(text, tok, value);
}

struct Tokens {
	const char *text;
	const jsmntok_t *tok;
	int n;

	std::string_view raw(int i) const {
		return std::string_view(text + tok[i].start, static_cast<size_t>(tok[i].end - tok[i].start));
	}

	// First character of a string token, or NUL when it is empty.
	char first(int i) const { return tok[i].end > tok[i].start ? text[tok[i].start] : '\0'; }

	// Index of the first token after token i and everything inside it.
	// Tokens come in text order, so the ones inside i start before i ends;
	// this holds whatever the sizes and parent links say.
	int skip(int i) const {
		int j = i + 1;
		while (j < n && tok[j].start < tok[i].end)
			j++;
		return j;
	}
};

// Walks the members of an object token: key at k, value at v. A member is
// well formed when its key is a string child of the object with exactly one
// child, the value, right after it.
struct Members {
	const Tokens &t;
	int obj;
	int left;
	int k;

	Members(const Tokens &tokens, int object) : t(tokens), obj(object), left(tokens.tok[object].size), k(object + 1) {}

	// Moves to the next member: 1 when there is one, 0 at the end, -1 when
	// the structure is malformed.
	int next(int &key, int &value) {
		if (left == 0)
			return 0;
		if (k >= t.n || t.tok[k].parent != obj || t.tok[k].type != JSMN_STRING || t.tok[k].size != 1)
			return -1;
		int v = k + 1;
		if (v >= t.n || t.tok[v].parent != k)
			return -1;
		key = k;
		value = v;
		left--;
		k = t.skip(v);
		return 1;
	}
};

// The raw characters of a string token, at most BRIDGEPACKET_JSON_STRBUF - 1
// of them, into work. When the text is cut, an escape sequence cut in two
// is dropped, so that the kept text is still a valid JSON string body and a
// name read this way can be written back unchanged.
void rawString(const Tokens &t, int i, char *work) {
	pjsmn_string(t.text, &t.tok[i], work, BRIDGEPACKET_JSON_STRBUF);
	const size_t len = strlen(work);
	if (t.raw(i).size() <= len)
		return;
	size_t p = 0;
	while (p < len) {
		if (work[p] != '\\') {
			p++;
			continue;
		}
		const size_t need = (p + 1 < len && work[p + 1] == 'u') ? 6 : 2;
		if (p + need > len) {
			work[p] = '\0';
			return;
		}
		p += need;
	}
}

int parseFail(BridgePacket **bpp) {
	destroyBridgePacket(bpp);
	return EKORVANE_UNEXPECTED;
}

// Reads the "v" member of entry e for the entry type `type`. Returns 0 or
// 28; the value stored is owned by the entry.
int readEntryValue(const Tokens &t, int v, uint32_t type, BridgePacket *bp, int index, char *work) {
	BridgePacketEntry &e = bp->entry[index];
	const jsmntok_t *tok = &t.tok[v];
	if (type == BPE_NONE) {
		e.value.u64 = 0;
		return EKORVANE_OK;
	}
	if (isUnsignedType(type)) {
		uint64_t u;
		if (readUInt64(t.text, tok, &u) != 0) {
			logerr("invalid unsigned integer value in bridge packet entry");
			return EKORVANE_UNEXPECTED;
		}
		e.value.u64 = u;
		return EKORVANE_OK;
	}
	if (isSignedType(type)) {
		int64_t s;
		if (readInt64(t.text, tok, &s) != 0) {
			logerr("invalid integer value in bridge packet entry");
			return EKORVANE_UNEXPECTED;
		}
		e.value.i64 = s;
		return EKORVANE_OK;
	}
	if (type == BPE_FLT || type == BPE_DBL) {
		double d;
		if (pjsmn_double(t.text, tok, &d) != 0) {
			logerr("invalid double value in bridge packet entry");
			return EKORVANE_UNEXPECTED;
		}
		e.value.dbl = d;
		return EKORVANE_OK;
	}
	if (type == BPE_STR) {
		if (tok->type != JSMN_STRING) {
			logerr("invalid string value in bridge packet entry");
			return EKORVANE_UNEXPECTED;
		}
		pjsmn_string(t.text, tok, work, BRIDGEPACKET_JSON_STRBUF);
		json_unescape(work);
		e.value.str = bridgePacketEntryText(bp, work);
		return EKORVANE_OK;
	}
	if (type == BPE_JSON) {
		// The value's whole text, quotes of a string included.
		int start = tok->start, end = tok->end;
		if (tok->type == JSMN_STRING) {
			start--;
			end++;
		}
		if (start < 0 || end <= start || static_cast<size_t>(end - start) > kMaxJsonText)
			return EKORVANE_UNEXPECTED;
		e.value.str = copyText(std::string_view(t.text + start, static_cast<size_t>(end - start)));
		e.len = static_cast<uint16_t>(end - start + 1);
		return EKORVANE_OK;
	}
	if (!isArrayType(type)) // BPE_PTR has no wire form
		return EKORVANE_UNEXPECTED;

	const unsigned size = bridgePacketArrayElementSize(type);
	int cnt = 0;
	if (tok->size != 0) {
		if (tok->type != JSMN_ARRAY)
			return EKORVANE_UNEXPECTED;
		cnt = tok->size;
		if (cnt > kMaxArrayElements || static_cast<uint32_t>(cnt) * size > UINT16_MAX)
			return EKORVANE_UNEXPECTED;
	}
	allocArray(bp, cnt, static_cast<int>(type), index);
	for (int i = 0; i < cnt; i++) {
		const int j = v + 1 + i;
		if (j >= t.n || t.tok[j].parent != v || t.tok[j].type != JSMN_PRIMITIVE || t.tok[j].size != 0)
			return EKORVANE_UNEXPECTED;
		const jsmntok_t *el = &t.tok[j];
		uint64_t u = 0;
		int64_t s = 0;
		double d = 0;
		switch (type) {
		case BPE_UI8ARRAY:
		case BPE_UI16ARRAY:
		case BPE_UI32ARRAY:
		case BPE_UI64ARRAY:
			if (readUInt64(t.text, el, &u) != 0)
				return EKORVANE_UNEXPECTED;
			break;
		case BPE_DBLARRAY:
			if (pjsmn_double(t.text, el, &d) != 0)
				return EKORVANE_UNEXPECTED;
			break;
		default:
			if (readInt64(t.text, el, &s) != 0)
				return EKORVANE_UNEXPECTED;
			break;
		}
		switch (type) {
		case BPE_UI8ARRAY:
			e.value.u8a[i] = static_cast<uint8_t>(u);
			break;
		case BPE_I16ARRAY:
			e.value.i16a[i] = static_cast<int16_t>(s);
			break;
		case BPE_UI16ARRAY:
			e.value.u16a[i] = static_cast<uint16_t>(u);
			break;
		case BPE_I32ARRAY:
			e.value.i32a[i] = static_cast<int32_t>(s);
			break;
		case BPE_UI32ARRAY:
			e.value.u32a[i] = static_cast<uint32_t>(u);
			break;
		case BPE_I64ARRAY:
			e.value.i64a[i] = s;
			break;
		case BPE_UI64ARRAY:
			e.value.u64a[i] = u;
			break;
		default:
			e.value.dbla[i] = d;
			break;
		}
	}
	return EKORVANE_OK;
}

// Drops whatever value entry `index` holds; the entry keeps its name.
void clearEntryValue(BridgePacket *bp, int index) {
	freeBridgePacketEntry(bp, index, 0);
	BridgePacketEntry &e = bp->entry[index];
	e.type = BPE_NONE;
	e.value.u64 = 0;
	e.cnt = 0;
	e.len = 0;
}

// Reads entry `index` from the member at key k, value v of "e".
int readEntry(const Tokens &t, int k, int v, BridgePacket *bp, int index, char *work) {
	BridgePacketEntry &e = bp->entry[index];
	rawString(t, k, work);
	e.name = bridgePacketEntryText(bp, work);

	if (t.tok[v].type != JSMN_OBJECT)
		return EKORVANE_UNEXPECTED;

	// The entry's stored type always matches its stored value: a "t" that
	// changes the type drops a value read before it.
	uint32_t type = BPE_NONE;
	bool hasValue = false;
	Members m(t, v);
	int mk, mv, r;
	while ((r = m.next(mk, mv)) == 1) {
		switch (t.first(mk)) {
		case 't': {
			if (t.tok[mv].type != JSMN_STRING) {
				logerr("invalid type value in bridge packet entry");
				return EKORVANE_UNEXPECTED;
			}
			char letter[4];
			pjsmn_string(t.text, &t.tok[mv], letter, sizeof letter);
			uint32_t nt = decodeBridgePacketEntryType(letter);
			if (nt != type && hasValue) {
				clearEntryValue(bp, index);
				hasValue = false;
			}
			type = nt;
			break;
		}
		case 'v': {
			clearEntryValue(bp, index);
			hasValue = false;
			int res = readEntryValue(t, mv, type, bp, index, work);
			e.type = type;
			if (res != EKORVANE_OK)
				return res;
			hasValue = true;
			break;
		}
		default:
			break;
		}
	}
	if (r < 0)
		return EKORVANE_UNEXPECTED;
	if (type == BPE_PTR)
		return EKORVANE_UNEXPECTED; // pointers have no wire form
	if (!hasValue) {
		if (type == BPE_JSON)
			return EKORVANE_UNEXPECTED; // its text has at least one character
		if (type == BPE_STR)
			e.value.str = bridgePacketEntryText(bp, "");
		e.type = type;
	}
	return EKORVANE_OK;
}

int parseTokens(const Tokens &t, BridgePacket *bp, char *work) {
	if (t.n < 1 || t.tok[0].type != JSMN_OBJECT)
		return EKORVANE_UNEXPECTED;

	uint64_t count = 0;
	int entries = -1;
	Members m(t, 0);
	int k, v, r;
	while (entries < 0 && (r = m.next(k, v)) == 1) {
		const jsmntok_t *tok = &t.tok[v];
		uint64_t u = 0;
		int64_t s = 0;
		switch (t.first(k)) {
		case 'v':
			if (readUInt64(t.text, tok, &u) != 0 || u != kWireVersion)
				return EKORVANE_UNEXPECTED;
			break;
		case 's':
			if (readUInt64(t.text, tok, &u) != 0 || (u != BRIDGEPACKET_SOURCE_LOCAL && u != BRIDGEPACKET_SOURCE_WIRE))
				return EKORVANE_UNEXPECTED;
			bp->source = static_cast<uint32_t>(u);
			break;
		case 'f':
			if (readUInt64(t.text, tok, &u) != 0)
				return EKORVANE_UNEXPECTED;
			bp->flags = static_cast<uint32_t>(u);
			break;
		case 'p':
			if (readUInt64(t.text, tok, &u) != 0 || u > UINT32_MAX)
				return EKORVANE_UNEXPECTED;
			bp->packetType = static_cast<uint32_t>(u);
			break;
		case 'I':
			if (readUInt64(t.text, tok, &u) != 0)
				return EKORVANE_UNEXPECTED;
			bp->korvId = u;
			break;
		case 'O':
			if (readUInt64(t.text, tok, &u) != 0)
				return EKORVANE_UNEXPECTED;
			bp->openChannelId = u;
			break;
		case 'X':
			if (readInt64(t.text, tok, &s) != 0)
				return EKORVANE_UNEXPECTED;
			bp->channelIndex = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
			break;
		case 'c':
			if (readUInt64(t.text, tok, &u) != 0 || u > BRIDGEPACKET_MAXENTRIES)
				return EKORVANE_UNEXPECTED;
			count = u;
			break;
		case 'e':
			if (tok->type != JSMN_OBJECT)
				return EKORVANE_UNEXPECTED;
			entries = v;
			break;
		default:
			// Unknown members carry single values only.
			if ((tok->type != JSMN_PRIMITIVE && tok->type != JSMN_STRING) || tok->size != 0)
				return EKORVANE_UNEXPECTED;
			break;
		}
	}
	if (entries < 0)
		return EKORVANE_UNEXPECTED;

	if (static_cast<uint64_t>(t.tok[entries].size) < count)
		return EKORVANE_UNEXPECTED;
	Members em(t, entries);
	for (int i = 0; i < static_cast<int>(count); i++) {
		if (em.next(k, v) != 1)
			return EKORVANE_UNEXPECTED;
		// Count the entry first, so that whatever it holds is freed with
		// the packet on a failure.
		bp->entrycnt = static_cast<uint16_t>(i + 1);
		int res = readEntry(t, k, v, bp, i, work);
		if (res != EKORVANE_OK)
			return res;
	}
	return EKORVANE_OK;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Entry type letters

const char *bridgePacketEntryType(uint32_t type) {
	static const char *const letters[] = {
	    "0", "c", "h", "uh", "d", "u", "l", "ul", "f", "g", "s", "p", "R", "H", "UH", "I", "U", "L", "UL", "G", "J"};
	return type <= BPE_MAXTYPE ? letters[type] : "";
}

BridgePacketEntryType decodeBridgePacketEntryType(const char *letter) {
	if (letter == nullptr)
		return BPE_NONE;
	switch (letter[0]) {
	case 'c':
		return BPE_UI8;
	case 'h':
		return BPE_I16;
	case 'd':
		return BPE_I32;
	case 'l':
		return BPE_I64;
	case 'f':
		return BPE_FLT;
	case 'g':
		return BPE_DBL;
	case 's':
		return BPE_STR;
	case 'p':
		return BPE_PTR;
	case 'J':
		return BPE_JSON;
	case 'R':
		return BPE_UI8ARRAY;
	case 'H':
		return BPE_I16ARRAY;
	case 'I':
		return BPE_I32ARRAY;
	case 'L':
		return BPE_I64ARRAY;
	case 'G':
		return BPE_DBLARRAY;
	case 'u':
		switch (letter[1]) {
		case '\0':
			return BPE_UI32;
		case 'h':
			return BPE_UI16;
		case 'l':
			return BPE_UI64;
		default:
			return BPE_NONE;
		}
	case 'U':
		switch (letter[1]) {
		case '\0':
			return BPE_UI32ARRAY;
		case 'H':
			return BPE_UI16ARRAY;
		case 'L':
			return BPE_UI64ARRAY;
		default:
			return BPE_NONE;
		}
	default:
		return BPE_NONE;
	}
}

// ---------------------------------------------------------------------------
// Rendering

int renderBridgePacketJSON(const BridgePacket *bp, char *buffer, size_t *size) {
	if (bp == nullptr || buffer == nullptr || size == nullptr)
		return EKORVANE_FAULT;
	if (*size > BRIDGEPACKET_JSON_MAXSIZE)
		return EKORVANE_INVALIDARG;

	// "p" is written unsigned, as the reader takes it: the same digits as
	// the signed form for every packet type below 2^31.
	Out o{buffer, *size};
	bool ok = o.put("{\"v\":0,\"s\":") && o.putI64(static_cast<int32_t>(bp->source)) && o.put(",\"f\":") &&
	          o.putU64(bp->flags) && o.put(",\"p\":") && o.putU64(bp->packetType) && o.put(",\"I\":") &&
	          o.putU64(bp->korvId) && o.put(",\"O\":") && o.putU64(bp->openChannelId) && o.put(",\"X\":") &&
	          o.putI64(bp->channelIndex) && o.put(",\"c\":") && o.putU64(bp->entrycnt) && o.put(",\"e\":{\n");
	if (!ok)
		return EKORVANE_INVALIDARG;

	char work[BRIDGEPACKET_JSON_STRBUF];
	const int cnt = bp->entrycnt <= BRIDGEPACKET_MAXENTRIES ? bp->entrycnt : BRIDGEPACKET_MAXENTRIES;
	for (int i = 0; i < cnt; i++) {
		const BridgePacketEntry &e = bp->entry[i];
		if (e.type > BPE_MAXTYPE || e.type == BPE_PTR)
			return EKORVANE_UNSUPPORTED;
		ok = o.put("\"") && (e.name != nullptr ? o.put(e.name) : o.putU64(static_cast<uint64_t>(i))) &&
		     o.put("\":{\"t\":\"") && o.put(bridgePacketEntryType(e.type)) && o.put("\"");
		if (!ok)
			return EKORVANE_INVALIDARG;
		if (e.type != BPE_NONE) {
			if (!o.put(",\"v\":"))
				return EKORVANE_INVALIDARG;
			int res = putEntryValue(o, e, work);
			if (res != EKORVANE_OK)
				return res;
		}
		if (!o.put(i + 1 < cnt ? "},\n" : "}\n"))
			return EKORVANE_INVALIDARG;
	}
	// The closing braces and the terminator.
	if (o.cap - o.pos < 3)
		return EKORVANE_INVALIDARG;
	memcpy(buffer + o.pos, "}}", 3);
	*size = o.pos + 2;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Parsing

int parseBridgePacketJSON(struct KorvaneNetConn *netConn, BridgePacket **bpp, const char *text, size_t length) {
	if (bpp == nullptr)
		return EKORVANE_FAULT;
	*bpp = nullptr;
	if (text == nullptr || length > INT_MAX)
		return EKORVANE_UNEXPECTED;

	jsmntok_t *tokens;
	unsigned ntokens;
	jsmntok_t *own = nullptr;
	// Without a connection, a packet of ordinary size parses with tokens on
	// the stack; only one that needs more takes the connection-sized array.
	jsmntok_t small[kStackTokens];
	if (netConn != nullptr) {
		if (netConn->tokens == nullptr || netConn->tokenCount == 0)
			return EKORVANE_UNEXPECTED;
		tokens = netConn->tokens;
		ntokens = netConn->tokenCount;
	} else {
		tokens = small;
		ntokens = kStackTokens;
	}

	jsmn_parser parser;
	jsmn_init(&parser);
	int n = jsmn_parse(&parser, text, length, tokens, ntokens);
	if (n == JSMN_ERROR_NOMEM && netConn == nullptr) {
		own = static_cast<jsmntok_t *>(zul_alloc(sizeof(jsmntok_t) * NETCONN_MAXTOKENS, kAlloc));
		tokens = own;
		jsmn_init(&parser);
		n = jsmn_parse(&parser, text, length, tokens, NETCONN_MAXTOKENS);
	}

	int res = EKORVANE_UNEXPECTED;
	if (n > 0) {
		allocBridgePacket(bpp);
		(*bpp)->source = BRIDGEPACKET_SOURCE_WIRE;
		char work[BRIDGEPACKET_JSON_STRBUF];
		Tokens t{text, tokens, static_cast<int>(parser.toknext)};
		res = parseTokens(t, *bpp, work);
		if (res != EKORVANE_OK)
			res = parseFail(bpp);
	}
	if (own != nullptr)
		zul_free(own, sizeof(jsmntok_t) * NETCONN_MAXTOKENS);
	if (res == EKORVANE_OK)
		loginfo_src("_korvane22bridge", "%P: 0x%x", netConn, (*bpp)->packetType);
	return res;
}

// ---------------------------------------------------------------------------
// Base64 chunks

int bridgePacketBase64Encode(BridgePacket *bp, const void *data, uint32_t length) {
	ZUL_ASSERT_TEXT(bp != nullptr, "(bp != ((void*)0))");
	uint32_t allocSize = 0;
	char *text = zul_base64_encode(data, length, &allocSize);
	if (text == nullptr)
		return EKORVANE_UNEXPECTED;

	const size_t n = strlen(text);
	int res = EKORVANE_OK;
	if (n / 8192 >= kMaxB64Blocks) {
		res = EKORVANE_NOSPC;
	} else {
		res = addBridgePacketUInt32(bp, length, "base64datalen");
		if (res == EKORVANE_OK)
			res = addBridgePacketUInt32(bp, static_cast<uint32_t>(n), "base64enclen");
		char piece[BRIDGEPACKET_B64_PIECE + 1];
		char name[32];
		for (size_t off = 0, k = 0; res == EKORVANE_OK && off < n; off += BRIDGEPACKET_B64_PIECE, k++) {
			size_t len = n - off < BRIDGEPACKET_B64_PIECE ? n - off : BRIDGEPACKET_B64_PIECE;
			memcpy(piece, text + off, len);
			piece[len] = '\0';
			char *end = std::to_chars(name, name + sizeof name - 1, k).ptr;
			*end = '\0';
			char full[48] = "base64data";
			strcat(full, name);
			res = addBridgePacketString(bp, piece, full);
		}
	}
	zul_free(text, allocSize);
	return res;
}

int bridgePacketBase64Decode(const BridgePacket *bp, void *data, uint32_t *length, int *index) {
	ZUL_ASSERT_TEXT(bp != nullptr, "(bp != ((void*)0))");
	ZUL_ASSERT_TEXT(length != nullptr, "(dataLen != ((void*)0))");
	ZUL_ASSERT_TEXT(index != nullptr, "(off != ((void*)0))");
	ZUL_ASSERT_TEXT(*index >= 0 && *index < BRIDGEPACKET_MAXENTRIES, "(*off >= 0 && *off < 36)");

	int off = *index;
	if (!(off < bp->entrycnt - 2))
		return EKORVANE_INVALIDARG;
	// The packet may come from a peer: check the entry types before reading.
	if (bp->entry[off].type != BPE_UI32 || bp->entry[off + 1].type != BPE_UI32)
		return EKORVANE_INVALIDPACKET;
	const uint32_t dataLen = static_cast<uint32_t>(bp->entry[off].value.u64);
	if (data == nullptr) {
		*length = dataLen;
		return EKORVANE_OK;
	}
	if (dataLen > *length)
		return EKORVANE_NOSPC;
	const uint32_t encLen = static_cast<uint32_t>(bp->entry[off + 1].value.u64);
	off += 2;

	// Measure the pieces first: the announced length comes from the sender
	// and is only trusted once the pieces add up to it.
	uint64_t total = 0;
	int last = off;
	while (total < encLen && last < bp->entrycnt && bp->entry[last].type == BPE_STR) {
		const char *s = bp->entry[last].value.str;
		total += s != nullptr ? strlen(s) : 0;
		last++;
	}
	if (total != encLen) {
		*index = last;
		return EKORVANE_INVALID;
	}

	char *text = static_cast<char *>(zul_alloc(static_cast<uint64_t>(encLen) + 1, kAllocZero));
	size_t pos = 0;
	for (int i = off; i < last; i++) {
		const char *s = bp->entry[i].value.str;
		if (s == nullptr)
			continue;
		size_t len = strlen(s);
		memcpy(text + pos, s, len);
		pos += len;
	}
	text[pos] = '\0';
	*index = last;

	uint32_t outLen = 0;
	uint8_t *bytes = zul_base64_decode(text, encLen, &outLen);
	zul_free(text, static_cast<uint64_t>(encLen) + 1);
	if (bytes == nullptr)
		return EKORVANE_INVALID;
	int res = EKORVANE_OK;
	if (outLen != dataLen) {
		res = EKORVANE_UNEXPECTED;
	} else {
		memcpy(data, bytes, outLen);
		*length = outLen;
	}
	zul_free(bytes, outLen);
	return res;
}

} // extern "C"
