// kv text: scanner, parser, reduction into a kv, limits, files and the
// writer's output.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zul/kv.h"
#include "zul/zul_notice.h"

namespace {

// Feeds kv text through the scanner, the parser and the reduction into a kv, then checks entities,
// return codes and the notices left on the chain. Tables cover grammar and length limits, and
// direct calls to parse and scan check the layers below newkvbuf. The KvFile tests do the same
// with files in a temporary directory and compare the writer's bytes, partly by reading them back.
// Notices are compared newest first, so the root cause of a failure stands last and the outer
// layers' messages come before it.
struct Notice {
	uint32_t code;
	std::string msg;
	bool operator==(const Notice &) const = default;
};

// Lets gtest print a mismatched notice as its code and message instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Notice &n) { return os << n.code << " \"" << n.msg << "\""; }

// The chain's notices, newest first.
std::vector<Notice> notices(zul_iop *iop) {
	std::vector<Notice> out;
	zul_iop_walknotices(
	    iop,
	    [](zul_notice *n, void *ctx, int) {
		    static_cast<std::vector<Notice> *>(ctx)->push_back({zul_notice_get_notice(n), zul_notice_get_message(n)});
	    },
	    &out, 0);
	return out;
}

// Flat view of a kv: "ns|key|type|value" per entity, top level first, then
// each namespace (an empty namespace shows as "ns|").
std::vector<std::string> dump(const kv *k) {
	std::vector<std::string> out;
	auto ents = [&out](const kv *x, const std::string &ns) {
		// Walks the entity links directly, so duplicates and insertion order show up, which a
		// lookup by key would hide.
		for (const kvent *e = x->ents; e != nullptr; e = e->next)
			out.push_back(ns + "|" + e->key + "|" + std::to_string(e->type) + "|" + (e->value ? e->value : "<none>"));
	};
	ents(k, "");
	for (const kv *ns = k->nss; ns != nullptr; ns = ns->nsnext) {
		// The bracketed line comes before the entities, so a namespace without entities is still
		// visible, as "[x]".
		out.push_back(std::string("[") + kvgetnamespace(ns) + "]");
		ents(ns, kvgetnamespace(ns));
	}
	return out;
}

struct ParseCase {
	const char *name;
	std::string text;
	int rc;
	// Filled for failing cases too: statements completed before the error stay in the kv.
	std::vector<std::string> kv; // dump() of what was read
	// Leaves out the newest notice, which the loop checks separately.
	std::vector<Notice> first;   // the oldest notices (the cause), oldest last
};

TEST(KvText, ParseTable) {
	// State 0 waits for a key or header, 1 for the equal sign, 2 for a value. Parser errors return
	// ZULN_INVAL and scanner errors ZULN_ERR. Token errors give the column just past the token, so
	// "a b" fails at 1+4; a bad character is counted from zero, so the dot in "x=1.5" is at 1+3.
	// An unfinished statement at the end is dropped silently, which is why "k=12ab" succeeds: 12
	// is stored and ab is a key without a value. 4294967297 is 2^32 + 1 and wraps to 1.
	const std::vector<ParseCase> cases = {
	    {"empty", "", 0, {}, {}},
	    {"blanks and comments", "  \n\t# comment = x\n\r\n# last", 0, {}, {}},
	    {"three on a line", "a=12 b:word c = \"x y\"", 0, {"|a|1|12", "|b|6|word", "|c|3|x y"}, {}},
	    {"statement spans lines", "a\n=\n5", 0, {"|a|1|5"}, {}},
	    {"unfinished key at end", "a=1 b", 0, {"|a|1|1"}, {}},
	    {"unfinished equal at end", "a=1 b=", 0, {"|a|1|1"}, {}},
	    {"two words", "a b", ZULN_INVAL, {}, {{ZULN_INVAL, "parse error: line 1+4 unexpected token [b] in state 1"}}},
	    {"booleans any case", "v=TRUE w=false x=FaLsE", 0, {"|v|4|1", "|w|4|0", "|x|4|0"}, {}},
	    {"key true", "True=1", ZULN_INVAL, {},
	        {{ZULN_INVAL, "parse error: line 1+5 unexpected token [TRUE] in state 0"}}},
	    {"misplaced header", "a=[n]", ZULN_INVAL, {},
	        {{ZULN_INVAL, "parse error: line 1+6 unexpected token [unknown] in state 2"}}},
	    {"equal first", "\n = 1", ZULN_INVAL, {},
	        {{ZULN_INVAL, "parse error: line 2+3 unexpected token [EQUAL] in state 0"}}},
	    {"integers wrap to 32 bits", "n=4294967297 m=-5 z=007", 0, {"|n|1|1", "|m|1|-5", "|z|1|7"}, {}},
	    {"integer out of range", "n=9223372036854775808", ZULN_ERR, {},
	        {{ZULN_INVAL, "invalid integer '9223372036854775808'"}}},
	    {"lone minus", "n=-", ZULN_ERR, {}, {{ZULN_INVAL, "invalid integer '-'"}}},
	    {"dot after digits", "x=1.5", ZULN_ERR, {"|x|1|1"}, {{ZULN_INVAL, "invalid scan state: line 1+3 char [.]"}}},
	    {"digits then letters", "k=12ab", 0, {"|k|1|12"}, {}},
	    {"word with dots and slashes", "p=a1.b/c-d%@_", 0, {"|p|6|a1.b/c-d%@_"}, {}},
	    {"high byte", "k=\x80", ZULN_ERR, {}, {{ZULN_INVAL, "invalid scan state: line 1+2 char [\x80]"}}},
	    {"quotes inside other quotes", "s='say \"hi\"' t=\"it's\"", 0, {"|s|3|say \"hi\"", "|t|3|it's"}, {}},
	    {"escapes", "q=\"a\\qb\\n\\t\\\\\\\"\\'\" r='\\a\\b\\f\\r\\v'", 0, {"|q|3|aqb\n\t\\\"'", "|r|3|\a\b\f\r\v"},
	        {}},
	    {"empty string", "e=\"\"", 0, {"|e|3|"}, {}},
	    {"string keeps newlines and specials", "s=\"a\n#[=b\" t=1", 0, {"|s|3|a\n#[=b", "|t|1|1"}, {}},
	    {"line count inside strings", "s=\"\n\n\" x", 0, {"|s|3|\n\n"}, {}},
	    {"line count for errors", "s=\"\n\n\" x x", ZULN_INVAL, {"|s|3|\n\n"},
	        {{ZULN_INVAL, "parse error: line 3+6 unexpected token [x] in state 1"}}},
	    {"unterminated string", "k=\"abc", ZULN_ERR, {}, {{ZULN_INVAL, "string does not terminate"}}},
	    {"backslash at end", "k=\"abc\\", ZULN_ERR, {}, {{ZULN_INVAL, "string does not terminate"}}},
	    {"comment after bare value", "k=v#c\nk2=\"v#c\"", 0, {"|k|6|v", "|k2|3|v#c"}, {}},
	    {"header with blanks", "[ns one = 'x']\nk=v", 0, {"[ns one = 'x']", "ns one = 'x'|k|6|v"}, {}},
	    {"newline in header", "[bad\nname]", ZULN_ERR, {}, {{ZULN_INVAL, "bad namespace: line 1+4"}}},
	    {"header at end without bracket", "a=1 [open", ZULN_ERR, {"|a|1|1"}, {{ZULN_INVAL, "bad namespace: line 1+9"}}},
	    {"empty header", "[]", 0, {"[]"}, {}},
	    {"statement right after header", "[n]k=v", 0, {"[n]", "n|k|6|v"}, {}},
	    {"header ends the text", "a=1\n[n]", 0, {"|a|1|1", "[n]"}, {}},
	    {"statements follow the last header", "top=1\n[a]\nx=1\n[b]\ny=2 z=3\n[a]\nw=4", 0,
	        {"|top|1|1", "[a]", "a|x|1|1", "[b]", "b|y|1|2", "b|z|1|3", "[a]", "a|w|1|4"}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zul_iop *iop = zul_iop_alloc();
		kv *k = nullptr;
		const int rc = newkvbuf(&k, iop, c.text.c_str());
		EXPECT_EQ(rc, c.rc);
		// newkvbuf hands back a kv even when parsing fails. dump dereferences it, so the test must
		// stop here if it is null.
		ASSERT_NE(k, nullptr);
		EXPECT_EQ(dump(k), c.kv);
		const auto got = notices(iop);
		if (c.rc == 0) {
			EXPECT_TRUE(got.empty()) << testing::PrintToString(got);
		} else {
			// The size is asserted before got[0] and begin() + 1 are used, since an empty list
			// would make both invalid.
			ASSERT_EQ(got.size(), c.first.size() + 1) << testing::PrintToString(got);
			// The outer notice carries the returned code, which can differ from the cause: an
			// unterminated string returns ZULN_ERR over a ZULN_INVAL notice.
			EXPECT_EQ(got[0], (Notice{uint32_t(c.rc), "failed to parse kv buf"}));
			EXPECT_EQ(std::vector<Notice>(got.begin() + 1, got.end()), c.first);
		}
		kvfree(&k);
		zul_iop_release(&iop);
	}
}

// The length limits: the largest accepted form and the first refused one.
TEST(KvText, Limits) {
	struct C {
		const char *name;
		std::string text;
		int rc;
		// Left empty for refused texts and for namespace headers, which skips the value check.
		std::string value; // of key k when accepted
		const char *cause;
	};
	// 1023 characters: the leading w plus 1022 x.
	const std::string w1023 = "w" + std::string(1022, 'x');
	// The string limit counts decoded characters: 1020 s and an escaped newline take 1022 source
	// characters but store 1021. For words two limits apply, 1023 characters to be scanned and 511
	// to be kept as a value. The minus sign counts towards an integer's 1023 characters.
	const std::vector<C> cases = {
	    {"string of 1021", "k=\"" + std::string(1021, 's') + "\"", 0, std::string(1021, 's'), nullptr},
	    {"string of 1022", "k=\"" + std::string(1022, 's') + "\"", ZULN_ERR, "", "string does not terminate"},
	    {"escaped string of 1021", "k='" + std::string(1020, 's') + "\\n'", 0, std::string(1020, 's') + "\n", nullptr},
	    {"value word of 1023 keeps 511", "k=" + w1023, 0, w1023.substr(0, 511), nullptr},
	    {"value word of 1024", "k=" + w1023 + "x", ZULN_INVAL, "", "token is too large"},
	    {"key word of 1024", w1023 + "x=1", ZULN_INVAL, "", "token is too large"},
	    {"integer of 1023", "k=-" + std::string(1022, '0'), 0, "0", nullptr},
	    {"integer of 1024", "k=" + std::string(1024, '1'), ZULN_INVAL, "", "integer is too large"},
	    {"name of 63", "[" + std::string(63, 'n') + "]", 0, "", nullptr},
	    {"name of 64", "[" + std::string(64, 'n') + "]", ZULN_ERR, "", "bad namespace: line 1+64"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zul_iop *iop = zul_iop_alloc();
		kv *k = nullptr;
		EXPECT_EQ(newkvbuf(&k, iop, c.text.c_str()), c.rc);
		if (c.rc == 0 && !c.value.empty()) {
			EXPECT_EQ(std::string(kvgetstrc(k, "k", "")), c.value);
		}
		// Accepted headers have no key k, so the name itself is read back at its full 63
		// characters.
		if (c.rc == 0 && c.text[0] == '[') {
			EXPECT_EQ(std::string(kvgetnamespace(k->nss)), std::string(63, 'n'));
		}
		const auto got = notices(iop);
		if (c.cause != nullptr) {
			ASSERT_FALSE(got.empty());
			// back() is the oldest notice, the one from the layer that hit the limit.
			EXPECT_EQ(got.back().msg, c.cause);
		} else {
			EXPECT_TRUE(got.empty()) << testing::PrintToString(got);
		}
		kvfree(&k);
		zul_iop_release(&iop);
	}
}

// parse with a length stops there (and at a zero byte); a null reduce
// only checks the text; a failing reduce stops the parse with its code.
TEST(KvText, ParseLengthAndReduce) {
	// Five bytes end after "a=1 b", an unfinished key that is accepted. Length 0 means up to the
	// terminator, so the second b is reached and refused, as it is with the full length 7.
	EXPECT_EQ(parse(nullptr, "a=1 b b", 5, nullptr, nullptr), 0);
	EXPECT_EQ(parse(nullptr, "a=1 b b", 0, nullptr, nullptr), ZULN_INVAL);
	EXPECT_EQ(parse(nullptr, "a=1 b b", 7, nullptr, nullptr), ZULN_INVAL);

	struct Seen {
		std::vector<std::string> items;
		// The reduction that brings the item count to this number fails; -1 matches no count.
		int failAt;
	} seen{{}, 2};
	// For a statement, t[0] is the key and t[2] the value, with the equal sign between them; a
	// header arrives alone in t[0].
	auto reduce = [](zul_iop *, scanstate *ss, scanresult *t, void *ctx) -> int {
		auto *s = static_cast<Seen *>(ctx);
		if (t[0].type == KVTOK_NAMESPACE)
			s->items.push_back("[" + std::string(t[0].text) + "]@" + std::to_string(ss->line));
		else
			s->items.push_back(std::string(t[0].text) + "=" + scantoken(t[2].type));
		return int(s->items.size()) == s->failAt ? ZULN_BUSY : 0;
	};
	zul_iop *iop = zul_iop_alloc();
	EXPECT_EQ(parse(iop, "a=x\n[h]\nb='s' c=1", 0, reduce, &seen), ZULN_BUSY);
	EXPECT_EQ(seen.items, (std::vector<std::string>{"a=TOKEN", "[h]@3"}));
	EXPECT_EQ(notices(iop), (std::vector<Notice>{{ZULN_BUSY, "reduce() failed"}}));
	zul_iop_release(&iop);

	seen = {{}, -1};
	EXPECT_EQ(parse(nullptr, "a=x b='s' c=1 d=true e=FALSE", 0, reduce, &seen), 0);
	EXPECT_EQ(seen.items, (std::vector<std::string>{"a=TOKEN", "b=STRING", "c=INT", "d=TRUE", "e=FALSE"}));

	// The kv reduce action refuses a context that is not a kv.
	kv notkv{};
	iop = zul_iop_alloc();
	// A kv that was zero-initialised but not set up by newkv is refused, and the parser adds its
	// own notice on top of the one from kv_reduce.
	EXPECT_EQ(parse(iop, "a=1", 0, kv_reduce, &notkv), ZULN_INVALARG);
	EXPECT_EQ(notices(iop),
	    (std::vector<Notice>{{ZULN_INVALARG, "reduce() failed"}, {ZULN_INVALARG, "private is not a kv"}}));
	zul_iop_release(&iop);
}

TEST(KvText, ScannerTokens) {
	scanstate ss;
	scanresult t;
	// One result is reused for the whole loop, so it is set up once, its text is copied before the
	// next scan, and it is released once after the loop.
	initscanresult(&t);
	setscanstate(&ss, "k : -12 'v' [n]\nx", 0);
	std::vector<std::string> got;
	int rc;
	while ((rc = scan(nullptr, &ss, &t)) == 0)
		got.push_back(std::string(scantoken(t.type)) + (t.text ? std::string(":") + t.text : "") +
		              (t.type == KVTOK_INT ? ":" + std::to_string(t.ival) : ""));
	EXPECT_EQ(rc, KVSCAN_END);
	// A colon scans as EQUAL, and scantoken has no name for a header, so it prints as unknown.
	EXPECT_EQ(got, (std::vector<std::string>{"TOKEN:k", "EQUAL", "INT:-12", "STRING:v", "unknown:n", "TOKEN:x"}));
	EXPECT_EQ(ss.line, 2); // the newline after "]" was consumed with the header
	EXPECT_EQ(ss.column, 1);
	finiscanresult(&t);
	freescanstate(&ss);
	EXPECT_STREQ(scantoken(99), "unknown");
}

TEST(KvText, TraceOutput) {
	// Each call raises the trace level by one and returns it. The expected 1 requires that nothing
	// earlier in the process has raised it.
	EXPECT_EQ(setparsedebug(), 1);
	testing::internal::CaptureStdout();
	EXPECT_EQ(parse(nullptr, "a=1", 0, nullptr, nullptr), 0);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	    "token [a]\naccept 0 => 1\n[=]\naccept 1 => 2\ninteger [1]\naccept 2 => 0 (reduces)\n");
	// Level 2 adds a line per rule tried: state, type of the token, type the rule wants, next
	// state. The header (128) fails against the first rule (1) and matches the second.
	EXPECT_EQ(setparsedebug(), 2);
	testing::internal::CaptureStdout();
	EXPECT_EQ(parse(nullptr, "[n] k", 0, nullptr, nullptr), 0);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	    "namespace [n]\n0: 128 vs 1  => 1\n0: 128 vs 128  => 0\naccept 0 => 0 (reduces)\n"
	    "token [k]\n0: 1 vs 1  => 1\naccept 0 => 1\n");
}

// ---- files ----

class KvFile : public testing::Test {
  protected:
	std::string dir;
	void SetUp() override {
		// mkdtemp replaces the X characters in place, so this must be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/kvtextXXXXXX";
		// A failed assertion in SetUp keeps the test body from running without a directory.
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
	std::string path(const char *name) const { return dir + "/" + name; }
	// The temporary stream is closed at the end of the statement, so the content is in the file
	// before the caller goes on.
	void put(const std::string &p, const std::string &content) const { std::ofstream(p, std::ios::binary) << content; }
	std::string get(const std::string &p) const {
		std::ifstream in(p, std::ios::binary);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}
};

// A file of 65535 bytes is read; one of 65536 is refused before it is
// opened; an empty file gives an empty kv.
TEST_F(KvFile, SizeLimitAndEmptyFile) {
	std::string body = "k=1\n#";
	// The start is 5 bytes and the end is 4, so 65526 filler characters make 65535. The filler is
	// a comment, and z=2 behind it shows that the file was read to its end.
	body += std::string(65535 - body.size() - 4, 'c') + "\nz=2";
	ASSERT_EQ(body.size(), 65535u);
	put(path("max"), body);
	kv *k = nullptr;
	ASSERT_EQ(kv_read(&k, nullptr, path("max").c_str()), 0);
	EXPECT_EQ(dump(k), (std::vector<std::string>{"|k|1|1", "|z|1|2"}));
	kvfree(&k);

	// One more newline makes 65536 bytes, the first refused size.
	put(path("big"), body + "\n");
	chmod(path("big").c_str(), 0); // unreadable: the size check comes first
	zul_iop *iop = zul_iop_alloc();
	EXPECT_EQ(kv_read(&k, iop, path("big").c_str()), ZULN_NOSPC);
	EXPECT_EQ(k, nullptr);
	EXPECT_EQ(notices(iop), (std::vector<Notice>{
	                            {ZULN_NOSPC, "failed to parse kv from " + path("big")},
	                            {ZULN_NOSPC, "65536-byte kv file '" + path("big") + "' is too large (limit 65536)"},
	                        }));
	zul_iop_release(&iop);

	put(path("empty"), "");
	iop = zul_iop_alloc();
	ASSERT_EQ(kv_read(&k, iop, path("empty").c_str()), 0);
	EXPECT_EQ(kvcount(k), 0);
	EXPECT_TRUE(notices(iop).empty());
	kvfree(&k);
	zul_iop_release(&iop);
}

TEST_F(KvFile, ReadFailures) {
	zul_iop *iop = zul_iop_alloc();
	// A junk pointer shows that a failed read sets the result to null.
	kv *k = reinterpret_cast<kv *>(0x1);
	const std::string missing = path("missing");
	EXPECT_EQ(kv_vread(&k, iop, "%s/%s", dir.c_str(), "missing"), ZULN_NOENT);
	EXPECT_EQ(k, nullptr);
	EXPECT_EQ(notices(iop), (std::vector<Notice>{{ZULN_NOENT, "failed to parse kv from " + missing},
	                            {ZULN_NOENT, "failed to stat() '" + missing + "'"}}));
	zul_iop_release(&iop);

	put(path("bad"), "a=1\nb c");
	iop = zul_iop_alloc();
	EXPECT_EQ(kv_read(&k, iop, path("bad").c_str()), ZULN_INVAL);
	// Unlike newkvbuf, kv_read does not hand out the part that was read before the error.
	EXPECT_EQ(k, nullptr);
	// Each layer adds a notice on the way out, so the parser's own message with line and column is
	// last.
	EXPECT_EQ(notices(iop), (std::vector<Notice>{
	                            {ZULN_INVAL, "failed to parse kv from " + path("bad")},
	                            {ZULN_INVAL, "failed to parse file '" + path("bad") + "'"},
	                            {ZULN_INVAL, "failed to parse file"},
	                            {ZULN_INVAL, "parse error: line 2+4 unexpected token [c] in state 1"},
	                        }));
	zul_iop_release(&iop);

	// Loading into an existing kv replaces its entities; a failed load keeps
	// what was read before the error.
	newkv(&k);
	kvset(k, nullptr, "old", "x");
	EXPECT_EQ(kv_loadf(k, nullptr, path("bad").c_str()), ZULN_INVAL);
	EXPECT_EQ(dump(k), (std::vector<std::string>{"|a|1|1"}));
	iop = zul_iop_alloc();
	EXPECT_EQ(kv_loadf(k, iop, nullptr), ZULN_INVALARG);
	// The kv held one entity before this call, so the old content is dropped even when the path is
	// null.
	EXPECT_EQ(kvcount(k), 0);
	EXPECT_EQ(notices(iop), (std::vector<Notice>{{ZULN_INVALARG, "null path"}}));
	zul_iop_release(&iop);
	iop = zul_iop_alloc();
	EXPECT_EQ(kv_loadf(k, iop, dir.c_str()), ZULN_IO); // a directory cannot be read
	EXPECT_EQ(notices(iop), (std::vector<Notice>{{ZULN_IO, "failed to read file"}}));
	zul_iop_release(&iop);
	kvfree(&k);
}

TEST_F(KvFile, WriterForm) {
	kv *k = nullptr;
	ASSERT_EQ(newkvbuf(&k, nullptr, "n = 5\n[sec tion]\ns='hello world'\n"), 0);
	// If the writer did not truncate the file, leftover x characters would follow the new text.
	put(path("out"), std::string(500, 'x')); // longer than the new content
	ASSERT_EQ(kv_write(k, nullptr, path("out").c_str()), 0);
	EXPECT_EQ(get(path("out")), "n=5\n[sec tion]\ns=\"hello world\"\n");
	kvfree(&k);

	// The type picks the output form: booleans become true or false, words and integers stay bare.
	// Statements that shared a line are written one per line, and the empty [x] keeps its header.
	ASSERT_EQ(newkvbuf(&k, nullptr, "a=TRUE b=false w=word.1 i=-7 [x] [y] c=1"), 0);
	ASSERT_EQ(kv_vwrite(k, nullptr, "%s/%s", dir.c_str(), "out2"), 0);
	EXPECT_EQ(get(path("out2")), "a=true\nb=false\nw=word.1\ni=-7\n[x]\n[y]\nc=1\n");
	kvfree(&k);
}

// Values that would not read back as written are quoted and escaped, so
// that a value never turns into statements of its own and survives a
// write and a read.
TEST_F(KvFile, WriterQuotesWhatWouldNotReadBack) {
	kv *k = nullptr;
	ASSERT_EQ(newkvbuf(&k, nullptr, "s='x' t=word i=1 b=true"), 0);
	// Written bare, this value would end its line and continue as a header and a statement.
	const std::string tricky = "say \"hi\"\\\n[evil]\nk=1\t\a\b\f\r\v#";
	kvset(k, nullptr, "s", tricky.c_str());
	kvset(k, nullptr, "t", "two words");
	// The entity keeps its integer type, but a bare 0x10 would be scanned as 0 followed by a word,
	// so the writer has to quote it.
	kvset(k, nullptr, "i", "0x10");
	kvset(k, nullptr, "b", "0");
	ASSERT_EQ(kv_write(k, nullptr, path("q").c_str()), 0);
	EXPECT_EQ(get(path("q")), "s=\"say \\\"hi\\\"\\\\\\n[evil]\\nk=1\\t\\a\\b\\f\\r\\v#\"\n"
	                          "t=\"two words\"\ni=\"0x10\"\nb=false\n");
	kvfree(&k);

	ASSERT_EQ(kv_read(&k, nullptr, path("q").c_str()), 0);
	// The values survive but quoting changes types: t goes from word (6) and i from integer (1) to
	// string (3), while b stays boolean (4).
	EXPECT_EQ(dump(k), (std::vector<std::string>{"|s|3|" + tricky, "|t|3|two words", "|i|3|0x10", "|b|4|0"}));
	// No namespace exists, so the [evil] inside the value was read as text.
	EXPECT_EQ(k->nss, nullptr);
	kvfree(&k);
}

TEST_F(KvFile, WriteFailures) {
	kv *k = nullptr;
	newkv(&k);
	kvset(k, nullptr, "ok", "1");
	zul_iop *iop = zul_iop_alloc();
	const std::string nodir = path("no/such/file");
	EXPECT_EQ(kv_write(k, iop, nodir.c_str()), ZULN_NOENT);
	EXPECT_EQ(notices(iop), (std::vector<Notice>{{ZULN_NOENT, "failed to open file '" + nodir + "'"}}));
	zul_iop_release(&iop);

	// Keys and namespace names that cannot be read back are refused.
	kvset(k, nullptr, "bad key", "1");
	iop = zul_iop_alloc();
	EXPECT_EQ(kv_write(k, iop, path("w").c_str()), ZULN_INVAL);
	ASSERT_EQ(notices(iop).size(), 1u);
	// Entries are written in order, so the one before the refused key is already in the file. It
	// is quoted because kvset creates string entities.
	EXPECT_EQ(get(path("w")), "ok=\"1\"\n");
	zul_iop_release(&iop);
	// With the bad key gone, the next failure can only come from the namespace name.
	kvremove(k, nullptr, "bad key");

	kv *ns = nullptr;
	newkv_ns(&ns, "a]b");
	// k owns ns from here on, so kvfree(&k) below releases both.
	kvaddnamespacekv(k, nullptr, ns);
	iop = zul_iop_alloc();
	EXPECT_EQ(kv_write(k, iop, path("w").c_str()), ZULN_INVAL);
	zul_iop_release(&iop);
	kvfree(&k);

	// A full device: the line that cannot be written is reported.
	if (access("/dev/full", W_OK) == 0) {
		ASSERT_EQ(newkvbuf(&k, nullptr, "first=1 [n] second=2"), 0);
		iop = zul_iop_alloc();
		EXPECT_EQ(kv_write(k, iop, "/dev/full"), ZULN_IO);
		// The message names the first entry, so the failure must surface while that line is
		// written and not when the file is closed.
		EXPECT_EQ(notices(iop), (std::vector<Notice>{{ZULN_IO, "failed to write entry 'first'"}}));
		zul_iop_release(&iop);
		kvfree(&k);
	}
}

} // namespace
