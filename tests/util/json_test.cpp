// Template JSON writer and reader, escaping and token value routines.
#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "util/json.h"
#include "zul/zul_base.h"

namespace {

// Tokenizes text and returns its tokens (strict mode, parent links).
std::vector<jsmntok_t> tokenize(const std::string &text) {
	std::vector<jsmntok_t> toks(64);
	jsmn_parser p;
	jsmn_init(&p);
	// The return value is the token count, or a negative jsmn error code, for instance when the
	// text needs more than the 64 tokens reserved here.
	int n = jsmn_parse(&p, text.c_str(), text.size(), toks.data(), static_cast<unsigned>(toks.size()));
	EXPECT_GT(n, 0) << text;
	// An error code must not reach the cast, where it would become a huge size, so a failed parse
	// gives an empty vector.
	toks.resize(n > 0 ? static_cast<size_t>(n) : 0);
	return toks;
}

// A locale whose decimal point is a comma, when the system has one.
locale_t comma_locale() {
	for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
		// newlocale returns zero for a name the system doesn't know, so the loop moves on to the
		// next candidate. The caller owns the locale returned and frees it with freelocale.
		locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
		if (l != static_cast<locale_t>(0))
			return l;
	}
	return static_cast<locale_t>(0);
}

using MkCall = std::function<int(char *, uint32_t)>;

// Result of a successful call: the length of its whole text.
constexpr int kLen = -2;

// The calls are wrapped in lambdas because each passes its own variadic arguments. The text is
// what the buffer must hold afterwards, also for a failed call: what was written before the bad
// conversion stays, terminated, such as "[" for a null string.
struct MkCase {
	const char *name;
	MkCall call;
	int result; // kLen or -1
	std::string text;
};

TEST(MkJSON, WritesTemplates) {
	const std::string longname(600, 'n');
	const std::string longtmpl = "{" + longname + ":%d}";
	const std::string cutname(511, 'n');
	const std::vector<MkCase> cases = {
	    {"escaped string", [](char *b, uint32_t s) { return mkJSON(b, s, "{E=%u,R=%s}", 5u, "bad \"x\""); }, kLen,
	        R"({"E":5,"R":"bad \"x\""})"},
	    {"nested", [](char *b, uint32_t s) { return mkJSON(b, s, "{dev:{sn:%d}}", 5); }, kLen, R"({"dev":{"sn":5}})"},
	    {"array", [](char *b, uint32_t s) { return mkJSON(b, s, "[%d,%d]", 1, 2); }, kLen, "[1,2]"},
	    {"bare word", [](char *b, uint32_t s) { return mkJSON(b, s, "{a:true}"); }, kLen, R"({"a":"true"})"},
	    {"width ignored, %% writes nothing", [](char *b, uint32_t s) { return mkJSON(b, s, "[%5d%%]", -7); }, kLen,
	        "[-7]"},
	    {"64-bit",
	        [](char *b, uint32_t s) {
		        return mkJSON(
		            b, s, "{v:%ld,w:%lu}", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max());
	        },
	        kLen, R"({"v":-9223372036854775808,"w":18446744073709551615})"},
	    {"doubles by %g", [](char *b, uint32_t s) { return mkJSON(b, s, "{g:%g,f:%f}", 0.5, 1e6); }, kLen,
	        R"({"g":0.5,"f":1e+06})"},
	    {"char and unsigned", [](char *b, uint32_t s) { return mkJSON(b, s, "{c:%c,u:%u}", 'x' + 256, 4294967295u); },
	        kLen, R"({"c":x,"u":4294967295})"},
	    {"control bytes escaped", [](char *b, uint32_t s) { return mkJSON(b, s, "[%s]", "a\tb\x1b\\"); }, kLen,
	        R"(["a\tb\u001b\\"])"},
	    {"name before a conversion is dropped", [](char *b, uint32_t s) { return mkJSON(b, s, "{x%d}", 3); }, kLen,
	        "{3}"},
	    {"long name cut to 511", [&](char *b, uint32_t s) { return mkJSON(b, s, longtmpl.c_str(), 1); }, kLen,
	        "{\"" + cutname + "\":1}"},
	    {"%l without d or u", [](char *b, uint32_t s) { return mkJSON(b, s, "{v:%lx}", 1L); }, -1, R"({"v":)"},
	    {"%l at the end", [](char *b, uint32_t s) { return mkJSON(b, s, "[%l"); }, -1, "["},
	    {"null string", [](char *b, uint32_t s) { return mkJSON(b, s, "[%s]", static_cast<const char *>(nullptr)); },
	        -1, "["},
	};
	for (const auto &c : cases) {
		char buf[1024];
		// The filler shows whether a terminator is stored: without one, the std::string built from
		// the buffer below would run on into the Z bytes.
		memset(buf, 'Z', sizeof(buf));
		int want = c.result == kLen ? static_cast<int>(c.text.size()) : c.result;
		EXPECT_EQ(c.call(buf, sizeof(buf)), want) << c.name;
		EXPECT_EQ(std::string(buf), c.text) << c.name;
	}
}

