// Binary and text forms of error-notice chains: round trips, exact layout,
// short buffers, truncated and corrupt streams, nesting limit, text form.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zul/zul_iop_rw.h"
#include "zul/zul_notice.h"

namespace {

struct Flat {
	int depth;
	uint16_t seq;
	uint32_t code;
	int32_t line;
	std::string file, func, msg;
	bool nested;
	bool operator==(const Flat &) const = default;
};

std::vector<Flat> flatten(zul_iop *iop) {
	std::vector<Flat> v;
	zul_iop_walknotices(
	    iop,
	    [](zul_notice *n, void *ctx, int depth) {
		    static_cast<std::vector<Flat> *>(ctx)->push_back({depth, zul_notice_get_sequence(n),
		        zul_notice_get_notice(n), zul_notice_get_line(n), zul_notice_get_file(n), zul_notice_get_func(n),
		        zul_notice_get_message(n), zul_notice_get_subiop(n) != nullptr});
	    },
	    &v, 0);
	return v;
}

std::vector<std::string> notes(zul_iop *iop) {
	std::vector<std::string> v;
	zul_iop_walknotes(
	    iop,
	    [](zul_iop_note *n, void *ctx, int) {
		    static_cast<std::vector<std::string> *>(ctx)->push_back(zul_iop_note_getnote(n));
	    },
	    &v, 0);
	return v;
}

// Oldest notice added first (code 1), newest last; the middle one carries a
// nested chain with a note and two notices.
zul_iop *sample() {
	zul_iop *sub = zul_iop_alloc();
	zul_iop_addnotev(sub, "sub note");
	zul_iop_addnotice(sub, nullptr, ZULN_TIMEDOUT, "net/s.c", 5, "sfn", "inner \"q\"");
	zul_iop_addnotice(sub, nullptr, ZULN_CONNREF, "s.c", -7, "sfn2", "");
	zul_iop *iop = zul_iop_alloc();
	zul_iop_addnotev(iop, "note one");
	zul_iop_addnotev(iop, "note two");
	zul_iop_addnotice(iop, nullptr, ZULN_PERM, "a/b/x.c", 100, "xfn", "oldest %d", 1);
	zul_iop_addnotice(iop, sub, ZULN_IO, "y.c", 200, "yfn", "middle");
	zul_iop_addnotice(iop, nullptr, ZULN_EOF, "", 0x7fffffff, "", "newest");
	zul_iop_release(&sub);
	return iop;
}

std::vector<uint8_t> write_all(zul_iop *iop) {
	std::vector<uint8_t> buf(4096);
	uint32_t off = 0;
	EXPECT_EQ(zul_iop_rw(nullptr, ZUL_IOP_RW_WRITE, buf.data(), buf.size(), &off, &iop), 0);
	buf.resize(off);
	return buf;
}

// Message of the notice that was added first to an error chain.
std::string first_error(zul_iop *eiop) {
	auto v = flatten(eiop);
	return v.empty() ? "" : v.back().msg;
}

void put16(std::vector<uint8_t> &b, unsigned v) {
	b.push_back(v & 0xff);
	b.push_back((v >> 8) & 0xff);
}

// A stream of `levels` chains, each holding one notice whose nested chain is
// the next level; the innermost holds one plain notice.
std::vector<uint8_t> nested_stream(int levels) {
	std::vector<uint8_t> b;
	for (int i = 0; i < levels; i++) {
		put16(b, 0xf0f9);
		put16(b, 0);
		put16(b, 1);
		put16(b, i + 1 < levels ? 1 : 0);
	}
	for (int i = 0; i < levels; i++) {
		put16(b, 2);
		b.push_back('m');
		b.push_back(0);
		for (int k = 0; k < 8; k++) // line, code
			b.push_back(0);
		put16(b, 0);
		put16(b, 0);
	}
	return b;
}

} // namespace

TEST(IopBinary, EmptyChainIsSixBytes) {
	zul_iop *iop = zul_iop_alloc();
	auto b = write_all(iop);
	EXPECT_EQ(b, (std::vector<uint8_t>{0xf9, 0xf0, 0, 0, 0, 0}));
	zul_iop_release(&iop);
}

