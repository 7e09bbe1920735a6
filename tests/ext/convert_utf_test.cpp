// UTF-8/16/32 conversion: cursors, results and modes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zul/zul_utf.h"

namespace {

// What one conversion left behind: its result code, the units written and the number of source
// units the cursor moved over.
template <class S, class T>
struct Outcome {
	cvtutf_result rc;
	std::vector<T> out;
	size_t consumed;
};

// Runs one converter over src into a target with room for `room` units.
template <class S, class T, class F>
Outcome<S, T> run(F convert, const std::vector<S> &src, size_t room, int flags) {
	std::vector<T> target(room + 1, T(0x5A)); // one guard unit past the end
	// The converter takes both cursors by address and advances them, so their final positions tell
	// how much was read and written.
	const S *s = src.data();
	T *t = target.data();
	// The end passed in excludes the guard unit, so room is the exact limit the converter sees.
	const cvtutf_result rc = convert(&s, src.data() + src.size(), &t, target.data() + room, flags);
	EXPECT_EQ(target[room], T(0x5A)) << "wrote past the target end";
	return {rc, std::vector<T>(target.data(), t), size_t(s - src.data())};
}

// One table row: the source, the target room and the mode, then the expected outcome. When a
// conversion stops, consumed should point at the start of the sequence that could not be
// converted: 0x41 followed by a lone 0xC3 gives 1.
template <class S, class T>
struct Case {
	const char *name;
	std::vector<S> src;
	size_t room;
	int flags;
	cvtutf_result rc;
	std::vector<T> out;
	size_t consumed;
};

// S and T are named by the caller because the braced rows cannot supply them; F is deduced from
// the converter.
template <class S, class T, class F>
void runTable(F convert, const std::vector<Case<S, T>> &cases) {
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const auto r = run<S, T>(convert, c.src, c.room, c.flags);
		EXPECT_EQ(r.rc, c.rc);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.consumed, c.consumed);
	}
}

constexpr int S = CVTUTF_STRICT;
constexpr int L = CVTUTF_LENIENT;

// A sequence cut off by the end of the source is reported as exhausted, so a caller can supply
// more bytes, while a malformed one is illegal. Lenient mode relaxes neither overlong forms nor
// encoded surrogates here. In the ED and F4 rows the second byte 0x41 lies below the upper limits
// 0x9F and 0x8F, so a check of the upper limit alone would accept it. A pair is written whole or
// not at all: U+1F600 less 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00, and room for
// one unit leaves the target empty.
TEST(ConvertUtf, Utf8ToUtf16) {
	using C = Case<cvtutf_utf8, cvtutf_utf16>;
	runTable<cvtutf_utf8, cvtutf_utf16>(ConvertUTF8toUTF16,
	    std::vector<C>{
	        {"two-byte", {0xC3, 0xA9}, 8, S, CVTUTF_OK, {0x00E9}, 2},
	        {"lone lead at end", {0x41, 0xC3}, 8, S, CVTUTF_SOURCE_EXHAUSTED, {0x41}, 1},
	        {"truncated three-byte", {0xE2, 0x82}, 8, L, CVTUTF_SOURCE_EXHAUSTED, {}, 0},
	        {"overlong strict", {0xC0, 0x80}, 8, S, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"overlong lenient", {0x41, 0xC0, 0x80}, 8, L, CVTUTF_SOURCE_ILLEGAL, {0x41}, 1},
	        {"encoded surrogate strict", {0xED, 0xA0, 0x80}, 8, S, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"encoded surrogate lenient", {0xED, 0xA0, 0x80}, 8, L, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"ED with a non-trailing second byte", {0xED, 0x41, 0x80}, 8, L, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"F4 with a non-trailing second byte", {0xF4, 0x41, 0x80, 0x80}, 8, L, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"overlong three-byte", {0xE0, 0x80, 0x80}, 8, S, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"bad trailing byte", {0xE2, 0x28, 0xA1}, 8, S, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"stray trailing byte", {0x80}, 8, L, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, 8, L, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"five-byte form", {0xF8, 0x88, 0x80, 0x80, 0x80}, 8, L, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"max code point", {0xF4, 0x8F, 0xBF, 0xBF}, 8, S, CVTUTF_OK, {0xDBFF, 0xDFFF}, 4},
	        {"pair", {0xF0, 0x9F, 0x98, 0x80}, 8, S, CVTUTF_OK, {0xD83D, 0xDE00}, 4},
	        {"pair without room", {0xF0, 0x9F, 0x98, 0x80}, 1, S, CVTUTF_TARGET_EXHAUSTED, {}, 0},
	        {"second char without room", {0x61, 0xC3, 0xA9}, 1, S, CVTUTF_TARGET_EXHAUSTED, {0x61}, 1},
	        {"empty", {}, 8, S, CVTUTF_OK, {}, 0},
	    });
}

