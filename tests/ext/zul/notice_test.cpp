// Error-notice chains: codes and texts, errno translation, chain order and
// ownership, notes, walks, %N rendering, opcode, threads and stack helpers.
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ext/zul/zul_notice_internal.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"

namespace {

// The message is copied into a string, so the record can still be read after the chain is
// released. The holder is kept only as an address to compare.
struct Seen {
	int depth;
	uint16_t seq;
	uint32_t code;
	std::string msg;
	zul_iop *holder;
};

// Callback for zul_iop_walknotices. The ctx must point to a vector of Seen, and records are
// appended in visit order, so the vector shows the order of the walk as well as its contents.
void collect(zul_notice *n, void *ctx, int depth) {
	static_cast<std::vector<Seen> *>(ctx)->push_back({depth, zul_notice_get_sequence(n), zul_notice_get_notice(n),
	    zul_notice_get_message(n), zul_notice_get_iop(n)});
}

// Starts at depth 0, so notices of the chain itself get 0 and those of a chain nested in one of
// them get 1.
std::vector<Seen> walk(zul_iop *iop) {
	std::vector<Seen> v;
	zul_iop_walknotices(iop, collect, &v, 0);
	return v;
}

std::string render(zul_iop *iop) {
	char *text = nullptr;
	size_t size = 0;
	int len = zul_iop_render(iop, &text, &size);
	if (text == nullptr)
		return "<none>";
	// The returned length leaves out the terminating zero, while size counts the whole buffer.
	EXPECT_EQ(static_cast<size_t>(len), strlen(text));
	// The buffer is never reported smaller than 1024 bytes and otherwise fits exactly: a length of
	// 927 gives 1024, a length of 1527 gives 1528.
	EXPECT_EQ(size, static_cast<size_t>(len) + 1 > 1024 ? static_cast<size_t>(len) + 1 : 1024u);
	std::string s(text);
	// The text must be copied before this call, and the free needs the size that the render
	// reported along with the pointer.
	zul_iop_render_free(text, size);
	return s;
}

// Uses the C library's %p, so expected texts built with it hold only while the library under test
// prints non-null pointers the same way.
std::string ptr(const void *p) {
	char b[64];
	snprintf(b, sizeof(b), "%p", p);
	return b;
}

// Clears both tracing switches when the test leaves its scope, even by an early return. They are
// globals, so a value left set would make later tests print their notices.
struct TracingGuard {
	~TracingGuard() {
		zul_notice_tracing = 0;
		zul_notice_tracing_verbose = 0;
	}
};

} // namespace

// Names tell codes apart but texts need not: 8 and 25 share "Invalid Address", and 14 and 15 share
// "Too Many Files". The gap at 33 and values outside 1 to 58 get the unknown pair rather than a
// null pointer.
TEST(NoticeCodes, NamesAndTexts) {
	struct Case {
		uint32_t code;
		const char *name;
		const char *text;
	} cases[] = {
	    {1, "ZULN_PERM", "Permission Denied"},
	    {8, "ZULN_FAULT", "Invalid Address"},
	    {25, "ZULN_ADDR", "Invalid Address"},
	    {14, "ZULN_NFILE", "Too Many Files"},
	    {15, "ZULN_MFILE", "Too Many Files"},
	    {32, "ZULN_POLICY", "Policy Failure"},
	    {34, "ZULN_TASTE", "Bad Taste"},
	    {52, "ZULN_NOTATTACHED", "Device not Attached"},
	    {58, "ZULN_KEEPALIVE", "Keep Alive"},
	    {0, "ZULN_UNKNOWN", "Unknown Notice"},
	    {33, "ZULN_UNKNOWN", "Unknown Notice"},
	    {59, "ZULN_UNKNOWN", "Unknown Notice"},
	    {0xffffffffu, "ZULN_UNKNOWN", "Unknown Notice"},
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(zul_notice_name(c.code), c.name) << c.code;
		EXPECT_STREQ(zul_notice_string(c.code), c.text) << c.code;
	}
	// Every code from 1 to 58 but 33 has its own name.
	for (uint32_t code = 1; code <= 58; code++)
		EXPECT_EQ(strcmp(zul_notice_name(code), "ZULN_UNKNOWN") == 0, code == 33) << code;
}