TEST(MkJSON, EscapedStringLimit) {
	// 65535 escaped characters fit; one more fails the call.
	std::string fits(65535 - 2, 'a');
	fits += "\"";
	std::string over = fits + "a";
	std::vector<char> buf(70000);
	EXPECT_EQ(mkJSON(buf.data(), static_cast<uint32_t>(buf.size()), "%s", fits.c_str()), 65537);
	EXPECT_EQ(mkJSON(buf.data(), static_cast<uint32_t>(buf.size()), "%s", over.c_str()), -1);
}

TEST(MkJSON, CutTextIsLongestTerminatedPrefix) {
	const std::string full = R"({"a":12,"s":"q\"z"})";
	// The full text has 19 characters, so size 20 is the first that holds it with its terminator.
	// The loop also covers size 0, where not even a terminator may be stored, and one size with
	// room to spare.
	for (uint32_t size = 0; size <= full.size() + 2; size++) {
		char buf[64];
		memset(buf, 'Z', sizeof(buf));
		int r = mkJSON(buf, size, "{a:%d,s:%s}", 12, "q\"z");
		// The result is the length of the whole text whatever the size, as with snprintf, so a
		// caller detects a cut by comparing it with the size.
		EXPECT_EQ(r, static_cast<int>(full.size())) << size;
		for (size_t i = size; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], 'Z') << "stored at or beyond size " << size;
		if (size > 0) {
			size_t keep = std::min<size_t>(size - 1, full.size());
			EXPECT_EQ(std::string(buf), full.substr(0, keep)) << size;
		}
	}
	// Four characters and the terminator fit, so mkJSON leaves a cut text and still reports 8.
	// mkJSONc gives an empty string instead of a cut text.
	char small[5];
	EXPECT_EQ(mkJSON(small, sizeof(small), "{a:%d}", 12), 8);
	EXPECT_STREQ(small, "{\"a\"");
	EXPECT_STREQ(mkJSONc(small, sizeof(small), "{a:%d}", 12), "");

	// mkJSONc: a text of size - 1 characters fits, one of size does not.
	char b8[8];
	EXPECT_EQ(mkJSONc(b8, 8, "[%d]", 12345), b8);
	EXPECT_STREQ(b8, "[12345]");
	EXPECT_STREQ(mkJSONc(b8, 8, "[%d]", 123456), "");
	EXPECT_EQ(mkJSONc(b8, 8, "{v:%lx}", 1L), b8); // a failed template returns the buffer
}

// The start values are ones that no case expects to be stored, so a field that parseJSON should
// leave alone is told from one it wrote. The pointer starts as non-null because null is itself a
// result, for a missing optional string; it is only compared, never followed.
struct Dest {
	int obj = -99;
	int i = -99;
	unsigned u = 99;
	uint64_t lu = 99;
	int64_t ld = -99;
	char *s = reinterpret_cast<char *>(0x1);
};

