// The configuration tree: paths, member order, typed access, changes.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util/pconf.h"
#include "zul/zul_notice.h"

namespace {

// A document that releases itself.
struct Doc {
	pconf *pc = nullptr;
	// EXPECT is used because gtest's fatal ASSERT macros return from the enclosing function and do
	// not compile in a constructor. If creation fails, pc may stay null, which the destructor
	// checks for.
	Doc() { EXPECT_EQ(pconf_create(&pc), 0); }
	~Doc() {
		if (pc != nullptr)
			pconf_release(&pc);
	}
	operator pconf *() { return pc; }
};

// Keys of a container in member order.
std::vector<std::string> keys(pconf *pc, const char *path) {
	std::vector<std::string> out;
	// A missing path gives a count of -1, so the loop does not run and the result is empty, just
	// as for an empty container. Tests that care about the difference check the count itself.
	int n = pconf_getcount(pc, "%s", path);
	for (int i = 0; i < n; i++) {
		const char *k = pconf_getentryname(pc, i, "%s", path);
		// Building a std::string from a null pointer is undefined, so a missing name becomes a
		// visible marker instead.
		out.push_back(k != nullptr ? k : "<null>");
	}
	return out;
}

// Appends a one-member document to the array at path.
int append(pconf *pc, const char *path, int64_t v) {
	pconf *item = nullptr;
	pconf_create(&item);
	pconf_addi(item, v, "v");
	// The null key lets the array number the new member. On success the merge takes over the
	// document and nulls item; on failure item still belongs to this function, which releases it
	// below.
	int rc = pconf_merge(pc, &item, nullptr, "%s", path);
	if (item != nullptr)
		pconf_release(&item);
	return rc;
}

// Looks the entry up without asking for creation and folds every error into null. The pointer
// refers to a node inside the document, so callers must not free it or use it once the entry or
// document is gone.
pconfentry *entry(pconf *pc, const char *path) {
	pconfentry *e = nullptr;
	return pconf_getentry(pc, 0, &e, "%s", path) == 0 ? e : nullptr;
}

TEST(Pconf, FreshDocumentAndCreateMissing) {
	Doc d;
	pconfentry *e = nullptr;
	for (const char *p : {"a", "a.b", ".", "", "x.y.z"}) {
		EXPECT_EQ(pconf_getentry(d, 0, &e, "%s", p), ZULN_NOENT) << p;
		EXPECT_EQ(pconf_getcount(d, "%s", p), -1) << p;
		EXPECT_EQ(pconf_exists(d, "%s", p), 0) << p;
	}
	EXPECT_EQ(pconf_addstr(d, "v", "a.b"), ZULN_NOENT);
	EXPECT_EQ(pconf_getentry(d, 1, &e, "a"), ZULN_NOENT); // create asked, flag clear
	EXPECT_EQ(keys(d, "a"), std::vector<std::string>{});

	// With the flag set, additions create missing parents by themselves, while pconf_getentry also
	// needs its own create argument to be nonzero.
	pconf_setcreatemissing(d, 1);
	EXPECT_EQ(pconf_addstr(d, "v", "a.b"), 0);
	EXPECT_EQ(pconf_isblock(d, "a"), 1);
	EXPECT_STREQ(pconf_getstr(d, "def", "a.b"), "v");
	EXPECT_EQ(pconf_getentry(d, 0, &e, "q.r"), ZULN_NOENT); // create not asked
	EXPECT_EQ(pconf_getentry(d, 1, &e, "q.%s", "r"), 0);    // both created, the last too
	EXPECT_EQ(e->type, PCONF_BLOCK);
	EXPECT_EQ(pconf_getcount(d, "q"), 1);
	// Creating missing parents does not turn an existing scalar into a block: "a.b" holds a
	// string, so the result is ZULN_INVAL rather than ZULN_NOENT.
	EXPECT_EQ(pconf_addi(d, 1, "a.b.c"), ZULN_INVAL); // parent is a string
	pconf_setcreatemissing(d, 0);
	EXPECT_EQ(pconf_addstr(d, "v", "m.n"), ZULN_NOENT);
}

TEST(Pconf, DuplicatesSetAndUpdate) {
	Doc d;
	ASSERT_EQ(pconf_addstr(d, "one", "k"), 0);
	// Adding refuses an existing key and leaves its value alone, whereas setting replaces the
	// value and may change its type: "one" is a string, "2.5" makes the same key a number.
	EXPECT_EQ(pconf_addi(d, 5, "k"), ZULN_DUP);
	EXPECT_STREQ(pconf_getstr(d, nullptr, "k"), "one");
	EXPECT_EQ(pconf_set(d, "2.5", "k"), 0);
	EXPECT_EQ(entry(d, "k")->type, PCONF_NUMBER);
	EXPECT_EQ(pconf_getdbl(d, 0, "k"), 2.5);
	ASSERT_EQ(pconf_addblock(d, "blk"), 0);
	EXPECT_EQ(pconf_set(d, "1", "blk"), ZULN_INVAL);
	EXPECT_EQ(pconf_set(d, "new", "fresh"), 0);
	EXPECT_STREQ(pconf_getstr(d, nullptr, "fresh"), "new");

	// A string entry set or updated from its own text.
	EXPECT_EQ(pconf_update(d, pconf_getstr(d, nullptr, "fresh"), "fresh"), 0);
	EXPECT_STREQ(pconf_getstr(d, nullptr, "fresh"), "new");
	EXPECT_EQ(pconf_set(d, pconf_getstr(d, nullptr, "fresh"), "fresh"), 0);
	EXPECT_STREQ(pconf_getstr(d, nullptr, "fresh"), "new");

	struct Case {
		const char *add; // text given to pconf_add
		const char *upd;
		int rc;
		int64_t want; // read back with pconf_get64
	};
	// An update reads the text according to the type the entry already has. A number entry takes
	// the leading part of "-2.75x", and reading -2.75 as an integer drops the fraction to give -2.
	// A refused text leaves the old value, so "7" updated with "abc" still reads 7.
	const std::vector<Case> cases = {
	    {"7", "abc", ZULN_INVALARG, 7},
	    {"7", "0x10", 0, 16},
	    {"true", "TRUE", 0, 1},
	    {"true", "0", 0, 0},
	    {"false", "7", 0, 1},
	    {"false", "Truex", 0, 1},
	    {"true", "nope", ZULN_INVALARG, 1},
	    {"1.5", "-2.75x", 0, -2},
	    {"1.5", "x", ZULN_INVALARG, 1},
	};
	int n = 0;
	for (const auto &c : cases) {
		// Each row gets its own key, u0, u1 and so on, since a repeated key would make pconf_add
		// return ZULN_DUP.
		std::string key = "u" + std::to_string(n++);
		ASSERT_EQ(pconf_add(d, c.add, "%s", key.c_str()), 0);
		int type = entry(d, key.c_str())->type;
		EXPECT_EQ(pconf_update(d, c.upd, "%s", key.c_str()), c.rc) << c.add << " <- " << c.upd;
		EXPECT_EQ(entry(d, key.c_str())->type, type) << "update keeps the type";
		EXPECT_EQ(pconf_get64(d, -99, "%s", key.c_str()), c.want) << c.add << " <- " << c.upd;
	}
	EXPECT_EQ(pconf_update(d, "1", "blk"), ZULN_INVAL);
	EXPECT_EQ(pconf_update(d, "1", "missing"), ZULN_NOENT);
}

TEST(Pconf, TypeDetection) {
	struct Case {
		const char *text;
		int type;
		// Holds the expected value for integer rows and also for boolean rows, where it is 0 or 1.
		uint64_t u;
		double num;
		const char *str;
	};
	// Integers are tried in decimal, hex and octal, so "010" is 8, and the K suffix multiplies by
	// 1024. A negative integer is kept as its 64-bit two's complement pattern. Twenty nines exceed
	// the 64-bit range and become the double 1e20. Booleans must match the whole word here, so
	// "truex" stays a string, although an update of a boolean accepts "Truex".
	const std::vector<Case> cases = {
	    {"12", PCONF_U64, 12, 0, nullptr},
	    {"-5", PCONF_U64, static_cast<uint64_t>(-5), 0, nullptr},
	    {"10K", PCONF_U64, 10240, 0, nullptr},
	    {"0x1f", PCONF_U64, 31, 0, nullptr},
	    {"010", PCONF_U64, 8, 0, nullptr},
	    {"1.5", PCONF_NUMBER, 0, 1.5, nullptr},
	    {"0.0", PCONF_NUMBER, 0, 0.0, nullptr},
	    {"1.5abc", PCONF_NUMBER, 0, 1.5, nullptr},
	    {"99999999999999999999", PCONF_NUMBER, 0, 1e20, nullptr},
	    {"False", PCONF_BOOL, 0, 0, nullptr},
	    {"TRUE", PCONF_BOOL, 1, 0, nullptr},
	    {"truex", PCONF_STRING, 0, 0, "truex"},
	    {"abc", PCONF_STRING, 0, 0, "abc"},
	    {"", PCONF_STRING, 0, 0, ""},
	    {nullptr, PCONF_NULL, 0, 0, nullptr},
	};
	Doc d;
	int n = 0;
	for (const auto &c : cases) {
		std::string key = "k" + std::to_string(n++);
		const char *what = c.text != nullptr ? c.text : "(null)";
		ASSERT_EQ(pconf_add(d, c.text, "%s", key.c_str()), 0) << what;
		pconfentry *e = entry(d, key.c_str());
		// Stops the test here, because the checks below dereference the entry.
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->type, c.type) << what;
		if (c.type == PCONF_U64) {
			EXPECT_EQ(e->value.u64, c.u) << what;
		}
		if (c.type == PCONF_BOOL) {
			EXPECT_EQ(e->value.b, static_cast<int>(c.u)) << what;
		}
		if (c.type == PCONF_NUMBER) {
			EXPECT_EQ(e->value.num, c.num) << what;
		}
		if (c.type == PCONF_STRING) {
			EXPECT_STREQ(e->value.str, c.str) << what;
			EXPECT_NE(e->value.str, c.text) << "the document keeps its own copy";
		}
	}
}