TEST(NoticeCodes, NetworkRelatedSet) {
	const std::vector<uint32_t> net = {3, 35, 36, 41, 44, 45, 46, 47, 48, 49};
	// Runs from 0 to 64 so that the unknown codes at both ends must answer 0 as well.
	for (uint32_t code = 0; code <= 64; code++) {
		bool want = std::find(net.begin(), net.end(), code) != net.end();
		// The answer must be exactly 1 or 0, not merely non-zero.
		EXPECT_EQ(zul_notice_isnetworkrelated(code), want ? 1 : 0) << code;
	}
}

// An errno value with no code of its own becomes ZULN_IO. That includes 0, so the translation
// never reports success and belongs only after a call that has failed.
TEST(NoticeCodes, FromErrno) {
	struct Case {
		int err;
		int code;
	} cases[] = {
	    {EPERM, ZULN_PERM},
	    {ENOENT, ZULN_NOENT},
	    {EINTR, ZULN_INTR},
	    {EACCES, ZULN_ACCESS},
	    {EEXIST, ZULN_EXIST},
	    {EPIPE, ZULN_PIPE},
	    {EAGAIN, ZULN_AGAIN},
	    {EWOULDBLOCK, ZULN_AGAIN},
	    {ECONNABORTED, ZULN_CONNABORTED},
	    {ECONNRESET, ZULN_CONNRESET},
	    {ETIMEDOUT, ZULN_TIMEDOUT},
	    {ECONNREFUSED, ZULN_CONNREF},
	    {ENOSPC, ZULN_IO},
	    {EBUSY, ZULN_IO},
	    {0, ZULN_IO},
	    {-1, ZULN_IO},
	};
	for (const auto &c : cases)
		EXPECT_EQ(zul_fromerrno(c.err), c.code) << c.err;
}

// Each new notice goes to the head of the list. Adding X, Y, Z therefore gives the walk order Z,
// Y, X.
TEST(NoticeChain, OrderSequenceAndReaders) {
	zul_iop *iop = zul_iop_alloc();
	EXPECT_EQ(zul_iop_getnoticecount(iop), 0);
	EXPECT_EQ(zul_iop_getlastnotice(iop), 0u);
	// The call hands back the code it was given, so a caller can record a notice and return its
	// code in one statement.
	EXPECT_EQ(zul_iop_addnotice(iop, nullptr, ZULN_NOENT, "dir/x.c", 11, "fx", "X %d", 1), ZULN_NOENT);
	EXPECT_EQ(zul_iop_addnotice(iop, nullptr, ZULN_BUSY, "y.c", 22, "fy", "Y"), ZULN_BUSY);
	EXPECT_EQ(zul_iop_addnotice(iop, nullptr, ZULN_EOF, "z.c", -3, "fz", "Z %s", "end"), ZULN_EOF);

	EXPECT_EQ(zul_iop_getnoticecount(iop), 3);
	// "Last" means the end of the list, which is the oldest notice: X with ZULN_NOENT, not the
	// newly added Z.
	EXPECT_EQ(zul_iop_getlastnotice(iop), static_cast<uint32_t>(ZULN_NOENT));
	auto seen = walk(iop);
	// Has to be an ASSERT, because the loop below indexes three elements.
	ASSERT_EQ(seen.size(), 3u);
	const char *msgs[] = {"Z end", "Y", "X 1"};
	const uint32_t codes[] = {ZULN_EOF, ZULN_BUSY, ZULN_NOENT};
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(seen[i].msg, msgs[i]);
		EXPECT_EQ(seen[i].code, codes[i]);
		// Numbers start at 0 with the oldest notice, so the head of three has 2: Z is 2, Y is 1, X
		// is 0.
		EXPECT_EQ(seen[i].seq, 2 - i);
		EXPECT_EQ(seen[i].depth, 0);
		EXPECT_EQ(seen[i].holder, iop);
	}

	struct Rd {
		const char *file, *func;
		int32_t line;
		zul_iop *sub;
	} rd{};
	// Each visit overwrites the same record, so only the values of the final visit remain.
	zul_iop_walknotices(
	    iop,
	    [](zul_notice *n, void *ctx, int) {
		    auto *r = static_cast<Rd *>(ctx);
		    r->file = zul_notice_get_file(n);
		    r->func = zul_notice_get_func(n);
		    r->line = zul_notice_get_line(n);
		    r->sub = zul_notice_get_subiop(n);
	    },
	    &rd, 0);
	// The last visited is the oldest, X.
	EXPECT_STREQ(rd.file, "dir/x.c");
	EXPECT_STREQ(rd.func, "fx");
	EXPECT_EQ(rd.line, 11);
	EXPECT_EQ(rd.sub, nullptr);
	// Release takes the address of the caller's pointer and sets it to null, so the variable
	// cannot be used again by mistake.
	zul_iop_release(&iop);
	EXPECT_EQ(iop, nullptr);
}

