// Tests of the formatter engine: conversions, bounds, allocation, console
// printers, run-time handlers and locale independence.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zul/zul_base.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"
#include "zul/zul_time.h"

namespace {

// Formats through zul_vsnprintf into a roomy buffer; the answer must be the
// number of characters stored.
std::string F(const char *fmt, ...) {
	char buf[2048];
	va_list ap;
	va_start(ap, fmt);
	// The return value is the length the full text would have, so it is held below the buffer size
	// before it is used as the length of the result; a longer text would make that length run past
	// buf.
	const int n = zul_vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	EXPECT_GE(n, 0);
	EXPECT_LT(n, static_cast<int>(sizeof buf));
	return std::string(buf, static_cast<size_t>(n));
}

// Matches the callback form zul_kvprintf takes: arg is the pointer handed over as its third
// argument, here the std::string that collects the output one character at a time.
void append_char(int c, void *arg) { static_cast<std::string *>(arg)->push_back(static_cast<char>(c)); }

// Formats through the engine with a character callback and the given radix.
std::string K(int radix, const char *fmt, ...) {
	std::string out;
	va_list ap;
	va_start(ap, fmt);
	const int n = zul_kvprintf(fmt, append_char, &out, radix, ap);
	va_end(ap);
	// Ties the engine's count to the callback: it has to be the number of characters handed out,
	// whatever the conversions were.
	EXPECT_EQ(static_cast<size_t>(n), out.size());
	return out;
}

// One table row. The call that fills got runs while the table is being built, so all conversions
// of a table are done before check() compares the first one.
struct Case {
	const char *what;
	std::string got;
	std::string want;
};

// Uses EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it; the label tells
// which one failed.
void check(const std::vector<Case> &cases) {
	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
}

// Packs year and month into word 0, day to second into word 1 and milliseconds into word 2. The
// fields are ORed together without masks, so each argument must fit its field or it would spill
// into the neighbour.
zultimestamp make_ts(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, unsigned ms) {
	zultimestamp ts;
	ts.zt_word0 = (y << ZULTS_YEAR_SHIFT) | (mo << ZULTS_MONTH_SHIFT);
	ts.zt_word1 =
	    (d << ZULTS_DAY_SHIFT) | (h << ZULTS_HOUR_SHIFT) | (mi << ZULTS_MINUTE_SHIFT) | (s << ZULTS_SECOND_SHIFT);
	ts.zt_word2 = static_cast<uint16_t>(ms);
	return ts;
}

TEST(Printf, IntegerConversions) {
	int dummy = 0;
	// Several rows pin down where the engine differs from the C library: %X gives lower-case
	// digits, + adds no sign, precision is ignored for integers, and - with 0 pads zeros on the
	// right, so 42 in width 5 becomes 42000. The 0x prefix counts toward the width: %#08x of 255
	// is two prefix characters plus six digits. %p drops its prefix once a width is given. The h
	// and hh rows show truncation: 300 - 256 = 44 and 70000 - 65536 = 4464. %y is signed
	// hexadecimal.
	check({
	    {"%X lower-case", F("%X", 255), "ff"},
	    {"%#x", F("%#x", 255), "0xff"},
	    {"%#x of 0", F("%#x", 0), "0"},
	    {"%#o", F("%#o", 8), "010"},
	    {"%#o of 0", F("%#o", 0), "0"},
	    {"%+d no sign", F("%+d", 5), "5"},
	    {"%.3d precision ignored", F("%.3d", 5), "5"},
	    {"%5d", F("%5d", -42), "  -42"},
	    {"%05d", F("%05d", -42), "-0042"},
	    {"%-05d pads zeros right", F("%-05d", 42), "42000"},
	    {"%-5d", F("%-5d|", 42), "42   |"},
	    {"%#08x", F("%#08x", 255), "0x0000ff"},
	    {"%#8x", F("%#8x", 255), "    0xff"},
	    {"%*d", F("%*d", 5, 42), "   42"},
	    {"%*d negative", F("%*d|", -5, 42), "42   |"},
	    {"%-*d negative flips back", F("%-*d", -5, 42), "   42"},
	    {"%p null", F("%p", static_cast<void *>(nullptr)), "0"},
	    {"%p", F("%p", reinterpret_cast<void *>(0xabcdefu)), "0xabcdef"},
	    {"%16p no prefix", F("%16p", reinterpret_cast<void *>(0x1234)), "            1234"},
	    {"%lld min", F("%lld", INT64_MIN), "-9223372036854775808"},
	    {"%ld", F("%ld", -1234567890123L), "-1234567890123"},
	    {"%lu 64 bits", F("%lu", UINT64_MAX), "18446744073709551615"},
	    {"%llx", F("%llx", 0x123456789abcdefULL), "123456789abcdef"},
	    {"%zu", F("%zu", static_cast<size_t>(1) << 40), "1099511627776"},
	    {"%jd", F("%jd", static_cast<intmax_t>(-7)), "-7"},
	    {"%td", F("%td", static_cast<ptrdiff_t>(-9)), "-9"},
	    {"%u of -1", F("%u", -1), "4294967295"},
	    {"%d of INT_MIN", F("%d", INT32_MIN), "-2147483648"},
	    {"%hhu", F("%hhu", 300), "44"},
	    {"%hhd", F("%hhd", 255), "-1"},
	    {"%hu", F("%hu", 70000), "4464"},
	    {"%hd", F("%hd", 65535), "-1"},
	    {"%y negative", F("%y", -255), "-ff"},
	    {"%y", F("%y", 4096), "1000"},
	    {"%ly", F("%ly", INT64_MIN), "-8000000000000000"},
	    {"%o", F("%o", 64), "100"},
	    {"%i", F("%i", -3), "-3"},
	    {"%c ignores width", F("%5c|", 'A'), "A|"},
	    {"%%", F("100%%"), "100%"},
	    {"%5% ", F("%5%"), "%"},
	    {"args stay in step", F("%d %s %lu %c", 1, "two", 3UL, '4'), "1 two 3 4"},
	    {"%n consumed", F("ab%ncd", &dummy), "abcd"},
	});
}

TEST(Printf, RadixConversion) {
	// The radix passed to the engine is used by %r alone. Both ends of the accepted range are
	// covered: 2 turns 10 into 1010 and 36 turns 35 into z, while 1 and 37 fall just outside and
	// act as 10. The value is taken as unsigned 32 bits unless + is given, hence ffffffff for -1.
	check({
	    {"radix 2", K(2, "%r", 10), "1010"},
	    {"radix 36", K(36, "%r", 35), "z"},
	    {"unsigned by default", K(16, "%r", -1), "ffffffff"},
	    {"signed with +", K(16, "%+r", -255), "-ff"},
	    {"radix 1 becomes 10", K(1, "%r", 42), "42"},
	    {"radix 37 becomes 10", K(37, "%r", 42), "42"},
	    {"snprintf radix is 10", F("%r", 42), "42"},
	    {"alternate form in base 16", K(16, "%#r", 255), "0xff"},
	});
}

TEST(Printf, CountStoresAtTheModifierWidth) {
	// Starting at -1 sets all bits, so a store narrower than the variable leaves 0xff bytes behind
	// and the comparison fails.
	int64_t wide = -1;
	int32_t normal = -1;
	int16_t shrt = -1;
	int8_t chr = -1;
	// Guards around the narrow stores catch a store that is too wide.
	struct {
		int8_t c;
		int8_t guard[7];
	} narrow{};
	// A store of 7 that is wider than one byte would overwrite some of these bytes with zeros,
	// which differ from the pattern.
	std::memset(narrow.guard, 0x5a, sizeof narrow.guard);
	// Each count is the number of characters produced so far, and the conversion itself adds none:
	// 3 after abc, 5 after de, 6 after f, 7 after g. The last two conversions have no text between
	// them, so both store 7.
	EXPECT_EQ(F("abc%lnde%nf%hng%hhn%hhn", &wide, &normal, &shrt, &chr, &narrow.c), "abcdefg");
	EXPECT_EQ(wide, 3);
	EXPECT_EQ(normal, 5);
	EXPECT_EQ(shrt, 6);
	EXPECT_EQ(chr, 7);
	EXPECT_EQ(narrow.c, 7);
	for (int8_t g : narrow.guard)
		EXPECT_EQ(g, 0x5a);
}

TEST(Printf, StringConversions) {
	const char esc[] = "\t\"%\\\n\r";
	// With # the width and precision apply to the escaped text, not to the source. For a, tab, b a
	// precision of 3 admits a and the two characters of the escape; a precision of 2 would split
	// the escape, so output stops after a. A tab in width 6 gets four blanks because its escape
	// takes two places. A percent sign is doubled.
	check({
	    {"%.2s", F("%.2s", "abc"), "ab"},
	    {"%.0s", F("%.0s|", "abc"), "|"},
	    {"%.9s shorter text", F("%.9s", "abc"), "abc"},
	    {"%-5s", F("%-5s|", "ab"), "ab   |"},
	    {"%5s", F("%5s", "ab"), "   ab"},
	    {"%05s pads with zeros", F("%05s", "ab"), "000ab"},
	    {"%s null", F("%s", static_cast<const char *>(nullptr)), "(null)"},
	    {"%#s escapes", F("%#s", esc), "\\t\\\"%%\\\\\\n\\r"},
	    {"%#.3s stops before a split escape", F("%#.3s", "a\tb"), "a\\t"},
	    {"%#.2s escape needs both", F("%#.2s", "a\tb"), "a"},
	    {"%#6s counts escapes in width", F("%#6s", "\t"), "    \\t"},
	    {"%.*s", F("%.*s", 2, "abcdef"), "ab"},
	    {"%.*s negative precision is none", F("%.*s", -1, "abc"), "abc"},
	});
}

TEST(Printf, UnknownConversionsAndOddFormats) {
	// An unknown conversion is copied out as written and uses up one pointer-sized argument, which
	// is why the %d after it still finds its own value. A format that ends inside a specification
	// is copied out too, without taking an argument. Space is no flag here, so "% d" counts as
	// unknown.
	check({
	    {"%q consumes one argument", F("%q|%d", static_cast<void *>(nullptr), 7), "%q|7"},
	    {"flags are kept", F("%-5q|%d", static_cast<void *>(nullptr), 7), "%-5q|7"},
	    {"space is a conversion", F("% d|%d", static_cast<void *>(nullptr), 9), "% d|9"},
	    {"trailing %", F("abc%"), "abc%"},
	    {"trailing spec", F("abc%-5"), "abc%-5"},
	    {"null format", F(nullptr), "(fmt null)\n"},
	    {"%Lf is unknown L", F("%Lf", static_cast<void *>(nullptr)), "%Lf"},
	});
}

TEST(Printf, BitFieldAndHexDump) {
	const unsigned char bytes[] = {1, 2, 255};
	unsigned char sixteen[16];
	// Multiples of 17 have two equal hex digits, 5 * 17 = 0x55 for one, so a skipped or swapped
	// byte stands out in the dump.
	for (int i = 0; i < 16; ++i)
		sixteen[i] = static_cast<unsigned char>(i * 17);
	// The string argument of %b starts with a character whose code is the output base, followed by
	// bit numbers counted from 1, each with its name. The value 3 in base 8 has bits 1 and 2 set,
	// and the names come out in the order of the string, not of the bits. Set bits without a name
	// are left out: 5 has bits 1 and 3, but only C is shown. For %D the width is the number of
	// bytes, 16 if absent, and the second argument is the separator.
	check({
	    {"%b", F("%b", 3u, "\10\2BITTWO\1BITONE"), "3<BITTWO,BITONE>"},
	    {"%b of 0", F("%b", 0u, "\10\2BITTWO\1BITONE"), "0"},
	    {"%b base 16, bit 32", F("%b", 0x80000011u, "\20\1LOW\5FIVE\40TOP"), "80000011<LOW,FIVE,TOP>"},
	    {"%b unnamed bits", F("%b", 4u, "\12\1ONE"), "4"},
	    {"%b no padding", F("%8b|", 5u, "\12\3C"), "5<C>|"},
	    {"%3D", F("%3D", bytes, ":"), "01:02:ff"},
	    {"%D 16 bytes", F("%D", sixteen, ""), "00112233445566778899aabbccddeeff"},
	});
}

TEST(Printf, FloatingConversions) {
	// Width and precision take effect, but the - and 0 flags do not, so these rows come out
	// right-aligned with blanks. A precision of 0 counts as none and gives the usual six decimals.
	// 3.25 is exact in binary, so one decimal is a tie and rounds to the even digit, 3.2.
	check({
	    {"%.0f is no precision", F("%.0f", 1.5), "1.500000"},
	    {"%8.3f", F("%8.3f", 1.5), "   1.500"},
	    {"%-8.3f flag does not reach", F("%-8.3f|", 1.5), "   1.500|"},
	    {"%08.3f pad does not reach", F("%08.3f", 1.5), "   1.500"},
	    {"%f", F("%f", -0.25), "-0.250000"},
	    {"%lf", F("%lf", 2.0), "2.000000"},
	    {"%e", F("%e", 1.5), "1.500000e+00"},
	    {"%.2e", F("%.2e", 12345.0), "1.23e+04"},
	    {"%g", F("%g", 0.5), "0.5"},
	    {"%10g", F("%10g|", 100.0), "       100|"},
	    {"%*.*f", F("%*.*f", 6, 1, 3.25), "   3.2"},
	    {"args after a double", F("%f %d", 1.0, 7), "1.000000 7"},
	});
	// A result longer than 79 characters is cut to 79.
	EXPECT_EQ(F("%f", 1e100).size(), 79u);
}

TEST(Printf, EncodingConversions) {
	// The zero byte in the middle shows that %B goes by its byte count and does not stop at a
	// terminator.
	const unsigned char raw[] = {'a', 0, 0xff, '"'};
	// For %B and %E the width is the number of source bytes, so leaving it out encodes nothing. %R
	// takes text instead: its precision limits the source bytes, five of them giving "a b c", and
	// its width pads the encoded result, where "a%20b" is five characters and gets two blanks in
	// width 7.
	check({
	    {"%4B", F("%4B", raw), "a\\0\\xFF\\\""},
	    {"%B without width", F("%B|", raw), "|"},
	    {"%3E", F("%3E", "abc"), "YWJj"},
	    {"%E without width", F("%E|", "abc"), "|"},
	    {"%6E", F("%6E", "foobar"), "Zm9vYmFy"},
	    {"%.5R counts source bytes", F("%.5R", "a b c d"), "a%20b%20c"},
	    {"%R whole text", F("%R", "a=b"), "a%3Db"},
	    {"%.9R never reads past the text", F("%.9R", "a b"), "a%20b"},
	    {"%-7R pads", F("%-7R|", "a b"), "a%20b  |"},
	    {"%R null", F("%R", static_cast<const char *>(nullptr)), "(null)"},
	    {"%N null", F("%N", static_cast<zul_iop *>(nullptr)), "(null)"},
	});
}

TEST(Printf, NoticeChainConversion) {
	zul_iop *iop = zul_iop_alloc();
	zul_iop_addnotice(iop, nullptr, ZULN_INVAL, "dir/file.c", 12, "fn", "bad %s", "thing");
	// The brackets around the conversion show that literal text on both sides survives, even
	// though the rendered notice ends in a newline.
	const std::string s = F("<%N>", iop);
	EXPECT_NE(s.find("file.c+12 fn() : (Invalid) bad thing\n"), std::string::npos) << s;
	EXPECT_EQ(s.front(), '<');
	EXPECT_EQ(s.back(), '>');
	zul_iop_release(&iop);
}

TEST(Printf, TimestampConversion) {
	const zultimestamp utc = make_ts(2020, 1, 2, 3, 4, 5, 0);
	const zultimestamp ms = make_ts(2020, 1, 2, 3, 4, 5, 7);
	// Zero milliseconds leave the fraction out; 7 is written with three digits as .007. The
	// weekday in the %lT row has to be worked out from the date, since make_ts supplies none. The
	// plain form has 20 characters, so width 25 adds five blanks.
	check({
	    {"%T", F("%T", &utc), "2020-01-02T03:04:05Z"},
	    {"%T milliseconds", F("%T", &ms), "2020-01-02T03:04:05.007Z"},
	    {"%lT", F("%lT", &utc), "Thu, 02 Jan 2020 03:04:05 GMT"},
	    {"%25T", F("%25T|", &utc), "     2020-01-02T03:04:05Z|"},
	});
	// A null timestamp is now: UTC with a zone designator, local without.
	const std::string now = F("%T", static_cast<zultimestamp *>(nullptr));
	// Twenty characters are 19 for date and time plus the Z, so the current time comes without a
	// fraction. These checks are fatal because the text can't be compared with a fixed value and
	// the indexing below needs the length.
	ASSERT_EQ(now.size(), 20u) << now;
	EXPECT_EQ(now.back(), 'Z');
	const std::string local = F("%#T", static_cast<zultimestamp *>(nullptr));
	ASSERT_EQ(local.size(), 19u) << local;
	EXPECT_EQ(local[10], 'T');
	EXPECT_NE(F("%lT", static_cast<zultimestamp *>(nullptr)).find(" GMT"), std::string::npos);
}

TEST(Printf, BoundedFormattingNeverOverruns) {
	struct Row {
		size_t size;
		const char *stored;
	};
	// The answer is 5 in each row, the full length, however little is stored. Size 0 stores
	// nothing, size 1 only the terminator, and size 4 three characters plus the terminator.
	const Row rows[] = {{0, ""}, {1, ""}, {2, "h"}, {4, "hel"}, {5, "hell"}, {6, "hello"}, {9, "hello"}};
	for (const Row &r : rows) {
		char buf[16];
		std::memset(buf, 'X', sizeof buf);
		EXPECT_EQ(zul_snprintf(buf, r.size, "%s", "hello"), 5) << r.size;
		// With size 0 the buffer holds no terminator, so a string comparison would run off its
		// end.
		if (r.size > 0) {
			EXPECT_STREQ(buf, r.stored) << r.size;
		}
		// Everything after the terminator must still be X, including bytes inside the given size:
		// with size 9 only six bytes may change, so the rest is not padded.
		const size_t used = r.size > 0 ? std::strlen(r.stored) + 1 : 0;
		for (size_t i = used; i < sizeof buf; ++i)
			EXPECT_EQ(buf[i], 'X') << "size " << r.size << " byte " << i;
	}
	// A null buffer with size 0 only measures: 5 digits, a dash and 3 letters.
	EXPECT_EQ(zul_snprintf(nullptr, 0, "%d-%s", 12345, "abc"), 9);
}

int kv_into(char *buf, const char *fmt, ...) {
	va_list ap;
	va_start(ap, fmt);
	// Without a callback the third argument is the destination itself. No size is passed, so the
	// caller must provide enough room.
	const int n = zul_kvprintf(fmt, nullptr, buf, 10, ap);
	va_end(ap);
	return n;
}

TEST(Printf, EngineWithoutCallbackWritesNoTerminator) {
	char buf[8];
	std::memset(buf, 'X', sizeof buf);
	EXPECT_EQ(kv_into(buf, "%d!", 42), 3);
	// Reads four characters by length, because the buffer holds no terminator: three of output and
	// the first untouched byte.
	EXPECT_EQ(std::string(buf, 4), "42!X");
}

TEST(Printf, AsprintfAllocatesLengthPlusOne) {
	const std::string big(5000, 'q');
	// text is owned by the row until it is handed to zul_free; size is the allocated size, which
	// includes the terminator and is therefore one more than len.
	struct Row {
		std::string want;
		char *text;
		uint32_t size;
		int len;
	};
	std::vector<Row> rows(3);
	rows[0].want = "";
	rows[0].len = zul_asprintf(&rows[0].text, &rows[0].size, "%s", "");
	rows[1].want = "n=42 hi";
	rows[1].len = zul_asprintf(&rows[1].text, &rows[1].size, "n=%d %s", 42, "hi");
	rows[2].want = big + "!";
	rows[2].len = zul_asprintf(&rows[2].text, &rows[2].size, "%s!", big.c_str());
	for (Row &r : rows) {
		EXPECT_EQ(r.text, r.want);
		EXPECT_EQ(r.len, static_cast<int>(r.want.size()));
		EXPECT_EQ(r.size, r.want.size() + 1);
		// zul_free takes the size along with the pointer, so the value reported by zul_asprintf
		// has to be kept until here.
		zul_free(r.text, r.size);
	}
	char *t = nullptr;
	// The size pointer may be null. The caller then works out the size to free as length plus one,
	// 5 + 1 = 6.
	EXPECT_EQ(zul_asprintf(&t, nullptr, "%5d", 1), 5);
	EXPECT_STREQ(t, "    1");
	zul_free(t, 6);
}

TEST(Printf, ConsolePrinters) {
	const std::string hundred(100, 'z');
	testing::internal::CaptureStdout();
	const int a = zul_printf("%s", hundred.c_str());
	const int b = zul_printf("short %d\n", 7);
	// Pushes out what stdio still holds, so that the captured text is complete before it is
	// compared.
	fflush(stdout);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), hundred + "short 7\n");
	EXPECT_EQ(a, 100);
	EXPECT_EQ(b, 8);

	testing::internal::CaptureStderr();
	const int c = zul_printef("err %s", hundred.c_str());
	const int d = zul_printef("%s", "x");
	fflush(stderr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "err " + hundred + "x");
	EXPECT_EQ(c, 104);
	EXPECT_EQ(d, 1);
}