TEST(Pconf, TypedGetters) {
	Doc d;
	pconf_addbool(d, 5, "b5");
	pconf_addnum(d, -1.0, "neg");
	pconf_addnum(d, 1e300, "huge");
	pconf_addnum(d, -1e300, "nhuge");
	pconf_addnum(d, NAN, "nan");
	pconf_addnum(d, 3.99, "frac");
	pconf_addi(d, -2, "i");
	pconf_addu(d, 0x1ffffffffull, "u");
	pconf_addstr(d, "12", "s");
	pconf_addblock(d, "blk");
	pconf_add(d, nullptr, "null");

	// A boolean added as 5 keeps that number instead of being reduced to 1.
	EXPECT_EQ(pconf_getbool(d, 0, "b5"), 5);
	EXPECT_EQ(pconf_get64(d, 0, "b5"), 5);
	// A negative double wraps when read as unsigned, so -1.0 becomes 2^32 - 1, while magnitudes
	// beyond 64 bits, such as 1e300, are clamped to the nearest limit.
	EXPECT_EQ(pconf_getu32(d, 0, "neg"), 4294967295u);
	EXPECT_EQ(pconf_get32(d, 0, "neg"), -1);
	EXPECT_EQ(pconf_getu64(d, 0, "neg"), std::numeric_limits<uint64_t>::max());
	EXPECT_EQ(pconf_getu64(d, 0, "huge"), std::numeric_limits<uint64_t>::max());
	EXPECT_EQ(pconf_get64(d, 0, "huge"), std::numeric_limits<int64_t>::max());
	EXPECT_EQ(pconf_get64(d, 0, "nhuge"), std::numeric_limits<int64_t>::min());
	// NaN reads as integer 0, not as the fallback 7, yet as a boolean it is true.
	EXPECT_EQ(pconf_get32(d, 7, "nan"), 0);
	EXPECT_EQ(pconf_getbool(d, 0, "nan"), 1);
	EXPECT_EQ(pconf_get32(d, 0, "frac"), 3);
	EXPECT_EQ(pconf_getbool(d, 0, "frac"), 1);
	EXPECT_EQ(pconf_getu32(d, 0, "i"), 4294967294u);
	EXPECT_EQ(pconf_getdbl(d, 0, "i"), -2.0);
	EXPECT_EQ(pconf_getu32(d, 0, "u"), 0xffffffffu);
	EXPECT_EQ(pconf_get64(d, 0, "u"), 0x1ffffffffll);
	EXPECT_EQ(pconf_getbool(d, 0, "u"), 1);
	// The fallback is returned for a string even if it holds digits, for a container, for a
	// missing key and for a path that tries to descend through a scalar. The odd fallback values
	// cannot be confused with the stored "12".
	for (const char *p : {"s", "blk", "missing", "s.x"}) {
		EXPECT_EQ(pconf_get32(d, 77, "%s", p), 77) << p;
		EXPECT_EQ(pconf_getu64(d, 77, "%s", p), 77u) << p;
		EXPECT_EQ(pconf_getdbl(d, 7.5, "%s", p), 7.5) << p;
		EXPECT_EQ(pconf_getbool(d, 9, "%s", p), 9) << p;
	}
	EXPECT_STREQ(pconf_getstr(d, "def", "s"), "12");
	for (const char *p : {"i", "blk", "null", "missing"})
		EXPECT_STREQ(pconf_getstr(d, "def", "%s", p), "def") << p;
	// A null entry exists, so numeric and boolean getters give zero and ignore the fallback; only
	// the string getter above falls back for it.
	EXPECT_EQ(pconf_get64(d, 9, "null"), 0);
	EXPECT_EQ(pconf_getdbl(d, 9, "null"), 0.0);
	EXPECT_EQ(pconf_getbool(d, 9, "null"), 0);
}

