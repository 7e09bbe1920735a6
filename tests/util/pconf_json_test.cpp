// The configuration tree's JSON parser and its JSON and pc renderings.
#include <dirent.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "korvane22/log.h"
#include "util/log_internal.h"
#include "util/pconf.h"
#include "util/pconf_arena.h"
#include "zul/zul_notice.h"

namespace {

struct Parsed {
	pconf *pc = nullptr;
	int rc;
	explicit Parsed(const std::string &text) : rc(pconf_parsejson(&pc, text.c_str(), text.size())) {}
	~Parsed() {
		if (pc != nullptr)
			pconf_release(&pc);
	}
};

std::string render(const pconf *pc, bool pcform = false, size_t size = 65536) {
	std::vector<char> buf(size);
	int rc = pcform ? pconf_renderpc(pc, buf.data(), buf.size()) : pconf_renderjson(pc, buf.data(), buf.size());
	EXPECT_EQ(rc, 0);
	return rc == 0 ? std::string(buf.data()) : "<rc " + std::to_string(rc) + ">";
}

pconfentry *entry(pconf *pc, const char *path) {
	pconfentry *e = nullptr;
	return pconf_getentry(pc, 0, &e, "%s", path) == 0 ? e : nullptr;
}

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(PconfJson, RoundTrips) {
	struct Case {
		std::string in;
		std::string out;
		bool stable = true; // the rendered text reads back to itself
	};
	const std::vector<Case> cases = {
	    {"{}", "{}"}, {"[]", "[]"},
	    {" { \"b\" : [ 1 , 2.5 , true , null , \"x\" ] , \"a\" : { } } ", R"({"a":{},"b":[1,2.5,true,null,"x"]})"},
	    // Array members are renumbered on reading: key order is not numeric.
	    {"[0,1,2,3,4,5,6,7,8,9,10]", "[0,1,10,2,3,4,5,6,7,8,9]", false},
	    {R"({"k\"q":"v"})", R"({"k\"q":"v"})"}, // keys keep their escapes
	    {R"({"s":"t\tq\"b\\ \u0041\/"})", R"({"s":"t\tq\"b\\ A/"})"},
	    {R"({"t":t,"tru":tru,"f":f,"k":5K,"e":1e2,"n":-0.5,"z":-0})",
	        R"({"e":100.0,"f":false,"k":5120,"n":-0.5,"t":true,"tru":true,"z":0})"},
	    {R"({"big":18446744073709551616})", R"({"big":18446744073709551616.0})"},
	    {R"({"a":[[],[{}],{"x":[1]}]})", R"({"a":[[],[{}],{"x":[1]}]})"}, {nested_arrays(32), nested_arrays(32)},
	    {R"({"a":1} {"b":2})", R"({"a":1})"}, // the first value only
	};
	for (const auto &c : cases) {
		Parsed p(c.in);
		ASSERT_EQ(p.rc, 0) << c.in;
		EXPECT_EQ(render(p.pc), c.out) << c.in;
		if (!c.stable)
			continue;
		// What the renderer writes reads back to the same text.
		Parsed again(c.out);
		ASSERT_EQ(again.rc, 0) << c.out;
		EXPECT_EQ(render(again.pc), c.out) << c.out;
	}
}

TEST(PconfJson, ParsedTypes) {
	Parsed p(R"({"i":-7,"d":2.5,"b":t,"n":null,"s":"x","a":[1],"o":{}})");
	ASSERT_EQ(p.rc, 0);
	struct Case {
		const char *path;
		int type;
	};
	for (auto c : std::vector<Case>{{"i", PCONF_I64}, {"d", PCONF_NUMBER}, {"b", PCONF_BOOL}, {"n", PCONF_NULL},
	         {"s", PCONF_STRING}, {"a", PCONF_ARRAY}, {"o", PCONF_BLOCK}}) {
		pconfentry *e = entry(p.pc, c.path);
		ASSERT_NE(e, nullptr) << c.path;
		EXPECT_EQ(e->type, c.type) << c.path;
	}
	EXPECT_NE(entry(p.pc, "a.0")->inarray, 0);
	EXPECT_EQ(entry(p.pc, "i")->inarray, 0);

	// U64 renders as a number and comes back as I64; a boolean holding 5
	// renders as true and comes back as 1.
	pconf *pc = nullptr;
	pconf_create(&pc);
	pconf_addu(pc, 5, "u");
	pconf_addbool(pc, 5, "b");
	std::string text = render(pc);
	EXPECT_EQ(text, R"({"b":true,"u":5})");
	pconf_release(&pc);
	Parsed back(text);
	ASSERT_EQ(back.rc, 0);
	EXPECT_EQ(entry(back.pc, "u")->type, PCONF_I64);
	EXPECT_EQ(pconf_getbool(back.pc, 0, "b"), 1);
}

