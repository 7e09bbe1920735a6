// Tests of the ASCII character classes, string functions and number parsers.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>

#include "zul/zul_base.h"
#include "zul/zul_notice.h"
#include "zul/zul_string.h"

namespace {

// Runs the ASCII classes, string functions and number parsers over tables of inputs with their
// expected results. Buffers for the bounded functions are filled with 'X' first, so a missing
// terminator or a write past the given size is seen. The number tests cover two layers: scanners
// with a leading underscore, which clamp and report where they stopped, and checked parsers, which
// take a unit suffix and return ZULN_INVAL for leftovers or values out of range. The locale test
// changes a setting of the whole process and puts it back at its end.
TEST(ZulChars, PlainAsciiOnly) {
	// Bytes of 0x80 and above and negative values belong to no class; the
	// case functions leave them alone.
	for (int c : {-1, -128, 0x80, 0xa0, 0xc9, 0xe9, 0xff, 256}) {
		EXPECT_FALSE(zul_isspace(c)) << c;
		EXPECT_FALSE(zul_isalpha(c)) << c;
		EXPECT_FALSE(zul_isupper(c) || zul_islower(c)) << c;
		EXPECT_FALSE(zul_isdigit(c) || zul_isxdigit(c)) << c;
		EXPECT_FALSE(zul_isprint(c)) << c;
		EXPECT_EQ(zul_tolower(c), c);
		EXPECT_EQ(zul_toupper(c), c);
	}
	struct Row {
		int c;
		bool space, print, print8, xdigit, ascii;
	};
	const Row rows[] = {
	    {' ', true, true, true, false, true},
	    {'\t', true, false, false, false, true},
	    {'\v', true, false, false, false, true},
	    {'\r', true, false, false, false, true},
	    {8, false, false, false, false, true},
	    {14, false, false, false, false, true},
	    {'~', false, true, true, false, true},
	    {127, false, false, true, false, true},
	    {'f', false, true, true, true, true},
	    {'G', false, true, true, false, true},
	    {0x80, false, false, true, false, false},
	    {-1, false, false, false, false, false},
	};
	for (const Row &r : rows) {
		// The class functions may return any nonzero value for true, so the result is reduced to a
		// bool before it is compared.
		EXPECT_EQ(!!zul_isspace(r.c), r.space) << r.c;
		EXPECT_EQ(!!zul_isprint(r.c), r.print) << r.c;
		EXPECT_EQ(!!zul_isprint_utf8(r.c), r.print8) << r.c;
		EXPECT_EQ(!!zul_isxdigit(r.c), r.xdigit) << r.c;
		EXPECT_EQ(!!zul_isascii(r.c), r.ascii) << r.c;
	}
	EXPECT_EQ(zul_toupper('q'), 'Q');
	EXPECT_EQ(zul_tolower('Q'), 'q');
	// '@' comes just before 'A' and '{' just after 'z', so these two catch a range that is one too
	// wide.
	EXPECT_EQ(zul_tolower('@'), '@');
	EXPECT_EQ(zul_toupper('{'), '{');

	char text[] = "ab\xe9z9";
	// The return value points at the terminator, five bytes on, and the byte 0xe9 stays as it was.
	char *end = zul_uppercase(text);
	EXPECT_STREQ(text, "AB\xe9Z9");
	EXPECT_EQ(end, text + 5);
	EXPECT_EQ(zul_uppercase(nullptr), nullptr);
}

TEST(ZulStrings, Comparisons) {
	// For "abc" and "ABD" the case-sensitive results are positive because 'a' is 97 and 'A' is 65.
	// Without case the first two letters are equal, so a limit of 2 gives 0 and a limit of 3
	// reaches 'c' against 'd' and gives -1. A limit of 0 compares nothing and is equal.
	struct Row {
		const char *a, *b;
		size_t n;
		int cmp, ncmp, casecmp, ncasecmp; // signs
	};
	const Row rows[] = {
	    {"abc", "ABD", 2, 1, 1, -1, 0},
	    {"abc", "ABD", 3, 1, 1, -1, -1},
	    {"ab", "abc", 3, -1, -1, -1, -1},
	    {"ab", "abc", 2, -1, 0, -1, 0},
	    {"abc", "abc", 10, 0, 0, 0, 0},
	    {"x", "y", 0, -1, 0, -1, 0},
	    {"\xff", "a", 1, 1, 1, 1, 1},        // bytes compare as unsigned
	    {"\xc9", "\xe9", 1, -1, -1, -1, -1}, // no folding above ASCII
	    {"Hello", "hELLO", 5, -1, -1, 0, 0},
	};
	auto sign = [](int v) { return (v > 0) - (v < 0); };
	for (const Row &r : rows) {
		EXPECT_EQ(sign(zul_strcmp(r.a, r.b)), r.cmp) << r.a << " " << r.b;
		EXPECT_EQ(sign(zul_strncmp(r.a, r.b, r.n)), r.ncmp) << r.a << " " << r.b << " " << r.n;
		EXPECT_EQ(sign(zul_strcasecmp(r.a, r.b)), r.casecmp) << r.a << " " << r.b;
		EXPECT_EQ(sign(zul_strncasecmp(r.a, r.b, r.n)), r.ncasecmp) << r.a << " " << r.b << " " << r.n;
	}
	// strncmp stops at an equal terminator: bytes after it are not compared.
	const char a[] = {'a', '\0', 'x'};
	const char b[] = {'a', '\0', 'y'};
	EXPECT_EQ(zul_strncmp(a, b, 3), 0);
	EXPECT_EQ(zul_strncasecmp(a, b, 3), 0);
}

TEST(ZulStrings, Searches) {
	char hay[] = "Hello World, world";
	// Ignoring case, the first hit is "World" at 6; the case-sensitive search below passes over it
	// to "world" at 13.
	EXPECT_EQ(zul_strcasestr(hay, "wORLD"), hay + 6);
	EXPECT_EQ(zul_strcasestrc(hay, "WORLD,"), hay + 6);
	EXPECT_EQ(zul_strstr(hay, "world"), hay + 13);
	EXPECT_EQ(zul_strstrc(hay, ""), hay);
	EXPECT_EQ(zul_strstrc(hay, "worlds"), nullptr);
	EXPECT_EQ(zul_strcasestrc("ab", "abc"), nullptr);
	EXPECT_EQ(zul_strchr(hay, 'o'), hay + 4);
	EXPECT_EQ(zul_strrchrc(hay, 'o'), hay + 14);
	// Searching for 0 finds the terminator itself, from either end, rather than returning null.
	EXPECT_EQ(zul_strchrc(hay, 0), hay + std::strlen(hay));
	EXPECT_EQ(zul_strrchr(hay, 0), hay + std::strlen(hay));
	EXPECT_EQ(zul_strchrc(hay, 'z'), nullptr);
	EXPECT_EQ(zul_strrchrc(hay, 'z'), nullptr);
	const char hi[] = "a\xe9";
	// The argument is 233 while the stored char may be negative, so the match only works if both
	// are brought to the same type.
	EXPECT_EQ(zul_strchrc(hi, 0xe9), hi + 1);
	EXPECT_EQ(zul_strlen(""), 0u);
	EXPECT_EQ(zul_strlen(hay), std::strlen(hay));
	// strnlen never reads beyond max.
	const char unterminated[3] = {'a', 'b', 'c'};
	EXPECT_EQ(zul_strnlen(unterminated, 3), 3u);
	EXPECT_EQ(zul_strnlen("ab", 5), 2u);
}

TEST(ZulStrings, BoundedCopies) {
	// The result is the length the full text would have had, so a result of at least size means it
	// was cut. Copying "abcdef" into 4 bytes stores "abc" and returns 6; appending "abc" to "xy"
	// in 4 bytes stores "xya" and returns 5.
	struct Row {
		const char *dst0;
		const char *src;
		size_t size;
		const char *want;
		size_t result;
	};
	// strlcpy rows (dst0 unused) and strlcat rows.
	const Row cpy[] = {{"", "abcdef", 4, "abc", 6}, {"", "ab", 4, "ab", 2}, {"", "abc", 1, "", 3}};
	for (const Row &r : cpy) {
		char buf[8];
		std::memset(buf, 'X', sizeof buf);
		EXPECT_EQ(zul_strlcpy(buf, r.src, r.size), r.result) << r.src;
		EXPECT_STREQ(buf, r.want);
		// Bytes at and beyond size must still hold the filler.
		for (size_t i = r.size; i < sizeof buf; ++i)
			EXPECT_EQ(buf[i], 'X') << r.src << " " << i;
	}
	const Row cat[] = {
	    {"xy", "abc", 4, "xya", 5}, {"xy", "abc", 8, "xyabc", 5}, {"xyz", "abc", 4, "xyz", 6}, {"", "abc", 2, "a", 3}};
	for (const Row &r : cat) {
		char buf[8];
		std::memset(buf, 'X', sizeof buf);
		std::strcpy(buf, r.dst0);
		EXPECT_EQ(zul_strlcat(buf, r.src, r.size), r.result) << r.dst0 << "+" << r.src;
		EXPECT_STREQ(buf, r.want);
		for (size_t i = r.size; i < sizeof buf; ++i)
			EXPECT_EQ(buf[i], 'X') << r.dst0 << "+" << r.src << " " << i;
	}
	// No terminator within size: nothing is written.
	char full[4] = {'a', 'b', 'c', 'd'};
	// The three bytes searched count as the destination's length, so the result is 3 + 2 = 5.
	EXPECT_EQ(zul_strlcat(full, "xy", 3), 5u);
	EXPECT_EQ(std::string(full, 4), "abcd");
	EXPECT_EQ(zul_strlcpy(nullptr, "abc", 0), 3u);

	char n[6];
	std::memset(n, 'X', sizeof n);
	EXPECT_EQ(zul_strncpy(n, "ab", 5), n);
	// The explicit length of 6 keeps the zero bytes in the comparison: two letters, three zeros of
	// padding and the untouched filler.
	EXPECT_EQ(std::string(n, 6), std::string("ab\0\0\0X", 6));
	std::memset(n, 'X', sizeof n);
	zul_strncpy(n, "abcdefgh", 5);
	// A source that fills the whole count leaves no terminator, so the filler follows the fifth
	// letter directly.
	EXPECT_EQ(std::string(n, 6), "abcdeX");
}

TEST(ZulStrings, DuplicateAndTrim) {
	uint32_t size = 0;
	char *d = zul__strdup("hello", &size, ZULM_SLEEP | ZULM_PAGE, __FILE__, __func__, __LINE__);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d, "hello");
	// The reported size includes the terminator, and the same size has to be handed to zul_free.
	EXPECT_EQ(size, 6u);
	zul_free(d, size);
	char *e = zul_strdup("");
	EXPECT_STREQ(e, "");
	zul_free(e, 1);