// With a chain, either switch prints the notice. Without one, only the verbose switch does, and
// the line ends in "(ignored)" because nothing was stored.
TEST(NoticeChain, NullChainAndTracing) {
	TracingGuard guard;
	struct Case {
		int tracing, verbose;
		bool with_chain;
		const char *expect; // printed line after the chain pointer, or "" for none
	} cases[] = {
	    {0, 0, false, ""},
	    {1, 0, false, ""},
	    {0, 1, false, " f.c+7 Busy: msg 3 (ignored)\n"},
	    {1, 0, true, " f.c+7 Busy: msg 3\n"},
	    {0, 1, true, " f.c+7 Busy: msg 3\n"},
	};
	for (const auto &c : cases) {
		zul_notice_tracing = c.tracing;
		zul_notice_tracing_verbose = c.verbose;
		zul_iop *iop = c.with_chain ? zul_iop_alloc() : nullptr;
		// The capture encloses just the one call. The checks come after it ends, since a failure
		// message would otherwise land in the captured text.
		testing::internal::CaptureStdout();
		int rc = zul_iop_addnotice(iop, nullptr, ZULN_BUSY, "f.c", 7, "fn", "msg %d", 3);
		std::string out = testing::internal::GetCapturedStdout();
		// The code comes back even when there is no chain to hold the notice.
		EXPECT_EQ(rc, ZULN_BUSY);
		// The formatter prints a null %p as "0".
		std::string want = *c.expect == '\0' ? "" : (c.with_chain ? ptr(iop) : "0") + std::string(c.expect);
		EXPECT_EQ(out, want);
		if (iop != nullptr) {
			EXPECT_EQ(zul_iop_getnoticecount(iop), 1);
			zul_iop_release(&iop);
		}
	}
}

// Duplicates are judged by the formatted text, not by the format string and its arguments. The
// walk goes from oldest to newest, the reverse of the order for notices.
TEST(NoticeChain, NotesKeptOnceAndWalkedOldestFirst) {
	zul_iop *iop = zul_iop_alloc();
	EXPECT_EQ(zul_iop_addnotev(iop, "first %d", 1), 0);
	EXPECT_EQ(zul_iop_addnotev(iop, "first %d", 1), ZULN_EXIST);
	EXPECT_EQ(zul_iop_addnotev(iop, "second"), 0);
	EXPECT_EQ(zul_iop_addnotev(iop, "first 1 "), 0); // differs by one byte
	// Four calls leave three notes, since the refused duplicate is not counted.
	EXPECT_EQ(iop->notecount, 3);

	// A note added by the callback goes to the tail and is visited by the
	// walk under way; a notice added meanwhile goes to the head and is not.
	struct Ctx {
		zul_iop *iop;
		std::vector<std::string> seen;
	} ctx{iop, {}};
	zul_iop_walknotes(
	    iop,
	    [](zul_iop_note *note, void *p, int value) {
		    // The callback calls back into the chain being walked, so the walk must not hold a
		    // non-recursive lock around it, or this test would hang.
		    auto *c = static_cast<Ctx *>(p);
		    EXPECT_EQ(value, 42);
		    c->seen.push_back(zul_iop_note_getnote(note));
		    if (c->seen.size() == 1)
			    zul_iop_addnotev(c->iop, "added");
	    },
	    &ctx, 42);
	EXPECT_EQ(ctx.seen, (std::vector<std::string>{"first 1", "second", "first 1 ", "added"}));

	zul_iop_addnotice(iop, nullptr, 1, "a.c", 1, "f", "one");
	int visits = 0;
	struct Ctx2 {
		zul_iop *iop;
		int *visits;
	} ctx2{iop, &visits};
	zul_iop_walknotices(
	    iop,
	    [](zul_notice *, void *p, int) {
		    auto *c = static_cast<Ctx2 *>(p);
		    (*c->visits)++;
		    // The new notice lands in front of the one being visited. A walk that went back to the
		    // head would find another new notice after each visit and never end.
		    zul_iop_addnotice(c->iop, nullptr, 2, "a.c", 2, "f", "two");
	    },
	    &ctx2, 0);
	EXPECT_EQ(visits, 1);
	EXPECT_EQ(zul_iop_getnoticecount(iop), 2);
	zul_iop_release(&iop);
}