// Lenient mode encodes an unpaired surrogate as three bytes, 0xDC00 becoming ED B0 80, where
// strict mode stops in front of it. A high surrogate at the very end is exhausted even in lenient
// mode, since the next unit might complete the pair. With room 2, 0x41 takes one byte and 0x00E9
// needs two, so nothing of the second character is written.
TEST(ConvertUtf, Utf16ToUtf8) {
	using C = Case<cvtutf_utf16, cvtutf_utf8>;
	runTable<cvtutf_utf16, cvtutf_utf8>(ConvertUTF16toUTF8,
	    std::vector<C>{
	        {"pair", {0xD83D, 0xDE00}, 8, S, CVTUTF_OK, {0xF0, 0x9F, 0x98, 0x80}, 2},
	        {"lone low strict", {0xDC00}, 8, S, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"lone low lenient", {0xDC00}, 8, L, CVTUTF_OK, {0xED, 0xB0, 0x80}, 1},
	        {"unpaired high strict", {0x41, 0xD83D, 0x41}, 8, S, CVTUTF_SOURCE_ILLEGAL, {0x41}, 1},
	        {"unpaired high lenient", {0xD83D, 0x41}, 8, L, CVTUTF_OK, {0xED, 0xA0, 0xBD, 0x41}, 2},
	        {"high at end", {0x41, 0xD83D}, 8, L, CVTUTF_SOURCE_EXHAUSTED, {0x41}, 1},
	        {"no room for the whole sequence", {0x41, 0x00E9}, 2, S, CVTUTF_TARGET_EXHAUSTED, {0x41}, 1},
	        {"three-byte", {0x20AC}, 3, S, CVTUTF_OK, {0xE2, 0x82, 0xAC}, 1},
	    });
}