TEST(PconfJson, Limits) {
	const std::string k70(70, 'k');
	const std::string v600(600, 'v');
	Parsed p("{\"" + k70 + "\":\"" + v600 + "\"}");
	ASSERT_EQ(p.rc, 0);
	pconfentry *root = p.pc->root;
	ASSERT_EQ(root->cnt, 1);
	pconfentry *m = root->value.entries.root;
	EXPECT_EQ(std::string(m->key), k70.substr(0, 63));
	EXPECT_EQ(std::string(m->value.str), v600.substr(0, 511));

	// Tokens: 4096 are read, one more is refused by the tokenizer.
	std::string arr = "[";
	for (int i = 0; i < 4095; i++)
		arr += i ? ",0" : "0";
	Parsed full(arr + "]");
	EXPECT_EQ(full.rc, 0);
	EXPECT_EQ(pconf_getcount(full.pc, "%s", "4094"), 0);
	Parsed over(arr + ",0]");
	EXPECT_EQ(over.rc, ZULN_ERR);
	EXPECT_EQ(over.pc, nullptr);
}

TEST(PconfJson, BadInput) {
	struct Case {
		std::string text;
		int rc;
	};
	const std::vector<Case> cases = {
	    {"5 ", ZULN_INVAL},    // a bare primitive
	    {"\"s\"", ZULN_INVAL}, // a bare string
	    {"5", ZULN_ERR},       // the tokenizer wants a delimiter after a primitive
	    {"", ZULN_INVAL},      // no token at all
	    {"   ", ZULN_INVAL},
	    {R"({"a":1,"a":2})", ZULN_INVAL}, // duplicate key
	    {R"({"a":nul})", ZULN_INVAL},
	    {R"({"a":nulx})", ZULN_INVAL},
	    {R"({"a":-})", ZULN_INVAL},
	    {R"({"a":1)", ZULN_ERR}, // truncated
	    {R"({"a":"x)", ZULN_ERR},
	    {R"({"a":[1,2})", ZULN_ERR},
	    {R"({1:2})", ZULN_ERR},
	    {R"({"a" x})", ZULN_ERR},
	    {nested_arrays(33), ZULN_INVAL}, // one level too deep
	    {"{\"a\":" + nested_arrays(32) + "}", ZULN_INVAL},
	    // Structures whose counts promise more tokens than the text holds.
	    {R"({"a"})", ZULN_INVAL},
	    {R"({"a":})", ZULN_INVAL},
	    {R"({"a" "b"})", ZULN_INVAL},
	    {R"({"a","b"})", ZULN_INVAL},
	    {R"({"x":{"a"}})", ZULN_INVAL},
	    {R"([{"a"}])", ZULN_INVAL},
	};
	for (const auto &c : cases) {
		// Exactly-sized heap copy, so that a read past the text is caught.
		std::vector<char> text(c.text.begin(), c.text.end());
		pconf *pc = reinterpret_cast<pconf *>(0x1);
		EXPECT_EQ(pconf_parsejson(&pc, text.empty() ? "" : text.data(), text.size()), c.rc) << c.text;
		EXPECT_EQ(pc, reinterpret_cast<pconf *>(0x1)) << "nothing returned on failure: " << c.text;
	}
	pconf *pc = nullptr;
	EXPECT_EQ(pconf_parsejson(nullptr, "{}", 2), ZULN_FAULT);
	EXPECT_EQ(pconf_parsejson(&pc, nullptr, 2), ZULN_FAULT);
	// The text also ends at a NUL.
	EXPECT_EQ(pconf_parsejson(&pc, "{\"a\":1}\0{", 9), 0);
	ASSERT_NE(pc, nullptr);
	pconf_release(&pc);
}

// Runs a parse with the logger writing to a file and returns the log text.
class PconfJsonLog : public ::testing::Test {
  protected:
	void SetUp() override {
		char tmpl[] = "/tmp/pconfjsonXXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		started_ = KorvaneLogIsInitialized() == 0;
		if (started_) {
			ASSERT_EQ(KorvaneLogInit(), 0);
		}
		ASSERT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, (dir_ + "/test.log").c_str()), 0);
	}
	void TearDown() override {
		KorvaneLog_disable();
		if (started_)
			KorvaneLogFini();
		if (DIR *d = opendir(dir_.c_str())) {
			while (struct dirent *ent = readdir(d)) {
				if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, ".."))
					unlink((dir_ + "/" + ent->d_name).c_str());
			}
			closedir(d);
		}
		rmdir(dir_.c_str());
	}
	std::string logtext() {
		KorvaneLog_disable();
		std::ifstream f(dir_ + "/test.log");
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}
	std::string dir_;
	bool started_ = false;
};

TEST_F(PconfJsonLog, FailureIsLogged) {
	pconf *pc = nullptr;
	EXPECT_EQ(pconf_parsejson(&pc, R"({"a":1,"a":2})", 13), ZULN_INVAL);
	EXPECT_EQ(pconf_parsejson(&pc, "5 ", 2), ZULN_INVAL);
	std::string log = logtext();
	EXPECT_NE(log.find("json parse failed token 4: char:11"), std::string::npos) << log;
	EXPECT_NE(log.find("json parse failed token 0: char:0"), std::string::npos) << log;
}

