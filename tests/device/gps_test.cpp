// The GPS receiver: NMEA sentences as a table straight through the parser
// (valid, bad checksum, too many fields, unknown or short), and the board
// end to end on the scripted platform through the C API: sentences split
// over reports, the edge-triggered fix and position events, the time, date
// and NMEA records, a SkyTraq message in the stream, and a report whose
// count runs past its bytes.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "device/nmea.h"
#include "device/usb_board.h"
#include "korvane22/gps.h"

using usb_board::Bytes;
using usb_board::EventLog;

namespace {

// "$" body "*" checksum CR LF, with the checksum right unless told.
std::string sentence(const std::string &body, int checksum = -1) {
	unsigned sum = 0;
	for (char c : body)
		sum ^= static_cast<unsigned char>(c);
	char tail[8];
	snprintf(tail, sizeof tail, "*%02X\r\n", checksum >= 0 ? static_cast<unsigned>(checksum) : sum);
	return "$" + body + tail;
}

const std::string kGGA = "GPGGA,123519.25,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
const std::string kRMC = "GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W,A";

struct ParseCase {
	const char *name;
	std::string text; // without the line feed
	KorvaneReturnCode result;
	unsigned events; // with a channel attached
};

TEST(NmeaParser, SentencesAreParsedOrRefused) {
	std::string many = "GPGSV";
	for (int i = 0; i < NMEA_MAX_FIELDS; i++)
		many += ",1";
	std::string most = "GPGSV";
	for (int i = 0; i < NMEA_MAX_FIELDS - 1; i++)
		most += ",1";
	auto line = [](const std::string &s) { return s.substr(0, s.size() - 1); }; // the LF stays in the ring
	const ParseCase cases[] = {
	    {"GGA with a fix", line(sentence(kGGA)), EKORVANE_OK,
	        NMEA_EVENT_TIME | NMEA_EVENT_FIXSTATE | NMEA_EVENT_POSITION | NMEA_EVENT_DATA},
	    {"RMC with status A", line(sentence(kRMC)), EKORVANE_OK,
	        NMEA_EVENT_DATE | NMEA_EVENT_HEADING | NMEA_EVENT_DATA},
	    {"GSA", line(sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1")), EKORVANE_OK, NMEA_EVENT_DATA},
	    {"VTG", line(sentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A")), EKORVANE_OK, NMEA_EVENT_DATA},
	    {"GSV is accepted", line(sentence("GPGSV,2,1,08,01,40,083,46")), EKORVANE_OK, NMEA_EVENT_DATA},
	    {"the most fields kept", line(sentence(most)), EKORVANE_OK, NMEA_EVENT_DATA},
	    {"a lower-case checksum",
	        "$" + kGGA + "*" +
	            [] {
		            unsigned s = 0;
		            for (char c : kGGA)
			            s ^= static_cast<unsigned char>(c);
		            char b[4];
		            snprintf(b, sizeof b, "%02x", s);
		            return std::string(b);
	            }(),
	        EKORVANE_OK, NMEA_EVENT_TIME | NMEA_EVENT_FIXSTATE | NMEA_EVENT_POSITION | NMEA_EVENT_DATA},
	    {"a bad checksum", line(sentence(kGGA, 0x00)), EKORVANE_INVALID, 0},
	    {"no checksum", "$" + kGGA, EKORVANE_INVALID, 0},
	    {"a long checksum", "$" + kGGA + "*FFFFFFFFFFFFFFFFFFFF", EKORVANE_INVALID, 0},
	    {"more fields than kept", line(sentence(many)), EKORVANE_INVALID, 0},
	    {"a bad address field", line(sentence("GPGGAX,1")), EKORVANE_UNEXPECTED, 0},
	    {"an unknown type", line(sentence("GPZDA,123519,23,03,1994,00,00")), EKORVANE_INVALID, 0},
	    {"a short GGA", line(sentence("GPGGA,123519,4807.038,N")), EKORVANE_INVALID, 0},
	    {"a short RMC", line(sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")),
	        EKORVANE_INVALID, 0},
	    {"a short GSA", line(sentence("GPGSA,A,3,04")), EKORVANE_INVALID, 0},
	    {"a short VTG", line(sentence("GPVTG,054.7,T")), EKORVANE_INVALID, 0},
	    // A number that is infinite, not a number or far beyond any GPS
	    // value is no reading: the sentence is dropped whole.
	    {"an altitude not a number", line(sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,nan,M,46.9,M,,")),
	        EKORVANE_INVALID, 0},
	    {"an altitude beyond a double", line(sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,1e999,M,46.9,M,,")),
	        EKORVANE_INVALID, 0},
	    {"a latitude beyond a double", line(sentence("GPGGA,123519,48e999,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")),
	        EKORVANE_INVALID, 0},
	    {"minutes beyond a double", line(sentence("GPGGA,123519,4-1e999,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")),
	        EKORVANE_INVALID, 0},
	    {"a longitude of a billion degrees",
	        line(sentence("GPGGA,123519,4807.038,N,100000000000,E,1,08,0.9,545.4,M,46.9,M,,")), EKORVANE_INVALID, 0},
	    {"an infinite speed", line(sentence("GPRMC,123519,A,4807.038,N,01131.000,E,inf,084.4,230394,003.1,W,A")),
	        EKORVANE_INVALID, 0},
	    {"a hexadecimal heading beyond a double",
	        line(sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,0x1p99999,230394,003.1,W,A")), EKORVANE_INVALID,
	        0},
	    {"a speed far beyond any GPS value",
	        line(sentence("GPRMC,123519,A,4807.038,N,01131.000,E,1e308,084.4,230394,003.1,W,A")), EKORVANE_INVALID, 0},
	    {"a dilution not a number", line(sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,NaN,1.3,2.1")), EKORVANE_INVALID, 0},
	    {"a track of minus infinity", line(sentence("GPVTG,-infinity,T,034.4,M,005.5,N,010.2,K,A")), EKORVANE_INVALID,
	        0},
	};
	for (const ParseCase &c : cases) {
		SCOPED_TRACE(c.name);
		NmeaState st;
		nmeaStateReset(&st);
		const NmeaState before = st;
		std::vector<char> text(c.text.begin(), c.text.end());
		text.push_back('\0');
		unsigned events = 0xFFFF;
		EXPECT_EQ(nmeaParseSentence(text.data(), &st, 1, &events), c.result);
		EXPECT_EQ(events, c.events);
		if (c.result != EKORVANE_OK)
			EXPECT_EQ(memcmp(&st, &before, sizeof st), 0) << "a refused sentence changed the state";
		else
			EXPECT_EQ(st.NMEADataValid, 1);
	}
}

TEST(NmeaParser, GgaAndRmcFieldsAndTheirDerivedValues) {
	NmeaState st;
	nmeaStateReset(&st);
	std::string text = sentence(kGGA);
	text.pop_back();
	unsigned events = 0;
	ASSERT_EQ(nmeaParseSentence(text.data(), &st, 1, &events), EKORVANE_OK);
	EXPECT_EQ(st.timeValid, 1);
	EXPECT_EQ(st.time.tm_hour, 12);
	EXPECT_EQ(st.time.tm_min, 35);
	EXPECT_EQ(st.time.tm_sec, 19);
	EXPECT_EQ(st.time.tm_ms, 250);
	EXPECT_NEAR(st.latitude, 48.1173, 1e-12);
	EXPECT_NEAR(st.longitude, 11.516666666666667, 1e-12);
	EXPECT_EQ(st.altitude, 545.4);
	EXPECT_EQ(st.positionFixState, 1);
	EXPECT_EQ(st.NMEAData.GGA.numSatellites, 8);
	EXPECT_EQ(st.NMEAData.GGA.horizontalDilution, 0.9);
	EXPECT_EQ(st.NMEAData.GGA.heightOfGeoid, 46.9);

	text = sentence(kRMC);
	text.pop_back();
	ASSERT_EQ(nmeaParseSentence(text.data(), &st, 1, &events), EKORVANE_OK);
	EXPECT_EQ(st.dateValid, 1);
	EXPECT_EQ(st.date.tm_mday, 23);
	EXPECT_EQ(st.date.tm_mon, 3);
	EXPECT_EQ(st.date.tm_year, 2094);
	EXPECT_EQ(st.NMEAData.RMC.magneticVariation, -3.1);
	EXPECT_EQ(st.NMEAData.RMC.mode, 'A');
	EXPECT_NEAR(st.velocity, 22.4 * 1.852, 1e-12);
	EXPECT_EQ(st.heading, 84.4);

	// South and west are negative; an empty coordinate reads 0; a field too
	// short for its minutes reads whole degrees.
	text = sentence("GPGGA,123519,4807.038,S,01131.000,W,1,08,0.9,545.4,M,46.9,M,,");
	text.pop_back();
	ASSERT_EQ(nmeaParseSentence(text.data(), &st, 1, &events), EKORVANE_OK);
	EXPECT_NEAR(st.latitude, -48.1173, 1e-12);
	EXPECT_NEAR(st.longitude, -11.516666666666667, 1e-12);
	text = sentence("GPGGA,12,,N,1,E,1,08,0.9,545.4,M,46.9,M,,");
	text.pop_back();
	ASSERT_EQ(nmeaParseSentence(text.data(), &st, 1, &events), EKORVANE_OK);
	EXPECT_EQ(st.timeValid, 0);
	EXPECT_EQ(st.latitude, 0.0);
	EXPECT_EQ(st.longitude, 0.0);
	// A time or date no clock or calendar shows is not valid; a fraction
	// that rounds to a whole second stays in its second.
	struct Clock {
		const char *field;
		int valid;
		int ms;
	};
	const Clock times[] = {
	    {"235960.5", 1, 500}, {"240000", 0, 0}, {"126019", 0, 0}, {"123561", 0, 0}, {"123519.9996", 1, 999}};
	for (const Clock &c : times) {
		SCOPED_TRACE(c.field);
		text = sentence(std::string("GPGGA,") + c.field + ",4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
		text.pop_back();
		ASSERT_EQ(nmeaParseSentence(text.data(), &st, 1, &events), EKORVANE_OK);
		EXPECT_EQ(st.timeValid, c.valid);
		if (c.valid == 1) {
			EXPECT_EQ(st.time.tm_ms, c.ms);
		}
	}
	const std::pair<const char *, int> dates[] = {
	    {"311299", 1}, {"000394", 0}, {"320394", 0}, {"230094", 0}, {"231394", 0}};
	for (const auto &[field, valid] : dates) {
		SCOPED_TRACE(field);
		text = sentence(std::string("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,") + field + ",003.1,W,A");
		text.pop_back();
		ASSERT_EQ(nmeaParseSentence(text.data(), &st, 1, &events), EKORVANE_OK);
		EXPECT_EQ(st.dateValid, valid);
	}
	// Without a fix the derived position is unknown.
	text = sentence("GPGGA,123520,4807.038,N,01131.000,E,0,00,,,M,,M,,");
	text.pop_back();
	ASSERT_EQ(nmeaParseSentence(text.data(), &st, 1, &events), EKORVANE_OK);
	EXPECT_EQ(events, static_cast<unsigned>(NMEA_EVENT_TIME | NMEA_EVENT_FIXSTATE | NMEA_EVENT_DATA));
	EXPECT_EQ(st.positionFixState, 0);
	EXPECT_EQ(st.latitude, 1e300);
	EXPECT_EQ(st.longitude, 1e300);
	EXPECT_EQ(st.altitude, 1e300);
}

// A sentence of more than the ring holds before its line feed, a SkyTraq
// length that cannot fit, and bytes past a full ring: the ring stays
// consistent and the next good sentence is found.
TEST(NmeaRing, OversizedInputNeverReadsPastTheRing) {
	NmeaRing ring;
	memset(&ring, 0, sizeof ring);
	std::string junk = "$GP" + std::string(400, 'x');
	nmeaRingAppend(&ring, reinterpret_cast<const uint8_t *>(junk.data()), junk.size());
	char message[NMEA_MESSAGE_SIZE];
	EXPECT_EQ(nmeaRingNext(&ring, message), NMEA_MESSAGE_NONE);
	const uint8_t skytraq[] = {0xA0, 0xA1, 0x00, 0xFF, 0x01};
	nmeaRingAppend(&ring, skytraq, sizeof skytraq);
	const std::string good = "\n" + sentence(kGGA);
	nmeaRingAppend(&ring, reinterpret_cast<const uint8_t *>(good.data()), good.size());
	bool found = false;
	for (int i = 0; i < 16 && !found; i++) {
		const NmeaMessageKind kind = nmeaRingNext(&ring, message);
		if (kind == NMEA_MESSAGE_NONE)
			break;
		found = kind == NMEA_MESSAGE_SENTENCE && std::string(message) == sentence(kGGA).substr(0, good.size() - 2);
	}
	EXPECT_TRUE(found);
}

// --- The board

void onPosition(KorvaneGPSHandle, void *ctx, double lat, double lon, double alt) {
	static_cast<EventLog *>(ctx)->addf("position %.4f %.6f %.1f", lat, lon, alt);
}
void onFix(KorvaneGPSHandle, void *ctx, int state) { static_cast<EventLog *>(ctx)->addf("fix %d", state); }
void onHeading(KorvaneGPSHandle, void *ctx, double heading, double velocity) {
	static_cast<EventLog *>(ctx)->addf("heading %.1f %.4f", heading, velocity);
}

constexpr uint32_t kRow = 32;

class GpsBoard : public usb_board::UsbBoardTest {
  protected:
	KorvaneGPSHandle openBoard(int serial) {
		id_ = plug(kRow, serial);
		KorvaneChannel *ch = open(KORVCHCLASS_GPS, serial, 0, &log_);
		if (ch == nullptr)
			return nullptr;
		auto *gps = reinterpret_cast<KorvaneGPSHandle>(ch);
		EXPECT_EQ(KorvaneGPS_setOnPositionChangeHandler(gps, onPosition, &log_), EKORVANE_OK);
		EXPECT_EQ(KorvaneGPS_setOnPositionFixStateChangeHandler(gps, onFix, &log_), EKORVANE_OK);
		EXPECT_EQ(KorvaneGPS_setOnHeadingChangeHandler(gps, onHeading, &log_), EKORVANE_OK);
		return gps;
	}
	// The text as the board sends it: reports of a count and at most
	// chunk bytes.
	void send(const std::string &text, size_t chunk = 63) {
		std::vector<Bytes> reports;
		for (size_t at = 0; at < text.size(); at += chunk) {
			const std::string part = text.substr(at, chunk);
			Bytes r{static_cast<uint8_t>(part.size())};
			r.insert(r.end(), part.begin(), part.end());
			reports.push_back(r);
		}
		push(id_, reports);
	}
	// The events so far, without the fix state the class may have told the
	// new handler when the channel attached.
	std::vector<std::string> lines() {
		std::vector<std::string> l = log_.lines();
		if (!l.empty() && l[0] == "fix 0")
			l.erase(l.begin());
		return l;
	}
	bool waitFor(size_t n) {
		return korvane_test::eventually([&] { return lines().size() >= n; });
	}
	korvane_test::ScriptedId id_ = 0;
};

TEST_F(GpsBoard, TheOpenSendsTheStartUpReport) {
	ASSERT_NE(openBoard(9001), nullptr);
	const std::vector<Bytes> sent = sentBytes(id_);
	ASSERT_FALSE(sent.empty());
	EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 4), (Bytes{0x03, 0x37, 0x01, 0x00}));
}

// The fix and position events are edge-triggered; time and NMEA records
// come with every GGA; a sentence split over reports is parsed when its
// line feed arrives.
TEST_F(GpsBoard, SentencesSplitOverReportsGiveEdgeTriggeredEvents) {
	KorvaneGPSHandle gps = openBoard(9002);
	ASSERT_NE(gps, nullptr);
	send(sentence(kGGA), 7);
	ASSERT_TRUE(waitFor(2));
	EXPECT_EQ(lines(), (std::vector<std::string>{"fix 1", "position 48.1173 11.516667 545.4"}));
	KorvaneGPS_Time time{};
	ASSERT_TRUE(korvane_test::eventually([&] { return KorvaneGPS_getTime(gps, &time) == EKORVANE_OK; }));
	EXPECT_EQ(time.tm_hour, 12);
	EXPECT_EQ(time.tm_min, 35);
	EXPECT_EQ(time.tm_sec, 19);
	EXPECT_EQ(time.tm_ms, 250);
	KorvaneGPS_NMEAData data{};
	ASSERT_TRUE(korvane_test::eventually([&] { return KorvaneGPS_getNMEAData(gps, &data) == EKORVANE_OK; }));
	EXPECT_EQ(data.GGA.fixQuality, 1);
	EXPECT_EQ(data.GGA.altitude, 545.4);

	// The same sentence again: no fix or position event; the RMC after it
	// gives the heading (every time) and the date.
	send(sentence(kGGA) + sentence(kRMC));
	ASSERT_TRUE(log_.waitForLine("heading 84.4 41.4848"));
	send(sentence(kRMC));
	ASSERT_TRUE(waitFor(4));
	EXPECT_EQ(lines(), (std::vector<std::string>{"fix 1", "position 48.1173 11.516667 545.4", "heading 84.4 41.4848",
	                       "heading 84.4 41.4848"}));
	KorvaneGPS_Date date{};
	ASSERT_TRUE(korvane_test::eventually([&] { return KorvaneGPS_getDate(gps, &date) == EKORVANE_OK; }));
	EXPECT_EQ(date.tm_mday, 23);
	EXPECT_EQ(date.tm_year, 2094);

	// Losing the fix: the state event and no position.
	send(sentence("GPGGA,123520,4807.038,N,01131.000,E,0,00,,,M,,M,,"));
	ASSERT_TRUE(waitFor(5));
	EXPECT_EQ(lines().back(), "fix 0");
	// An RMC without status A updates its part but sends no heading.
	send(sentence("GPRMC,123521,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W,N"));
	ASSERT_TRUE(korvane_test::eventually(
	    [&] { return KorvaneGPS_getNMEAData(gps, &data) == EKORVANE_OK && data.RMC.status == 'V'; }));
	EXPECT_EQ(lines().size(), 5u);
}

// Refused input between good sentences: a bad checksum, a sentence of too
// many fields, another talker, a SkyTraq acknowledgement and a report
// whose count runs past its bytes; the good sentences around them still
// arrive.
TEST_F(GpsBoard, BadInputInTheStreamLeavesTheGoodSentencesAlone) {
	KorvaneGPSHandle gps = openBoard(9003);
	ASSERT_NE(gps, nullptr);
	std::string many = "GPGGA";
	for (int i = 0; i < 60; i++)
		many += ",1";
	const uint8_t ack[] = {0xA0, 0xA1, 0x00, 0x02, 0x83, 0x09, 0x83 ^ 0x09, 0x0D, 0x0A};
	std::string stream = sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,100.0,M,46.9,M,,", 0x11) +
	                     sentence(many) + sentence("GLGSV,1,1,00") +
	                     std::string(reinterpret_cast<const char *>(ack), 9) + sentence(kGGA);
	send(stream);
	ASSERT_TRUE(waitFor(2));
	// A count of 200 in a 64-byte report: only the bytes there are taken.
	const std::string rmc = sentence(kRMC);
	Bytes overlong{200};
	overlong.insert(overlong.end(), rmc.begin(), rmc.begin() + 40);
	push(id_, {overlong});
	send(rmc.substr(40));
	ASSERT_TRUE(waitFor(3));
	EXPECT_EQ(lines(), (std::vector<std::string>{"fix 1", "position 48.1173 11.516667 545.4", "heading 84.4 41.4848"}));
}

} // namespace
