// zultimestamp: a packed calendar value holding either an absolute date and
// time of day (UTC or local) or an ISO 8601 duration; its text forms,
// comparison and calendar arithmetic.
#include <time.h>

#include <cstdint>
#include <cstring>

#include "zul/zul_base.h"
#include "zul/zul_notice.h"
#include "zul/zul_printf.h"
#include "zul/zul_string.h"
#include "zul/zul_time.h"

namespace {

// Notices of this module name it as their source.
constexpr const char *kSource = "src/ext/zul/time";

#define TS_NOTICE(iop, code, ...) \
	zul_iop_addnotice((iop), nullptr, (code), kSource, __LINE__, __func__, __VA_ARGS__)

constexpr uint8_t days_per_month_nl[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr const char *zultimestamp_days[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char *zultimestamp_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int dayofweek_offsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

// Unit bits of the unit arithmetic.
enum : uint32_t {
	UNIT_YEARS = 1,
	UNIT_MONTHS = 2,
	UNIT_WEEKS = 4,
	UNIT_DAYS = 8,
	UNIT_HOURS = 16,
	UNIT_MINUTES = 32,
	UNIT_SECONDS = 64,
	UNIT_MSECS = 128,
};

// The record unpacked into plain fields.
struct Fields {
	uint32_t flags = 0;
	uint32_t year = 0;
	uint32_t month = 0;
	uint32_t day = 0;
	uint32_t hour = 0;
	uint32_t minute = 0;
	uint32_t second = 0;
	uint32_t msec = 0;
};

constexpr zultimestamp pack(const Fields &f) {
	zultimestamp ts{};
	ts.zt_word0 = ((f.flags & ZULTS_FLAGS_MASK) << ZULTS_FLAGS_SHIFT) |
	    ((f.year & ZULTS_YEAR_MASK) << ZULTS_YEAR_SHIFT) |
	    ((f.month & ZULTS_MONTH_MASK) << ZULTS_MONTH_SHIFT);
	ts.zt_word1 = ((f.day & ZULTS_DAY_MASK) << ZULTS_DAY_SHIFT) |
	    ((f.hour & ZULTS_HOUR_MASK) << ZULTS_HOUR_SHIFT) |
	    ((f.minute & ZULTS_MINUTE_MASK) << ZULTS_MINUTE_SHIFT) |
	    ((f.second & ZULTS_SECOND_MASK) << ZULTS_SECOND_SHIFT);
	ts.zt_word2 = static_cast<uint16_t>((f.msec & ZULTS_MSEC_MASK) << ZULTS_MSEC_SHIFT);
	return ts;
}

Fields unpack(const zultimestamp *ts) {
	Fields f;
	f.flags = ZULTS_FLAGS(ts);
	f.year = ZULTS_YEAR(ts);
	f.month = ZULTS_MONTH(ts);
	f.day = ZULTS_DAY(ts);
	f.hour = ZULTS_HOUR(ts);
	f.minute = ZULTS_MINUTE(ts);
	f.second = ZULTS_SECOND(ts);
	f.msec = ZULTS_MSEC(ts);
	return f;
}

constexpr Fields make_fields(uint32_t flags, uint32_t year, uint32_t month, uint32_t day,
    uint32_t hour, uint32_t minute, uint32_t second, uint32_t msec) {
	Fields f;
	f.flags = flags;
	f.year = year;
	f.month = month;
	f.day = day;
	f.hour = hour;
	f.minute = minute;
	f.second = second;
	f.msec = msec;
	return f;
}

bool is_leap_year(uint32_t year) {
	return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

uint32_t days_per_month(uint32_t year, uint32_t month) {
	if (month == 0 || month > 12)
		return 0;
	if (month == 2 && is_leap_year(year))
		return 29;
	return days_per_month_nl[month - 1];
}

// value + addend + carry; with a modulus the remainder is answered and the
// quotient becomes the new carry. Only the rolling fields (millisecond,
// second, minute, hour) go through here, with their fixed moduli.
uint32_t addmodcarry(uint32_t value, uint64_t addend, uint32_t modulus, uint64_t *carry) {
	ZUL_ASSERT(modulus != 0 && modulus < UINT32_MAX);
	// The three parts are summed as unsigned 128-bit so that no count
	// handed in by a caller can wrap.
	unsigned __int128 sum = static_cast<unsigned __int128>(value) + addend + *carry;
	*carry = static_cast<uint64_t>(sum / modulus);
	return static_cast<uint32_t>(sum % modulus);
}

// Saturating sum of unsigned 64-bit counts: limit checks then see a value
// above their limit instead of a wrapped one.
uint64_t sat_add(uint64_t a, uint64_t b) {
	uint64_t r;
	return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

int addunit_fields(zul_iop *iop, Fields &f, uint32_t unit, uint64_t count);

// Step 7 onwards: months, then the years they carry.
int add_months(zul_iop *iop, Fields &f, uint64_t addend, uint64_t carry) {
	uint64_t years;
	if (f.flags & ZULTS_FLAG_DURATION) {
		// A duration counts 0 to 11 months.
		uint64_t total = sat_add(sat_add(f.month, addend), carry);
		f.month = static_cast<uint32_t>(total % 12);
		years = total / 12;
	} else {
		// An absolute month runs 1 to 12. Callers always add at least one
		// month, so the total is at least 1 even from a month of 0.
		unsigned __int128 total = static_cast<unsigned __int128>(f.month) + addend + carry;
		if (total == 0)
			return 0;
		total -= 1;
		f.month = static_cast<uint32_t>(total % 12) + 1;
		unsigned __int128 y = total / 12;
		years = y > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(y);
	}
	if (years == 0)
		return 0;
	// Step 8: years.
	uint64_t sum = sat_add(f.year, years);
	if (sum > ZULTS_MAX_YEAR)
		return TS_NOTICE(iop, ZULN_INVAL, "%llu > %d", static_cast<unsigned long long>(sum),
		    ZULTS_MAX_YEAR);
	f.year = static_cast<uint32_t>(sum);
	return 0;
}

// Step 6: days, for a duration a count, for an absolute value walked
// forward month by month.
int add_days(zul_iop *iop, Fields &f, uint64_t addend, uint64_t carry) {
	uint64_t days = sat_add(sat_add(f.day, carry), addend);
	if (days > ZULTS_MAX_DAYS)
		return TS_NOTICE(iop, ZULN_INVAL, "bad days: %llu > %d",
		    static_cast<unsigned long long>(days), ZULTS_MAX_DAYS);
	if (f.flags & ZULTS_FLAG_DURATION) {
		f.day = static_cast<uint32_t>(days);
		return 0;
	}
	while (days > days_per_month(f.year, f.month)) {
		days -= days_per_month(f.year, f.month);
		if (add_months(iop, f, 1, 0) != 0)
			return ZULN_INVAL;
	}
	f.day = static_cast<uint32_t>(days);
	return 0;
}

// Adds count units to the record and lets the carries run on up.
int addunit_fields(zul_iop *iop, Fields &f, uint32_t unit, uint64_t count) {
	uint64_t carry = 0;
	uint64_t addend = count;
	switch (unit) {
	case UNIT_MSECS:
		f.msec = addmodcarry(f.msec, addend, 1000, &carry);
		if (carry == 0)
			return 0;
		addend = 0;
		[[fallthrough]];
	case UNIT_SECONDS:
		f.second = addmodcarry(f.second, addend, 60, &carry);
		if (carry == 0)
			return 0;
		addend = 0;
		[[fallthrough]];
	case UNIT_MINUTES:
		f.minute = addmodcarry(f.minute, addend, 60, &carry);
		if (carry == 0)
			return 0;
		addend = 0;
		[[fallthrough]];
	case UNIT_HOURS:
		f.hour = addmodcarry(f.hour, addend, 24, &carry);
		if (carry == 0)
			return 0;
		return add_days(iop, f, 0, carry);
	case UNIT_WEEKS: {
		uint64_t d;
		if (__builtin_mul_overflow(count, UINT64_C(7), &d))
			d = UINT64_MAX;
		return add_days(iop, f, d, 0);
	}
	case UNIT_DAYS:
		return add_days(iop, f, addend, 0);
	case UNIT_MONTHS:
		return add_months(iop, f, addend, 0);
	case UNIT_YEARS: {
		uint64_t sum = sat_add(f.year, addend);
		if (sum > ZULTS_MAX_YEAR)
			return TS_NOTICE(iop, ZULN_INVAL, "%llu > %d",
			    static_cast<unsigned long long>(sum), ZULTS_MAX_YEAR);
		f.year = static_cast<uint32_t>(sum);
		return 0;
	}
	default:
		return ZULN_INVAL;
	}
}

// Adding months or years keeps the day of the month, which may then lie
// beyond the new month (2020-01-31 plus one month): such a day is clamped
// to the month's last day, so the result is always a valid date.
void clamp_day(Fields &f) {
	if (f.flags & ZULTS_FLAG_DURATION)
		return;
	uint32_t len = days_per_month(f.year, f.month);
	if (len != 0 && f.day > len)
		f.day = len;
}

// Writes the ISO 8601 form; answers the full length of the text.
int iso_string(const zultimestamp *ts, char *buf, size_t size) {
	Fields f = unpack(ts);
	if (!(f.flags & ZULTS_FLAG_DURATION)) {
		bool local = (f.flags & ZULTS_FLAG_LOCAL) != 0;
		if (f.msec == 0)
			return zul_snprintf(buf, size,
			    local ? "%04u-%02u-%02uT%02u:%02u:%02u" : "%04u-%02u-%02uT%02u:%02u:%02uZ",
			    f.year, f.month, f.day, f.hour, f.minute, f.second);
		return zul_snprintf(buf, size,
		    local ? "%04u-%02u-%02uT%02u:%02u:%02u.%03u" : "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ",
		    f.year, f.month, f.day, f.hour, f.minute, f.second, f.msec);
	}
	// Each piece is empty when its field is 0; "T" comes once, before the
	// first non-zero time field.
	char years[16] = "", months[16] = "", days[16] = "";
	char hours[16] = "", minutes[16] = "", seconds[16] = "";
	if (f.year != 0)
		zul_snprintf(years, sizeof years, "%uY", f.year);
	if (f.month != 0)
		zul_snprintf(months, sizeof months, "%uM", f.month);
	if (f.day != 0)
		zul_snprintf(days, sizeof days, "%uD", f.day);
	if (f.hour != 0)
		zul_snprintf(hours, sizeof hours, "T%uH", f.hour);
	if (f.minute != 0)
		zul_snprintf(minutes, sizeof minutes, f.hour == 0 ? "T%uM" : "%uM", f.minute);
	if (f.second != 0)
		zul_snprintf(seconds, sizeof seconds,
		    f.hour == 0 && f.minute == 0 ? "T%uS" : "%uS", f.second);
	return zul_snprintf(buf, size, "P%s%s%s%s%s%s", years, months, days, hours, minutes, seconds);
}

int now_from(bool local, zultimestamp *ts) {
	struct timespec now;
	if (clock_gettime(CLOCK_REALTIME, &now) != 0)
		return -1;
	time_t secs = now.tv_sec;
	struct tm tm {};
	if ((local ? localtime_r(&secs, &tm) : gmtime_r(&secs, &tm)) == nullptr)
		return -1;
	*ts = pack(make_fields(local ? ZULTS_FLAG_LOCAL : 0, static_cast<uint32_t>(tm.tm_year + 1900),
	    static_cast<uint32_t>(tm.tm_mon + 1), static_cast<uint32_t>(tm.tm_mday),
	    static_cast<uint32_t>(tm.tm_hour), static_cast<uint32_t>(tm.tm_min),
	    static_cast<uint32_t>(tm.tm_sec), 0));
	return 0;
}

// One fixed-width field of an absolute text: exactly width characters
// converted in base 10. Fails when the text ends first or the characters
// are no number.
bool read_field(const char *&p, size_t width, uint32_t *value) {
	char field[8];
	size_t n = 0;
	while (n < width && p[n] != '\0') {
		field[n] = p[n];
		n++;
	}
	field[n] = '\0';
	if (n < width)
		return false;
	if (zul_strtou32(field, 10, value) != 0)
		return false;
	p += n;
	return true;
}

void skip(const char *&p, char c) {
	if (*p == c)
		p++;
}

int fromstring_absolute(zul_iop *iop, const char *text, zultimestamp *ts) {
	uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
	const char *p = text;
	auto bad = [&]() {
		return TS_NOTICE(iop, ZULN_INVAL, "invalid date '%s'; expected ISO8601", text);
	};
	do {
		if (!read_field(p, 4, &year))
			return bad();
		skip(p, '-');
		if (!read_field(p, 2, &month))
			return bad();
		skip(p, '-');
		if (!read_field(p, 2, &day))
			return bad();
		skip(p, 'T');
		skip(p, ' ');
		if (*p == '\0')
			break;
		if (!read_field(p, 2, &hour))
			return bad();
		skip(p, ':');
		if (!read_field(p, 2, &minute))
			return bad();
		skip(p, ':');
		skip(p, 'Z');
		if (*p == '\0')
			break;
		if (!read_field(p, 2, &second))
			return bad();
		skip(p, 'Z');
		skip(p, '.');
		if (*p == '\0')
			break;
		if (!read_field(p, 3, &msec))
			return bad();
		// Anything after the millisecond is ignored.
	} while (false);

	if (year > ZULTS_MAX_YEAR)
		return TS_NOTICE(iop, ZULN_INVAL, "year %u exceeds range limit", year);
	if (month > 12)
		return TS_NOTICE(iop, ZULN_INVAL, "month %u exceeds range limit", month);
	if (day > 31)
		return TS_NOTICE(iop, ZULN_INVAL, "day %u exceeds range limit", day);
	if (hour > 23)
		return TS_NOTICE(iop, ZULN_INVAL, "hour %u exceeds range limit", hour);
	if (minute > 59)
		return TS_NOTICE(iop, ZULN_INVAL, "minute %u exceeds range limit", minute);
	if (second > 59)
		return TS_NOTICE(iop, ZULN_INVAL, "second %u exceeds range limit", second);
	if (msec > 999)
		return TS_NOTICE(iop, ZULN_INVAL, "msecond %u exceeds range limit", msec);

	// Always an absolute UTC value, with or without a "Z" in the text.
	*ts = pack(make_fields(0, year, month, day, hour, minute, second, msec));
	return zultimestamp_validate(ts, iop);
}

// Reads the units of a duration text into f; answers 0 or 13 (with the
// specific notice where there is one).
int read_duration_units(zul_iop *iop, const char *text, Fields &f) {
	const char *p = text + 1;
	bool timepart = false;
	uint32_t seen = 0;
	while (*p != '\0') {
		if (*p == 'T') {
			timepart = true;
			p++;
		}
		char *end = nullptr;
		int32_t count = _zul_strto32(p, &end, 10);
		if (count == INT32_MAX || count == INT32_MIN)
			return TS_NOTICE(iop, ZULN_INVAL, "zul_strto32() failed");
		// A count below 0 would subtract through wrapping sums; a
		// duration is never negative.
		if (count < 0)
			return TS_NOTICE(iop, ZULN_INVAL, "negative count %d", count);
		p = end;
		char letter = *p;
		uint32_t unit;
		switch (letter) {
		case 'Y':
			if (count > ZULTS_MAX_YEAR)
				return TS_NOTICE(iop, ZULN_INVAL, "year %llu > %d",
				    static_cast<unsigned long long>(count), ZULTS_MAX_YEAR);
			unit = UNIT_YEARS;
			break;
		case 'M':
			unit = timepart ? UNIT_MINUTES : UNIT_MONTHS;
			break;
		case 'W':
			unit = UNIT_WEEKS;
			break;
		case 'D':
			unit = UNIT_DAYS;
			break;
		case 'H':
			if (!timepart)
				return TS_NOTICE(iop, ZULN_INVAL, "unit 'H' before 'T'");
			unit = UNIT_HOURS;
			break;
		case 'S':
			if (!timepart)
				return TS_NOTICE(iop, ZULN_INVAL, "unit 'S' before 'T'");
			unit = UNIT_SECONDS;
			break;
		default:
			// Another character, or the end of the text.
			return ZULN_INVAL;
		}
		if (seen & unit)
			return TS_NOTICE(iop, ZULN_INVAL, "duplicate unit '%c'", letter);
		seen |= unit;
		if (addunit_fields(iop, f, unit, static_cast<uint64_t>(static_cast<int64_t>(count))) != 0)
			return ZULN_INVAL;
		p++;
	}
	return 0;
}

int fromstring_duration(zul_iop *iop, const char *text, zultimestamp *ts) {
	Fields f;
	f.flags = ZULTS_FLAG_DURATION;
	*ts = pack(f);
	int rc = text[0] == 'P' ? read_duration_units(iop, text, f) : ZULN_INVAL;
	if (rc != 0)
		return TS_NOTICE(iop, ZULN_INVAL, "invalid duration '%s'; expected ISO8601 periodic", text);
	*ts = pack(f);
	return 0;
}

// Negative seconds: subtracts |seconds| field by field with borrows.
int subtractseconds(zul_iop *iop, const zultimestamp *ts, uint64_t seconds, zultimestamp *out) {
	// makedayrelativetimestamp: the amount as a duration of days, hours,
	// minutes and seconds. Its day field holds at most 4095 days, the
	// same limit that adding seconds meets.
	uint64_t reldays = seconds / 86400;
	if (reldays > ZULTS_MAX_DAYS)
		return TS_NOTICE(iop, ZULN_INVAL, "bad days: %llu > %d",
		    static_cast<unsigned long long>(reldays), ZULTS_MAX_DAYS);
	uint64_t rest = seconds % 86400;
	Fields rel = make_fields(ZULTS_FLAG_DURATION, 0, 0, static_cast<uint32_t>(reldays),
	    static_cast<uint32_t>(rest / 3600), static_cast<uint32_t>(rest % 3600 / 60),
	    static_cast<uint32_t>(rest % 60), 0);

	Fields t = unpack(ts);
	Fields o;
	// The result is absolute UTC whatever ts was.
	o.flags = 0;
	o.msec = 0;
	if (t.second < rel.second) {
		o.second = t.second + 60 - rel.second;
		if (addunit_fields(iop, rel, UNIT_MINUTES, 1) != 0)
			return ZULN_INVAL;
	} else {
		o.second = t.second - rel.second;
	}
	if (t.minute < rel.minute) {
		o.minute = t.minute + 60 - rel.minute;
		if (addunit_fields(iop, rel, UNIT_HOURS, 1) != 0)
			return ZULN_INVAL;
	} else {
		o.minute = t.minute - rel.minute;
	}
	if (t.hour < rel.hour) {
		o.hour = t.hour + 24 - rel.hour;
		if (addunit_fields(iop, rel, UNIT_DAYS, 1) != 0)
			return ZULN_INVAL;
	} else {
		o.hour = t.hour - rel.hour;
	}

	int64_t d = static_cast<int64_t>(t.day) - 1;
	int64_t n = rel.day;
	int64_t year = t.year, month = t.month;
	int64_t day;
	if (n <= d) {
		day = d - n + 1;
	} else {
		int64_t r = n, a = d;
		while (r > a) {
			r -= a;
			if (month <= 1) {
				month = 12;
				year -= 1;
				if (year < 0)
					return TS_NOTICE(iop, ZULN_INVAL, "year underflow");
			} else {
				month -= 1;
			}
			a = days_per_month(static_cast<uint32_t>(year), static_cast<uint32_t>(month));
		}
		day = a - r + 1;
	}
	o.year = static_cast<uint32_t>(year);
	o.month = static_cast<uint32_t>(month);
	o.day = static_cast<uint32_t>(day);
	uint32_t len = days_per_month(o.year, o.month);
	if (o.day > len)
		return TS_NOTICE(iop, ZULN_INVAL, "invalid day %u > %u", o.day, len);
	if (o.month == 0 || o.month > 12)
		return TS_NOTICE(iop, ZULN_INVAL, "invalid month %u", o.month);
	*out = pack(o);
	return 0;
}

} // namespace

extern "C" {

const zultimestamp zultimestamp_infinity = pack(make_fields(0, 8191, 12, 31, 23, 59, 59, 999));
const zultimestamp zultimestamp_zero = pack(Fields{});
const zultimestamp zultimestamp_zero_duration =
    pack(make_fields(ZULTS_FLAG_DURATION, 0, 0, 0, 0, 0, 0, 0));

int zultimestamp_now(zultimestamp *ts) {
	if (ts == nullptr)
		return -1;
	return now_from(false, ts);
}

int zultimestamp_localnow(zultimestamp *ts) {
	if (ts == nullptr)
		return -1;
	return now_from(true, ts);
}

int zultimestamp_isabsolute(const zultimestamp *ts) {
	return (ZULTS_FLAGS(ts) & ZULTS_FLAG_DURATION) == 0;
}

int zultimestamp_isduration(const zultimestamp *ts) {
	return (ZULTS_FLAGS(ts) & ZULTS_FLAG_DURATION) != 0;
}

int zultimestamp_islocal(const zultimestamp *ts) {
	return (ZULTS_FLAGS(ts) & ZULTS_FLAG_LOCAL) != 0;
}

int32_t zultimestamp_cmp(const zultimestamp *a, const zultimestamp *b) {
	Fields x = unpack(a), y = unpack(b);
	const uint32_t fx[7] = {x.year, x.month, x.day, x.hour, x.minute, x.second, x.msec};
	const uint32_t fy[7] = {y.year, y.month, y.day, y.hour, y.minute, y.second, y.msec};
	for (int i = 0; i < 7; i++)
		if (fx[i] != fy[i])
			return static_cast<int32_t>(fx[i]) - static_cast<int32_t>(fy[i]);
	return 0;
}

int zultimestamp_validate(const zultimestamp *ts, zul_iop *iop) {
	if (ts == nullptr)
		return TS_NOTICE(iop, ZULN_INVALARG, "timestamp is null");
	Fields f = unpack(ts);
	if (!(f.flags & ZULTS_FLAG_DURATION) && f.day > days_per_month(f.year, f.month))
		return TS_NOTICE(iop, ZULN_INVAL, "invalid day of the month (%T)", ts);
	if (f.month > 12)
		return TS_NOTICE(iop, ZULN_INVAL, "invalid month (%T)", ts);
	if (f.hour > 23)
		return TS_NOTICE(iop, ZULN_INVAL, "invalid hour (%T)", ts);
	if (f.minute > 59)
		return TS_NOTICE(iop, ZULN_INVAL, "invalid minute (%T)", ts);
	if (f.second > 59)
		return TS_NOTICE(iop, ZULN_INVAL, "invalid second (%T)", ts);
	if (f.msec > 999)
		return TS_NOTICE(iop, ZULN_INVAL, "invalid millisecond (%T)", ts);
	return 0;
}

int zultimestamp_fromtm(zul_iop *iop, const struct tm *tm, zultimestamp *ts) {
	if (tm == nullptr)
		return TS_NOTICE(iop, ZULN_INVALARG, "struct tm is null");
	if (ts == nullptr)
		return TS_NOTICE(iop, ZULN_INVALARG, "timestamp is null");
	// Copied as they stand: an absolute UTC value, whatever the breakdown
	// meant. Fields wider than their bits keep their low bits.
	*ts = pack(make_fields(0, static_cast<uint32_t>(tm->tm_year + 1900),
	    static_cast<uint32_t>(tm->tm_mon + 1), static_cast<uint32_t>(tm->tm_mday),
	    static_cast<uint32_t>(tm->tm_hour), static_cast<uint32_t>(tm->tm_min),
	    static_cast<uint32_t>(tm->tm_sec), 0));
	return 0;
}

int zultimestamp_totm(zul_iop *iop, const zultimestamp *ts, struct tm *tm) {
	if (tm == nullptr)
		return TS_NOTICE(iop, ZULN_INVALARG, "struct tm is null");
	if (ts == nullptr)
		return TS_NOTICE(iop, ZULN_INVALARG, "timestamp is null");
	Fields f = unpack(ts);
	if (f.year < 1900)
		return TS_NOTICE(iop, ZULN_INVAL, "timestamp is prior to 1900");
	tm->tm_year = static_cast<int>(f.year) - 1900;
	tm->tm_mon = static_cast<int>(f.month) - 1;
	tm->tm_mday = static_cast<int>(f.day);
	tm->tm_hour = static_cast<int>(f.hour);
	tm->tm_min = static_cast<int>(f.minute);
	tm->tm_sec = static_cast<int>(f.second);
	tm->tm_isdst = -1;
	return 0;
}

int zultimestamp_toepoch(zul_iop *iop, const zultimestamp *ts, time_t *seconds) {
	struct tm tm {};
	int rc = zultimestamp_totm(iop, ts, &tm);
	if (rc != 0)
		return rc;
	// A local value is converted through the local zone, a UTC value as
	// UTC, so that zultimestamp_now() gives the current epoch seconds.
	time_t t = zultimestamp_islocal(ts) ? mktime(&tm) : timegm(&tm);
	if (seconds != nullptr)
		*seconds = t;
	if (t == static_cast<time_t>(-1))
		return TS_NOTICE(iop, ZULN_ERR, "mktime() failed");
	return 0;
}

char *zultimestamp_string(const zultimestamp *ts, char *buf, size_t size) {
	if (ts == nullptr || buf == nullptr)
		return nullptr;
	iso_string(ts, buf, size);
	return buf;
}

int zultimestamp_fromstring(zul_iop *iop, const char *text, zultimestamp *ts) {
	if (ts == nullptr)
		return TS_NOTICE(iop, ZULN_INVALARG, "timestamp return pointer is null");
	if (text == nullptr)
		return TS_NOTICE(iop, ZULN_INVALARG, "timestamp text is null");
	if (text[0] == 'P')
		return fromstring_duration(iop, text, ts);
	return fromstring_absolute(iop, text, ts);
}

int zultimestamp_torfc1123date(const zultimestamp *ts, char **text, uint32_t *length) {
	if (ts == nullptr || text == nullptr)
		return ZULN_INVAL;
	uint32_t size = 0;
	zul_asprintf(text, &size, "%s, %02u %s %04u %02u:%02u:%02u GMT", zultimestamp_dayofweek(ts),
	    ZULTS_DAY(ts), zultimestamp_monthstring(ts), ZULTS_YEAR(ts), ZULTS_HOUR(ts),
	    ZULTS_MINUTE(ts), ZULTS_SECOND(ts));
	if (length != nullptr)
		*length = size;
	return 0;
}

int zultimestamp_ndayofweek(const zultimestamp *ts) {
	if (ts == nullptr)
		return -1;
	Fields f = unpack(ts);
	if (f.month == 0 || f.month > 12 || (f.flags & ZULTS_FLAG_DURATION))
		return -1;
	// The first supported day is 1752-09-14, a Thursday.
	if (f.year < 1752)
		return -1;
	if (f.year == 1752 && (f.month < 9 || (f.month == 9 && f.day < 14)))
		return -1;
	int64_t y = f.month <= 2 ? static_cast<int64_t>(f.year) - 1 : f.year;
	int64_t v = y + y / 4 + y / 400 + dayofweek_offsets[f.month - 1] + f.day - y / 100 - 1;
	return static_cast<int>(v % 7);
}

const char *zultimestamp_dayofweek(const zultimestamp *ts) {
	int n = zultimestamp_ndayofweek(ts);
	return n < 0 ? "" : zultimestamp_days[n];
}

const char *zultimestamp_monthstring(const zultimestamp *ts) {
	if (ts == nullptr)
		return "";
	uint32_t m = ZULTS_MONTH(ts);
	return m >= 1 && m <= 12 ? zultimestamp_months[m - 1] : "";
}

int zultimestamp_add(zul_iop *iop, const zultimestamp *absolute, const zultimestamp *duration,
    zultimestamp *out) {
	if (absolute == nullptr || !zultimestamp_isabsolute(absolute))
		return TS_NOTICE(iop, ZULN_INVALARG, "first argument must be an absolute timestamp");
	if (duration == nullptr || !zultimestamp_isduration(duration))
		return TS_NOTICE(iop, ZULN_INVALARG, "second argument must be a duration timestamp");
	if (out == nullptr)
		return TS_NOTICE(iop, ZULN_INVALARG, "timestamp is null");
	Fields f = unpack(absolute);
	const Fields d = unpack(duration);
	// Smallest unit first; the duration's millisecond is not added.
	const struct {
		uint32_t unit;
		uint32_t count;
	} steps[] = {
	    {UNIT_SECONDS, d.second}, {UNIT_MINUTES, d.minute}, {UNIT_HOURS, d.hour},
	    {UNIT_DAYS, d.day}, {UNIT_MONTHS, d.month}, {UNIT_YEARS, d.year},
	};
	for (const auto &s : steps) {
		if (s.count == 0)
			continue;
		int rc = addunit_fields(iop, f, s.unit, s.count);
		if (rc != 0)
			return rc;
	}
	clamp_day(f);
	*out = pack(f);
	return 0;
}

int zultimestamp_addseconds(zul_iop *iop, const zultimestamp *ts, int64_t seconds,
    zultimestamp *out) {
	if (ts == nullptr || out == nullptr)
		return TS_NOTICE(iop, ZULN_INVALARG, "timestamp is null");
	if (seconds < 0) {
		// The magnitude of the most negative value is taken unsigned.
		uint64_t mag = static_cast<uint64_t>(0) - static_cast<uint64_t>(seconds);
		return subtractseconds(iop, ts, mag, out);
	}
	Fields f = unpack(ts);
	int rc = addunit_fields(iop, f, UNIT_SECONDS, static_cast<uint64_t>(seconds));
	if (rc != 0)
		return TS_NOTICE(iop, rc, "failed to add seconds to timestamp");
	*out = pack(f);
	return 0;
}

int zultimestamp_timepassed(zul_iop *iop, const zultimestamp *start,
    const zultimestamp *duration, int32_t *passed) {
	zultimestamp end, now;
	int rc = zultimestamp_add(iop, start, duration, &end);
	if (rc != 0)
		return TS_NOTICE(iop, rc, "zultimestamp_add() failed");
	if (zultimestamp_now(&now) != 0)
		return TS_NOTICE(iop, ZULN_ERR, "failed to get current time");
	if (passed != nullptr)
		*passed = zultimestamp_cmp(&now, &end) >= 0 ? 1 : 0;
	return 0;
}

} // extern "C"