	// Leading space is skipped before the size counts, so " abc" with size 2 gives "a". Trailing
	// space is removed after the cut: "ab   x" with size 4 is first limited to "ab " and then
	// becomes "ab".
	struct Row {
		const char *src;
		size_t size;
		const char *want;
	};
	const Row rows[] = {
	    {"  ab\t", 8, "ab"},
	    {"   ", 8, ""},
	    {" abc", 2, "a"},
	    {"a b ", 8, "a b"},
	    {"\v\f x \r\n", 8, "x"},
	    {"abcdefgh  ", 5, "abcd"},
	    {"\xe9 ", 8, "\xe9"},
	    {"", 4, ""},
	    {"ab   x", 4, "ab"},
	};
	for (const Row &r : rows) {
		char buf[16];
		std::memset(buf, 'X', sizeof buf);
		EXPECT_EQ(zul_strtrim(r.src, buf, r.size), buf);
		EXPECT_STREQ(buf, r.want) << "[" << r.src << "] " << r.size;
		for (size_t i = r.size; i < sizeof buf; ++i)
			EXPECT_EQ(buf[i], 'X');
	}
	char buf[4] = "zz";
	// A null source yields an empty string from elsewhere; the next line shows that the caller's
	// buffer is not touched.
	EXPECT_STREQ(zul_strtrim(nullptr, buf, sizeof buf), "");
	EXPECT_STREQ(buf, "zz");
	EXPECT_STREQ(zul_strtrim("a", nullptr, 4), "");
}