TEST(PconfJson, NumberText) {
	struct Case {
		double v;
		std::string json;
		std::string pc; // "": as json; "*": not checked
		bool exact;     // reads back as the same double
	};
	// 2^205 and -2^202: the longest "%f" texts (64 characters) the reader
	// converts whole; 2^206 and -2^203 are one digit longer.
	const std::vector<Case> cases = {
	    {2.5, "2.5", "", true},
	    {3, "3.0", "", true},
	    {100.001, "100.001", "", true},
	    {-0.5, "-0.5", "", true},
	    {1e-7, "0.0", "", false},
	    {1e20, "100000000000000000000.0", "", true},
	    {0.1234567, "0.123457", "", false},
	    {std::ldexp(1.0, 205), "51422017416287688817342786954917203280710495801049370729644032.0", "", true},
	    {-std::ldexp(1.0, 202), "-6427752177035961102167848369364650410088811975131171341205504.0", "", true},
	    // Longer than the reader converts: the shortest exponent form.
	    {std::ldexp(1.0, 206), "1.0284403483257538e+62",
	        "102844034832575377634685573909834406561420991602098741459288064.0", true},
	    {-std::ldexp(1.0, 203), "-1.2855504354071922e+61", "*", true},
	    {1e64, "1e+64", "10000000000000000213204190094543968723012578712679649467743338496.0", true},
	    {DBL_MAX, "1.7976931348623157e+308", "*", true},
	    {-DBL_MAX, "-1.7976931348623157e+308", "*", true},
	    // Infinities as numbers that overflow to them; NaN has no number.
	    {INFINITY, "1e999", "inf", true},
	    {-INFINITY, "-1e999", "-inf", true},
	    {NAN, "null", "nan", false},
	};
	for (const auto &c : cases) {
		pconf *pc = nullptr;
		pconf_create(&pc);
		pconf_addnum(pc, c.v, "v");
		const std::string json = "{\"v\":" + c.json + "}";
		EXPECT_EQ(render(pc), json) << c.json;
		if (c.pc != "*") {
			EXPECT_EQ(render(pc, true), "v: " + (c.pc.empty() ? c.json : c.pc)) << c.json;
		}
		pconf_release(&pc);

		// What is written reads back, and renders as itself again.
		EXPECT_LE(c.json.size(), 64u) << c.json;
		Parsed back(json);
		ASSERT_EQ(back.rc, 0) << json;
		EXPECT_EQ(render(back.pc), json);
		if (c.exact) {
			pconfentry *e = entry(back.pc, "v");
			ASSERT_NE(e, nullptr);
			ASSERT_EQ(e->type, PCONF_NUMBER) << json;
			EXPECT_EQ(e->value.num, c.v) << json;
		}
	}
	Parsed nan("{\"v\":null}");
	ASSERT_EQ(nan.rc, 0);
	EXPECT_EQ(entry(nan.pc, "v")->type, PCONF_NULL);
	// Stored texts of the earlier form still read.
	Parsed old(R"({"v":10000000000000000000000000000000000000000000000000000000000000000.0})");
	ASSERT_EQ(old.rc, 0);
	EXPECT_EQ(entry(old.pc, "v")->type, PCONF_NUMBER);
}

TEST(PconfJson, CutsFallOnWholeEscapesAndCharacters) {
	// Keys are cut to 63 raw characters, string values to 511: never inside
	// an escape or a UTF-8 sequence, so the cut text renders and reads back
	// as itself.
	const std::string a60(60, 'a'), a61(61, 'a'), a62(62, 'a'), a63(63, 'a');
	struct Case {
		std::string raw;    // between the quotes
		std::string stored; // raw text of the key kept
	};
	const std::vector<Case> keys = {
	    {a62 + "\\\"x", a62},                         // \" would end at 64
	    {a61 + "\\\\", a61 + "\\\\"},                 // \\ ends at 63: kept
	    {a60 + "\\u00e9", a60},                       // \u00e9 would end at 66
	    {a62 + "\xc3\xa9", a62},                      // two-byte character at 62..63
	    {a61 + "\xe2\x82\xac", a61},                  // three-byte character at 61..63
	    {a60 + "\xe2\x82\xac", a60 + "\xe2\x82\xac"}, // ends at 63: kept
	    {a63 + "b", a63},
	};
	for (const auto &c : keys) {
		const std::string text = "{\"" + c.raw + "\":1}";
		Parsed p(text);
		ASSERT_EQ(p.rc, 0) << c.raw;
		ASSERT_EQ(p.pc->root->cnt, 1);
		EXPECT_EQ(std::string(p.pc->root->value.entries.root->key), c.stored) << c.raw;
		const std::string out = render(p.pc);
		EXPECT_EQ(out, "{\"" + c.stored + "\":1}");
		Parsed back(out);
		ASSERT_EQ(back.rc, 0) << out;
		EXPECT_EQ(render(back.pc), out);
	}

	const std::string a506(506, 'a'), a509(509, 'a'), a510(510, 'a');
	const std::vector<Case> values = {
	    {a506 + "\\u0041", a506},
	    {a510 + "\\n", a510},
	    {a509 + "\\n", a509 + "\n"},
	    {a510 + "\xc3\xa9", a510},
	    {a509 + "\xc3\xa9", a509 + "\xc3\xa9"},
	};
	for (const auto &c : values) {
		Parsed p("{\"s\":\"" + c.raw + "\"}");
		ASSERT_EQ(p.rc, 0);
		EXPECT_EQ(std::string(pconf_getstr(p.pc, "", "s")), c.stored) << c.raw.substr(500);
	}
}