// ---------------------------------------------------------------------------
// Run-time handlers

std::atomic<int> g_calls{0};
// The capacity offered in the latest handler call, kept so that a test can see how large the retry
// buffer was.
std::atomic<size_t> g_last_len{0};

// Writes 4096 'h' characters, cut to the buffer.
void long_handler(void *, char *buf, size_t *len) {
	++g_calls;
	g_last_len = *len;
	const size_t full = 4096;
	// *len comes in as the buffer size and must be at least 1: the subtraction is unsigned and
	// would wrap at 0. One byte is kept for the terminator.
	const size_t n = full < *len - 1 ? full : *len - 1;
	std::memset(buf, 'h', n);
	// The length reported next is the full one, not the stored one; that is how the caller learns
	// that the text was cut and a larger buffer is needed.
	buf[n] = '\0';
	*len = full;
}

// Prints the integer it is given in brackets.
void int_handler(void *arg, char *buf, size_t *len) {
	*len = static_cast<size_t>(zul_snprintf(buf, *len, "[%ld]", reinterpret_cast<long>(arg)));
}

// Handlers registered here outlive a single test, so the fixture removes them afterwards. Tests
// register through reg(), which notes the letters that were accepted.
class Formatters : public testing::Test {
  protected:
	// The result is ignored, since a test may have removed a letter itself; unregistering it again
	// just reports that there is no such handler.
	void TearDown() override {
		for (int letter : registered)
			zul_unregister_formatter(nullptr, letter);
	}
	int reg(int letter, zul_format_handler h, zul_iop *iop = nullptr) {
		const int rc = zul_register_formatter(iop, letter, h);
		if (rc == 0)
			registered.push_back(letter);
		return rc;
	}
	std::vector<int> registered;
};