// ---------------------------------------------------------------------------
// Numbers

constexpr int kInval = ZULN_INVAL;

TEST(ZulNumbers, Strto32) {
	// The K rows sit on the limits: 2097151 * 1024 still fits, 2097152 * 1024 is 2^31 and fits
	// only when negative. A zero with a unit is refused although plain "0" is accepted. "08" in
	// base 0 is read as octal, stops at the 8 and fails on the leftover, and "7KB" fails because
	// only one suffix letter is taken.
	struct Row {
		const char *text;
		int base;
		int rc;
		int32_t value; // checked on success
	};
	const Row rows[] = {
	    {"10K", 0, 0, 10240},
	    {"2097151K", 0, 0, 2097151 * 1024},
	    {"2097152K", 0, kInval, 0},
	    {"-2097152K", 0, 0, INT32_MIN},
	    {"-2097153K", 0, kInval, 0},
	    {"0K", 0, kInval, 0},
	    {"12 ", 0, kInval, 0},
	    {"", 0, kInval, 0},
	    {"2147483647", 0, 0, INT32_MAX},
	    {"2147483648", 0, kInval, 0},
	    {"-2147483648", 0, 0, INT32_MIN},
	    {"-2147483649", 0, kInval, 0},
	    {"99999999999999999999999", 10, kInval, 0},
	    {"0x10", 0, 0, 16},
	    {"010", 0, 0, 8},
	    {"010", 10, 0, 10},
	    {"08", 0, kInval, 0},
	    {"  -42", 10, 0, -42},
	    {"+7", 10, 0, 7},
	    {"7b", 10, 0, 7},
	    {"7KB", 10, kInval, 0},
	    {"7x", 10, kInval, 0},
	    {"2M", 10, 0, 2 << 20},
	    {"1g", 10, 0, 1 << 30},
	    {"2G", 10, kInval, 0},
	    {"ff", 16, 0, 255},
	    {"FF", 16, 0, 255},
	    {"0x", 0, kInval, 0},
	    {"x", 0, kInval, 0},
	    {"-", 0, kInval, 0},
	    {"z", 36, 0, 35},
	    {"12", 2, kInval, 0},
	    {"101", 2, 0, 5},
	    {"0", 0, 0, 0},
	    {"-0", 0, 0, 0},
	};
	for (const Row &r : rows) {
		int32_t v = 12345;
		EXPECT_EQ(zul_strto32(r.text, r.base, &v), r.rc) << "[" << r.text << "] base " << r.base;
		if (r.rc == 0) {
			EXPECT_EQ(v, r.value) << "[" << r.text << "]";
		}
	}
	// The scanned value is stored even when the check fails.
	int32_t v = 0;
	EXPECT_EQ(zul_strto32("12 ", 10, &v), kInval);
	EXPECT_EQ(v, 12);
	EXPECT_EQ(zul_strto32("2147483648", 10, &v), kInval);
	EXPECT_EQ(v, INT32_MAX);
	// The number is in range but its product with 1024 is not, so what stays stored is the count
	// before scaling.
	EXPECT_EQ(zul_strto32("2097152K", 10, &v), kInval);
	EXPECT_EQ(v, 2097152);
}