TEST(ParseJSON, ReadsTemplates) {
	struct Case {
		const char *name;
		std::string text;
		std::function<int(const std::string &, Dest &)> call;
		int result;
		Dest want;
	};
	// Builds a case's call from a template and field selectors. The selectors run only when the
	// call is made, because each case gets a new Dest whose addresses aren't known while the table
	// is built.
	auto P = [](const char *tmpl, auto... dests) {
		return [=](const std::string &t, Dest &d) {
			(void)d;
			return parseJSON(t.c_str(), static_cast<int>(t.size()), nullptr, 0, tmpl, dests(d)...);
		};
	};
	auto O = [](Dest &d) { return &d.obj; };
	auto I = [](Dest &d) { return &d.i; };
	auto U = [](Dest &d) { return &d.u; };
	auto LU = [](Dest &d) { return &d.lu; };
	auto LD = [](Dest &d) { return &d.ld; };
	auto S = [](Dest &d) { return &d.s; };
	Dest untouched;
	// Expected values start from the same defaults as the real destination, so a case names only
	// the fields that must change.
	auto with = [&](auto f) {
		Dest d;
		f(d);
		return d;
	};
	// A success returns the number of items handled, with %O and missing optional keys counted. A
	// value that fails to convert at item n returns -n, counted from 0, so a failure at item 0
	// returns 0 and can't be told from "nothing read" by its sign. %O stores the number of members
	// at the top level only: {"x":{"E":"E","b":1},"E":7} gives 2.
	const std::vector<Case> cases = {
	    {"members", R"({"korv":5,"index":2})", P("%O,korv:%lu,index:%d", O, LU, I), 3,
	        with([](Dest &d) { d.obj = 2, d.lu = 5, d.i = 2; })},
	    {"optional missing", R"({"port":7})", P("%O,dgram?=%d,port?=%u", O, I, U), 3,
	        with([](Dest &d) { d.obj = 1, d.u = 7; })},
	    {"optional string missing gets null", R"({"E":0})", P("%O,E=%uR?=%s", O, U, S), 3,
	        with([](Dest &d) { d.obj = 1, d.u = 0, d.s = nullptr; })},
	    {"wrong token type", R"({"a":"5"})", P("%O,a=%d", O, I), -1, with([](Dest &d) { d.obj = 1; })},
	    {"item 0 fails", R"({"a":5})", P("a=%s", S), 0, untouched},
	    {"required key missing", R"({"a":5})", P("%O,b=%d", O, I), -1, with([](Dest &d) { d.obj = 1; })},
	    {"root not an object", "[1]", P("%O", O), -1, untouched},
	    {"truncated text", R"({"a":1)", P("%O", O), -1, untouched},
	    {"stops at the token count", "{}", P("%O,a?=%d", O, I), 1, with([](Dest &d) { d.obj = 0; })},
	    {"%O after a value item", R"({"a":1,"b":2})", P("%O,a=%d%O", O, I, O), -1,
	        with([](Dest &d) { d.obj = 2, d.i = 1; })},
	    {"%l without d or u", R"({"a":1})", P("%O,a=%lx", O, I), -1, with([](Dest &d) { d.obj = 1; })},
	    {"31-character key", R"({"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":4})",
	        P("%O,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=%d", O, I), 2, with([](Dest &d) { d.obj = 1, d.i = 4; })},
	    {"32-character key", R"({"a":1})", P("%O,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=%d", O, I), -1,
	        with([](Dest &d) { d.obj = 1; })},
	    {"64-bit values", R"({"a":-9223372036854775808,"b":18446744073709551615})", P("%O,a=%ld,b=%lu", O, LD, LU), 3,
	        with([](Dest &d) {
		        d.obj = 2, d.ld = std::numeric_limits<int64_t>::min(), d.lu = std::numeric_limits<uint64_t>::max();
	        })},
	    {"text ends at the given length", R"({"a":3}{)",
	        [](const std::string &t, Dest &d) { return parseJSON(t.c_str(), 7, nullptr, 0, "%O,a=%d", &d.obj, &d.i); },
	        2, with([](Dest &d) { d.obj = 1, d.i = 3; })},
	    // Nested member values are skipped whole: a string inside them is
	    // never taken for a key, and the members after them are found.
	    {"key after a nested object", R"({"x":{"E":"E","b":1},"E":7})", P("%O,E=%d", O, I), 2,
	        with([](Dest &d) { d.obj = 2, d.i = 7; })},
	    {"key after a nested array", R"({"arr":["E",5,{"E":6}],"E":3,"z":1})", P("%O,E=%d,z=%u", O, I, U), 3,
	        with([](Dest &d) { d.obj = 3, d.i = 3, d.u = 1; })},
	    {"key only inside a nested value", R"({"x":{"E":1},"y":[{"E":2}]})", P("%O,E=%d", O, I), -1,
	        with([](Dest &d) { d.obj = 2; })},
	    {"nested value where a scalar is wanted", R"({"E":{"a":1}})", P("%O,E=%d", O, I), -1,
	        with([](Dest &d) { d.obj = 1; })},
	};
	for (const auto &c : cases) {
		// A new destination for each case keeps values stored by one case from hiding a missing
		// store in the next.
		Dest d;
		EXPECT_EQ(c.call(c.text, d), c.result) << c.name;
		EXPECT_EQ(d.obj, c.want.obj) << c.name;
		EXPECT_EQ(d.i, c.want.i) << c.name;
		EXPECT_EQ(d.u, c.want.u) << c.name;
		EXPECT_EQ(d.lu, c.want.lu) << c.name;
		EXPECT_EQ(d.ld, c.want.ld) << c.name;
		EXPECT_EQ(d.s, c.want.s) << c.name;
	}
}