TEST_F(Formatters, HandlerOutputGoesThroughStringOutput) {
	ASSERT_EQ(reg('Q', int_handler), 0);
	// Width and precision work on the text the handler made, as they do for %s: "[42]" cut to two
	// characters is "[4". Each handler takes one pointer argument, which keeps a %d between two of
	// them in step.
	check({
	    {"%Q", F("%Q", reinterpret_cast<void *>(42)), "[42]"},
	    {"%6Q", F("%6Q", reinterpret_cast<void *>(7)), "   [7]"},
	    {"%-6Q", F("%-6Q|", reinterpret_cast<void *>(7)), "[7]   |"},
	    {"%.2Q", F("%.2Q", reinterpret_cast<void *>(42)), "[4"},
	    {"arguments in step", F("%Q %d %Q", reinterpret_cast<void *>(1), 2, reinterpret_cast<void *>(3)), "[1] 2 [3]"},
	});
	EXPECT_EQ(zul_unregister_formatter(nullptr, 'Q'), 0);
	// The letter is already gone, so nothing is left for TearDown. Without its handler %Q is an
	// unknown conversion again and is copied out.
	registered.clear();
	EXPECT_EQ(F("%Q", reinterpret_cast<void *>(42)), "%Q");
}

TEST_F(Formatters, TextOfExactlyTheBufferSizeIsRetried) {
	ASSERT_EQ(reg('W', long_handler), 0);
	// The counter is shared by the whole program, so it starts afresh here.
	g_calls = 0;
	char *text = nullptr;
	uint32_t size = 0;
	const int n = zul_asprintf(&text, &size, "<%W>", static_cast<void *>(nullptr));
	// Two passes of asprintf, two handler calls each.
	EXPECT_EQ(g_calls.load(), 4);
	// 4096 characters need 4097 bytes with the terminator, which is the capacity the last call
	// must have been offered.
	EXPECT_EQ(g_last_len.load(), 4097u);
	ASSERT_EQ(n, 4098);
	EXPECT_EQ(std::string(text), "<" + std::string(4096, 'h') + ">");
	zul_free(text, size);
}