TEST(ZulNumbers, Strto64AndU64) {
	// In base 16 the E is a digit, so "1E" is 30; in base 0 it is a unit, giving 2^60. 16384P is
	// 2^14 * 2^50 = 2^64, one past the largest value. "-1" wraps to UINT64_MAX, but "-1K" then
	// overflows when it is scaled.
	struct Row {
		const char *text;
		int base;
		int rc;
		uint64_t value;
	};
	const Row u[] = {
	    {"1E", 0, 0, uint64_t{1} << 60},
	    {"1E", 16, 0, 30},
	    {"1e", 0, 0, uint64_t{1} << 60},
	    {"0x1B", 0, 0, 27},
	    {"16383P", 0, 0, uint64_t{16383} << 50},
	    {"16384P", 0, kInval, 0},
	    {"18014398509481983K", 10, 0, uint64_t{18014398509481983} * 1024},
	    {"18014398509481984K", 10, kInval, 0},
	    {"18446744073709551615", 10, 0, UINT64_MAX},
	    {"18446744073709551616", 10, kInval, 0},
	    {"-1", 10, 0, UINT64_MAX},
	    {"-1K", 10, kInval, 0},
	    {"ffffffffffffffff", 16, 0, UINT64_MAX},
	    {"10000000000000000", 16, kInval, 0},
	    {"4096b", 10, 0, 4096},
	};
	for (const Row &r : u) {
		uint64_t v = 777;
		EXPECT_EQ(zul_strtou64(r.text, r.base, &v), r.rc) << "[" << r.text << "] base " << r.base;
		if (r.rc == 0) {
			EXPECT_EQ(v, r.value) << "[" << r.text << "]";
		}
	}
	struct SRow {
		const char *text;
		int rc;
		int64_t value;
	};
	// 9007199254740992 is 2^53, so with K it is 2^63: too large when positive, exactly INT64_MIN
	// when negative. The same holds for 8E and -8E.
	const SRow s[] = {
	    {"9223372036854775807", 0, INT64_MAX},
	    {"9223372036854775808", kInval, 0},
	    {"-9223372036854775808", 0, INT64_MIN},
	    {"-9223372036854775809", kInval, 0},
	    {"9007199254740991K", 0, int64_t{9007199254740991} * 1024},
	    {"9007199254740992K", kInval, 0},
	    {"-9007199254740992K", 0, INT64_MIN},
	    {"-9007199254740993K", kInval, 0},
	    {"-8E", 0, INT64_MIN},
	    {"7E", 0, int64_t{7} << 60},
	    {"8E", kInval, 0},
	    {"-3T", 0, -(int64_t{3} << 40)},
	};
	for (const SRow &r : s) {
		int64_t v = 777;
		EXPECT_EQ(zul_strto64(r.text, 0, &v), r.rc) << "[" << r.text << "]";
		if (r.rc == 0) {
			EXPECT_EQ(v, r.value) << "[" << r.text << "]";
		}
	}
}