TEST(ParseJSON, NarrowingConversions) {
	const std::string text =
	    R"({"c":300,"h":70000,"d":4294967297,"u":-1,"f":1.5,"g":2.25,"k":"5K","K":5K,"e":"a\u0041\n"})";
	uint8_t c = 0;
	int16_t h = 0;
	int d = 0;
	unsigned u = 0;
	float f = 0;
	double g = 0;
	int k = 0, K = 0;
	char *e = nullptr;
	// Items are found by key, not by their order in the text, and k and K are different keys. The
	// quoted "5K" is refused for %d at item 8, hence -8; it stands last so that the eight items
	// before it are already stored.
	EXPECT_EQ(parseJSON(text.c_str(), static_cast<int>(text.size()), nullptr, 0,
	              "c=%c,h=%h,d=%d,u=%u,f=%f,g=%g,K=%d,e=%s,k=%d", &c, &h, &d, &u, &f, &g, &K, &e, &k),
	    -8);
	// Values are cut to the width of the destination: 300 - 256 = 44, 70000 - 65536 = 4464, and
	// 4294967297 - 2^32 = 1.
	EXPECT_EQ(c, 44);
	EXPECT_EQ(h, 4464);
	EXPECT_EQ(d, 1);
	EXPECT_EQ(u, 4294967295u);
	EXPECT_EQ(f, 1.5f);
	EXPECT_EQ(g, 2.25);
	// An unquoted K suffix multiplies by 1024: 5 * 1024 = 5120.
	EXPECT_EQ(K, 5120);
	EXPECT_EQ(k, 0);
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(e, "aA\n");
	// Without a pool the string is a separate allocation that the caller must free.
	zul_free(e, ZUL_UNKNOWN_SIZE);
}

TEST(ParseJSON, TokenLimit) {
	auto object_with = [](int members) {
		std::string t = "{";
		for (int i = 0; i < members; i++)
			t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
		return t + "}";
	};
	int obj = 0, v = 0;
	// The object is one token and each member adds two, so counts are odd: 1 + 2 * 127 = 255
	// passes, and the next possible count, 257, fails.
	std::string ok = object_with(127); // 255 tokens
	EXPECT_EQ(parseJSON(ok.c_str(), static_cast<int>(ok.size()), nullptr, 0, "%O,k126=%d", &obj, &v), 2);
	EXPECT_EQ(v, 126);
	std::string big = object_with(128); // 257 tokens
	EXPECT_EQ(parseJSON(big.c_str(), static_cast<int>(big.size()), nullptr, 0, "%O", &obj), -1);
	EXPECT_EQ(parseJSON("", 0, nullptr, 0, "%O", &obj), -1);
	EXPECT_EQ(parseJSON("{\"a\":1}", -5, nullptr, 0, "%O", &obj), -1);
}