TEST(Pconf, ToString) {
	Doc d;
	pconf_addnum(d, 2.5, "n");
	pconf_addu(d, 18446744073709551615ull, "u");
	pconf_addi(d, -3, "i");
	pconf_addbool(d, 5, "b");
	pconf_addstr(d, "text", "s");
	pconf_addarray(d, "a");
	pconf_addblock(d, "k");
	pconf_add(d, nullptr, "z");
	struct Case {
		const char *path;
		const char *text;
	};
	for (auto c : std::vector<Case>{{"n", "2.500000"}, {"u", "18446744073709551615"}, {"i", "-3"}, {"b", "5"},
	         {"s", "text"}, {"a", "<array>"}, {"k", "<block>"}, {"z", "<null>"}}) {
		char buf[64];
		EXPECT_EQ(pconf_tostring(d, buf, sizeof(buf), "%s", c.path), 0) << c.path;
		EXPECT_STREQ(buf, c.text) << c.path;
	}
	char small[4] = "ZZZ";
	// The size covers the terminator: with 3 bytes the 20-digit number is cut to "18" plus the
	// zero byte, and truncation still counts as success.
	EXPECT_EQ(pconf_tostring(d, small, 3, "u"), 0);
	EXPECT_STREQ(small, "18");
	EXPECT_EQ(pconf_tostring(d, small, 3, "nope"), ZULN_NOENT);
}