TEST(ZulNumbers, Strtou32StoresOnlyOnSuccess) {
	struct Row {
		const char *text;
		int rc;
		uint32_t value;
	};
	const Row rows[] = {{"4294967295", 0, UINT32_MAX}, {"4294967296", kInval, 0}, {"4G", kInval, 0},
	    {"3G", 0, 3221225472u}, {"-1", kInval, 0}, {"abc", kInval, 0}};
	for (const Row &r : rows) {
		uint32_t v = 4242;
		EXPECT_EQ(zul_strtou32(r.text, 0, &v), r.rc) << r.text;
		// The start value 4242 must survive a failure, unlike with zul_strto32, which stores what
		// it scanned. "-1" is refused here, while zul_strtou64 wraps it.
		EXPECT_EQ(v, r.rc == 0 ? r.value : 4242u) << r.text;
	}
}

TEST(ZulNumbers, ScannersReportTheEnd) {
	// The end is an offset from the start of the text. With no digits it is 0, even after skipped
	// spaces, and a "0x" without a hex digit counts as no number at all. In the three overflow
	// rows the value is UINT64_MAX and the end is the last character of the text, for example 19
	// for twenty nines.
	struct Row {
		const char *text;
		int base;
		uint64_t value;
		ptrdiff_t end;
	};
	const Row rows[] = {
	    {"  12abc", 10, 12, 4},
	    {"xyz", 10, 0, 0},
	    {"   ", 10, 0, 0},
	    {"", 10, 0, 0},
	    {"0x", 16, 0, 0},
	    {"0xg", 0, 0, 0},
	    {"0x1g", 0, 1, 3},
	    {"-5 ", 10, uint64_t(0) - 5, 2},
	    {"99999999999999999999", 10, UINT64_MAX, 19},
	    {"99999999999999999999z", 10, UINT64_MAX, 20},
	    {"-99999999999999999999", 10, UINT64_MAX, 20},
	    {"777", 8, 511, 3},
	    {"789", 8, 7, 1},
	};
	for (const Row &r : rows) {
		char *end = nullptr;
		EXPECT_EQ(_zul_strtou64(r.text, &end, r.base), r.value) << "[" << r.text << "]";
		EXPECT_EQ(end - r.text, r.end) << "[" << r.text << "]";
	}
	char *end = nullptr;
	EXPECT_EQ(_zul_strto64("-99999999999999999999", &end, 10), INT64_MIN);
	EXPECT_EQ(_zul_strto64("99999999999999999999", &end, 10), INT64_MAX);
	EXPECT_EQ(_zul_strto32("-3000000000", &end, 10), INT32_MIN);
	EXPECT_EQ(_zul_strto32("3000000000", &end, 10), INT32_MAX);
	EXPECT_EQ(_zul_strto32("-12", &end, 10), -12);
	EXPECT_EQ(_zul_strto32("7", nullptr, 10), 7);
}