// Attaching a chain to a notice takes a reference of its own, so the creator may drop its
// reference straight afterwards.
TEST(NoticeChain, NestedChainOutlivesItsCreator) {
	zul_iop *sub = zul_iop_alloc();
	zul_iop_addnotice(sub, nullptr, ZULN_TIMEDOUT, "s.c", 1, "inner", "inner msg");
	zul_iop *outer = zul_iop_alloc();
	// A bare copy of the address that holds no reference. It is valid only as long as the notice
	// in outer keeps the chain alive.
	zul_iop *keep = sub;
	zul_iop_addnotice(outer, sub, ZULN_IO, "o.c", 2, "outer", "outer msg");
	zul_iop_release(&sub);
	EXPECT_EQ(sub, nullptr);

	auto seen = walk(outer);
	ASSERT_EQ(seen.size(), 2u);
	// The notices of a nested chain are visited before the notice that carries it, so the cause
	// comes ahead of its consequence.
	EXPECT_EQ(seen[0].depth, 1);
	EXPECT_EQ(seen[0].msg, "inner msg");
	EXPECT_EQ(seen[0].holder, keep);
	EXPECT_EQ(seen[1].depth, 0);
	EXPECT_EQ(seen[1].holder, outer);
	// The nested chain is still alive and held once, by the notice.
	EXPECT_EQ(keep->mi_magic, ZUL_IOP_MAGIC);
	// The creator's reference plus the notice's make two, and the release above leaves one.
	EXPECT_EQ(keep->mi_refcnt, 1u);
	zul_iop_release(&outer); // frees both; a leak would fail the ASan build
}

// setopcodens stores a value only while none is set, so 5 survives the later 7. setopcode
// overwrites whatever is there.
TEST(NoticeChain, OpcodeAndNullChains) {
	zul_iop *iop = zul_iop_alloc();
	EXPECT_EQ(zul_iop_getopcode(iop), 0u);
	zul_iop_setopcodens(iop, 5);
	zul_iop_setopcodens(iop, 7);
	EXPECT_EQ(zul_iop_getopcode(iop), 5u);
	zul_iop_setopcode(iop, 7);
	EXPECT_EQ(zul_iop_getopcode(iop), 7u);
	zul_iop_setopcode(nullptr, 3);
	zul_iop_setopcodens(nullptr, 3);
	EXPECT_EQ(zul_iop_getopcode(nullptr), 0u);
	// Other calls given a null chain do nothing and do not crash.
	EXPECT_EQ(zul_iop_addnotev(nullptr, "x"), ZULN_FAULT);
	EXPECT_EQ(zul_iop_getnoticecount(nullptr), 0);
	EXPECT_EQ(zul_iop_getlastnotice(nullptr), 0u);
	// With no chain the callback must not run at all, and any call to it fails the test.
	zul_iop_walknotices(
	    nullptr, [](zul_notice *, void *, int) { ADD_FAILURE(); }, nullptr, 0);
	zul_iop_walknotes(
	    nullptr, [](zul_iop_note *, void *, int) { ADD_FAILURE(); }, nullptr, 0);
	zul_iop_release(&iop);
	zul_iop_release(&iop); // null is ignored
	zul_iop_retain(nullptr);
}

// Notes come first whenever they were added: "later note" is added after the notice but is still
// printed above it.
TEST(NoticeRender, Text) {
	EXPECT_EQ(render(nullptr), "<none>");
	zul_iop *iop = zul_iop_alloc();
	EXPECT_EQ(render(iop), "");

	zul_iop *sub = zul_iop_alloc();
	zul_iop_addnotice(sub, nullptr, ZULN_TIMEDOUT, "/deep/path/s.c", 20, "inner", "sub %s", "msg");
	zul_iop_addnotev(iop, "a note");
	zul_iop_addnotice(iop, sub, ZULN_INVAL, "top.c", 10, "outer", "top");
	zul_iop_addnotev(iop, "later note");
	// Each notice line has one star per level of depth, then the file without its directories, the
	// line, the function, the text of the code and the message. After a nested chain's notices, a
	// "subiop complete" line names the holding chain and then the nested one.
	std::string want = "==> a note <==\n"
	                   "==> later note <==\n"
	                   "*s.c+20 inner() : (Timed Out) sub msg\n"
	                   "[" +
	                   ptr(iop) + "]subiop complete " + ptr(sub) +
	                   "\n"
	                   "top.c+10 outer() : (Invalid) top\n";
	EXPECT_EQ(render(iop), want);

	// The same text through the formatter's %N; a null chain prints "(null)".
	char buf[512];
	// The cast matters because a variadic call does no conversion to the pointer type that %N
	// reads.
	zul_snprintf(buf, sizeof(buf), "<%N|%N>", iop, static_cast<zul_iop *>(nullptr));
	EXPECT_EQ(std::string(buf), "<" + want + "|(null)>");
	zul_iop_release(&sub);
	zul_iop_release(&iop);
}