TEST(Pconf, PathRules) {
	Doc d;
	pconf_addblock(d, "a");
	// A trailing dot adds a member with the empty key; a lookup of "a."
	// finds a itself.
	EXPECT_EQ(pconf_addi(d, 1, "a."), 0);
	EXPECT_EQ(keys(d, "a"), std::vector<std::string>{""});
	EXPECT_EQ(pconf_isblock(d, "a."), 1);
	EXPECT_EQ(pconf_get32(d, 0, "a.."), 1); // "a", then the empty key

	// Lookups compare 31 characters of a component, additions keep 63.
	const std::string k40(40, 'x');
	const std::string k70(70, 'y');
	EXPECT_EQ(pconf_addi(d, 2, "a.%s", k40.c_str()), 0);
	EXPECT_EQ(pconf_addi(d, 3, "a.%s", k70.c_str()), 0);
	EXPECT_EQ(keys(d, "a"), (std::vector<std::string>{"", k40, k70.substr(0, 63)}));
	// The lookup cuts the 40 characters to 31, which does not equal the stored 40-character key,
	// so the member cannot be found by its own name. Once a 31-character key exists, the same
	// lookup finds that one.
	EXPECT_EQ(pconf_exists(d, "a.%s", k40.c_str()), 0);
	EXPECT_EQ(pconf_addi(d, 4, "a.%s", k40.substr(0, 31).c_str()), 0);
	EXPECT_EQ(pconf_get32(d, 0, "a.%s", k40.c_str()), 4); // the 31-character key
	EXPECT_EQ(pconf_remove(d, "a.%s", k40.c_str()), 0);   // removal uses the whole key
	// The stored key was cut to 63 characters, and removal compares all 70, so only the
	// 63-character form matches.
	EXPECT_EQ(pconf_remove(d, "a.%s", k70.c_str()), ZULN_NOENT);
	EXPECT_EQ(pconf_remove(d, "a.%s", k70.substr(0, 63).c_str()), 0);
	EXPECT_EQ(pconf_getcount(d, "a"), 2);

	// Path length: 511 characters are accepted, 512 refused.
	std::string deep = "a.";
	// "a." is 2 characters and 254 repeats of "c." add 508, giving 510; one more character reaches
	// the limit of 511 and two exceed it.
	for (int i = 0; i < 254; i++)
		deep += "c.";
	const std::string p511 = deep + "d";
	const std::string p512 = deep + "dd";
	ASSERT_EQ(p511.size(), 511u);
	pconf_setcreatemissing(d, 1);
	EXPECT_EQ(pconf_addi(d, 5, "%s", p511.c_str()), 0);
	pconf_setcreatemissing(d, 0);
	EXPECT_EQ(pconf_exists(d, "%s", p511.c_str()), 1);
	EXPECT_EQ(pconf_addi(d, 5, "%s", p512.c_str()), ZULN_NOSPC);
	pconfentry *e = nullptr;
	// The error for an overlong path depends on the operation: lookup and update report
	// ZULN_INVALARG, while add, set and remove report ZULN_NOSPC.
	EXPECT_EQ(pconf_getentry(d, 0, &e, "%s", p512.c_str()), ZULN_INVALARG);
	EXPECT_EQ(pconf_set(d, "1", "%s", p512.c_str()), ZULN_NOSPC);
	EXPECT_EQ(pconf_remove(d, "%s", p512.c_str()), ZULN_NOSPC);
	EXPECT_EQ(pconf_update(d, "1", "%s", p512.c_str()), ZULN_INVALARG);
	EXPECT_EQ(pconf_remove(d, "%s", p511.c_str()), 0);

	// Removal needs a container parent and a dot.
	pconf_addi(d, 1, "top");
	EXPECT_EQ(pconf_remove(d, "top"), ZULN_INVALARG);
	EXPECT_EQ(pconf_remove(d, "top.x"), ZULN_INVALARG);
	EXPECT_EQ(pconf_remove(d, "nope.x"), ZULN_NOENT);
	EXPECT_EQ(pconf_remove(d, "a.nope"), ZULN_NOENT);
	// Path text is formatted once: a "%" produced by an argument stays literal.
	EXPECT_EQ(pconf_addi(d, 6, "a.%s", "p%sq"), 0);
	// The doubled percent sign formats to a single one, giving the path "a.p%sq" that the addition
	// stored.
	EXPECT_EQ(pconf_get32(d, 0, "a.p%%sq"), 6);
}

