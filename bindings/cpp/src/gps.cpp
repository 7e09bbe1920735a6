// GPS's hand-written method: the fix's date and time as one point in time.
#include "korvane22/gps.gen.hpp"

namespace korvane22 {

// The date first: with neither known, the date's error is the one thrown.
// Components that name no point in time (a day the month lacks, an hour
// past 23, a negative millisecond, ...) give none, not a time rolled over
// into the next field.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> GPS::getDateAndTime() const {
	using namespace std::chrono;
	KorvaneGPS_Date date{};
	detail::check(KorvaneGPS_getDate(ch(), &date));
	KorvaneGPS_Time time{};
	detail::check(KorvaneGPS_getTime(ch(), &time));
	const year_month_day ymd{
	    year{date.tm_year}, month{static_cast<unsigned>(date.tm_mon)}, day{static_cast<unsigned>(date.tm_mday)}};
	if (date.tm_mon < 1 || date.tm_mday < 1 || !ymd.ok())
		return std::nullopt;
	if (time.tm_hour < 0 || time.tm_hour > 23 || time.tm_min < 0 || time.tm_min > 59 || time.tm_sec < 0 ||
	    time.tm_sec > 59 || time.tm_ms < 0 || time.tm_ms > 999)
		return std::nullopt;
	return sys_days{ymd} + hours{time.tm_hour} + minutes{time.tm_min} + seconds{time.tm_sec} + milliseconds{time.tm_ms};
}

} // namespace korvane22