TEST(NoticeRender, PrefixIsCappedAtElevenStars) {
	// A chain nested 15 levels deep: the innermost notice is at depth 15.
	zul_iop *inner = zul_iop_alloc();
	zul_iop_addnotice(inner, nullptr, ZULN_IO, "d.c", 15, "f", "level 15");
	// Each turn wraps the chain in a new one, whose notice takes a reference, and then drops the
	// test's own. The variable inner thus always names the outermost chain so far, and the single
	// release at the end frees all sixteen.
	for (int level = 14; level >= 0; level--) {
		zul_iop *outer = zul_iop_alloc();
		zul_iop_addnotice(outer, inner, ZULN_IO, "d.c", level, "f", "level %d", level);
		zul_iop_release(&inner);
		inner = outer;
	}
	std::string text = render(inner);
	std::vector<std::string> lines;
	// Collects the text between newlines, so a tail without a closing newline would not be counted
	// as a line.
	for (size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1)
		lines.push_back(text.substr(p, q - p));
	// Sixteen notices, levels 0 to 15, plus one "subiop complete" line for each of the fifteen
	// nested chains.
	ASSERT_EQ(lines.size(), 16u + 15u);
	EXPECT_EQ(lines.front(), std::string(11, '*') + "d.c+15 f() : (IO Failure) level 15");
	EXPECT_EQ(lines.back(), "d.c+0 f() : (IO Failure) level 0");
	// Depth 11 has 11 stars, depth 10 has 10.
	EXPECT_NE(text.find("\n" + std::string(11, '*') + "d.c+11 "), std::string::npos);
	EXPECT_NE(text.find("\n" + std::string(10, '*') + "d.c+10 "), std::string::npos);
	zul_iop_release(&inner);
}

// The text around the message takes 27 bytes with its newline. A 900-byte message renders to 927
// and stays in the first buffer, while 1500 gives 1527 and needs a larger one; render() checks the
// reported size in each case.
TEST(NoticeRender, LongTextComesOutWhole) {
	// Lengths around the first 1024-byte buffer: the render must grow exactly.
	for (size_t msglen : {900u, 993u, 994u, 995u, 1500u, 5000u}) {
		zul_iop *iop = zul_iop_alloc();
		std::string msg(msglen, 'm');
		msg.back() = 'Z';
		zul_iop_addnotice(iop, nullptr, ZULN_IO, "f.c", 1, "fn", "%s", msg.c_str());
		std::string want = "f.c+1 fn() : (IO Failure) " + msg + "\n";
		EXPECT_EQ(render(iop), want) << msglen;
		zul_iop_release(&iop);
	}
}

// Writers add notices and notes while a reader renders the same chain. The main thread keeps its
// own reference until every thread is joined, so the chain is still alive when each thread takes
// its reference.
TEST(NoticeChain, SharedBetweenThreads) {
	zul_iop *iop = zul_iop_alloc();
	constexpr int kThreads = 4, kEach = 200;
	std::atomic<bool> stop{false};
	std::thread reader([&] {
		// Release sets the pointer it is given to null. The lambda captures iop by reference, so
		// releasing through iop would wipe the main thread's variable.
		zul_iop *mine = iop;
		zul_iop_retain(mine);
		while (!stop.load()) {
			char *text = nullptr;
			size_t size = 0;
			zul_iop_render(mine, &text, &size);
			zul_iop_render_free(text, size);
		}
		zul_iop_release(&mine);
	});
	std::vector<std::thread> writers;
	for (int t = 0; t < kThreads; t++)
		writers.emplace_back([iop, t] {
			// iop is captured by value and is const inside the lambda, so a local copy is needed
			// to pass its address to release.
			zul_iop *mine = iop;
			zul_iop_retain(mine);
			for (int i = 0; i < kEach; i++) {
				zul_iop_addnotice(mine, nullptr, ZULN_AGAIN, "t.c", i, "w", "t%d i%d", t, i);
				// Only ten different texts arise from all 800 calls. The rest are refused as
				// duplicates, which leads to the note count of 10 below.
				zul_iop_addnotev(mine, "note %d", i % 10);
			}
			zul_iop_release(&mine);
		});
	for (auto &w : writers)
		w.join();
	// Set only after the writers are done, so the reader can overlap all of their work, and before
	// the join, which would otherwise wait forever.
	stop = true;
	reader.join();

	auto seen = walk(iop);
	ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
	EXPECT_EQ(zul_iop_getnoticecount(iop), kThreads * kEach);
	// Sequence numbers are unique and descend along the list.
	for (size_t i = 0; i < seen.size(); i++)
		EXPECT_EQ(seen[i].seq, seen.size() - 1 - i);
	EXPECT_EQ(iop->notecount, 10);
	zul_iop_release(&iop);
}