TEST(ZulNumbers, ParsersIgnoreTheLocale) {
	// Whatever locale is set (a decimal-comma one when installed), the
	// parsers and classes answer the same.
	const char *names[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.ISO-8859-1", "C.UTF-8"};
	const char *set = nullptr;
	for (const char *n : names)
		if ((set = std::setlocale(LC_ALL, n)) != nullptr)
			break;
	// A null result means that none of the names could be set, and the check would then prove
	// nothing.
	if (set == nullptr)
		GTEST_SKIP() << "no locale other than C is installed";
	int64_t v = 0;
	EXPECT_EQ(zul_strto64(" 1234", 10, &v), 0);
	EXPECT_EQ(v, 1234);
	// The dot groups thousands in German, yet the parser stops at it and fails on the leftover
	// ".234".
	EXPECT_EQ(zul_strto64("1.234", 10, &v), kInval);
	EXPECT_FALSE(zul_isalpha(0xe9));
	EXPECT_FALSE(zul_isspace(0xa0));
	EXPECT_EQ(zul_strcasecmp("\xc9", "\xe9") != 0, true);
	// The locale belongs to the process, so later tests would otherwise run under the one chosen
	// here.
	std::setlocale(LC_ALL, "C");
}

TEST(ZulNumbers, BytesToUnits) {
	// The value is divided by 1024 until it is below 10000 and rounded to the nearest unit: 10752
	// is 10.5K and gives 11, while 10751 gives 10. 5 * 2^40 stops at 5120G because that is already
	// below 10000.
	struct Row {
		uint64_t value;
		uint16_t n;
		const char *unit;
	};
	const Row rows[] = {
	    {0, 0, ""},
	    {1536, 1536, ""},
	    {9999, 9999, ""},
	    {10000, 10, "K"},
	    {10240, 10, "K"},
	    {10752, 11, "K"},
	    {10751, 10, "K"},
	    {uint64_t{9999} << 10, 9999, "K"},
	    {uint64_t{10239} << 10, 10, "M"},
	    {uint64_t{10240} << 10, 10, "M"},
	    {uint64_t{5} << 40, 5120, "G"},
	    {UINT64_MAX, 16, "E"},
	};
	for (const Row &r : rows) {
		const char *unit = nullptr;
		EXPECT_EQ(zul_bytes2units(r.value, &unit), r.n) << r.value;
		EXPECT_STREQ(unit, r.unit) << r.value;
	}
}

} // namespace
