// Timestamps: exported layout, ISO 8601 and RFC 1123 texts, parsing of bad
// input, calendar arithmetic checked against the platform's calendar.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zul/zul_base.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"
#include "zul/zul_time.h"

namespace {

// Packs fields by the documented bit layout, independently of the library.
zultimestamp TS(uint32_t flags, uint32_t y, uint32_t mo, uint32_t d, uint32_t h = 0, uint32_t mi = 0, uint32_t s = 0,
    uint32_t ms = 0) {
	zultimestamp t{};
	// The year starts at bit 8 and the month at bit 21, which leaves 13 bits for the year and a
	// largest value of 8191. Nothing is masked, so a field that is too wide would spill into its
	// neighbour.
	t.zt_word0 = flags | (y << 8) | (mo << 21);
	// The day has 12 bits, up to 4095, because durations count days. Hour and minute have 5 and 6
	// bits, so tests can also pack invalid values such as hour 24 or minute 60.
	t.zt_word1 = d | (h << 12) | (mi << 17) | (s << 23);
	t.zt_word2 = static_cast<uint16_t>(ms);
	return t;
}
constexpr uint32_t DUR = ZULTS_FLAG_DURATION;
constexpr uint32_t LOC = ZULTS_FLAG_LOCAL;

std::string str(const zultimestamp &t) {
	char buf[ZULTS_STRING_SIZE];
	// The function returns the caller's buffer, and the return below copies it into a string
	// before the buffer goes out of scope.
	EXPECT_EQ(zultimestamp_string(&t, buf, sizeof buf), buf);
	return buf;
}

// A chain that is released with the test; messages() lists its notices
// oldest first.
struct Chain {
	zul_iop *iop = zul_iop_alloc();
	~Chain() { zul_iop_release(&iop); }
	std::vector<std::string> messages() const {
		std::vector<std::string> out;
		zul_iop_walknotices(
		    iop,
		    [](zul_notice *n, void *ctx, int) {
			    auto *v = static_cast<std::vector<std::string> *>(ctx);
			    // The walk runs from the newest notice to the oldest, so putting each one in front
			    // turns the order round. A failure's cause then comes before the notices of its
			    // callers.
			    v->insert(v->begin(), zul_notice_get_message(n));
		    },
		    &out, 0);
		return out;
	}
};

// Parses text from an allocation of exactly its size, so that any read past
// the terminator is an address-sanitizer failure.
int parse(zul_iop *iop, const std::string &text, zultimestamp *ts) {
	std::unique_ptr<char[]> exact(new char[text.size() + 1]);
	std::memcpy(exact.get(), text.c_str(), text.size() + 1);
	return zultimestamp_fromstring(iop, exact.get(), ts);
}

// For texts that must be valid. A refusal is recorded as a failure of the calling test, which then
// goes on with whatever the timestamp holds.
zultimestamp parsed(const std::string &text) {
	zultimestamp t{};
	EXPECT_EQ(parse(nullptr, text, &t), 0) << text;
	return t;
}

TEST(TimestampLayout, ExportedConstantsAndWords) {
	// 8191-12-31T23:59:59.999, word by word.
	EXPECT_EQ(zultimestamp_infinity.zt_word0, (8191u << 8) | (12u << 21));
	EXPECT_EQ(zultimestamp_infinity.zt_word1, 31u | (23u << 12) | (59u << 17) | (59u << 23));
	EXPECT_EQ(zultimestamp_infinity.zt_word2, 999u);
	EXPECT_EQ(zultimestamp_zero.zt_word0, 0u);
	EXPECT_EQ(zultimestamp_zero.zt_word1, 0u);
	EXPECT_EQ(zultimestamp_zero.zt_word2, 0u);
	// Only the duration flag, bit 0, tells this constant from zultimestamp_zero.
	EXPECT_EQ(zultimestamp_zero_duration.zt_word0, 1u);
	EXPECT_EQ(zultimestamp_zero_duration.zt_word1, 0u);

	// Parsing stores the fields at their documented bits.
	zultimestamp t = parsed("2020-01-02T03:04:05.678Z");
	EXPECT_EQ(t.zt_word0, (2020u << 8) | (1u << 21));
	EXPECT_EQ(t.zt_word1, 2u | (3u << 12) | (4u << 17) | (5u << 23));
	EXPECT_EQ(t.zt_word2, 678u);

	EXPECT_EQ(str(zultimestamp_infinity), "8191-12-31T23:59:59.999Z");
	EXPECT_EQ(str(zultimestamp_zero), "0000-00-00T00:00:00Z");
	EXPECT_EQ(str(zultimestamp_zero_duration), "P");
	// The all-zero timestamp is accepted although its month and day are 0; other dates with month
	// 0 are refused, as the Validate test shows.
	EXPECT_EQ(zultimestamp_validate(&zultimestamp_zero, nullptr), 0);
	EXPECT_EQ(zultimestamp_validate(&zultimestamp_infinity, nullptr), 0);
}

TEST(TimestampText, WritesIsoForms) {
	// Absolute texts show milliseconds only when they are not 0, and the local flag drops the Z.
	// Durations leave out zero fields and write the T only before a time field, so a duration of
	// nothing is a bare "P".
	const struct {
		zultimestamp ts;
		const char *text;
	} cases[] = {
	    {TS(0, 2020, 1, 2, 3, 4, 5), "2020-01-02T03:04:05Z"},
	    {TS(LOC, 2020, 1, 2, 3, 4, 5), "2020-01-02T03:04:05"},
	    {TS(0, 2020, 1, 2, 3, 4, 5, 7), "2020-01-02T03:04:05.007Z"},
	    {TS(LOC, 999, 12, 31, 23, 59, 59, 999), "0999-12-31T23:59:59.999"},
	    {TS(DUR, 1, 2, 3), "P1Y2M3D"},
	    {TS(DUR, 0, 0, 0, 1, 30), "PT1H30M"},
	    {TS(DUR, 0, 0, 0, 0, 0, 5), "PT5S"},
	    {TS(DUR, 0, 0, 0, 0, 7, 5), "PT7M5S"},
	    {TS(DUR, 0, 0, 1, 1, 0, 5), "P1DT1H5S"},
	    {TS(DUR, 0, 0, 4095, 0, 0, 0, 500), "P4095D"}, // no milliseconds
	    {TS(DUR | LOC, 0, 0, 0), "P"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(str(c.ts), c.text);

	// Cut to the buffer, always terminated; null arguments write nothing.
	char small[5] = "zzzz";
	zultimestamp t = TS(0, 2020, 1, 2);
	EXPECT_EQ(zultimestamp_string(&t, small, sizeof small), small);
	// Five bytes hold the four digits of the year and the terminator.
	EXPECT_STREQ(small, "2020");
	EXPECT_EQ(zultimestamp_string(nullptr, small, sizeof small), nullptr);
	EXPECT_EQ(zultimestamp_string(&t, nullptr, 10), nullptr);
}

TEST(TimestampText, ReadsAbsoluteTexts) {
	// Time, seconds and milliseconds may each be missing and then count as 0. Text after the
	// milliseconds is ignored, so "+02:00" does not shift the time. The form without separators is
	// accepted too.
	const struct {
		const char *text;
		const char *written;
	} ok[] = {
	    {"2020-01-02", "2020-01-02T00:00:00Z"},
	    {"2020-01-02T", "2020-01-02T00:00:00Z"},
	    {"2020-01-02 03:04", "2020-01-02T03:04:00Z"},
	    {"2020-01-02T03:04Z", "2020-01-02T03:04:00Z"},
	    {"2020-01-02T03:04:05Z", "2020-01-02T03:04:05Z"},
	    {"2020-01-02T03:04:05", "2020-01-02T03:04:05Z"}, // always UTC
	    {"2020-01-02T03:04:05.678Z", "2020-01-02T03:04:05.678Z"},
	    {"2020-01-02T03:04:05.678+02:00 and more", "2020-01-02T03:04:05.678Z"},
	    {"20200102T030405", "2020-01-02T03:04:05Z"},
	    {"0000-00-00", "0000-00-00T00:00:00Z"},
	    {"8191-12-31T23:59:59.999Z", "8191-12-31T23:59:59.999Z"},
	};
	for (const auto &c : ok)
		EXPECT_EQ(str(parsed(c.text)), c.written) << c.text;
}

TEST(TimestampText, RefusesBadAbsoluteTexts) {
	// Each field is first held against a fixed limit, which is why day 32 is reported by number.
	// 2020-02-30 passes that limit and is refused only by the check of the finished date, whose
	// message shows the whole timestamp.
	const struct {
		const char *text;
		int rc;
		const char *message;
	} bad[] = {
	    {"2020-02-30", ZULN_INVAL, "invalid day of the month (2020-02-30T00:00:00Z)"},
	    {"2019-02-29", ZULN_INVAL, "invalid day of the month (2019-02-29T00:00:00Z)"},
	    {"2020-13-01", ZULN_INVAL, "month 13 exceeds range limit"},
	    {"8192-01-01", ZULN_INVAL, "year 8192 exceeds range limit"},
	    {"2020-01-32", ZULN_INVAL, "day 32 exceeds range limit"},
	    {"2020-01-02T24:00", ZULN_INVAL, "hour 24 exceeds range limit"},
	    {"2020-01-02T23:60", ZULN_INVAL, "minute 60 exceeds range limit"},
	    {"2020-01-02T23:59:60", ZULN_INVAL, "second 60 exceeds range limit"},
	    {"2020", ZULN_INVAL, "invalid date '2020'; expected ISO8601"},
	    {"2020-01", ZULN_INVAL, "invalid date '2020-01'; expected ISO8601"},
	    {"2020-01-0", ZULN_INVAL, "invalid date '2020-01-0'; expected ISO8601"},
	    {"2020-01-02T03", ZULN_INVAL, "invalid date '2020-01-02T03'; expected ISO8601"},
	    {"2020-01-02T03:04:05.6", ZULN_INVAL, "invalid date '2020-01-02T03:04:05.6'; expected ISO8601"},
	    {"2020-0a-01", ZULN_INVAL, "invalid date '2020-0a-01'; expected ISO8601"},
	    {"2020-01-02Tab:00", ZULN_INVAL, "invalid date '2020-01-02Tab:00'; expected ISO8601"},
	    {"", ZULN_INVAL, "invalid date ''; expected ISO8601"},
	    {"yesterday", ZULN_INVAL, "invalid date 'yesterday'; expected ISO8601"},
	};
	for (const auto &c : bad) {
		Chain ch;
		zultimestamp t = TS(0, 1, 1, 1);
		EXPECT_EQ(parse(ch.iop, c.text, &t), c.rc) << c.text;
		// Comparing the whole list also proves that exactly one notice was added.
		EXPECT_EQ(ch.messages(), std::vector<std::string>{c.message}) << c.text;
	}
	Chain ch;
	EXPECT_EQ(zultimestamp_fromstring(ch.iop, "2020-01-01", nullptr), ZULN_INVALARG);
	EXPECT_EQ(ch.messages(), std::vector<std::string>{"timestamp return pointer is null"});
}

TEST(TimestampText, ReadsDurations) {
	// Too large counts carry upwards: PT90M becomes 1 hour 30 minutes, P14M 1 year 2 months, and
	// PT3661S one of each time unit. Weeks turn into days, but days do not carry into months, so
	// P4095D stays as it is. M means months before the T and minutes after it, and the units may
	// come in any order.
	const struct {
		const char *text;
		const char *written;
	} ok[] = {
	    {"P", "P"},
	    {"PD", "P"},
	    {"P1M", "P1M"},
	    {"PT1M", "PT1M"},
	    {"PT90M", "PT1H30M"},
	    {"P14M", "P1Y2M"},
	    {"P2W", "P14D"},
	    {"P3D1Y", "P1Y3D"},
	    {"PT36H", "P1DT12H"},
	    {"PT3661S", "PT1H1M1S"},
	    {"P1Y2M3DT4H5M6S", "P1Y2M3DT4H5M6S"},
	    {"P1DT1HT1M", "P1DT1H1M"},
	    {"P4095D", "P4095D"},
	};
	for (const auto &c : ok) {
		zultimestamp t = parsed(c.text);
		// The flag is checked on its own, since the text alone would not say why it was written as
		// a duration.
		EXPECT_TRUE(zultimestamp_isduration(&t)) << c.text;
		EXPECT_EQ(str(t), c.written) << c.text;
	}
}

TEST(TimestampText, RefusesBadDurations) {
	// The day limit applies after weeks are converted, so P600W fails as 4200 days. A T needs
	// something after it and a count needs a known unit; breaking those rules adds no notice of
	// its own.
	const struct {
		const char *text;
		const char *specific; // null: only the closing notice
	} bad[] = {
	    {"P1H", "unit 'H' before 'T'"},
	    {"P1S", "unit 'S' before 'T'"},
	    {"P1Y1Y", "duplicate unit 'Y'"},
	    {"PT1M2M", "duplicate unit 'M'"},
	    {"P9000Y", "year 9000 > 8191"},
	    {"P4096D", "bad days: 4096 > 4095"},
	    {"P600W", "bad days: 4200 > 4095"},
	    {"P99999999999D", "zul_strto32() failed"},
	    {"PT-1M", "negative count -1"},
	    {"PT", nullptr},
	    {"P1DT", nullptr},
	    {"P1", nullptr},
	    {"P1X", nullptr},
	};
	for (const auto &c : bad) {
		Chain ch;
		zultimestamp t{};
		EXPECT_EQ(parse(ch.iop, c.text, &t), ZULN_INVAL) << c.text;
		std::vector<std::string> want;
		if (c.specific)
			want.push_back(c.specific);
		// The specific cause was added first, and the closing notice quotes the whole text after
		// it.
		want.push_back(std::string("invalid duration '") + c.text + "'; expected ISO8601 periodic");
		EXPECT_EQ(ch.messages(), want) << c.text;
	}
}

TEST(TimestampCheck, Validate) {
	// 2000 is a leap year because it divides by 400; 1900 is not. Month 13 is reported as a bad
	// month, but month 0 as a bad day, since no day fits it. A duration may hold 4095 days in any
	// month, yet its hour, minute and second keep their clock limits.
	const struct {
		zultimestamp ts;
		int rc;
		const char *message;
	} cases[] = {
	    {TS(0, 2020, 2, 29), 0, nullptr},
	    {TS(0, 2000, 2, 29), 0, nullptr},
	    {TS(0, 1900, 2, 29), ZULN_INVAL, "invalid day of the month (1900-02-29T00:00:00Z)"},
	    {TS(0, 2020, 4, 31), ZULN_INVAL, "invalid day of the month (2020-04-31T00:00:00Z)"},
	    {TS(0, 2020, 0, 1), ZULN_INVAL, "invalid day of the month (2020-00-01T00:00:00Z)"},
	    {TS(0, 2020, 13, 0), ZULN_INVAL, "invalid month (2020-13-00T00:00:00Z)"},
	    {TS(LOC, 2020, 1, 1, 24), ZULN_INVAL, "invalid hour (2020-01-01T24:00:00)"},
	    {TS(0, 2020, 1, 1, 0, 60), ZULN_INVAL, "invalid minute (2020-01-01T00:60:00Z)"},
	    {TS(0, 2020, 1, 1, 0, 0, 60), ZULN_INVAL, "invalid second (2020-01-01T00:00:60Z)"},
	    {TS(0, 2020, 1, 1, 0, 0, 0, 1000), ZULN_INVAL, "invalid millisecond (2020-01-01T00:00:00.1000Z)"},
	    {TS(DUR, 0, 11, 4095, 23, 59, 59), 0, nullptr}, // a duration's days are a count
	    {TS(DUR, 0, 0, 0, 24), ZULN_INVAL, "invalid hour (PT24H)"},
	};
	for (const auto &c : cases) {
		Chain ch;
		EXPECT_EQ(zultimestamp_validate(&c.ts, ch.iop), c.rc) << str(c.ts);
		// Rows without a message expect an empty chain, so a valid timestamp must not leave a
		// notice.
		std::vector<std::string> want;
		if (c.message)
			want.push_back(c.message);
		EXPECT_EQ(ch.messages(), want);
	}
	Chain ch;
	EXPECT_EQ(zultimestamp_validate(nullptr, ch.iop), ZULN_INVALARG);
	EXPECT_EQ(ch.messages(), std::vector<std::string>{"timestamp is null"});
}

TEST(TimestampCheck, CompareIgnoresFlags) {
	// Fields are weighed from year down to millisecond: 1 second beats 999 milliseconds, and the
	// first day of 2021 beats the last millisecond of 2020. A duration equals an absolute time
	// with the same fields.
	const struct {
		zultimestamp a, b;
		int sign;
	} cases[] = {
	    {TS(0, 2020, 1, 2, 3, 4, 5, 6), TS(LOC, 2020, 1, 2, 3, 4, 5, 6), 0},
	    {TS(DUR, 2020, 1, 2), TS(0, 2020, 1, 2), 0},
	    {TS(0, 2021, 1, 1), TS(0, 2020, 12, 31, 23, 59, 59, 999), 1},
	    {TS(0, 2020, 1, 1, 0, 0, 0, 1), TS(0, 2020, 1, 1, 0, 0, 0, 2), -1},
	    {TS(0, 2020, 1, 1, 0, 0, 1), TS(0, 2020, 1, 1, 0, 0, 0, 999), 1},
	};
	for (const auto &c : cases) {
		int32_t r = zultimestamp_cmp(&c.a, &c.b);
		EXPECT_EQ((r > 0) - (r < 0), c.sign) << str(c.a) << " vs " << str(c.b);
	}
	// The exact value is checked here: the years differ, so the result is 8191 - 0. The rows above
	// check only the sign.
	EXPECT_EQ(zultimestamp_cmp(&zultimestamp_infinity, &zultimestamp_zero), 8191);
}

TEST(TimestampNames, WeekdayMonthAndRfc1123) {
	// Weekdays count from Monday as 0, so Thursday is 3. They start at 14 September 1752, the
	// first Gregorian day in Britain; earlier dates, durations and bad months give -1. The text is
	// still written then, with the missing name left empty, as in ", 01  2020" for month 13. It
	// ends in GMT even for a local timestamp, with no conversion.
	const struct {
		zultimestamp ts;
		int wday;
		const char *rfc;
	} cases[] = {
	    {TS(0, 2020, 1, 2, 3, 4, 5, 678), 3, "Thu, 02 Jan 2020 03:04:05 GMT"},
	    {TS(0, 2020, 12, 25), 4, "Fri, 25 Dec 2020 00:00:00 GMT"},
	    {TS(LOC, 2000, 2, 29, 23, 1, 2), 1, "Tue, 29 Feb 2000 23:01:02 GMT"},
	    {TS(0, 1752, 9, 14), 3, "Thu, 14 Sep 1752 00:00:00 GMT"},
	    {TS(0, 1752, 9, 13), -1, ", 13 Sep 1752 00:00:00 GMT"},
	    {TS(0, 1752, 8, 31), -1, ", 31 Aug 1752 00:00:00 GMT"},
	    {TS(0, 1700, 1, 1), -1, ", 01 Jan 1700 00:00:00 GMT"},
	    {TS(0, 2020, 13, 1), -1, ", 01  2020 00:00:00 GMT"},
	    {TS(DUR, 2020, 1, 1), -1, ", 01 Jan 2020 00:00:00 GMT"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(zultimestamp_ndayofweek(&c.ts), c.wday) << str(c.ts);
		char *text = nullptr;
		uint32_t len = 0;
		ASSERT_EQ(zultimestamp_torfc1123date(&c.ts, &text, &len), 0);
		EXPECT_STREQ(text, c.rfc);
		// The length counts the terminator and is also the size that zul_free needs.
		EXPECT_EQ(len, std::strlen(c.rfc) + 1);
		zul_free(text, len);
	}
	zultimestamp t = TS(0, 2020, 12, 25);
	EXPECT_STREQ(zultimestamp_dayofweek(&t), "Fri");
	EXPECT_STREQ(zultimestamp_monthstring(&t), "Dec");
	t = TS(0, 2020, 0, 1);
	EXPECT_STREQ(zultimestamp_dayofweek(&t), "");
	EXPECT_STREQ(zultimestamp_monthstring(&t), "");
	EXPECT_STREQ(zultimestamp_monthstring(nullptr), "");
	EXPECT_EQ(zultimestamp_ndayofweek(nullptr), -1);
	char *text = nullptr;
	EXPECT_EQ(zultimestamp_torfc1123date(nullptr, &text, nullptr), ZULN_INVAL);
	// A failed call leaves the output pointer null, so there is nothing to free.
	EXPECT_EQ(text, nullptr);
}

TEST(TimestampNames, WeekdayMatchesPlatformCalendar) {
	// Every day of 1753 to 2200 against the platform's own calendar.
	struct tm tm {};
	// tm_year counts from 1900, so this is -147, and timegm gives a negative time for it.
	tm.tm_year = 1753 - 1900;
	tm.tm_mon = 0;
	tm.tm_mday = 1;
	time_t t = timegm(&tm);
	// Times here are UTC, with no daylight saving, so 86400 seconds is one calendar day at each
	// step.
	for (int i = 0; i < 163000; i++, t += 86400) {
		struct tm d;
		ASSERT_NE(gmtime_r(&t, &d), nullptr);
		if (d.tm_year + 1900 > 2200)
			break;
		zultimestamp ts = TS(0, static_cast<uint32_t>(d.tm_year + 1900), static_cast<uint32_t>(d.tm_mon + 1),
		    static_cast<uint32_t>(d.tm_mday));
		// The platform counts from Sunday as 0 and the library from Monday. Adding 6 modulo 7
		// converts: Thursday goes from 4 to 3 and Sunday from 0 to 6.
		ASSERT_EQ(zultimestamp_ndayofweek(&ts), (d.tm_wday + 6) % 7) << str(ts);
	}
}

// Seconds since the epoch of an absolute UTC timestamp, by the platform.
int64_t epoch_of(const zultimestamp &t) {
	// The year is taken from 1900 and the month from 0, as struct tm expects. timegm reads the
	// fields as UTC, so a TZ set by another test does not change the result. Milliseconds and
	// flags are dropped.
	struct tm tm {};
	tm.tm_year = static_cast<int>(ZULTS_YEAR(&t)) - 1900;
	tm.tm_mon = static_cast<int>(ZULTS_MONTH(&t)) - 1;
	tm.tm_mday = static_cast<int>(ZULTS_DAY(&t));
	tm.tm_hour = static_cast<int>(ZULTS_HOUR(&t));
	tm.tm_min = static_cast<int>(ZULTS_MINUTE(&t));
	tm.tm_sec = static_cast<int>(ZULTS_SECOND(&t));
	return timegm(&tm);
}

// The reverse of epoch_of, with milliseconds at 0. The flags are only stored and do not shift the
// time.
zultimestamp from_epoch(int64_t secs, uint32_t flags = 0) {
	time_t tt = static_cast<time_t>(secs);
	struct tm d;
	gmtime_r(&tt, &d);
	return TS(flags, static_cast<uint32_t>(d.tm_year + 1900), static_cast<uint32_t>(d.tm_mon + 1),
	    static_cast<uint32_t>(d.tm_mday), static_cast<uint32_t>(d.tm_hour), static_cast<uint32_t>(d.tm_min),
	    static_cast<uint32_t>(d.tm_sec));
}

TEST(TimestampArithmetic, AddSecondsTable) {
	// The rows cross the ends of months and years, leap day included. Adding 0 seconds keeps the
	// 250 milliseconds, while a negative shift loses them.
	const struct {
		const char *start;
		int64_t seconds;
		const char *result;
	} cases[] = {
	    {"2020-12-31T23:59:59Z", 1, "2021-01-01T00:00:00Z"}, {"2019-11-30T00:00:00Z", 86400, "2019-12-01T00:00:00Z"},
	    {"2020-01-31T00:00:00Z", 86400, "2020-02-01T00:00:00Z"},
	    {"2020-02-28T12:00:00Z", 86400, "2020-02-29T12:00:00Z"},
	    {"2020-01-01T00:00:00.250Z", 0, "2020-01-01T00:00:00.250Z"},
	    {"2020-03-01T00:00:00Z", -1, "2020-02-29T23:59:59Z"}, {"2021-01-01T00:00:00Z", -1, "2020-12-31T23:59:59Z"},
	    {"2020-01-01T00:00:00Z", -365 * 86400, "2019-01-01T00:00:00Z"},
	    {"2020-01-01T00:00:00.250Z", -60, "2019-12-31T23:59:00Z"}, // absolute UTC, ms 0
	};
	for (const auto &c : cases) {
		zultimestamp t = parsed(c.start), out{};
		ASSERT_EQ(zultimestamp_addseconds(nullptr, &t, c.seconds, &out), 0) << c.start;
		EXPECT_EQ(str(out), c.result) << c.start << " + " << c.seconds;
	}

	// Positive additions keep the flags; negative ones give absolute UTC.
	zultimestamp local = TS(LOC, 2020, 1, 1, 12), out{};
	ASSERT_EQ(zultimestamp_addseconds(nullptr, &local, 1, &out), 0);
	EXPECT_EQ(str(out), "2020-01-01T12:00:01");
	ASSERT_EQ(zultimestamp_addseconds(nullptr, &local, -1, &out), 0);
	EXPECT_EQ(str(out), "2020-01-01T11:59:59Z");
}

TEST(TimestampArithmetic, AddSecondsLimits) {
	zultimestamp t = TS(0, 2020, 1, 1), out{};
	{
		Chain ch;
		// The seconds are turned into days and added to the day of the month, so 4095 days on top
		// of day 1 make 4096, one more than the day field can hold.
		EXPECT_EQ(zultimestamp_addseconds(ch.iop, &t, INT64_C(4095) * 86400, &out), ZULN_INVAL);
		EXPECT_EQ(
		    ch.messages(), (std::vector<std::string>{"bad days: 4096 > 4095", "failed to add seconds to timestamp"}));
	}
	{
		Chain ch;
		EXPECT_EQ(zultimestamp_addseconds(ch.iop, &t, INT64_MAX, &out), ZULN_INVAL);
	}
	// INT64_MIN has no positive counterpart in 64 bits, so it has to be refused without simply
	// being negated.
	for (int64_t s : {INT64_C(-4096) * 86400, INT64_MIN}) {
		Chain ch;
		EXPECT_EQ(zultimestamp_addseconds(ch.iop, &t, s, &out), ZULN_INVAL);
		ASSERT_EQ(ch.messages().size(), 1u);
		// The day count in the message differs between the two shifts, so only its start is
		// compared.
		EXPECT_EQ(ch.messages()[0].rfind("bad days: ", 0), 0u);
	}
	{
		// Past year 8191 and before year 0.
		Chain ch;
		zultimestamp end = TS(0, 8191, 12, 31, 23, 59, 59);
		EXPECT_EQ(zultimestamp_addseconds(ch.iop, &end, 1, &out), ZULN_INVAL);
		// The first message is the oldest one, which names the cause.
		EXPECT_EQ(ch.messages().front(), "8192 > 8191");
		zultimestamp start = TS(0, 0, 1, 1);
		EXPECT_EQ(zultimestamp_addseconds(nullptr, &start, -1, &out), ZULN_INVAL);
	}
}

TEST(TimestampArithmetic, MatchesPlatformCalendar) {
	// Random instants of 1901 to 2999 shifted by up to about 4000 days
	// either way; the platform's calendar gives the expected result. The
	// same shift given as a duration must land on the same instant.
	std::mt19937_64 rng(20240601);
	const int64_t lo = epoch_of(TS(0, 1901, 1, 1)), hi = epoch_of(TS(0, 2999, 1, 1));
	for (int i = 0; i < 20000; i++) {
		int64_t base = lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo));
		// Staying under 4000 days matters: even with the day of the month added, the sum is below
		// the limit of 4095 days, so each shift must succeed.
		int64_t shift = static_cast<int64_t>(rng() % (INT64_C(4000) * 86400)) * ((rng() & 1) ? 1 : -1);
		zultimestamp t = from_epoch(base), out{};
		ASSERT_EQ(zultimestamp_addseconds(nullptr, &t, shift, &out), 0) << str(t) << " " << shift;
		ASSERT_EQ(str(out), str(from_epoch(base + shift))) << str(t) << " + " << shift;
		// A duration has no sign, so only the shifts that are not negative can be repeated through
		// zultimestamp_add.
		if (shift < 0)
			continue;
		uint64_t s = static_cast<uint64_t>(shift);
		// Splits the seconds into the fields of a duration: 90061 becomes 1 day, 1 hour, 1 minute
		// and 1 second.
		zultimestamp d = TS(DUR, 0, 0, static_cast<uint32_t>(s / 86400), static_cast<uint32_t>(s % 86400 / 3600),
		    static_cast<uint32_t>(s % 3600 / 60), static_cast<uint32_t>(s % 60));
		ASSERT_EQ(zultimestamp_add(nullptr, &t, &d, &out), 0);
		ASSERT_EQ(str(out), str(from_epoch(base + shift))) << str(t) << " + " << str(d);
	}
}

TEST(TimestampArithmetic, AddDurationTable) {
	// Each field is added and carried. From 2020-11-30, P3M gives month 14, which becomes February
	// 2021, and day 30 is then lowered to 28. A year added to 29 February ends on 28 February
	// unless the target year is a leap year too.
	const struct {
		const char *start;
		const char *duration;
		const char *result;
	} cases[] = {
	    {"2020-01-15T10:00:00Z", "P1Y2M3DT4H5M6S", "2021-03-18T14:05:06Z"},
	    {"2020-11-30T00:00:00Z", "P3M", "2021-02-28T00:00:00Z"}, // clamped to the month
	    {"2020-01-31T00:00:00Z", "P1M", "2020-02-29T00:00:00Z"},
	    {"2019-01-31T00:00:00Z", "P1M", "2019-02-28T00:00:00Z"},
	    {"2020-02-29T00:00:00Z", "P1Y", "2021-02-28T00:00:00Z"},
	    {"2020-02-29T00:00:00Z", "P4Y", "2024-02-29T00:00:00Z"},
	    {"2020-01-31T00:00:00Z", "P1M1D", "2020-03-01T00:00:00Z"}, // days before months
	    {"2020-12-31T23:59:59.500Z", "PT1S", "2021-01-01T00:00:00.500Z"},
	    {"2020-01-01T00:00:00Z", "P", "2020-01-01T00:00:00Z"},
	};
	for (const auto &c : cases) {
		zultimestamp a = parsed(c.start), d = parsed(c.duration), out{};
		ASSERT_EQ(zultimestamp_add(nullptr, &a, &d, &out), 0) << c.start << " + " << c.duration;
		EXPECT_EQ(str(out), c.result) << c.start << " + " << c.duration;
		// Whatever was carried or clamped, the sum must itself be a valid timestamp.
		EXPECT_EQ(zultimestamp_validate(&out, nullptr), 0);
	}
	// The local flag is kept; the duration's millisecond is not added.
	zultimestamp a = TS(LOC, 2020, 1, 1), d = TS(DUR, 0, 0, 1, 0, 0, 0, 500), out{};
	ASSERT_EQ(zultimestamp_add(nullptr, &a, &d, &out), 0);
	EXPECT_EQ(str(out), "2020-01-02T00:00:00");
}

TEST(TimestampArithmetic, AddDurationFailures) {
	zultimestamp a = TS(0, 2020, 1, 1), d = TS(DUR, 0, 0, 1), out{};
	// A null pointer and a timestamp of the wrong kind share one code and message for each
	// argument.
	const struct {
		const zultimestamp *a, *d;
		int rc;
		const char *message;
	} cases[] = {
	    {nullptr, &d, ZULN_INVALARG, "first argument must be an absolute timestamp"},
	    {&d, &d, ZULN_INVALARG, "first argument must be an absolute timestamp"},
	    {&a, nullptr, ZULN_INVALARG, "second argument must be a duration timestamp"},
	    {&a, &a, ZULN_INVALARG, "second argument must be a duration timestamp"},
	};
	for (const auto &c : cases) {
		Chain ch;
		EXPECT_EQ(zultimestamp_add(ch.iop, c.a, c.d, &out), c.rc);
		EXPECT_EQ(ch.messages(), std::vector<std::string>{c.message});
	}
	// These arguments are of the right kind, but the sums do not fit: day 1 + 4095 is 4096, 8000 +
	// 200 is 8200, and a month after December 8191 falls in 8192.
	const struct {
		zultimestamp a, d;
		const char *message;
	} limits[] = {
	    {TS(0, 2020, 1, 1), TS(DUR, 0, 0, 4095), "bad days: 4096 > 4095"},
	    {TS(0, 8000, 1, 1), TS(DUR, 200, 0, 0), "8200 > 8191"},
	    {TS(0, 8191, 12, 1), TS(DUR, 0, 1, 0), "8192 > 8191"},
	};
	for (const auto &c : limits) {
		Chain ch;
		EXPECT_EQ(zultimestamp_add(ch.iop, &c.a, &c.d, &out), ZULN_INVAL);
		EXPECT_EQ(ch.messages(), std::vector<std::string>{c.message});
	}
}

TEST(TimestampArithmetic, TimePassed) {
	zultimestamp now{};
	ASSERT_EQ(zultimestamp_now(&now), 0);
	zultimestamp start{};
	// The start lies ten seconds back, so 5 seconds and an empty duration have passed, while an
	// hour and a day have not. The gaps are wide enough that a slow run does not change the
	// answers.
	ASSERT_EQ(zultimestamp_addseconds(nullptr, &now, -10, &start), 0);
	const struct {
		const char *duration;
		int32_t passed;
	} cases[] = {{"PT5S", 1}, {"P", 1}, {"PT1H", 0}, {"P1D", 0}};
	for (const auto &c : cases) {
		zultimestamp d = parsed(c.duration);
		int32_t passed = -1;
		ASSERT_EQ(zultimestamp_timepassed(nullptr, &start, &d, &passed), 0);
		EXPECT_EQ(passed, c.passed) << c.duration;
	}
	Chain ch;
	int32_t passed = -1;
	// An absolute timestamp in place of the duration is refused by zultimestamp_add, and the
	// caller then adds its own notice. The start value of -1 must remain.
	EXPECT_EQ(zultimestamp_timepassed(ch.iop, &start, &start, &passed), ZULN_INVALARG);
	EXPECT_EQ(ch.messages(),
	    (std::vector<std::string>{"second argument must be a duration timestamp", "zultimestamp_add() failed"}));
	EXPECT_EQ(passed, -1);
}

TEST(TimestampClock, NowAndConversions) {
	// In a POSIX zone text a minus sign means east of Greenwich. TZ belongs to the process, so the
	// conversions below all use this zone.
	setenv("TZ", "UTC-2", 1); // local time is two hours ahead of UTC
	tzset();
	zultimestamp utc{}, local{};
	time_t before = time(nullptr);
	ASSERT_EQ(zultimestamp_now(&utc), 0);
	ASSERT_EQ(zultimestamp_localnow(&local), 0);
	// time() reads a coarse clock that may lag the precise one the readings
	// use by a tick, so the upper bound comes from the precise clock.
	struct timespec now_ts;
	clock_gettime(CLOCK_REALTIME, &now_ts);
	time_t after = now_ts.tv_sec;
	// The current time is read in whole seconds, which lets the checks below compare it with
	// time_t values.
	EXPECT_EQ(ZULTS_MSEC(&utc), 0u);
	EXPECT_FALSE(zultimestamp_islocal(&utc));
	EXPECT_TRUE(zultimestamp_islocal(&local));
	EXPECT_EQ(str(utc).back(), 'Z');
	EXPECT_NE(str(local).back(), 'Z');

	// Epoch seconds of both readings are the current time.
	for (const zultimestamp *t : {&utc, &local}) {
		time_t secs = 0;
		ASSERT_EQ(zultimestamp_toepoch(nullptr, t, &secs), 0);
		EXPECT_GE(secs, before);
		EXPECT_LE(secs, after);
	}
	// The same instant in both forms: 02:00 local in this zone is 00:00 UTC, so both must give
	// 1577836800.
	zultimestamp fixed = TS(LOC, 2020, 1, 1, 2), fixedutc = TS(0, 2020, 1, 1);
	time_t secs = 0;
	ASSERT_EQ(zultimestamp_toepoch(nullptr, &fixed, &secs), 0);
	EXPECT_EQ(secs, 1577836800);
	ASSERT_EQ(zultimestamp_toepoch(nullptr, &fixedutc, &secs), 0);
	EXPECT_EQ(secs, 1577836800);

	// Broken-down time both ways.
	struct tm tm;
	std::memset(&tm, 0, sizeof tm);
	// A marker, to show that the conversion does not compute the weekday.
	tm.tm_wday = 5;
	ASSERT_EQ(zultimestamp_totm(nullptr, &fixed, &tm), 0);
	EXPECT_EQ(tm.tm_year, 120);
	EXPECT_EQ(tm.tm_mon, 0);
	EXPECT_EQ(tm.tm_hour, 2);
	// A negative value tells mktime to work out for itself whether daylight saving applies.
	EXPECT_EQ(tm.tm_isdst, -1);
	EXPECT_EQ(tm.tm_wday, 5); // left as it was
	zultimestamp back{};
	ASSERT_EQ(zultimestamp_fromtm(nullptr, &tm, &back), 0);
	// The fields are copied both ways without a zone shift, and the local flag is lost: 02:00
	// local comes back as 02:00 UTC.
	EXPECT_EQ(str(back), "2020-01-01T02:00:00Z");

	// Each row carries its own call, because the failures differ in function and arguments. A null
	// struct tm given with zultimestamp_zero is reported as null although year 0 is also before
	// 1900, so the pointer check comes first.
	const struct {
		int rc;
		const char *message;
		int (*call)(zul_iop *);
	} failures[] = {
	    {ZULN_INVAL, "timestamp is prior to 1900",
	        [](zul_iop *iop) {
		        zultimestamp old = TS(0, 1899, 12, 31);
		        struct tm t {};
		        return zultimestamp_totm(iop, &old, &t);
	        }},
	    {ZULN_INVALARG, "struct tm is null",
	        [](zul_iop *iop) { return zultimestamp_totm(iop, &zultimestamp_zero, nullptr); }},
	    {ZULN_INVALARG, "timestamp is null",
	        [](zul_iop *iop) {
		        struct tm t {};
		        return zultimestamp_totm(iop, nullptr, &t);
	        }},
	    {ZULN_INVALARG, "struct tm is null",
	        [](zul_iop *iop) {
		        zultimestamp t{};
		        return zultimestamp_fromtm(iop, nullptr, &t);
	        }},
	    {ZULN_INVAL, "timestamp is prior to 1900",
	        [](zul_iop *iop) {
		        time_t s = 0;
		        return zultimestamp_toepoch(iop, &zultimestamp_zero, &s);
	        }},
	};
	for (const auto &f : failures) {
		Chain ch;
		EXPECT_EQ(f.call(ch.iop), f.rc);
		EXPECT_EQ(ch.messages(), std::vector<std::string>{f.message});
	}
}

TEST(TimestampFormat, ConversionT) {
	zultimestamp t = TS(0, 2020, 1, 2, 3, 4, 5, 6);
	char buf[128];
	// The l modifier selects the RFC 1123 form, which has no milliseconds.
	zul_snprintf(buf, sizeof buf, "[%T] [%lT]", &t, &t);
	EXPECT_STREQ(buf, "[2020-01-02T03:04:05.006Z] [Thu, 02 Jan 2020 03:04:05 GMT]");
	// A null timestamp is the current time: UTC, or local with "#".
	zul_snprintf(buf, sizeof buf, "%T", static_cast<zultimestamp *>(nullptr));
	// 20 characters is the ISO form with Z and no milliseconds; the local form is one shorter
	// because it has no Z.
	ASSERT_EQ(std::strlen(buf), 20u);
	EXPECT_EQ(buf[19], 'Z');
	zul_snprintf(buf, sizeof buf, "%#T", static_cast<zultimestamp *>(nullptr));
	EXPECT_EQ(std::strlen(buf), 19u);
	zultimestamp back{};
	// The parser accepts a text without Z, so the local form can be read back, though as UTC.
	EXPECT_EQ(zultimestamp_fromstring(nullptr, buf, &back), 0) << buf;
}

} // namespace