// Each case damages a chain on purpose and expects the next call to abort. The death test runs it
// in a child process, so the damage does not reach the other tests.
TEST(NoticeChainDeathTest, ConsistencyChecks) {
	struct Case {
		const char *what;
		void (*run)();
	} cases[] = {
	    {"foreign record",
	        [] {
		        // Zeroed storage with the right size and alignment that zul_iop_alloc never set
		        // up, so the magic check has to reject it.
		        alignas(zul_iop) unsigned char raw[sizeof(zul_iop)] = {};
		        zul_iop_retain(reinterpret_cast<zul_iop *>(raw));
	        }},
	    {"chain being freed",
	        [] {
		        zul_iop *iop = zul_iop_alloc();
		        // Sets the flag by hand to stand for a chain whose teardown has begun, which must
		        // not take new notices.
		        iop->mi_flags |= ZUL_IOP_FREEING;
		        zul_iop_addnotice(iop, nullptr, 1, "f.c", 1, "f", "x");
	        }},
	    {"no reference left",
	        [] {
		        zul_iop *iop = zul_iop_alloc();
		        // A release at zero has to stop instead of counting below it.
		        iop->mi_refcnt = 0;
		        zul_iop_release(&iop);
	        }},
	    {"notice of another chain",
	        [] {
		        zul_iop *iop = zul_iop_alloc();
		        zul_iop_addnotice(iop, nullptr, 1, "f.c", 1, "f", "x");
		        // Breaks the link from the notice back to its chain, which the walk must compare
		        // with the chain it is walking.
		        iop->notices->mn_iop = nullptr;
		        zul_iop_walknotices(
		            iop, [](zul_notice *, void *, int) {}, nullptr, 0);
	        }},
	};
	// The pattern is looked for in the child's error output, so the abort message must name a
	// source path that begins this way.
	for (const auto &c : cases)
		EXPECT_DEATH(c.run(), "src/ext/zul/iop") << c.what;
}

TEST(NoticeStack, TraceAndSymbolNames) {
	void *addrs[64];
	EXPECT_EQ(zul_stacktrace(addrs, 0), 0);
	int n = zul_stacktrace(addrs, 64);
	// A trace stops at 32 frames even when the caller offers room for 64.
	EXPECT_LE(n, 32);
	for (int i = 0; i < n; i++)
		EXPECT_NE(addrs[i], nullptr);
	EXPECT_LE(zul_stacktrace(addrs, 2), 2);

	char buf[256];
	zul_getsymbolname(reinterpret_cast<void *>(&zul_iop_alloc), buf, sizeof(buf));
	std::string s(buf);
	EXPECT_NE(s.find('`'), std::string::npos) << s;
	EXPECT_NE(s.find("+0x"), std::string::npos) << s;
	EXPECT_NE(s.find("<" + ptr(reinterpret_cast<void *>(&zul_iop_alloc)) + ">"), std::string::npos) << s;

	// An address outside every image, and a tiny buffer.
	zul_getsymbolname(reinterpret_cast<void *>(16), buf, sizeof(buf));
	// rfind with position 0 tests for a prefix: an address that belongs to no image is printed as
	// the bare pointer where a name would stand.
	EXPECT_EQ(std::string(buf).rfind(ptr(reinterpret_cast<void *>(16)) + " <", 0), 0u) << buf;
	char tiny[4];
	zul_getsymbolname(reinterpret_cast<void *>(&zul_iop_alloc), tiny, sizeof(tiny));
	// Four bytes hold three characters and the terminator, so a long name is cut but still ends
	// properly.
	EXPECT_EQ(strlen(tiny), 3u);
}