TEST(IopBinary, ExactLayoutOfOneNotice) {
	zul_iop *iop = zul_iop_alloc();
	zul_iop_addnotev(iop, "n");
	zul_iop_addnotice(iop, nullptr, 0x01020304, "d/f.c", -2, "fn", "hi");
	auto b = write_all(iop);
	std::vector<uint8_t> want = {0xf9, 0xf0, 1, 0, 2, 0, 'n', 0, // magic, notes
	    1, 0,                                                    // notice count
	    0, 0,                                                    // no nested chain
	    3, 0, 'h', 'i', 0,                                       // message
	    0xfe, 0xff, 0xff, 0xff,                                  // line -2
	    4, 3, 2, 1,                                              // code
	    5, 0, 'd', '/', 'f', '.', 'c',                           // file, unterminated
	    2, 0, 'f', 'n'};                                         // function
	EXPECT_EQ(b, want);
	zul_iop_release(&iop);
}

TEST(IopBinary, RoundTrip) {
	zul_iop *iop = sample();
	auto orig = flatten(iop);
	auto b = write_all(iop);

	// Read at a non-zero offset too: the stream is position independent.
	for (uint32_t start : {0u, 3u}) {
		std::vector<uint8_t> buf(start, 0xee);
		buf.insert(buf.end(), b.begin(), b.end());
		uint32_t off = start;
		zul_iop *back = reinterpret_cast<zul_iop *>(&buf); // must be replaced
		ASSERT_EQ(zul_iop_rw(nullptr, ZUL_IOP_RW_READ, buf.data(), buf.size(), &off, &back), 0);
		EXPECT_EQ(off, buf.size());
		ASSERT_NE(back, nullptr);
		EXPECT_EQ(notes(back), (std::vector<std::string>{"note one", "note two"}));
		EXPECT_EQ(zul_iop_getnoticecount(back), 3);
		EXPECT_EQ(zul_iop_getlastnotice(back), static_cast<uint32_t>(ZULN_PERM));

		auto got = flatten(back);
		ASSERT_EQ(got.size(), orig.size());
		for (size_t i = 0; i < got.size(); i++) {
			Flat want = orig[i];
			// After a read the sequence is the position in the stream: newest
			// first from 0, inside each chain.
			want.seq = got[i].seq;
			EXPECT_EQ(got[i], want) << i;
		}
		std::vector<uint16_t> seqs;
		for (const auto &f : got)
			seqs.push_back(f.seq);
		EXPECT_EQ(seqs, (std::vector<uint16_t>{0, 0, 1, 1, 2}));

		// The copy writes back to the very same bytes.
		EXPECT_EQ(write_all(back), b);
		zul_iop_release(&back);
	}
	zul_iop_release(&iop);
}

TEST(IopBinary, ShortTargetBuffer) {
	zul_iop *iop = sample();
	auto full = write_all(iop);
	for (uint32_t size = 0; size < full.size(); size++) {
		std::vector<uint8_t> buf(size + 8, 0xaa);
		uint32_t off = 0;
		zul_iop *eiop = zul_iop_alloc();
		ASSERT_EQ(zul_iop_rw(eiop, ZUL_IOP_RW_WRITE, buf.data(), size, &off, &iop), ZULN_NOSPC) << size;
		EXPECT_EQ(first_error(eiop).rfind("target tbuffer too small (", 0), 0u) << size;
		// Whatever was written is the stream's prefix, and nothing is
		// written past the stated size.
		EXPECT_LE(off, size);
		EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + off, full.begin())) << size;
		EXPECT_TRUE(std::all_of(buf.begin() + size, buf.end(), [](uint8_t c) { return c == 0xaa; }));
		zul_iop_release(&eiop);
	}
	// One byte short: the oldest notice's function name "xfn" is the item
	// that does not fit.
	std::vector<uint8_t> buf(full.size());
	uint32_t off = 0;
	zul_iop *eiop = zul_iop_alloc();
	EXPECT_EQ(zul_iop_rw(eiop, 1, buf.data(), full.size() - 1, &off, &iop), ZULN_NOSPC);
	EXPECT_EQ(first_error(eiop), "target tbuffer too small (3)");
	EXPECT_EQ(off, full.size() - 3);
	zul_iop_release(&eiop);
	zul_iop_release(&iop);
}