TEST(PconfJson, KeysGivenByCallersRenderAsJson) {
	// A key read from JSON keeps its escapes and is written as it stands;
	// a key given by a caller may hold what would break the text.
	struct Case {
		const char *key;
		const char *written;
	};
	const std::vector<Case> cases = {
	    {"plain", "plain"}, {"q\"k", "q\\\"k"}, {"back\\", "back\\\\"},
	    {"ctl\x01\x1f", "ctl\x01\x1f"},                           // read back as they stand
	    {"esc\\n", "esc\\n"},                                     // a whole escape stays
	    {"hex\\u00e9", "hex\\u00e9"}, {"cut\\u00", "cut\\\\u00"}, // no whole escape: the backslash is escaped
	};
	for (const auto &c : cases) {
		pconf *pc = nullptr;
		pconf_create(&pc);
		ASSERT_EQ(pconf_addi(pc, 1, "%s", c.key), 0) << c.key;
		const std::string out = render(pc);
		pconf_release(&pc);
		EXPECT_EQ(out, std::string("{\"") + c.written + "\":1}") << c.key;
		Parsed back(out);
		ASSERT_EQ(back.rc, 0) << out;
		EXPECT_EQ(render(back.pc), out);
	}
}

TEST(PconfJson, NumbersIgnoreTheLocale) {
	locale_t comma = static_cast<locale_t>(0);
	for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
		if ((comma = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0))) != static_cast<locale_t>(0))
			break;
	}
	if (comma == static_cast<locale_t>(0))
		GTEST_SKIP() << "no locale with a decimal comma installed";
	locale_t old = uselocale(comma);
	pconf *pc = nullptr;
	int rc = pconf_parsejson(&pc, R"({"v":2.5})", 9);
	std::string text = rc == 0 ? render(pc) : "";
	char buf[32] = "";
	if (rc == 0)
		pconf_tostring(pc, buf, sizeof(buf), "v");
	int added = rc == 0 ? pconf_add(pc, "1.25", "w") : -1;
	double w = rc == 0 ? pconf_getdbl(pc, 0, "w") : 0;
	if (pc != nullptr)
		pconf_release(&pc);
	uselocale(old);
	freelocale(comma);
	ASSERT_EQ(rc, 0);
	EXPECT_EQ(text, R"({"v":2.5})");
	EXPECT_STREQ(buf, "2.500000");
	EXPECT_EQ(added, 0);
	EXPECT_EQ(w, 1.25);
}

TEST(PconfJson, RenderSpace) {
	Parsed empty("{}");
	ASSERT_EQ(empty.rc, 0);
	char b3[3];
	EXPECT_EQ(pconf_renderjson(empty.pc, b3, 3), 0);
	EXPECT_STREQ(b3, "{}");
	char b2[2] = "Z";
	EXPECT_EQ(pconf_renderjson(empty.pc, b2, 2), ZULN_NOSPC);
	EXPECT_STREQ(b2, "Z"); // nothing written
	EXPECT_EQ(pconf_renderpc(empty.pc, b2, 2), ZULN_NOSPC);

	// Every size short of the whole text: ZULN_NOSPC, a terminated prefix,
	// nothing stored at or beyond size.
	Parsed p(R"({"a":{"b":[1,"x\ty",true]},"c":2.5})");
	ASSERT_EQ(p.rc, 0);
	for (bool pcform : {false, true}) {
		const std::string full = render(p.pc, pcform);
		for (size_t size = 3; size <= full.size() + 1; size++) {
			std::vector<char> buf(full.size() + 8, 'Z');
			int rc = pcform ? pconf_renderpc(p.pc, buf.data(), size) : pconf_renderjson(p.pc, buf.data(), size);
			EXPECT_EQ(rc, size > full.size() ? 0 : ZULN_NOSPC) << size;
			std::string got(buf.data());
			EXPECT_LT(got.size(), size);
			EXPECT_EQ(full.compare(0, got.size(), got), 0) << size;
			for (size_t i = size; i < buf.size(); i++)
				ASSERT_EQ(buf[i], 'Z') << "stored beyond size " << size;
		}
	}
}

TEST(PconfJson, LongStringsRenderAsNull) {
	pconf *pc = nullptr;
	pconf_create(&pc);
	pconf_addstr(pc, std::string(8191, 'a').c_str(), "fits");
	pconf_addstr(pc, (std::string(8190, 'a') + "\\").c_str(), "over"); // 8192 escaped
	std::string json = render(pc, false, 40000);
	std::string pcf = render(pc, true, 40000);
	pconf_release(&pc);
	EXPECT_EQ(json, "{\"fits\":\"" + std::string(8191, 'a') + "\",\"over\":\"(null)\"}");
	EXPECT_EQ(pcf, "fits: '" + std::string(8191, 'a') + "'\nover: '(null)'");
}