TEST_F(Formatters, RegistrationErrors) {
	zul_iop *iop = zul_iop_alloc();
	// S and d are refused as letters, 1 and 0 are no letters at all, and 'A' + 256 would pass for
	// A if the value were cut to a byte before the check.
	EXPECT_EQ(reg('S', int_handler, iop), ZULN_INVALARG);
	EXPECT_EQ(reg('d', int_handler, iop), ZULN_INVALARG);
	EXPECT_EQ(reg('1', int_handler, iop), ZULN_INVALARG);
	EXPECT_EQ(reg(0, int_handler, iop), ZULN_INVALARG);
	EXPECT_EQ(reg('A' + 256, int_handler, iop), ZULN_INVALARG);
	EXPECT_EQ(reg('A', nullptr, iop), ZULN_INVALARG);
	EXPECT_NE(F("%N", iop).find("invalid format character 0x53"), std::string::npos);
	EXPECT_EQ(zul_unregister_formatter(iop, 'Z'), ZULN_NOENT);
	EXPECT_NE(F("%N", iop).find("no such handler for 0x5a"), std::string::npos);

	// Fill the free slots (library start-up may already hold one).
	const char letters[] = "ACFGHIJ";
	int ok = 0;
	const char *p = letters;
	// Stops at the first refusal with p on the refused letter. Reaching the end of the string
	// would mean that all seven were accepted.
	for (; *p; ++p) {
		const int rc = reg(*p, int_handler, iop);
		if (rc != 0) {
			EXPECT_EQ(rc, ZULN_NOSPC) << *p;
			break;
		}
		++ok;
	}
	ASSERT_NE(*p, '\0') << "more than 6 handlers were accepted";
	EXPECT_GE(ok, 5);
	EXPECT_NE(F("%N", iop).find("too many registered handlers"), std::string::npos);
	// The table is full at this point, yet a duplicate is reported as such and not as lack of
	// space.
	EXPECT_EQ(reg('A', int_handler, iop), ZULN_EXIST);
	EXPECT_NE(F("%N", iop).find("handler already exists for 0x41"), std::string::npos);
	// A freed slot is reused; null chains are accepted.
	EXPECT_EQ(zul_unregister_formatter(iop, 'C'), 0);
	// K takes the one slot that C gave back, so L is refused again.
	EXPECT_EQ(reg('K', int_handler, nullptr), 0);
	EXPECT_EQ(F("%K", reinterpret_cast<void *>(5)), "[5]");
	EXPECT_EQ(reg('L', int_handler, nullptr), ZULN_NOSPC);
	zul_iop_release(&iop);
}