TEST(ConvertUtf, Utf32Sources) {
	using C8 = Case<cvtutf_utf32, cvtutf_utf8>;
	// A value above 0x10FFFF is replaced by U+FFFD (EF BF BD) and conversion goes on, but the
	// result still reports it as illegal, in both modes. A strict surrogate stops the run instead.
	// The 64-bit row guards against cutting the value to 32 bits, which would turn 0x100000041
	// into a valid 0x41.
	runTable<cvtutf_utf32, cvtutf_utf8>(ConvertUTF32toUTF8,
	    std::vector<C8>{
	        {"above max goes on", {0x110000, 0x61}, 8, S, CVTUTF_SOURCE_ILLEGAL, {0xEF, 0xBF, 0xBD, 0x61}, 2},
	        {"64-bit value", {0x100000041ULL}, 8, L, CVTUTF_SOURCE_ILLEGAL, {0xEF, 0xBF, 0xBD}, 1},
	        {"surrogate strict", {0x61, 0xD800}, 8, S, CVTUTF_SOURCE_ILLEGAL, {0x61}, 1},
	        {"surrogate lenient", {0xD800}, 8, L, CVTUTF_OK, {0xEF, 0xBF, 0xBD}, 1},
	        {"four-byte without room", {0x1F600}, 3, S, CVTUTF_TARGET_EXHAUSTED, {}, 0},
	    });
	using C16 = Case<cvtutf_utf32, cvtutf_utf16>;
	// Here the mode decides what happens above 0x10FFFF: strict drops the value, goes on and
	// returns illegal, while lenient writes U+FFFD and returns OK.
	runTable<cvtutf_utf32, cvtutf_utf16>(ConvertUTF32toUTF16,
	    std::vector<C16>{
	        {"pair", {0x1F600}, 8, S, CVTUTF_OK, {0xD83D, 0xDE00}, 1},
	        {"pair without room", {0x1F600}, 1, S, CVTUTF_TARGET_EXHAUSTED, {}, 0},
	        {"above max strict is skipped", {0x110000, 0x61}, 8, S, CVTUTF_SOURCE_ILLEGAL, {0x61}, 2},
	        {"above max lenient", {0x110000, 0x61}, 8, L, CVTUTF_OK, {0xFFFD, 0x61}, 2},
	        {"surrogate strict", {0xDFFF}, 8, S, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	        {"surrogate lenient", {0xDFFF}, 8, L, CVTUTF_OK, {0xFFFD}, 1},
	    });
}

TEST(ConvertUtf, ToUtf32) {
	using C8 = Case<cvtutf_utf8, cvtutf_utf32>;
	// C1 BF would decode to 0x7F, which fits in one byte, so it is overlong and refused in lenient
	// mode too.
	runTable<cvtutf_utf8, cvtutf_utf32>(
	    ConvertUTF8toUTF32, std::vector<C8>{
	                            {"four-byte", {0xF0, 0x9F, 0x98, 0x80, 0x41}, 8, S, CVTUTF_OK, {0x1F600, 0x41}, 5},
	                            {"no room", {0x41, 0x42}, 1, S, CVTUTF_TARGET_EXHAUSTED, {0x41}, 1},
	                            {"overlong", {0xC1, 0xBF}, 8, L, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	                        });
	using C16 = Case<cvtutf_utf16, cvtutf_utf32>;
	// A lenient lone surrogate passes through unchanged as 0xDC00, unlike the UTF-32 sources,
	// where it becomes U+FFFD.
	runTable<cvtutf_utf16, cvtutf_utf32>(
	    ConvertUTF16toUTF32, std::vector<C16>{
	                             {"pair", {0xD83D, 0xDE00}, 8, S, CVTUTF_OK, {0x1F600}, 2},
	                             {"lone low lenient", {0xDC00}, 8, L, CVTUTF_OK, {0xDC00}, 1},
	                             {"lone low strict", {0xDC00}, 8, S, CVTUTF_SOURCE_ILLEGAL, {}, 0},
	                             {"high at end", {0xDBFF}, 8, S, CVTUTF_SOURCE_EXHAUSTED, {}, 0},
	                         });
}

// Every scalar value survives UTF-32 -> UTF-8 -> UTF-16 -> UTF-32, with
// the standard UTF-8 length, and the UTF-8 form is a legal sequence.
TEST(ConvertUtf, EveryScalarValueRoundTrips) {
	// The assertions are fatal so that one defect ends the loop at its first code point instead of
	// failing up to 1,112,064 times.
	for (cvtutf_utf32 cp = 0; cp <= 0x10FFFF; cp++) {
		// Surrogates are not scalar values, and the strict mode used below refuses them.
		if (cp >= 0xD800 && cp <= 0xDFFF)
			continue;
		// The buffers hold exactly the longest form, four bytes or two units, so the end pointers
		// also check that no more room is needed.
		cvtutf_utf8 u8[4];
		cvtutf_utf16 u16[2];
		cvtutf_utf32 back[1] = {0};
		const cvtutf_utf32 *s32 = &cp;
		cvtutf_utf8 *t8 = u8;
		ASSERT_EQ(ConvertUTF32toUTF8(&s32, &cp + 1, &t8, u8 + 4, S), CVTUTF_OK) << cp;
		const size_t n8 = size_t(t8 - u8);
		ASSERT_EQ(n8, size_t(cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4)) << cp;
		ASSERT_EQ(isLegalUTF8Sequence(u8, u8 + n8), 1) << cp;
		// One byte less must be refused. For an ASCII value this leaves an empty range, which also
		// counts as not legal.
		ASSERT_EQ(isLegalUTF8Sequence(u8, u8 + n8 - 1), 0) << cp;
		const cvtutf_utf8 *s8 = u8;
		cvtutf_utf16 *t16 = u16;
		ASSERT_EQ(ConvertUTF8toUTF16(&s8, u8 + n8, &t16, u16 + 2, S), CVTUTF_OK) << cp;
		ASSERT_EQ(size_t(t16 - u16), size_t(cp > 0xFFFF ? 2 : 1)) << cp;
		const cvtutf_utf16 *s16 = u16;
		cvtutf_utf32 *t32 = back;
		ASSERT_EQ(ConvertUTF16toUTF32(&s16, t16, &t32, back + 1, S), CVTUTF_OK) << cp;
		ASSERT_EQ(back[0], cp);
	}
}

TEST(ConvertUtf, IsLegalUtf8Sequence) {
	struct C {
		std::vector<cvtutf_utf8> bytes;
		int legal;
	};
	// Neighbouring rows sit on either side of a limit: E0 9F 80 would be 0x7C0, overlong in three
	// bytes, while E0 A0 80 is 0x800. ED 9F BF is 0xD7FF, just below the surrogates, and F4 8F BF
	// BF is 0x10FFFF, the last code point.
	const std::vector<C> cases = {
	    {{0x41}, 1},
	    {{0xC3, 0xA9}, 1},
	    {{0xC3}, 0},
	    {{0xC0, 0x80}, 0},
	    {{0xE0, 0x9F, 0x80}, 0},
	    {{0xE0, 0xA0, 0x80}, 1},
	    {{0xED, 0x9F, 0xBF}, 1},
	    {{0xED, 0xA0, 0x80}, 0},
	    {{0xF0, 0x8F, 0x80, 0x80}, 0},
	    {{0xF4, 0x8F, 0xBF, 0xBF}, 1},
	    {{0xF4, 0x90, 0x80, 0x80}, 0},
	    {{0xF5, 0x80, 0x80, 0x80}, 0},
	    {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 0},
	    {{}, 0},
	};
	for (const auto &c : cases) {
		const cvtutf_utf8 *p = c.bytes.data();
		EXPECT_EQ(isLegalUTF8Sequence(p, p + c.bytes.size()), c.legal) << testing::PrintToString(c.bytes);
	}
}

} // namespace