TEST(IopBinary, TruncatedSourceNeverReadsPastItsSize) {
	zul_iop *iop = sample();
	auto full = write_all(iop);
	zul_iop_release(&iop);
	for (uint32_t size = 0; size < full.size(); size++) {
		// An exact-size copy, so ASan catches any read beyond it.
		std::vector<uint8_t> buf(full.begin(), full.begin() + size);
		uint32_t off = 0;
		zul_iop *eiop = zul_iop_alloc();
		zul_iop *back = nullptr;
		ASSERT_EQ(zul_iop_rw(eiop, ZUL_IOP_RW_READ, buf.data(), size, &off, &back), ZULN_NOSPC) << size;
		EXPECT_EQ(back, nullptr);
		EXPECT_EQ(first_error(eiop).rfind("source tbuffer too small (", 0), 0u) << size;
		zul_iop_release(&eiop);
	}
}

TEST(IopBinary, CorruptSources) {
	zul_iop *iop = sample();
	auto full = write_all(iop);
	zul_iop_release(&iop);
	// Offsets: the outer magic, notes and notice count, then the newest
	// notice (flag, message size, "newest", line, code, empty names), then
	// the middle notice, whose flag is followed by the nested chain.
	size_t newest_msg_size = 2 + 2 + 2 + 9 + 2 + 9 + 2 + 2;
	size_t middle = newest_msg_size + 2 + 7 + 4 + 4 + 2 + 2;
	size_t nested_magic = middle + 2;
	ASSERT_EQ(full[nested_magic], 0xf9);
	ASSERT_EQ(full[nested_magic + 1], 0xf0);
	// The outer first note's size field.
	size_t note_size = 4;

	struct Case {
		const char *what;
		size_t at;
		std::vector<uint8_t> bytes;
		int rc;
		const char *first; // first notice on the error chain
		const char *last;  // last notice on the error chain
	} cases[] = {
	    {"outer magic", 0, {0xf0, 0xf9}, ZULN_INVAL, "iop magic mismatch (got 0xf9f0, expecting 0xf0f9)", nullptr},
	    {"nested magic", nested_magic, {0, 0}, ZULN_INVAL, "iop magic mismatch (got 0x0, expecting 0xf0f9)",
	        "failed to handle notice 1"},
	    {"note size 0", note_size, {0, 0}, ZULN_INVAL, "invalid note size 0", "failed to handle note 0"},
	    {"note size too large", note_size, {0xff, 0xff}, ZULN_NOSPC, "source tbuffer too small (65535)",
	        "failed to handle note 0"},
	    {"message size 0", newest_msg_size, {0, 0}, ZULN_INVAL, "invalid message size 0", "failed to handle notice 0"},
	};
	for (const auto &c : cases) {
		auto buf = full;
		std::copy(c.bytes.begin(), c.bytes.end(), buf.begin() + c.at);
		uint32_t off = 0;
		zul_iop *eiop = zul_iop_alloc();
		zul_iop *back = nullptr;
		EXPECT_EQ(zul_iop_rw(eiop, ZUL_IOP_RW_READ, buf.data(), buf.size(), &off, &back), c.rc) << c.what;
		EXPECT_EQ(back, nullptr) << c.what;
		auto errs = flatten(eiop);
		ASSERT_FALSE(errs.empty()) << c.what;
		EXPECT_EQ(errs.back().msg, c.first) << c.what;
		if (c.last != nullptr) {
			EXPECT_EQ(errs.front().msg, c.last) << c.what;
		}
		for (const auto &e : errs)
			EXPECT_EQ(e.code, static_cast<uint32_t>(c.rc)) << c.what;
		zul_iop_release(&eiop);
	}
}