TEST_F(Formatters, EngineLettersIgnoreHandlers) {
	// These letters may be registered, unlike S and d, but the engine's own conversion still wins.
	ASSERT_EQ(reg('e', int_handler), 0);
	ASSERT_EQ(reg('R', int_handler), 0);
	EXPECT_EQ(F("%e", 1.5), "1.500000e+00");
	EXPECT_EQ(F("%R", "a b"), "a%20b");
}

TEST_F(Formatters, ConcurrentFormatting) {
	ASSERT_EQ(reg('Q', int_handler), 0);
	std::atomic<int> bad{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		// t is copied because the loop changes it while the threads run; bad is shared by
		// reference and is atomic for that reason.
		threads.emplace_back([t, &bad] {
			for (int i = 0; i < 300; ++i) {
				char buf[128];
				zul_snprintf(buf, sizeof buf, "%d %Q %.2f %s %T", t, reinterpret_cast<void *>(i), 0.5, "x",
				    static_cast<zultimestamp *>(nullptr));
				char want[64];
				// The expected text stops before the timestamp, which changes from call to call,
				// and only that prefix is compared.
				std::snprintf(want, sizeof want, "%d [%d] 0.50 x ", t, i);
				if (std::strncmp(buf, want, std::strlen(want)) != 0)
					++bad;
			}
		});
	}
	// The threads use bad and the registered handler, so they must end before the count is read
	// and before TearDown removes the handler.
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(bad.load(), 0);
}

// The e, f and g conversions follow the C locale whatever the application
// sets.
TEST(Printf, FloatsIgnoreTheLocale) {
	const char *candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR",
	    "nl_NL.UTF-8", "it_IT.UTF-8", "ru_RU.UTF-8"};
	const char *found = nullptr;
	for (const char *name : candidates) {
		if (std::setlocale(LC_ALL, name) != nullptr) {
			char probe[16];
			std::snprintf(probe, sizeof probe, "%.1f", 1.5);
			// An installed locale need not use a decimal comma, so the platform's own snprintf is
			// asked first; otherwise the test could pass without proving anything.
			if (std::strcmp(probe, "1,5") == 0) {
				found = name;
				break;
			}
		}
	}
	if (found == nullptr) {
		std::setlocale(LC_ALL, "C");
		GTEST_SKIP() << "no locale with a decimal comma is installed";
	}
	const std::string f = F("%f %.2e %g", 1.5, 1234.5, 0.25);
	// The text was made while the comma locale was active. The locale goes back to C before the
	// comparison, so later tests are not affected.
	std::setlocale(LC_ALL, "C");
	EXPECT_EQ(f, "1.500000 1.23e+03 0.25") << found;
}

} // namespace
