// kv entities and containers: typed getters, add/set/remove, case
// folding, duplicates, namespaces and rendering.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zul/kv.h"
#include "zul/zul_notice.h"

namespace {

// Exercises the kv interface through its public calls and compares return codes, stored text and
// logged notices with expected values. Most tests build a kv with newkv or from text with
// newkvbuf, change it, then read it back through typed getters, entity pointers or namespace
// lookups. Where messages matter, the same zul_iop is passed to the calls of a test and its chain
// is compared at the end as one list, so adding or reordering a failing call changes the expected
// list too.
struct Notice {
	uint32_t code;
	std::string msg;
	bool operator==(const Notice &) const = default;
};

// The chain's notices, newest first.
std::vector<Notice> notices(zul_iop *iop) {
	// Messages are copied into std::string, so the result stays usable after the chain is
	// released.
	std::vector<Notice> out;
	zul_iop_walknotices(
	    iop,
	    [](zul_notice *n, void *ctx, int) {
		    // The lambda captures nothing, so the output vector has to travel through ctx.
		    static_cast<std::vector<Notice> *>(ctx)->push_back({zul_notice_get_notice(n), zul_notice_get_message(n)});
	    },
	    &out, 0);
	return out;
}

// A kv and a chain that are released at the end of the test.
struct Fixture {
	kv *k = nullptr;
	zul_iop *iop = zul_iop_alloc();
	// The member initialisers run before this body, so newkv gets a null pointer to fill and iop
	// is already allocated.
	Fixture() { newkv(&k); }
	~Fixture() {
		kvfree(&k);
		zul_iop_release(&iop);
	}
};

TEST(Kv, TypedGettersParseTheText) {
	struct C {
		const char *value;
		// The default -7 appears in no row: once a key has a value, text that is not a boolean or
		// a fitting number reads as 0, as "abc" does.
		int32_t b;    // kvgetbool, default -7
		int32_t i32;  // kvgeti32, default -1
		// A negative number wraps modulo 2^64 here, so "-3" gives UINT64_MAX - 2, while the 32-bit
		// unsigned getter falls back to its default 77.
		uint64_t u64; // kvgetui64, default 99
		int64_t i64;  // kvgeti64, default -9
		uint32_t u32; // kvgetui32, default 77
	};
	// The defaults differ per getter, so a fallback can be told from a parsed number. Prefixes
	// choose the base (0x10 is 16, 010 is 8) and K multiplies by 1024, so "10K" is 10240.
	// 4294967296 is 2^32: one too large for uint32_t, so both 32-bit getters give their defaults
	// and both 64-bit getters give the number.
	const std::vector<C> cases = {
	    {"yes", 1, -1, 99, -9, 77},
	    {"YeS", 1, -1, 99, -9, 77},
	    {"TRUE", 1, -1, 99, -9, 77},
	    {"no", 0, -1, 99, -9, 77},
	    {"false", 0, -1, 99, -9, 77},
	    {"5", 5, 5, 5, 5, 5},
	    {"0x10", 16, 16, 16, 16, 16},
	    {"010", 8, 8, 8, 8, 8},
	    {"abc", 0, -1, 99, -9, 77},
	    {"", 0, -1, 99, -9, 77},
	    {"10K", 10240, 10240, 10240, 10240, 10240},
	    {"-3", -3, -3, UINT64_MAX - 2, -3, 77},
	    {"4294967296", 0, -1, 4294967296ULL, 4294967296LL, 77},
	    {"18446744073709551615", 0, -1, UINT64_MAX, -9, 77},
	    {"9223372036854775807", 0, -1, 9223372036854775807ULL, INT64_MAX, 77},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		// A new kv per row keeps a value from an earlier row out of this one.
		Fixture f;
		ASSERT_EQ(kvset(f.k, f.iop, "k", c.value), 0);
		EXPECT_EQ(kvgetbool(f.k, "k", -7), c.b);
		EXPECT_EQ(kvgeti32(f.k, "k", -1), c.i32);
		EXPECT_EQ(kvgetui64(f.k, "k", 99), c.u64);
		EXPECT_EQ(kvgeti64(f.k, "k", -9), c.i64);
		EXPECT_EQ(kvgetui32(f.k, "k", 77), c.u32);
	}
}

// Defaults come back only for a missing key or an entity without value.
TEST(Kv, DefaultsForMissingKeyOrNoValue) {
	Fixture f;
	EXPECT_EQ(kvgetbool(f.k, "missing", 42), 42);
	EXPECT_EQ(kvgeti32(f.k, "missing", 42), 42);
	EXPECT_STREQ(kvgetstrc(f.k, "missing", "dflt"), "dflt");
	EXPECT_EQ(kvhasvalue(f.k, "missing"), 0);

	kvent *e = nullptr;
	ASSERT_EQ(mkkvent(&e, "bare"), 0);
	EXPECT_EQ(e->type, KVENT_TOKEN);
	EXPECT_EQ(kvent_getstrc(e), nullptr);
	EXPECT_EQ(kvent_getbool(e, 42), 42);
	EXPECT_EQ(kvent_geti64(e, -42), -42);
	// Filled with x so that the empty string below proves that kvent_getstr wrote a terminator
	// even though there was no value to copy.
	char buf[8] = "xxxxxxx";
	EXPECT_EQ(kvent_getstr(e, buf, sizeof buf), 0);
	EXPECT_STREQ(buf, "");
	kventfree(&e);
	EXPECT_EQ(e, nullptr);
}

TEST(Kv, AddSetRemove) {
	Fixture f;
	EXPECT_EQ(kvadd(f.k, f.iop, "a", "1"), 0);
	// kvadd refuses an existing key and leaves its value alone; kvset below overwrites it.
	EXPECT_EQ(kvadd(f.k, f.iop, "a", "2"), ZULN_EXIST);
	EXPECT_STREQ(kvgetstrc(f.k, "a", nullptr), "1");
	EXPECT_EQ(kvset(f.k, f.iop, "a", "3"), 0);
	EXPECT_STREQ(kvgetstrc(f.k, "a", nullptr), "3");
	// Setting null stores an empty string, not a missing value, so the getter returns "" instead
	// of the default.
	EXPECT_EQ(kvset(f.k, f.iop, "n", nullptr), 0);
	EXPECT_EQ(kvhasvalue(f.k, "n"), 1);
	EXPECT_STREQ(kvgetstrc(f.k, "n", "dflt"), "");
	EXPECT_EQ(kvvset(f.k, f.iop, "fmt", "%d-%s", 7, "x"), 0);
	EXPECT_STREQ(kvgetstrc(f.k, "fmt", nullptr), "7-x");
	EXPECT_EQ(kvvadd(f.k, f.iop, "fmt", "%d", 1), ZULN_EXIST);
	EXPECT_EQ(kvvadd(f.k, f.iop, "v", "%u", 18u), 0);
	EXPECT_EQ(kvgetui32(f.k, "v", 0), 18u);
	EXPECT_EQ(kvset(f.k, f.iop, "big", "18446744073709551614"), 0);
	EXPECT_EQ(kvgetui64(f.k, "big", 0), UINT64_MAX - 1);
	// The keys are a, n, fmt, v and big; the refused adds left no entity behind.
	EXPECT_EQ(kvcount(f.k), 5);

	kvent *e = nullptr;
	ASSERT_EQ(kvgetentity(f.k, f.iop, "a", &e), 0);
	EXPECT_EQ(e->type, KVENT_STRING);
	EXPECT_STREQ(kvent_getkey(e), "a");

	EXPECT_EQ(kvremove(f.k, f.iop, "a"), 0);
	EXPECT_EQ(kvremove(f.k, f.iop, "a"), ZULN_NOENT);
	EXPECT_EQ(kvcount(f.k), 4);
	// The list stays sound after removing its head and its tail.
	EXPECT_EQ(kvremove(f.k, f.iop, "big"), 0);
	// Appending right after the last entity was removed would go wrong if the list still
	// remembered that entity as its tail. The count goes from 3 back to 4.
	EXPECT_EQ(kvadd(f.k, f.iop, "tail", "t"), 0);
	EXPECT_STREQ(kvgetstrc(f.k, "tail", nullptr), "t");
	EXPECT_EQ(kvcount(f.k), 4);

	// Newest first: the second kvremove, then the refused kvvadd, then the refused kvadd.
	const std::vector<Notice> want = {
	    {ZULN_NOENT, "no such entity 'a'"},
	    {ZULN_EXIST, "'fmt' already exists"},
	    {ZULN_EXIST, "'a' already exists"},
	};
	EXPECT_EQ(notices(f.iop), want);
}

TEST(Kv, ArgumentFailuresLeaveKvUnchanged) {
	Fixture f;
	// Starts as a non-null junk value, so the null check below proves that a failed lookup clears
	// the out pointer.
	kvent *e = reinterpret_cast<kvent *>(0x1);
	char buf[4];
	EXPECT_EQ(kvgetentity(f.k, f.iop, "x", nullptr), ZULN_INVALARG);
	EXPECT_EQ(kvgetentity(f.k, f.iop, "x", &e), ZULN_NOENT);
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(kvgetstr(f.k, f.iop, "x", buf, sizeof buf), ZULN_NOENT);
	EXPECT_EQ(kvadd(f.k, f.iop, nullptr, "v"), ZULN_INVALARG);
	EXPECT_EQ(kvadd(f.k, f.iop, "k", nullptr), ZULN_INVALARG);
	EXPECT_EQ(kvvadd(f.k, f.iop, "k", nullptr), ZULN_INVALARG);
	EXPECT_EQ(kvset(f.k, f.iop, nullptr, "v"), ZULN_INVALARG);
	EXPECT_EQ(kvvset(f.k, f.iop, "k", nullptr), ZULN_INVALARG);
	EXPECT_EQ(kvcount(f.k), 0);
	// Eight failing calls leave eight notices, listed in reverse call order. kvgetstr says "entry"
	// where kvgetentity says "entity".
	const std::vector<Notice> want = {
	    {ZULN_INVALARG, "fmt is null"},
	    {ZULN_INVALARG, "key is null"},
	    {ZULN_INVALARG, "fmt is null"},
	    {ZULN_INVALARG, "val is null"},
	    {ZULN_INVALARG, "key is null"},
	    {ZULN_NOENT, "no such entry 'x'"},
	    {ZULN_NOENT, "no such entity 'x'"},
	    {ZULN_INVALARG, "return pointer is null"},
	};
	EXPECT_EQ(notices(f.iop), want);
}

TEST(Kv, CaseFoldingAndDuplicates) {
	kv *k = nullptr;
	// The text reader keeps a repeated key as a second entity, unlike kvadd, which refuses it.
	ASSERT_EQ(newkvbuf(&k, nullptr, "txtvers=1 b=first b=second"), 0);
	EXPECT_STREQ(kvgetstrc(k, "TXTVERS", "none"), "none");
	// The flag changes how lookups compare keys, not the stored keys, so switching it back
	// restores exact matching.
	kvsetcaseinsensitive(k, 1);
	EXPECT_STREQ(kvgetstrc(k, "TXTVERS", "none"), "1");
	EXPECT_EQ(kvhasvalue(k, "B"), 1);
	kvsetcaseinsensitive(k, 0);
	EXPECT_STREQ(kvgetstrc(k, "TXTVERS", "none"), "none");

	EXPECT_EQ(kvcount(k), 3);
	EXPECT_STREQ(kvgetstrc(k, "b", nullptr), "first");
	// Removal takes the first match alone, which uncovers the second b.
	EXPECT_EQ(kvremove(k, nullptr, "b"), 0);
	EXPECT_STREQ(kvgetstrc(k, "b", nullptr), "second");
	EXPECT_EQ(kvcount(k), 2);
	kvfree(&k);
}

// kvset replaces the value and keeps the type the text reader gave.
TEST(Kv, SetKeepsType) {
	kv *k = nullptr;
	ASSERT_EQ(newkvbuf(&k, nullptr, "flag=true n=3 w=word"), 0);
	kvent *e = nullptr;
	ASSERT_EQ(kvgetentity(k, nullptr, "flag", &e), 0);
	EXPECT_EQ(e->type, KVENT_BOOL);
	EXPECT_STREQ(kvent_getstrc(e), "1");
	// The entity is updated in place: e, fetched before this call, is still valid and is read
	// again below.
	EXPECT_EQ(kvset(k, nullptr, "flag", "0"), 0);
	EXPECT_EQ(e->type, KVENT_BOOL);
	EXPECT_EQ(kvgetbool(k, "flag", 9), 0);
	EXPECT_EQ(kvvset(k, nullptr, "n", "%d", 12), 0);
	ASSERT_EQ(kvgetentity(k, nullptr, "n", &e), 0);
	EXPECT_EQ(e->type, KVENT_INT);
	// The new value points into the old one, so the setter must not release the old text before it
	// has copied it.
	kvent_setvalue(e, kvent_getstrc(e)); // the value may be set from itself
	EXPECT_STREQ(kvent_getstrc(e), "12");
	kvfree(&k);
}

TEST(Kv, EntityText) {
	struct C {
		int type;
		const char *value;
		const char *text;
	};
	const std::vector<C> cases = {
	    {KVENT_STRING, "a b", "key=\"a b\""},
	    {KVENT_BOOL, "1", "key=true"},
	    {KVENT_BOOL, "0", "key=false"},
	    {KVENT_BOOL, "yes", "key=true"},
	    {KVENT_INT, "-5", "key=-5"},
	    {KVENT_TOKEN, "w", "key=w"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		kvent *e = nullptr;
		ASSERT_EQ(mkkvent_str(&e, "key", c.value), 0);
		// The type is overwritten after construction because it, not the value text, decides the
		// rendering: "yes" as KVENT_BOOL prints true.
		e->type = static_cast<int8_t>(c.type);
		const uint32_t n = static_cast<uint32_t>(std::string(c.text).size());
		// One byte more than the text, for the terminator; the first call below is told about n
		// bytes only.
		std::vector<char> buf(n + 1, 'Z');
		uint32_t len = 0;
		// Exactly as long as the text: no room for the terminator.
		EXPECT_EQ(kvent_gettext(e, buf.data(), n, &len), ZULN_NOSPC);
		// The full text length is reported even when the buffer is too small. For "key=w", n is 5:
		// five bytes hold "key=" and a terminator, six hold it whole.
		EXPECT_EQ(len, n);
		EXPECT_EQ(std::string(buf.data()), std::string(c.text, n - 1));
		EXPECT_EQ(kvent_gettext(e, buf.data(), n + 1, &len), 0);
		EXPECT_STREQ(buf.data(), c.text);
		kventfree(&e);
	}
}

TEST(Kv, EntityConstructors) {
	kvent *e = nullptr;
	ASSERT_EQ(mkkvent_int(&e, "i", -42), 0);
	EXPECT_EQ(e->type, KVENT_INT);
	EXPECT_STREQ(kvent_getstrc(e), "-42");
	kventfree(&e);
	ASSERT_EQ(mkkvent_bool(&e, "b", 1), 0);
	EXPECT_EQ(e->type, KVENT_BOOL);
	EXPECT_STREQ(kvent_getstrc(e), "1");
	kventfree(&e);
	// Blanks around a token are trimmed before it is stored.
	ASSERT_EQ(mkkvent_tkn(&e, "t", "  word\t\n"), 0);
	EXPECT_EQ(e->type, KVENT_TOKEN);
	EXPECT_STREQ(kvent_getstrc(e), "word");
	kventfree(&e);
	const std::string longWord(600, 'w');
	// A token longer than 511 characters is cut without an error.
	ASSERT_EQ(mkkvent_tkn(&e, "t", longWord.c_str()), 0);
	EXPECT_EQ(std::string(kvent_getstrc(e)), std::string(511, 'w'));
	kventfree(&e);
	EXPECT_EQ(mkkvent_str(&e, nullptr, "v"), ZULN_INVALARG);
	EXPECT_EQ(e, nullptr);
}

TEST(Kv, Namespaces) {
	Fixture f;
	EXPECT_STREQ(kvgetnamespace(f.k), "");
	// A junk start value shows that a lookup without a match succeeds and sets the pointer to
	// null, so callers must test the pointer and not the return code.
	kv *out = reinterpret_cast<kv *>(0x1);
	EXPECT_EQ(kvgetnamespacekv(f.k, "a", &out), 0);
	EXPECT_EQ(out, nullptr);

	kv *a = nullptr, *b = nullptr, *unnamed = nullptr;
	newkv_ns(&a, "a");
	newkv_ns(&b, "a");
	newkv(&unnamed);
	EXPECT_EQ(kvaddnamespacekv(f.k, f.iop, nullptr), ZULN_INVALARG);
	// A refused kv stays with the caller, which is why unnamed is freed separately at the end.
	EXPECT_EQ(kvaddnamespacekv(f.k, f.iop, unnamed), ZULN_INVALARG);
	EXPECT_EQ(kvaddnamespacekv(f.k, f.iop, a), 0);
	EXPECT_EQ(kvaddnamespacekv(f.k, f.iop, b), 0); // same name: inserted in front
	// Namespaces are linked, not copied, so values set through a and b after the insertion are
	// visible through the parent.
	kvset(a, nullptr, "x", "in a");
	kvset(b, nullptr, "x", "in b");
	ASSERT_EQ(kvgetnamespacekv(f.k, "a", &out), 0);
	EXPECT_EQ(out, b);
	EXPECT_STREQ(kvgetnamespace(out), "a");
	// Namespace names are matched with case.
	EXPECT_EQ(kvgetnamespacekv(f.k, "A", &out), 0);
	EXPECT_EQ(out, nullptr);
	// Lookups never reach into namespaces.
	EXPECT_EQ(kvhasvalue(f.k, "x"), 0);
	const std::vector<Notice> want = {{ZULN_INVALARG, "kv namespace name not set"}, {ZULN_INVALARG, "null kv"}};
	EXPECT_EQ(notices(f.iop), want);
	kvfree(&unnamed);
	// The fixture's kvfree releases both namespaces (checked by the leak
	// checker of the sanitizer builds).
}

TEST(Kv, FreeNullsOnlyTheCallersPointer) {
	kv *k = nullptr;
	ASSERT_EQ(newkvbuf(&k, nullptr, "a=1\n[s]\nb=2\n[t]\nc=3"), 0);
	kv *s = nullptr;
	// s belongs to k and must not be used or freed after kvfree(&k).
	kvgetnamespacekv(k, "s", &s);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(kvgetstrc(s, "b", nullptr), "2");
	kvfree(&k);
	EXPECT_EQ(k, nullptr);
	// Freeing again through a nulled pointer, or passing no pointer at all, has to be harmless.
	kvfree(&k);
	kvfree(nullptr);
}

} // namespace