TEST(PconfJson, PcForm) {
	pconf *pc = nullptr;
	pconf_create(&pc);
	pconf_addblock(pc, "a");
	pconf_addstr(pc, "it's", "a.s");
	pconf_addi(pc, 1, "a.x");
	pconf_addarray(pc, "b");
	pconf *item = nullptr;
	for (const char *v : {"1", "2.5", "true"}) {
		pconf_create(&item);
		pconf_add(item, v, "v");
		pconf_merge(pc, &item, nullptr, "b");
	}
	pconf_addstr(pc, "\xc3\xa9\x01\x1b\\\n\x7f", "e");
	pconf_add(pc, nullptr, "n");
	pconf_addblock(pc, "a.in");
	pconf_addbool(pc, 0, "a.in.f");
	std::string out = render(pc, true);
	EXPECT_EQ(out, "a {\n"
	               "\tin {\n"
	               "\t\tf: false\n"
	               "\t}\n"
	               "\ts: 'it\\'s'\n"
	               "\tx: 1\n"
	               "}\n"
	               "b: [{\n"
	               "\tv: 1\n"
	               "}, {\n"
	               "\tv: 2.5\n"
	               "}, {\n"
	               "\tv: true\n"
	               "}]\n"
	               "e: '\\-061\\-087\\0001\\0027\\\\\\n\x7f'\n"
	               "n: null");
	pconf_release(&pc);

	Parsed arr(R"([1,2.5,true,"s",[3]])");
	ASSERT_EQ(arr.rc, 0);
	EXPECT_EQ(render(arr.pc, true), "1, 2.5, true, 's', [3]");
}