TEST(ParseJSON, StringPool) {
	const std::string text = R"({"a":"abc","b":"defgh","c":"ij"})";
	// Only 8 bytes are offered as the pool; the last 4 are a guard that must keep its filler.
	char pool[8 + 4];
	memset(pool, 'Z', sizeof(pool));
	char *a = nullptr, *b = nullptr, *c = nullptr;
	// "abc" with its terminator takes bytes 0 to 3. "defgh" gets the 4 bytes left and is cut to
	// "def", yet still counts as a success. Nothing remains for "ij", which gets its own
	// allocation.
	EXPECT_EQ(parseJSON(text.c_str(), static_cast<int>(text.size()), pool, 8, "a=%s,b=%s,c=%s", &a, &b, &c), 3);
	EXPECT_EQ(a, pool);
	EXPECT_STREQ(a, "abc");
	EXPECT_EQ(b, pool + 4);
	EXPECT_STREQ(b, "def");
	EXPECT_EQ(memcmp(pool + 8, "ZZZZ", 4), 0) << "wrote beyond the pool";
	ASSERT_NE(c, nullptr);
	EXPECT_TRUE(c < pool || c >= pool + sizeof(pool));
	EXPECT_STREQ(c, "ij");
	// Only c is freed: a and b point into the pool on the stack.
	zul_free(c, ZUL_UNKNOWN_SIZE);

	// A string that exactly fills the pool uses it up; the next is copied.
	char pool4[4];
	EXPECT_EQ(parseJSON(text.c_str(), static_cast<int>(text.size()), pool4, 4, "a=%s,c=%s", &a, &c), 2);
	EXPECT_EQ(a, pool4);
	EXPECT_STREQ(a, "abc");
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, pool4);
	EXPECT_STREQ(c, "ij");
	zul_free(c, ZUL_UNKNOWN_SIZE);
}

