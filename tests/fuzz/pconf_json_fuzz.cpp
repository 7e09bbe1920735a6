// Fuzz target for the configuration tree's JSON form. The first input byte
// picks how the document is made: from the rest as JSON text (any text
// either parses or is refused, without a crash, an over-read or a leak),
// or built entry by entry from the rest (arbitrary doubles, integers and
// strings). A document within the reader's limits is rendered, and the
// text must parse back into the same keys and values (array members in
// the order written); the read-back document must do the same again.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/pconf.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"

namespace {

// The reader's limits.
constexpr size_t kMaxKey = 63;
constexpr size_t kMaxRawString = 511;
constexpr int kMaxDepth = 32;
constexpr int kMaxTokens = 4096;

constexpr size_t kRenderSize = 1 << 20;

[[noreturn]] void fail(const char *what, const char *text) {
	fprintf(stderr, "round trip failed: %s\n%s\n", what, text);
	abort();
}

struct Release {
	void operator()(pconf *pc) const { pconf_release(&pc); }
};
using Doc = std::unique_ptr<pconf, Release>;

Doc newDoc() {
	pconf *pc = nullptr;
	pconf_create(&pc);
	return Doc(pc);
}

// Input bytes, read front to back; zeros once they run out.
struct Bytes {
	const uint8_t *p;
	size_t n;
	bool empty() const { return n == 0; }
	uint8_t u8() {
		if (n == 0)
			return 0;
		n--;
		return *p++;
	}
	uint64_t u64() {
		uint64_t v = 0;
		for (int i = 0; i < 8; i++)
			v = v << 8 | u8();
		return v;
	}
};

// A key as the reader stores one: its raw JSON spelling, escapes whole,
// at most 63 characters.
std::string makeKey(Bytes &in) {
	static const char *const pieces[] = {"a", "b", "k", "Z", "0", "9", "_", "-", " ", "\\\"", "\\\\", "\\n", "\\u00e9",
	    "\\/", "\xc3\xa9", "\xe2\x82\xac", "\x7f", "\x01"};
	std::string key;
	size_t len = in.u8() % 12;
	for (size_t i = 0; i < len; i++) {
		const char *piece = pieces[in.u8() % (sizeof pieces / sizeof pieces[0])];
		if (key.size() + strlen(piece) > kMaxKey)
			break;
		key += piece;
	}
	return key;
}

// Builds a document from the bytes: each step adds one entry to the open
// container or closes it.
Doc build(Bytes in) {
	Doc doc = newDoc();
	pconfentry *stack[kMaxDepth];
	int top = 0;
	stack[0] = doc->root;
	if (in.u8() & 1)
		doc->root->type = PCONF_ARRAY;
	int entries = 0;
	while (!in.empty() && entries < 512) {
		uint8_t op = in.u8();
		pconfentry *parent = stack[top];
		std::string key = parent->type == PCONF_BLOCK ? makeKey(in) : std::string();
		const char *k = parent->type == PCONF_BLOCK ? key.c_str() : nullptr;
		pconfentry *e = nullptr;
		switch (op % 10) {
		case 0:
			if (top > 0)
				top--;
			continue;
		case 1:
		case 2:
			if (top + 1 >= kMaxDepth)
				continue;
			e = _pconf_newentry(op % 10 == 1 ? PCONF_BLOCK : PCONF_ARRAY, k);
			break;
		case 3: {
			std::string s;
			size_t len = in.u8() % 40;
			for (size_t i = 0; i < len; i++) {
				char c = static_cast<char>(in.u8());
				if (c != '\0')
					s += c;
			}
			e = _pconf_newentry(PCONF_STRING, k);
			e->value.str = zul_strdup(s.c_str());
			break;
		}
		case 4:
		case 5: {
			uint64_t bits = in.u64();
			double d;
			memcpy(&d, &bits, sizeof d);
			e = _pconf_newentry(PCONF_NUMBER, k);
			e->value.num = d;
			break;
		}
		case 6:
			e = _pconf_newentry(PCONF_I64, k);
			e->value.i64 = static_cast<int64_t>(in.u64());
			break;
		case 7:
			e = _pconf_newentry(PCONF_U64, k);
			e->value.u64 = in.u64();
			break;
		case 8:
			e = _pconf_newentry(PCONF_BOOL, k);
			e->value.b = static_cast<int32_t>(in.u64());
			break;
		default:
			e = _pconf_newentry(PCONF_NULL, k);
			break;
		}
		e->inarray = parent->type == PCONF_ARRAY;
		if (_pconf_addtoentry(parent, e) != 0) {
			_pconf_freeentry(e); // a key the block holds already
			continue;
		}
		entries++;
		if (e->type == PCONF_BLOCK || e->type == PCONF_ARRAY)
			stack[++top] = e;
	}
	return doc;
}

// Whether the reader takes the document whole: the strings' escaped forms
// within its cut, few enough tokens (one per entry and one per key).
bool withinLimits(const pconfentry *c, int depth, int *tokens) {
	if (depth >= kMaxDepth)
		return false;
	for (const pconfentry *m = _pconf_first(c); m != nullptr; m = _pconf_next(m)) {
		*tokens += c->type == PCONF_BLOCK ? 2 : 1;
		if (*tokens > kMaxTokens)
			return false;
		if (m->type == PCONF_STRING) {
			static char esc[8 * kMaxRawString];
			if (json_escape(m->value.str, esc, sizeof esc) == nullptr || strlen(esc) > kMaxRawString)
				return false;
		}
		if ((m->type == PCONF_BLOCK || m->type == PCONF_ARRAY) && !withinLimits(m, depth + 1, tokens))
			return false;
	}
	return true;
}

// A read-back value equals the written one: the "%f" text keeps six
// decimals; unsigned values read back as signed ones or, beyond that
// range, as doubles; NaN, which JSON has no number for, as null.
bool sameValue(const pconfentry *a, const pconfentry *b) {
	switch (a->type) {
	case PCONF_NUMBER:
		if (isnan(a->value.num))
			return b->type == PCONF_NULL;
		if (b->type != PCONF_NUMBER)
			return false;
		if (isinf(a->value.num) || isinf(b->value.num))
			return a->value.num == b->value.num;
		return fabs(a->value.num - b->value.num) <= 5e-7 + fabs(a->value.num) * 0x1p-52;
	case PCONF_U64:
		if (a->value.u64 <= static_cast<uint64_t>(INT64_MAX))
			return b->type == PCONF_I64 && static_cast<uint64_t>(b->value.i64) == a->value.u64;
		return b->type == PCONF_NUMBER && b->value.num == static_cast<double>(a->value.u64);
	case PCONF_I64:
		return b->type == PCONF_I64 && b->value.i64 == a->value.i64;
	case PCONF_BOOL:
		return b->type == PCONF_BOOL && b->value.b == (a->value.b != 0);
	case PCONF_STRING:
		return b->type == PCONF_STRING && strcmp(a->value.str, b->value.str) == 0;
	default:
		return b->type == a->type;
	}
}

// Compares a written container with the one read back. Members are
// written in key order; array members are numbered anew on reading, so the
// i-th member written is the one read back with index i.
const char *sameTree(const pconfentry *a, const pconfentry *b) {
	if (a->type != b->type)
		return "container type differs";
	if (a->cnt != b->cnt)
		return "member count differs";
	std::vector<const pconfentry *> read;
	for (const pconfentry *m = _pconf_first(b); m != nullptr; m = _pconf_next(m))
		read.push_back(m);
	if (b->type == PCONF_ARRAY) {
		std::vector<const pconfentry *> byIndex(read.size(), nullptr);
		for (const pconfentry *m : read) {
			size_t i = strtoul(m->key, nullptr, 10);
			if (i >= byIndex.size() || byIndex[i] != nullptr)
				return "array indexes differ";
			byIndex[i] = m;
		}
		read.swap(byIndex);
	}
	size_t i = 0;
	for (const pconfentry *ma = _pconf_first(a); ma != nullptr; ma = _pconf_next(ma), i++) {
		if (i >= read.size())
			return "member lists differ";
		const pconfentry *mb = read[i];
		if (a->type == PCONF_BLOCK && strcmp(ma->key, mb->key) != 0)
			return "key differs";
		if (ma->type == PCONF_BLOCK || ma->type == PCONF_ARRAY) {
			if (const char *why = sameTree(ma, mb))
				return why;
		} else if (!sameValue(ma, mb)) {
			return "value differs";
		}
	}
	return i == read.size() ? nullptr : "member lists differ";
}

// Whether every array has at most ten members, so that their key order is
// their index order and a rendering reads back to the same text.
bool smallArrays(const pconfentry *c) {
	if (c->type == PCONF_ARRAY && c->cnt > 10)
		return false;
	for (const pconfentry *m = _pconf_first(c); m != nullptr; m = _pconf_next(m))
		if ((m->type == PCONF_BLOCK || m->type == PCONF_ARRAY) && !smallArrays(m))
			return false;
	return true;
}

Doc parse(const char *text) {
	pconf *pc = nullptr;
	if (pconf_parsejson(&pc, text, strlen(text)) != 0)
		return nullptr;
	return Doc(pc);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	if (zul_global_iop_id_lock == nullptr)
		zul_init();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size == 0)
		return 0;
	Doc doc;
	if (data[0] & 1) {
		doc = build(Bytes{data + 1, size - 1});
	} else {
		// An exact-size copy: the reader must stay within the given length.
		std::unique_ptr<char[]> text(new char[size - 1 == 0 ? 1 : size - 1]);
		memcpy(text.get(), data + 1, size - 1);
		pconf *pc = nullptr;
		int rc = pconf_parsejson(&pc, text.get(), size - 1);
		if (rc != 0) {
			if ((rc != 28 && rc != 13) || pc != nullptr)
				fail("refusal is not 28 or 13 without a document", "");
			return 0;
		}
		doc.reset(pc);
	}
	int tokens = 1;
	if (!withinLimits(doc->root, 0, &tokens))
		return 0;

	static char first[kRenderSize];
	static char second[kRenderSize];
	static char third[kRenderSize];
	if (pconf_renderjson(doc.get(), first, sizeof first) != 0)
		fail("document does not render", "");
	Doc back = parse(first);
	if (!back)
		fail("rendered text does not parse", first);
	if (const char *why = sameTree(doc->root, back->root))
		fail(why, first);

	// The read-back document reads back alike, and, once array order
	// cannot change, its text is a fixed point.
	if (pconf_renderjson(back.get(), second, sizeof second) != 0)
		fail("read-back document does not render", first);
	Doc again = parse(second);
	if (!again)
		fail("second text does not parse", second);
	if (const char *why = sameTree(back->root, again->root))
		fail(why, second);
	if (pconf_renderjson(again.get(), third, sizeof third) != 0)
		fail("third document does not render", second);
	if (smallArrays(back->root) && strcmp(second, third) != 0)
		fail("third rendering differs", second);
	return 0;
}