TEST(IopBinary, MutatedStreamsAreSafe) {
	zul_iop *iop = sample();
	auto full = write_all(iop);
	zul_iop_release(&iop);
	uint32_t rng = 12345;
	auto next = [&rng] { return rng = rng * 1103515245u + 12345u, rng >> 8; };
	int accepted = 0;
	for (int round = 0; round < 3000; round++) {
		auto buf = full;
		int flips = 1 + next() % 4;
		for (int i = 0; i < flips; i++)
			buf[next() % buf.size()] = static_cast<uint8_t>(next());
		uint32_t off = 0;
		zul_iop *back = nullptr;
		int rc = zul_iop_rw(nullptr, ZUL_IOP_RW_READ, buf.data(), buf.size(), &off, &back);
		EXPECT_LE(off, buf.size());
		if (rc == 0) {
			ASSERT_NE(back, nullptr);
			accepted++;
			char text[8192];
			zuliop_to_ulmconf(back, 1, nullptr, text, sizeof(text));
			zul_iop_release(&back);
		} else {
			EXPECT_EQ(back, nullptr);
		}
	}
	EXPECT_GT(accepted, 0);
}

TEST(IopBinary, NestingLimit) {
	struct Case {
		int levels;
		int rc;
	} cases[] = {{33, 0}, {34, ZULN_INVAL}, {200, ZULN_INVAL}};
	for (const auto &c : cases) {
		auto buf = nested_stream(c.levels);
		uint32_t off = 0;
		zul_iop *back = nullptr;
		zul_iop *eiop = zul_iop_alloc();
		EXPECT_EQ(zul_iop_rw(eiop, ZUL_IOP_RW_READ, buf.data(), buf.size(), &off, &back), c.rc) << c.levels;
		if (c.rc == 0) {
			ASSERT_NE(back, nullptr);
			auto f = flatten(back);
			ASSERT_EQ(f.size(), static_cast<size_t>(c.levels));
			EXPECT_EQ(f.front().depth, c.levels - 1);
			EXPECT_EQ(f.front().file, "");
			// Written back, the same chain gives the same bytes.
			std::vector<uint8_t> out(buf.size());
			uint32_t woff = 0;
			EXPECT_EQ(zul_iop_rw(nullptr, 1, out.data(), out.size(), &woff, &back), 0);
			EXPECT_EQ(out, buf);
			// One level deeper cannot be written either.
			zul_iop *top = zul_iop_alloc();
			zul_iop_addnotice(top, back, 1, "f.c", 1, "f", "m");
			out.assign(buf.size() + 64, 0);
			woff = 0;
			EXPECT_EQ(zul_iop_rw(nullptr, 1, out.data(), out.size(), &woff, &top), ZULN_INVAL);
			zul_iop_release(&top);
		} else {
			EXPECT_EQ(back, nullptr);
			EXPECT_EQ(first_error(eiop), "iop nesting too deep (33)");
		}
		zul_iop_release(&back);
		zul_iop_release(&eiop);
	}
}

TEST(IopBinary, NullArguments) {
	uint8_t buf[16];
	uint32_t off = 0;
	zul_iop *iop = nullptr;
	EXPECT_EQ(zul_iop_rw(nullptr, 1, buf, sizeof(buf), &off, &iop), ZULN_FAULT);
	EXPECT_EQ(zul_iop_rw(nullptr, 0, buf, sizeof(buf), nullptr, &iop), ZULN_FAULT);
	EXPECT_EQ(zul_iop_rw(nullptr, 0, buf, sizeof(buf), &off, nullptr), ZULN_FAULT);
	EXPECT_EQ(zul_iop_rw(nullptr, 0, nullptr, sizeof(buf), &off, &iop), ZULN_FAULT);
	EXPECT_EQ(zul_iop_rw(nullptr, 0, nullptr, 0, &off, &iop), ZULN_NOSPC);
	EXPECT_EQ(off, 0u);
}