TEST(JsonEscape, Table) {
	struct Case {
		std::string in;
		std::string out;
	};
	const std::vector<Case> cases = {
	    {"plain", "plain"},
	    {"q\"b\\", "q\\\"b\\\\"},
	    {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
	    {"\x1b\x01\x1f\x0b", "\\u001b\\u0001\\u001f\\u000b"},
	    {"\xc3\xa9/\x7f", "\xc3\xa9/\x7f"},
	    {"", ""},
	};
	for (const auto &c : cases) {
		char buf[64];
		ASSERT_EQ(json_escape(c.in.c_str(), buf, sizeof(buf)), buf) << c.in;
		EXPECT_EQ(std::string(buf), c.out) << c.in;
		// Exactly enough room, then one byte short.
		std::vector<char> exact(c.out.size() + 1, 'Z');
		// The size must cover the escaped text and its terminator, so out.size() + 1 is the
		// smallest that works.
		EXPECT_EQ(json_escape(c.in.c_str(), exact.data(), exact.size()), exact.data()) << c.in;
		// The vector is larger than the size passed on, so a store past that size changes a filler
		// byte that can be checked, instead of leaving the vector.
		std::vector<char> shortbuf(c.out.size() + 4, 'Z');
		EXPECT_EQ(json_escape(c.in.c_str(), shortbuf.data(), c.out.size()), nullptr) << c.in;
		for (size_t i = c.out.size(); i < shortbuf.size(); i++)
			EXPECT_EQ(shortbuf[i], 'Z') << "stored at or beyond size: " << c.in;
	}
}

TEST(JsonUnescape, Table) {
	struct Case {
		std::string in;
		std::string out;
	};
	const std::vector<Case> cases = {
	    {"a\\u0041b", "aAb"},
	    {"\\u00e9", "\xe9"},
	    {"\\u01FF", "\xff"},
	    {"\\uzzzz!", "!!"},
	    {"end\\", "end"},
	    {"\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
	    {"\\\"\\/\\\\\\q", "\"/\\q"},
	    {"x\\u41", "xA"},
	    {"x\\u", "x!"},
	    {"x\\u004", "x\x04"},
	};
	for (const auto &c : cases) {
		// The routine rewrites its argument in place, so it needs a writable, terminated copy.
		std::vector<char> buf(c.in.begin(), c.in.end());
		buf.push_back('\0');
		EXPECT_EQ(json_unescape(buf.data()), buf.data());
		EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
	}
}

TEST(Pjsmn, TokenValues) {
	const std::string text = R"([t,trueish,f,fals,"true",5K,1.5,-x,1.5x,18446744073709551616,-5,"abcdef",1e400])";
	auto toks = tokenize(text);
	// The array itself is token 0, so the 13 elements are tokens 1 to 13.
	ASSERT_EQ(toks.size(), 14u);
	const char *s = text.c_str();
	struct BoolCase {
		int tok;
		int want;
	};
	// A beginning of "true" or "false" is enough, as t and fals show, but a longer word such as
	// trueish is no boolean (-1). The quoted "true" is accepted too, unlike in the number
	// routines.
	for (auto c : std::vector<BoolCase>{{1, 1}, {2, -1}, {3, 0}, {4, 0}, {5, 1}, {6, -1}})
		EXPECT_EQ(pjsmn_boolean(s, &toks[c.tok]), c.want) << c.tok;

	int64_t i = 0;
	uint64_t u = 0;
	double d = -1;
	EXPECT_EQ(pjsmn_int64(s, &toks[6], &i), 0);
	EXPECT_EQ(i, 5120);
	EXPECT_EQ(pjsmn_int64(s, &toks[7], &i), -1);   // 1.5
	EXPECT_EQ(pjsmn_int64(s, &toks[5], &i), -1);   // a string token
	// The text is 2^64, one more than a uint64_t holds.
	EXPECT_EQ(pjsmn_uint64(s, &toks[10], &u), -1); // overflow
	EXPECT_EQ(pjsmn_uint64(s, &toks[11], &u), 0);
	// A negative number isn't refused but wraps round, to 2^64 - 5.
	EXPECT_EQ(u, static_cast<uint64_t>(-5));
	EXPECT_EQ(pjsmn_double(s, &toks[7], &d), 0);
	EXPECT_EQ(d, 1.5);
	// 1.5x passes because its leading part is a number; -x has no such part, so it fails and also
	// sets the result to 0.
	EXPECT_EQ(pjsmn_double(s, &toks[9], &d), 0);
	EXPECT_EQ(d, 1.5);
	EXPECT_EQ(pjsmn_double(s, &toks[8], &d), -1);
	EXPECT_EQ(d, 0.0);
	// A double too large for its type is a success with infinity, whereas the integer overflow
	// above is an error.
	EXPECT_EQ(pjsmn_double(s, &toks[13], &d), 0);
	EXPECT_EQ(d, HUGE_VAL);
	EXPECT_EQ(pjsmn_double(s, &toks[12], &d), -1); // a string token

	char buf[4];
	// Three characters and the terminator fit; the cut isn't reported. A primitive token or a size
	// of 0 gives null.
	EXPECT_EQ(pjsmn_string(s, &toks[12], buf, sizeof(buf)), buf);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(pjsmn_string(s, &toks[1], buf, sizeof(buf)), nullptr);
	EXPECT_EQ(pjsmn_string(s, &toks[12], buf, 0), nullptr);
}

TEST(Pjsmn, LongPrimitivesAreCut) {
	// 33 digits: only the first 32 are parsed, which overflow; the double
	// conversion reads 64 characters and ignores the rest.
	const std::string text = "[" + std::string(32, '0') + "1," + std::string(70, '1') + "]";
	auto toks = tokenize(text);
	int64_t i = 7;
	EXPECT_EQ(pjsmn_int64(text.c_str(), &toks[1], &i), 0);
	// Read in full, the number would be 1, so the 0 proves the cut; the start value 7 proves that
	// it was stored.
	EXPECT_EQ(i, 0); // the cut text is 32 zeros
	double d = 0;
	EXPECT_EQ(pjsmn_double(text.c_str(), &toks[2], &d), 0);
	// All 70 digits would give a value about a million times larger.
	EXPECT_EQ(d, strtod(std::string(64, '1').c_str(), nullptr));
}

TEST(JsonNumbers, IndependentOfTheLocale) {
	locale_t comma = comma_locale();
	if (comma == static_cast<locale_t>(0))
		GTEST_SKIP() << "no locale with a decimal comma installed";
	// uselocale changes the calling thread only. With a decimal comma, a plain printf would write
	// 2,5 and a plain strtod would stop at the point and read 2.
	locale_t old = uselocale(comma);
	char buf[64];
	int r = mkJSON(buf, sizeof(buf), "{v:%g}", 2.5);
	auto toks = tokenize("[2.5]");
	double d = 0;
	int dr = pjsmn_double("[2.5]", &toks[1], &d);
	// The old locale comes back before the comma locale is freed, since a locale in use must not
	// be freed. The results are checked only afterwards, so the checks run under the usual locale.
	uselocale(old);
	freelocale(comma);
	EXPECT_EQ(r, 9);
	EXPECT_STREQ(buf, R"({"v":2.5})");
	EXPECT_EQ(dr, 0);
	EXPECT_EQ(d, 2.5);
}

} // namespace