TEST(Pconf, ArraysAndMerge) {
	Doc d;
	ASSERT_EQ(pconf_addarray(d, "list"), 0);
	for (int i = 0; i <= 10; i++)
		ASSERT_EQ(append(d, "list", i), 0);
	// Array members are keyed by their number as text and sorted by bytes, so "10" comes between
	// "1" and "2". Position in member order is therefore not the element number once there are
	// more than ten.
	EXPECT_EQ(keys(d, "list"), (std::vector<std::string>{"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}));
	EXPECT_EQ(pconf_get32(d, -1, "list.10.v"), 10);
	EXPECT_NE(entry(d, "list.3")->inarray, 0);

	Doc small;
	pconf_addarray(small, "l");
	for (int i = 0; i < 3; i++)
		append(small, "l", i);
	EXPECT_EQ(pconf_remove(small, "l.1"), 0);
	EXPECT_EQ(keys(small, "l"), (std::vector<std::string>{"0", "2"}));
	// Removal does not renumber the rest. The count drops from 3 to 2 while the highest key stays
	// "2", and the next key follows the count.
	EXPECT_EQ(pconf_getcount(small, "l"), 2);
	// The next append computes the key "2", which exists: the second
	// document stays the caller's, unchanged.
	pconf *extra = nullptr;
	pconf_create(&extra);
	pconf_addi(extra, 42, "v");
	EXPECT_EQ(pconf_merge(small, &extra, nullptr, "l"), ZULN_DUP);
	ASSERT_NE(extra, nullptr);
	// A refused merge must not leave a key on the root of the caller's document, or it could not
	// be reused as a standalone document or merged again, as happens below.
	EXPECT_EQ(extra->root->key, nullptr);
	EXPECT_EQ(pconf_get32(extra, 0, "v"), 42);

	// Into a block under a key; a key that exists refuses the graft.
	EXPECT_EQ(pconf_merge(small, &extra, "e", "%s", "nope"), ZULN_NOENT);
	pconf_addblock(small, "b");
	// A block member needs a key, so the null key that suits an array is refused here.
	EXPECT_EQ(pconf_merge(small, &extra, nullptr, "b"), ZULN_FAULT);
	EXPECT_EQ(pconf_merge(small, &extra, "e", "b"), 0);
	EXPECT_EQ(extra, nullptr);
	EXPECT_EQ(pconf_get32(small, 0, "b.e.v"), 42);
	pconf_create(&extra);
	EXPECT_EQ(pconf_merge(small, &extra, "e", "b"), ZULN_DUP);
	ASSERT_NE(extra, nullptr);
	// Onto a scalar nothing is grafted and the caller keeps the document.
	EXPECT_EQ(pconf_merge(small, &extra, "x", "b.e.v"), ZULN_INVAL);
	ASSERT_NE(extra, nullptr);
	// The merge gets a copy of the pointer, so the Doc still releases its own document whatever
	// happens to self.
	pconf *self = small.pc;
	EXPECT_EQ(pconf_merge(small, &self, "me", "b"), ZULN_INVAL);
	pconf_release(&extra);
	// The first release nulled the pointer, so a second one is reported as an error instead of
	// freeing twice.
	EXPECT_EQ(pconf_release(&extra), ZULN_FAULT);
	EXPECT_EQ(pconf_release(nullptr), ZULN_FAULT);
}

// Checks the red-black and ordering invariants of a member tree; returns
// its black height.
int check_tree(const pconfentry *n, const pconfentry *parent, const char *lo, const char *hi, int *count) {
	// A null child counts as a black leaf of height 1, so a lone black node has height 2.
	if (n == nullptr)
		return 1;
	EXPECT_EQ(n->parent, parent);
	// lo and hi are exclusive bounds inherited from the ancestors, null meaning unbounded. Passing
	// them down catches a key that is ordered against its parent but on the wrong side of a higher
	// node; the strict comparison also rejects duplicates.
	if (lo != nullptr) {
		EXPECT_LT(strcmp(lo, n->key), 0);
	}
	if (hi != nullptr) {
		EXPECT_LT(strcmp(n->key, hi), 0);
	}
	if (n->color != 0) { // red: both children black
		EXPECT_TRUE(n->left == nullptr || n->left->color == 0);
		EXPECT_TRUE(n->right == nullptr || n->right->color == 0);
	}
	(*count)++;
	int l = check_tree(n->left, n, lo, n->key, count);
	int r = check_tree(n->right, n, n->key, hi, count);
	EXPECT_EQ(l, r) << "black heights differ below " << n->key;
	return l + (n->color == 0 ? 1 : 0);
}

TEST(Pconf, MemberTreeStaysBalancedAndOrdered) {
	Doc d;
	// The fixed seed makes every run perform the same steps, so a failure can be reproduced.
	std::mt19937 rng(12345);
	// Insertions and removals under one block, checked against a model.
	pconf_addblock(d, "h");
	std::set<std::string> model;
	for (int step = 0; step < 6000; step++) {
		// Only 400 distinct keys over 6000 steps, with about two insertions per removal, so
		// duplicate insertions and removals of absent keys occur often and are checked too.
		std::string k = std::to_string(rng() % 400);
		if (rng() % 3 != 0) {
			// The model is asked before it is changed, since the expected result depends on
			// whether the key was present before this step.
			EXPECT_EQ(pconf_addi(d, step, "h.%s", k.c_str()), model.count(k) ? ZULN_DUP : 0);
			model.insert(k);
		} else {
			EXPECT_EQ(pconf_remove(d, "h.%s", k.c_str()), model.count(k) ? 0 : ZULN_NOENT);
			model.erase(k);
		}
		if (step % 250 == 0 || step == 5999) {
			int count = 0;
			const pconfentry *h = entry(d, "h");
			ASSERT_NE(h, nullptr);
			const pconfentry *top = h->value.entries.root;
			EXPECT_TRUE(top == nullptr || top->color == 0) << "the tree root is black";
			check_tree(top, nullptr, nullptr, nullptr, &count);
			// Nodes actually reached in the tree are compared with the model, then the container's
			// stored count, so a lost node and a wrong counter show up separately.
			ASSERT_EQ(count, static_cast<int>(model.size()));
			ASSERT_EQ(h->cnt, static_cast<int>(model.size()));
		}
	}
	// std::string compares characters as unsigned bytes, the same order as strcmp, so the set can
	// be compared directly with the member order.
	EXPECT_EQ(keys(d, "h"), std::vector<std::string>(model.begin(), model.end()));
}

TEST(Pconf, EntryCompareIsByteOrder) {
	pconfentry a{}, b{};
	char ka[] = "a", kb[] = "\xc3";
	a.key = ka;
	b.key = kb;
	// Where char is signed, 0xC3 is negative and a plain char subtraction would sort it before
	// "a"; the comparison must use unsigned bytes.
	EXPECT_LT(korvaneentrycompare(&a, &b), 0); // 0xC3 sorts after ASCII
	char kp[] = "ab";
	b.key = kp;
	EXPECT_LT(korvaneentrycompare(&a, &b), 0); // a prefix sorts first
	EXPECT_EQ(korvaneentrycompare(&b, &b), 0);
}

} // namespace

namespace {

TEST(PconfDeathTest, AppendInvariants) {
	struct Case {
		int parent;
		const char *key;
		const char *message;
	};
	// The two rows are opposite rules: a block member must bring its key, and an array member must
	// not, because the array assigns the number.
	for (auto c : std::vector<Case>{
	         {PCONF_BLOCK, nullptr, "block member without a key"}, {PCONF_ARRAY, "k", "array member with a key"}}) {
		// The statement runs in a child process, so its abort does not end the test run. The
		// message is matched as a regular expression against the child's stderr, so changing the
		// wording in the library breaks this test.
		EXPECT_DEATH(
		    {
			    pconfentry *parent = _pconf_newentry(c.parent, nullptr);
			    pconfentry *member = _pconf_newentry(PCONF_NULL, c.key);
			    _pconf_addtoentry(parent, member);
		    },
		    c.message);
	}
}

} // namespace