TEST(PconfJson, ThreadsParseAndRenderTheirOwnDocuments) {
	// No state is shared between calls: each thread reads back exactly
	// what it wrote.
	std::vector<std::thread> threads;
	std::vector<int> bad(4, 0);
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([t, &bad] {
			for (int i = 0; i < 200; i++) {
				std::string text = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"s\":\"x" +
				                   std::to_string(t * 1000 + i) + "\",\"d\":" + std::to_string(i) + ".5}";
				pconf *pc = nullptr;
				if (pconf_parsejson(&pc, text.c_str(), text.size()) != 0) {
					bad[t]++;
					continue;
				}
				char buf[256];
				std::string want = "{\"d\":" + std::to_string(i) + ".5,\"i\":" + std::to_string(i) + ",\"s\":\"x" +
				                   std::to_string(t * 1000 + i) + "\",\"t\":" + std::to_string(t) + "}";
				if (pconf_renderjson(pc, buf, sizeof(buf)) != 0 || want != buf)
					bad[t]++;
				pconf_release(&pc);
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// Parsed documents keep their entries in an arena; these run under the
// sanitizers too, where a leaked arena, a double release or a read of a
// released entry fails.

TEST(PconfJsonArena, EditsAfterTheParseDoNotGrowTheArena) {
	Parsed p(R"({"a":{"x":"one","y":[1,2,3],"d":{"k":1}},"s":"text","n":5})");
	ASSERT_EQ(p.rc, 0);
	ASSERT_EQ(pconf_setcreatemissing(p.pc, 1), 0);
	pconfarena *arena = entry(p.pc, "a")->arena;
	ASSERT_NE(arena, nullptr);
	const pconfarenablock *block = arena->block;
	const size_t live = arena->live;
	for (int i = 0; i < 300; i++) {
		const std::string v = "v" + std::to_string(i);
		ASSERT_EQ(pconf_remove(p.pc, "a.x"), 0);
		ASSERT_EQ(pconf_addstr(p.pc, v.c_str(), "a.x"), 0);
		ASSERT_EQ(pconf_remove(p.pc, "a.y.1"), 0);
		ASSERT_EQ(pconf_addi(p.pc, i, "a.y.1"), 0);
		ASSERT_EQ(pconf_set(p.pc, ("t" + v).c_str(), "s"), 0);
		ASSERT_EQ(pconf_update(p.pc, std::to_string(i).c_str(), "n"), 0);
		ASSERT_EQ(pconf_remove(p.pc, "a.d"), i == 0 ? 0 : ZULN_NOENT);
		ASSERT_EQ(pconf_addblock(p.pc, "d2.k%d", i % 3), i < 3 ? 0 : ZULN_DUP);
	}
	EXPECT_EQ(render(p.pc), R"({"a":{"x":"v299","y":[1,299,3]},"d2":{"k0":{},"k1":{},"k2":{}},"n":299,"s":"tv299"})");
	EXPECT_EQ(pconf_getstr(p.pc, nullptr, "s"), std::string("tv299"));
	// The first round released four carved entries (a.x, a.y.1, a.d, a.d.k);
	// nothing was carved since.
	EXPECT_EQ(arena->live, live - 4);
	EXPECT_EQ(arena->block, block);
	EXPECT_EQ(entry(p.pc, "a.x")->arena, nullptr);
}

TEST(PconfJsonArena, ValuesReplacedAfterTheParse) {
	Parsed p(R"({"r":{"s":"carved","t":"also","u":"x","n":2.5,"b":true,"o":{"in":"deep"}}})");
	ASSERT_EQ(p.rc, 0);
	struct Case {
		const char *path;
		const char *text;
		bool update; // pconf_update (type kept) instead of pconf_set
		const char *json;
	};
	const std::vector<Case> cases = {
	    {"r.s", "replaced", false, R"("replaced")"}, // carved string to string
	    {"r.s", "again", true, R"("again")"},        // and once more, from its own block
	    {"r.t", "17", false, "17"},                  // carved string to a number
	    {"r.u", "changed", true, R"("changed")"},
	    {"r.n", "words", false, R"("words")"}, // number to string
	    {"r.b", "0", true, "false"},
	    {"r.o.in", "", false, R"("")"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.update ? pconf_update(p.pc, c.text, "%s", c.path) : pconf_set(p.pc, c.text, "%s", c.path), 0)
		    << c.path;
		const pconfentry *e = entry(p.pc, c.path);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->store & PCONF_STORE_STR, 0u) << c.path;
		const std::string json = render(p.pc);
		const std::string member = std::string(strrchr(c.path, '.') + 1) + "\":" + c.json;
		EXPECT_NE(json.find(member), std::string::npos) << c.path << " " << json;
	}
	EXPECT_EQ(render(p.pc), R"({"r":{"b":false,"n":"words","o":{"in":""},"s":"again","t":17,"u":"changed"}})");
	// Removing an entry whose carved string was replaced releases the new one.
	EXPECT_EQ(pconf_remove(p.pc, "r.s"), 0);
	EXPECT_EQ(pconf_remove(p.pc, "r.o"), 0);
}

TEST(PconfJsonArena, MergedParsedDocumentsTakeTheirArenasAlong) {
	Parsed dst(R"({"list":[],"conf":{"keep":1}})");
	ASSERT_EQ(dst.rc, 0);
	pconf *made = nullptr;
	ASSERT_EQ(pconf_create(&made), 0);
	ASSERT_EQ(pconf_addblock(made, "box"), 0);
	std::vector<pconfarena *> arenas;
	for (int i = 0; i < 40; i++) {
		const std::string text =
		    "{\"k\":" + std::to_string(i) + ",\"s\":\"str " + std::to_string(i) + "\",\"sub\":{\"z\":[true,\"q\"]}}";
		pconf *src = nullptr;
		ASSERT_EQ(pconf_parsejson(&src, text.c_str(), text.size()), 0);
		arenas.push_back(entry(src, "sub")->arena);
		int rc;
		if (i % 4 == 3)
			rc = pconf_merge(made, &src, "m", "box");
		else if (i % 2 == 0)
			rc = pconf_merge(dst.pc, &src, nullptr, "list");
		else
			rc = pconf_merge(dst.pc, &src, ("c" + std::to_string(i)).c_str(), "conf");
		if (i % 4 == 3 && i > 3) {
			// The block holds "m" already: the caller keeps the document.
			EXPECT_EQ(rc, ZULN_DUP);
			ASSERT_NE(src, nullptr);
			pconf_release(&src);
			continue;
		}
		ASSERT_EQ(rc, 0) << i;
		EXPECT_EQ(src, nullptr);
	}
	EXPECT_EQ(pconf_getcount(dst.pc, "list"), 20);
	EXPECT_EQ(pconf_getcount(dst.pc, "conf"), 11);
	EXPECT_EQ(pconf_getstr(dst.pc, nullptr, "list.3.s"), std::string("str 6"));
	EXPECT_EQ(pconf_getstr(dst.pc, nullptr, "conf.c5.sub.z.1"), std::string("q"));
	EXPECT_EQ(pconf_getstr(made, nullptr, "box.m.s"), std::string("str 3"));
	EXPECT_EQ(arenas[3], entry(made, "box.m.sub")->arena);

	// Removing a grafted document whole releases its arena (a leak
	// otherwise); removing part of one leaves the rest readable.
	for (int i = 0; i < 20; i += 2)
		ASSERT_EQ(pconf_remove(dst.pc, "list.%d", i), 0);
	ASSERT_EQ(pconf_remove(dst.pc, "conf.c1"), 0);
	ASSERT_EQ(pconf_remove(dst.pc, "conf.c5.sub"), 0);
	EXPECT_EQ(pconf_getstr(dst.pc, nullptr, "conf.c5.s"), std::string("str 5"));
	EXPECT_EQ(pconf_getcount(dst.pc, "list"), 10);
	EXPECT_EQ(pconf_get32(dst.pc, -1, "list.1.k"), 2);
	EXPECT_EQ(arenas[5]->live, 2u); // conf.c5's k and s
	// The destination's own entries and the grafts go with their documents.
	pconf_release(&made);
}

TEST(PconfJsonArena, ADocumentChangedAfterTheParseIsReleasedEntryByEntry) {
	// A document as parsed is released with its arena's blocks; every change
	// (each can add a block of its own somewhere in the tree) makes the
	// release visit the entries, or what the change added would leak.
	const std::string text = R"({"b":{"s":"str","n":1,"a":[1,"x"]}})";
	struct Op {
		const char *name;
		int (*run)(pconf *pc);
	};
	const std::vector<Op> ops = {
	    {"addstr", [](pconf *pc) { return pconf_addstr(pc, "new", "b.t"); }},
	    {"addblock", [](pconf *pc) { return pconf_addblock(pc, "b.a.2"); }},
	    {"set", [](pconf *pc) { return pconf_set(pc, "other", "b.s"); }},
	    {"update", [](pconf *pc) { return pconf_update(pc, "changed", "b.s"); }},
	    {"remove", [](pconf *pc) { return pconf_remove(pc, "b.a"); }},
	    {"getentry, create",
	        [](pconf *pc) {
		        pconf_setcreatemissing(pc, 1);
		        pconfentry *e = nullptr;
		        return pconf_getentry(pc, 1, &e, "b.c.d");
	        }},
	    {"merge into",
	        [](pconf *pc) {
		        pconf *other = nullptr;
		        pconf_create(&other);
		        pconf_addstr(other, "v", "k");
		        return pconf_merge(pc, &other, "m", "b");
	        }},
	};
	for (const auto &op : ops) {
		pconf *pc = nullptr;
		ASSERT_EQ(pconf_parsejson(&pc, text.c_str(), text.size()), 0);
		EXPECT_NE(pc->arena, nullptr) << op.name;
		// Reading leaves the document as parsed.
		EXPECT_EQ(pconf_getstr(pc, nullptr, "b.s"), std::string("str"));
		char buf[256];
		EXPECT_EQ(pconf_renderjson(pc, buf, sizeof(buf)), 0);
		EXPECT_NE(pc->arena, nullptr) << op.name;
		EXPECT_EQ(op.run(pc), 0) << op.name;
		EXPECT_EQ(pc->arena, nullptr) << op.name;
		EXPECT_EQ(pconf_release(&pc), 0);
	}
	// A document with no entry holds no arena.
	Parsed empty("[]");
	ASSERT_EQ(empty.rc, 0);
	EXPECT_EQ(empty.pc->arena, nullptr);
}

TEST(PconfJsonArena, FailedParsesReleaseWhatTheyCarved) {
	// Values long enough that the arena takes more blocks as it goes.
	const std::string v(600, 'v');
	std::string many = "{";
	for (int i = 0; i < 80; i++)
		many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + v + "\"";
	const std::vector<std::string> bad = {
	    many + ",\"k7\":1}",                        // duplicate key after every carve
	    many + ",\"x\":[1,2,{\"a\":1,\"a\":2}]}",   // duplicate deep inside
	    many + ",\"x\":[1,2,nul]}",                 // a primitive that reads as nothing
	    many + ",\"x\":" + nested_arrays(32) + "}", // too deep
	};
	for (const auto &text : bad) {
		pconf *pc = nullptr;
		EXPECT_EQ(_pconf_parsejson_quiet(&pc, text.c_str(), text.size()), ZULN_INVAL);
		EXPECT_EQ(pc, nullptr);
	}
	Parsed good(many + "}");
	ASSERT_EQ(good.rc, 0);
	EXPECT_EQ(pconf_getstr(good.pc, nullptr, "k79"), v.substr(0, 511));
	EXPECT_EQ(pconf_getstr(good.pc, nullptr, "k0"), v.substr(0, 511));
	EXPECT_NE(entry(good.pc, "k0")->arena->block->prev, nullptr) << "more than one block";
}

// Red-black shape and byte order of a parsed member tree; returns its
// black height and counts the members.
int checked_height(
    const pconfentry *n, const pconfentry *parent, const std::string *lo, const std::string *hi, int *count) {
	if (n == nullptr)
		return 1;
	const std::string key = n->key;
	EXPECT_EQ(n->parent, parent) << key;
	if (lo != nullptr) {
		EXPECT_LT(*lo, key);
	}
	if (hi != nullptr) {
		EXPECT_LT(key, *hi);
	}
	if (n->color != 0) {
		EXPECT_TRUE(n->left == nullptr || n->left->color == 0) << key;
		EXPECT_TRUE(n->right == nullptr || n->right->color == 0) << key;
	}
	(*count)++;
	const int l = checked_height(n->left, n, lo, &key, count);
	const int r = checked_height(n->right, n, &key, hi, count);
	EXPECT_EQ(l, r) << "black heights differ below " << key;
	return l + (n->color == 0 ? 1 : 0);
}

std::vector<std::string> member_keys(const pconfentry *c) {
	std::vector<std::string> keys;
	for (const pconfentry *m = _pconf_first(c); m != nullptr; m = _pconf_next(m))
		keys.push_back(m->key);
	return keys;
}

// Members arrive in document order, rising, falling or mixed, with keys
// around word lengths and bytes past ASCII: they stand in byte order, in a
// sound tree, and a repeated key fails the parse.
TEST(PconfJson, ParsedMembersStandInByteOrder) {
	const std::vector<std::vector<std::string>> sets = {
	    {"a", "b", "c", "d", "e", "f", "g", "h", "i"},                     // rising: no descent
	    {"i", "h", "g", "f", "e", "d", "c", "b", "a"},                     // falling: every one descends
	    {"serial", "label", "rate", "enabled", "channels", "opts"},        // mixed
	    {"abcdefg", "abcdefgh", "abcdefgi", "abcdefghi", "abcdefgh0", ""}, // around one word
	    {"abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnoq", "abcdefghijklmnopq", "abcdefghijklmnopa"},
	    {"k\xc3\xa9", "k~", "kz", "k\x7f", "k\xff", "k"}, // bytes past ASCII sort last
	    {std::string(63, 'x'), std::string(62, 'x'), std::string(62, 'x') + "y", std::string(61, 'x') + "z"},
	};
	for (const auto &keys : sets) {
		std::string text = "{";
		for (size_t i = 0; i < keys.size(); i++)
			text += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i);
		Parsed p(text + "}");
		ASSERT_EQ(p.rc, 0) << text;
		std::vector<std::string> want = keys;
		std::sort(want.begin(), want.end());
		EXPECT_EQ(member_keys(p.pc->root), want) << text;
		int count = 0;
		const pconfentry *top = p.pc->root->value.entries.root;
		EXPECT_EQ(top->color, 0) << "the tree root is black";
		checked_height(top, nullptr, nullptr, nullptr, &count);
		EXPECT_EQ(count, static_cast<int>(keys.size()));
		for (size_t i = 0; i < keys.size(); i++) {
			if (keys[i].empty() || keys[i].size() > PCONF_LOOKUP_KEYMAX)
				continue; // no path names it
			pconfentry *e = nullptr;
			ASSERT_EQ(pconf_getentry(p.pc, 0, &e, "%s", keys[i].c_str()), 0) << keys[i];
			EXPECT_EQ(e->value.i64, static_cast<int64_t>(i)) << keys[i];
		}
		// Each key repeated after the others.
		for (const auto &k : keys) {
			const std::string dup = text + ",\"" + k + "\":0}";
			pconf *pc = nullptr;
			EXPECT_EQ(_pconf_parsejson_quiet(&pc, dup.c_str(), dup.size()), ZULN_INVAL) << dup;
			EXPECT_EQ(pc, nullptr);
		}
	}
	// Array members past ten no longer arrive in byte order ("10" < "2").
	for (int n : {1, 9, 10, 11, 25, 120}) {
		std::string text = "{\"a\":[";
		for (int i = 0; i < n; i++)
			text += (i ? "," : "") + std::to_string(i);
		Parsed p(text + "]}");
		ASSERT_EQ(p.rc, 0) << n;
		const pconfentry *a = entry(p.pc, "a");
		ASSERT_NE(a, nullptr);
		std::vector<std::string> want;
		for (int i = 0; i < n; i++)
			want.push_back(std::to_string(i));
		std::sort(want.begin(), want.end());
		EXPECT_EQ(member_keys(a), want);
		int count = 0;
		checked_height(a->value.entries.root, nullptr, nullptr, nullptr, &count);
		EXPECT_EQ(count, n);
		for (int i = 0; i < n; i++)
			EXPECT_EQ(pconf_get32(p.pc, -1, "a.%d", i), i);
	}
}

TEST(PconfJson, PrimitivesReadAsTheGeneralReaders) {
	struct Case {
		const char *text;
		int type;
		int64_t i; // PCONF_I64, PCONF_BOOL
		double d;  // PCONF_NUMBER: also compared bit for bit
	};
	const std::vector<Case> cases = {
	    {"0", PCONF_I64, 0, 0},
	    {"-0", PCONF_I64, 0, 0},
	    {"007", PCONF_I64, 7, 0},
	    {"-123456789012345678", PCONF_I64, -123456789012345678, 0},
	    {"1234567890123456789", PCONF_I64, 1234567890123456789, 0},
	    {"-9223372036854775808", PCONF_I64, INT64_MIN, 0},
	    {"3K", PCONF_I64, 3072, 0},
	    {"0.1", PCONF_NUMBER, 0, 0.1},
	    {"-0.0", PCONF_NUMBER, 0, -0.0},
	    {"00.5", PCONF_NUMBER, 0, 0.5},
	    {"123456789.123456", PCONF_NUMBER, 0, 123456789.123456},
	    {"1234567890.1234567", PCONF_NUMBER, 0, 1234567890.1234567},
	    {"0.000000000000001", PCONF_NUMBER, 0, 1e-15},
	    {"1.", PCONF_NUMBER, 0, 1.0},
	    {"1.5e3", PCONF_NUMBER, 0, 1500},
	    {"9223372036854775808", PCONF_NUMBER, 0, 9223372036854775808.0},
	    {"true", PCONF_BOOL, 1, 0},
	    {"false", PCONF_BOOL, 0, 0},
	    {"fal", PCONF_BOOL, 0, 0},
	    {"null", PCONF_NULL, 0, 0},
	};
	for (const auto &c : cases) {
		const std::string text = std::string("[") + c.text + "]";
		Parsed p(text);
		ASSERT_EQ(p.rc, 0) << c.text;
		const pconfentry *e = entry(p.pc, "0");
		ASSERT_NE(e, nullptr);
		ASSERT_EQ(e->type, c.type) << c.text;
		if (c.type == PCONF_I64) {
			EXPECT_EQ(e->value.i64, c.i) << c.text;
		}
		if (c.type == PCONF_BOOL) {
			EXPECT_EQ(e->value.b, c.i) << c.text;
		}
		if (c.type == PCONF_NUMBER) {
			EXPECT_EQ(std::memcmp(&e->value.num, &c.d, sizeof(double)), 0) << c.text << " read " << e->value.num;
		}
	}
	// Decimals of up to 17 digits, as the C library reads them.
	std::mt19937_64 rng(7);
	for (int n = 0; n < 3000; n++) {
		std::string t = rng() % 2 ? "-" : "";
		const int whole = 1 + static_cast<int>(rng() % 9);
		const int frac = 1 + static_cast<int>(rng() % 8);
		for (int i = 0; i < whole; i++)
			t += static_cast<char>('0' + rng() % 10);
		t += '.';
		for (int i = 0; i < frac; i++)
			t += static_cast<char>('0' + rng() % 10);
		Parsed p("[" + t + "]");
		ASSERT_EQ(p.rc, 0) << t;
		const pconfentry *e = entry(p.pc, "0");
		ASSERT_EQ(e->type, PCONF_NUMBER) << t;
		const double want = strtod(t.c_str(), nullptr);
		ASSERT_EQ(std::memcmp(&e->value.num, &want, sizeof(double)), 0) << t << " read " << e->value.num;
	}
}

} // namespace