TEST(IopText, ExampleWithNestedChain) {
	zul_iop *sub = zul_iop_alloc();
	zul_iop_addnotice(sub, nullptr, ZULN_TIMEDOUT, "lib/b.c", 2, "fb", "say \"hi\"");
	zul_iop *iop = zul_iop_alloc();
	zul_iop_addnotice(iop, sub, ZULN_IO, "src\\dir/a\\x.c", 1, "fa", "outer");
	zul_iop_release(&sub);

	const std::string body = " siop0 { "
	                         "1 { file=\"b.c\"; line=2; func=\"fb\"; zulmsg=\"Timed Out\"; msg=[8]say 'hi'; }  } "
	                         "2 { file=\"a\\\\x.c\"; line=1; func=\"fa\"; zulmsg=\"IO Failure\"; msg=[5]outer; } "
	                         "} } ";
	struct Case {
		uint32_t code;
		const char *summary;
		std::string head;
	} cases[] = {
	    {ZULN_CONNREF, "sum",
	        "error { zulcode=\"ZULN_CONNREF\"; zulmsg=\"Connection Refused\"; summary=[3]sum; iop { "},
	    {0, nullptr, "error { zulcode=\"ZULN_UNKNOWN\"; zulmsg=\"Unknown Notice\"; summary=[10]no summary; iop { "},
	};
	for (const auto &c : cases) {
		const std::string want = c.head + body;
		char buf[1024];
		ASSERT_EQ(zuliop_to_ulmconf(iop, c.code, c.summary, buf, sizeof(buf)), 0);
		EXPECT_EQ(std::string(buf), want);

		// Every smaller buffer holds a terminated prefix and answers 16.
		for (uint32_t size = 1; size <= want.size() + 1; size++) {
			std::vector<char> small(size + 4, '#');
			int rc = zuliop_to_ulmconf(iop, c.code, c.summary, small.data(), size);
			EXPECT_EQ(rc, size <= want.size() ? ZULN_NOSPC : 0) << size;
			EXPECT_EQ(std::string(small.data()), want.substr(0, std::min<size_t>(want.size(), size - 1))) << size;
			EXPECT_EQ(small[size], '#') << size;
		}
	}
	EXPECT_EQ(zuliop_to_ulmconf(iop, 1, nullptr, nullptr, 100), 0);
	char one[1] = {'#'};
	EXPECT_EQ(zuliop_to_ulmconf(iop, 1, nullptr, one, 0), ZULN_NOSPC);
	EXPECT_EQ(one[0], '#');
	zul_iop_release(&iop);
}

TEST(IopText, NoNoticesAndLongLines) {
	zul_iop *iop = zul_iop_alloc();
	char buf[4096];
	ASSERT_EQ(zuliop_to_ulmconf(iop, ZULN_IO, "", buf, sizeof(buf)), 0);
	EXPECT_EQ(std::string(buf), "error { zulcode=\"ZULN_IO\"; zulmsg=\"IO Failure\"; summary=[0]; iop { } } ");
	ASSERT_EQ(zuliop_to_ulmconf(nullptr, ZULN_IO, "", buf, sizeof(buf)), 0);
	EXPECT_EQ(std::string(buf).substr(std::string(buf).size() - 4), "} } ");

	// A message longer than a line is cut: the line holds at most 2047
	// characters, and the stated length is that of the prepared message.
	std::string msg(3000, 'q');
	zul_iop_addnotice(iop, nullptr, ZULN_IO, "f.c", 1, "fn", "%s", msg.c_str());
	static char big[8192];
	ASSERT_EQ(zuliop_to_ulmconf(iop, ZULN_IO, "", big, sizeof(big)), 0);
	std::string s(big);
	size_t at = s.find("0 { ");
	ASSERT_NE(at, std::string::npos);
	EXPECT_NE(s.find("msg=[2047]qqq"), std::string::npos);
	EXPECT_EQ(s.size() - at, 2047u + 4u);
	zul_iop_release(&iop);
}
