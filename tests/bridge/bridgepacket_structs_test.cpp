// Struct codecs: entry names, types and order of every group, round trips,
// the writers' failure codes, and the checked readers on packets that do
// not hold what a record needs.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "korvane22/enums.h"

namespace {

// Owns one packet for the length of a scope, so an ASSERT that leaves the test early still
// releases it. With alloc false, bp stays null until createBridgePacket or parseBridgePacketJSON
// fills it through &bp. The destructor runs either way, so it also covers a packet that was never
// created.
struct PacketPtr {
	BridgePacket *bp = nullptr;
	explicit PacketPtr(bool alloc = true) {
		if (alloc)
			allocBridgePacket(&bp);
	}
	~PacketPtr() { destroyBridgePacket(&bp); }
};

struct Expected {
	const char *name;
	uint32_t type;
	// Zero means the entry is not an array, or that its count is not to be checked.
	uint16_t cnt = 0; // arrays
};

// Compares the entries from index first to the end of the packet with want, in order. first is the
// number of entries the caller put in before the group. A failed ASSERT returns from this helper
// only, so the calling test carries on after it.
void expectEntries(const BridgePacket *bp, int first, const std::vector<Expected> &want) {
	// The total must match exactly, so an extra trailing entry fails too. This check also keeps
	// the loop from indexing past the last entry.
	ASSERT_EQ(bp->entrycnt, first + static_cast<int>(want.size()));
	for (size_t i = 0; i < want.size(); i++) {
		const BridgePacketEntry &e = bp->entry[first + i];
		ASSERT_NE(e.name, nullptr) << i;
		EXPECT_STREQ(e.name, want[i].name);
		EXPECT_EQ(e.type, want[i].type) << want[i].name;
		if (want[i].cnt) {
			EXPECT_EQ(e.cnt, want[i].cnt) << want[i].name;
		}
	}
}

// Builds a record whose members mostly differ from each other, so a swapped pair shows up in a
// round trip. It is zeroed first so that no byte is left indeterminate.
KorvaneGPS_NMEAData sampleNMEA() {
	KorvaneGPS_NMEAData d;
	memset(&d, 0, sizeof d);
	d.GGA = {45.5, -73.25, 1, 9, 0.9, 120.5, -33.0};
	d.GSA.mode = 'A';
	d.GSA.fixType = 3;
	// Runs from -5 to 28: negative values show that the sign survives, and distinct ones reveal a
	// shifted or cut array.
	for (int i = 0; i < 12; i++)
		d.GSA.satUsed[i] = static_cast<int16_t>(i * 3 - 5);
	d.GSA.posnDilution = 1.5;
	d.GSA.horizDilution = 0.8;
	d.GSA.vertDilution = 1.2;
	d.RMC = {'A', 45.5, -73.25, 0.02, 270.5, -14.2, 'D'};
	d.VTG = {270.5, 284.7, 0.02, 0.037, 'D'};
	return d;
}

KorvaneIR_CodeInfo sampleCodeInfo() {
	KorvaneIR_CodeInfo c;
	memset(&c, 0, sizeof c);
	c.bitCount = 32;
	c.encoding = IR_ENCODING_SPACE;
	c.length = IR_LENGTH_CONSTANT;
	c.gap = 108000;
	c.trail = 560;
	c.header[0] = 9000;
	c.header[1] = 4500;
	c.one[0] = 560;
	c.one[1] = 1690;
	c.zero[0] = 560;
	c.zero[1] = 560;
	// Gives 100 to 125, a different value in each slot, so the whole-array memcmp in the round
	// trips also checks order.
	for (int i = 0; i < 26; i++)
		c.repeat[i] = 100u + i;
	c.minRepeat = 1;
	c.dutyCycle = 0.33;
	c.carrierFrequency = 38000;
	// The text and its terminator must fit the 33 bytes of the field. The tests compare all 33,
	// not just the text.
	strcpy(c.toggleMask, "0000000000000000000000000000000f");
	return c;
}

TEST(BridgePacketStructs, GroupLayouts) {
	{
		PacketPtr p(false);
		KorvaneGPS_Time t = {999, 59, 30, 23};
		// The "%d" value takes index 0, so the group must be appended behind it: its four entries
		// land at 1 to 4 and the count becomes 5.
		ASSERT_EQ(createBridgePacket(&p.bp, BP_TIME, "%d", 1), 0);
		ASSERT_EQ(writeGPSTime(&t, p.bp), 0);
		expectEntries(p.bp, 1,
		    {{"GPSTime.tm_ms", BPE_I16}, {"GPSTime.tm_sec", BPE_I16}, {"GPSTime.tm_min", BPE_I16},
		        {"GPSTime.tm_hour", BPE_I16}});
	}
	{
		PacketPtr p;
		KorvaneGPS_NMEAData d = sampleNMEA();
		ASSERT_EQ(writeNMEAData(&d, p.bp), 0);
		// The four sentences flatten into 7 + 6 + 7 + 5 = 25 entries. The twelve satellites count
		// as one, since they travel as a single array entry.
		expectEntries(p.bp, 0,
		    {{"GPGGA.latitude", BPE_DBL}, {"GPGGA.longitude", BPE_DBL}, {"GPGGA.fixQuality", BPE_I16},
		        {"GPGGA.numSatellites", BPE_I16}, {"GPGGA.horizontalDilution", BPE_DBL}, {"GPGGA.altitude", BPE_DBL},
		        {"GPGGA.heightOfGeoid", BPE_DBL}, {"GPGSA.mode", BPE_UI8}, {"GPGSA.fixType", BPE_I16},
		        {"GPGSA.satUsed", BPE_I16ARRAY, 12}, {"GPGSA.posnDilution", BPE_DBL}, {"GPGSA.horizDilution", BPE_DBL},
		        {"GPGSA.vertDilution", BPE_DBL}, {"GPRMC.status", BPE_UI8}, {"GPRMC.latitude", BPE_DBL},
		        {"GPRMC.longitude", BPE_DBL}, {"GPRMC.speedKnots", BPE_DBL}, {"GPRMC.heading", BPE_DBL},
		        {"GPRMC.magneticVariation", BPE_DBL}, {"GPRMC.mode", BPE_UI8}, {"GPVTG.trueHeading", BPE_DBL},
		        {"GPVTG.magneticHeading", BPE_DBL}, {"GPVTG.speedKnots", BPE_DBL}, {"GPVTG.speed", BPE_DBL},
		        {"GPVTG.mode", BPE_UI8}});
	}
	{
		PacketPtr p;
		KorvaneIR_CodeInfo c = sampleCodeInfo();
		ASSERT_EQ(addBridgePacketString(p.bp, "0x1fe01fe", nullptr), 0);
		ASSERT_EQ(writeCodeInfo(&c, p.bp), 0);
		// Enum members travel as signed 32-bit integers, and the toggle mask as a byte array with
		// its full 33 bytes rather than as a string.
		expectEntries(p.bp, 1,
		    {{"CodeInfo.bitCount", BPE_UI32}, {"CodeInfo.encoding", BPE_I32}, {"CodeInfo.length", BPE_I32},
		        {"CodeInfo.gap", BPE_UI32}, {"CodeInfo.trail", BPE_UI32}, {"CodeInfo.header", BPE_UI32ARRAY, 2},
		        {"CodeInfo.one", BPE_UI32ARRAY, 2}, {"CodeInfo.zero", BPE_UI32ARRAY, 2},
		        {"CodeInfo.repeat", BPE_UI32ARRAY, 26}, {"CodeInfo.minRepeat", BPE_UI32},
		        {"CodeInfo.dutyCycle", BPE_DBL}, {"CodeInfo.carrierFrequency", BPE_UI32},
		        {"CodeInfo.toggleMask", BPE_UI8ARRAY, 33}});
	}
	{
		PacketPtr p;
		KorvaneServer s = {
		    "srv", "Korvane22 Server", KORVANESERVER_DEVICEREMOTE, 1, "10.0.0.2", "host.local", 5661, nullptr};
		// The record has eight members but yields seven entries: the last one, a pointer, is not
		// put in the packet.
		ASSERT_EQ(writeKorvaneServer(&s, p.bp), 0);
		expectEntries(p.bp, 0,
		    {{"KorvaneServer.name", BPE_STR}, {"KorvaneServer.stype", BPE_STR}, {"KorvaneServer.type", BPE_I32},
		        {"KorvaneServer.flags", BPE_I32}, {"KorvaneServer.addr", BPE_STR}, {"KorvaneServer.host", BPE_STR},
		        {"KorvaneServer.port", BPE_I32}});
	}
}

// Writes each record, reads it back and compares. The time and date groups share one packet, so
// the date reader must find its group behind the four time entries. The milliseconds are -1 to
// show that the 16-bit values stay signed.
TEST(BridgePacketStructs, RoundTrips) {
	PacketPtr p;
	KorvaneGPS_Time t = {-1, 59, 30, 23}, t2;
	KorvaneGPS_Date d = {31, 12, 2024}, d2;
	ASSERT_EQ(writeGPSTime(&t, p.bp), 0);
	ASSERT_EQ(writeGPSDate(&d, p.bp), 0);
	ASSERT_EQ(readGPSTime(p.bp, &t2), 0);
	ASSERT_EQ(readGPSDate(p.bp, &d2), 0);
	EXPECT_EQ(t2.tm_ms, -1);
	EXPECT_EQ(t2.tm_hour, 23);
	EXPECT_EQ(d2.tm_mday, 31);
	EXPECT_EQ(d2.tm_year, 2024);

	PacketPtr q;
	KorvaneGPS_NMEAData n = sampleNMEA(), n2;
	ASSERT_EQ(writeNMEAData(&n, q.bp), 0);
	// A nonzero fill makes a member that the reader forgot to set differ from the expected value.
	memset(&n2, 0x55, sizeof n2);
	ASSERT_EQ(tryReadNMEAData(q.bp, &n2), 0);
	EXPECT_EQ(n2.GGA.latitude, 45.5);
	EXPECT_EQ(n2.GGA.numSatellites, 9);
	EXPECT_EQ(n2.GGA.heightOfGeoid, -33.0);
	EXPECT_EQ(n2.GSA.mode, 'A');
	EXPECT_EQ(memcmp(n2.GSA.satUsed, n.GSA.satUsed, sizeof n.GSA.satUsed), 0);
	EXPECT_EQ(n2.GSA.vertDilution, 1.2);
	EXPECT_EQ(n2.RMC.status, 'A');
	EXPECT_EQ(n2.RMC.mode, 'D');
	EXPECT_EQ(n2.RMC.magneticVariation, -14.2);
	EXPECT_EQ(n2.VTG.speed, 0.037);
	EXPECT_EQ(n2.VTG.mode, 'D');

	PacketPtr r;
	KorvaneIR_CodeInfo c = sampleCodeInfo(), c2;
	ASSERT_EQ(writeCodeInfo(&c, r.bp), 0);
	memset(&c2, 0x55, sizeof c2);
	ASSERT_EQ(readCodeInfo(r.bp, &c2), 0);
	EXPECT_EQ(c2.bitCount, 32u);
	EXPECT_EQ(c2.encoding, IR_ENCODING_SPACE);
	EXPECT_EQ(c2.length, IR_LENGTH_CONSTANT);
	EXPECT_EQ(c2.header[1], 4500u);
	EXPECT_EQ(memcmp(c2.repeat, c.repeat, sizeof c.repeat), 0);
	EXPECT_EQ(c2.dutyCycle, 0.33);
	EXPECT_EQ(c2.carrierFrequency, 38000u);
	EXPECT_EQ(memcmp(c2.toggleMask, c.toggleMask, sizeof c.toggleMask), 0);

	// Texts point into the packet.
	PacketPtr s(false);
	Korvane_UnitInfo u = {KORVUNIT_VOLT, "volt", "V"}, u2;
	ASSERT_EQ(createBridgePacket(&s.bp, BP_SENSORCHANGE, "%g", 4.2), 0);
	ASSERT_EQ(writeUnitInfo(&u, s.bp), 0);
	ASSERT_EQ(tryReadUnitInfo(s.bp, &u2), 0);
	EXPECT_EQ(u2.unit, KORVUNIT_VOLT);
	EXPECT_STREQ(u2.name, "volt");
	EXPECT_STREQ(u2.symbol, "V");
	// The pointer differs from the source text and equals the packet's own, so the writer copied
	// the string and the reader did not. u2 is therefore usable only while s still holds that
	// entry.
	EXPECT_NE(u2.name, u.name);
	EXPECT_EQ(u2.name, getBridgePacketStringByName(s.bp, "UnitInfo.name"));

	PacketPtr v;
	// The null address must be accepted by the writer and come back as null, not as an empty
	// string.
	KorvaneServer srv = {"srv", "Korvane22 Server", KORVANESERVER_DEVICEREMOTE, 1, nullptr, "host.local", 5661,
	                  nullptr},
	              srv2;
	ASSERT_EQ(writeKorvaneServer(&srv, v.bp), 0);
	memset(&srv2, 0, sizeof srv2);
	ASSERT_EQ(tryReadKorvaneServer(v.bp, &srv2), 0);
	EXPECT_STREQ(srv2.name, "srv");
	EXPECT_EQ(srv2.type, KORVANESERVER_DEVICEREMOTE);
	EXPECT_EQ(srv2.flags, 1);
	EXPECT_EQ(srv2.addr, nullptr); // a removal report carries no address
	EXPECT_STREQ(srv2.host, "host.local");
	EXPECT_EQ(srv2.port, 5661);
}

TEST(BridgePacketStructs, WriterFailures) {
	// 12 entries + 25 of the NMEA data: the 25th does not fit; the 24
	// before it stay.
	PacketPtr p;
	// Unnamed entries do not clash with each other, so the duplicate check leaves these twelve
	// alone.
	for (int i = 0; i < 12; i++)
		ASSERT_EQ(addBridgePacketInt32(p.bp, i, nullptr), 0);
	KorvaneGPS_NMEAData n = sampleNMEA();
	// A failed write is not rolled back: 12 + 24 = 36 entries remain, and index 35 holds the
	// group's 24th member. A caller that gets this code has a partly written group in its packet.
	EXPECT_EQ(writeNMEAData(&n, p.bp), EKORVANE_NOSPC);
	EXPECT_EQ(p.bp->entrycnt, 36);
	EXPECT_STREQ(p.bp->entry[35].name, "GPVTG.speed");

	// A group written twice fails at its first entry.
	PacketPtr q;
	ASSERT_EQ(addBridgePacketInt16(q.bp, 5, "GPSTime.tm_ms"), 0);
	KorvaneGPS_Time t = {1, 2, 3, 4};
	EXPECT_EQ(writeGPSTime(&t, q.bp), EKORVANE_DUPLICATE);
	EXPECT_EQ(q.bp->entrycnt, 1);

	EXPECT_EQ(writeGPSTime(&t, nullptr), EKORVANE_FAULT);
}

// Packets that came from outside and do not hold what a record needs are
// refused by the checked readers, leaving the record untouched.
TEST(BridgePacketStructs, CheckedReadersRefuseMismatches) {
	const int16_t shortSats[5] = {1, 2, 3, 4, 5};
	// Each format describes the GPGSA group with a single thing broken, so a refusal can be traced
	// to that one mismatch.
	const struct {
		const char *what;
		const char *fmt;
	} bad[] = {
	    {"missing member", "GPGSA.mode=%c,GPGSA.fixType=%h,GPGSA.satUsed=%12H,"
	                       "GPGSA.posnDilution=%g,GPGSA.horizDilution=%g"},
	    {"wrong type", "GPGSA.mode=%c,GPGSA.fixType=%d,GPGSA.satUsed=%12H,"
	                   "GPGSA.posnDilution=%g,GPGSA.horizDilution=%g,GPGSA.vertDilution=%g"},
	    {"short array", "GPGSA.mode=%c,GPGSA.fixType=%h,GPGSA.satUsed=%5H,"
	                    "GPGSA.posnDilution=%g,GPGSA.horizDilution=%g,GPGSA.vertDilution=%g"},
	    {"array of other type", "GPGSA.mode=%c,GPGSA.fixType=%h,GPGSA.satUsed=%12I,"
	                            "GPGSA.posnDilution=%g,GPGSA.horizDilution=%g,GPGSA.vertDilution=%g"},
	};
	std::vector<int32_t> pad(12, 0);
	std::vector<int16_t> sats(12, 7);
	for (const auto &c : bad) {
		SCOPED_TRACE(c.what);
		PacketPtr p(false);
		// The format decides how the array argument is read, so the pointer must match it in
		// element type and length: "%12I" reads twelve 32-bit values, "%5H" five 16-bit ones. The
		// other rows use the twelve 16-bit values.
		const void *arr = strstr(c.fmt, "%5H")    ? static_cast<const void *>(shortSats)
		                  : strstr(c.fmt, "%12I") ? static_cast<const void *>(pad.data())
		                                          : static_cast<const void *>(sats.data());
		// One argument list serves all rows. 'A' and 3 are passed as int whatever the format says,
		// and the row with the missing member simply leaves 3.0 unused.
		ASSERT_EQ(createBridgePacket(&p.bp, BP_DATA, c.fmt, 'A', 3, arr, 1.0, 2.0, 3.0), 0);
		KorvaneGPS_GPGSA rec;
		// The pattern and the copy taken of it expose a partial write. In the first row five
		// members are present and correct, yet none may reach the record.
		memset(&rec, 0x5a, sizeof rec);
		KorvaneGPS_GPGSA before = rec;
		EXPECT_EQ(tryReadGPGSA(p.bp, &rec), EKORVANE_INVALIDPACKET);
		EXPECT_EQ(memcmp(&rec, &before, sizeof rec), 0);
	}

	KorvaneGPS_Time t;
	EXPECT_EQ(tryReadGPSTime(nullptr, &t), EKORVANE_FAULT);
	PacketPtr empty;
	// The packet is empty as well, so this also shows that a null record is reported before the
	// contents are judged.
	EXPECT_EQ(tryReadGPSTime(empty.bp, nullptr), EKORVANE_FAULT);
	EXPECT_EQ(tryReadGPSTime(empty.bp, &t), EKORVANE_INVALIDPACKET);
	KorvaneGPS_NMEAData n;
	EXPECT_EQ(tryReadNMEAData(empty.bp, &n), EKORVANE_INVALIDPACKET);
}

// The asserting reader never reads beyond a short array: it copies what the
// entry holds and zero-fills the rest of the field.
TEST(BridgePacketStructs, PlainReaderStaysInsideShortArrays) {
	PacketPtr p;
	const uint8_t mask[4] = {'a', 'b', 'c', 'd'};
	KorvaneIR_CodeInfo c = sampleCodeInfo(), out;
	ASSERT_EQ(writeCodeInfo(&c, p.bp), 0);
	// The offset is looked up while the entry still exists. The four-byte array then takes the
	// same slot, so the group keeps its order.
	int off = getBridgePacketEntryOffsetByName(p.bp, "CodeInfo.toggleMask");
	ASSERT_GE(off, 0);
	freeBridgePacketEntry(p.bp, off, 0);
	allocArray(p.bp, 4, BPE_UI8ARRAY, off);
	memcpy(p.bp->entry[off].value.u8a, mask, sizeof mask);
	// With this fill, the zeros expected at 4 to 32 can only come from the reader.
	memset(&out, 0x5a, sizeof out);
	ASSERT_EQ(readCodeInfo(p.bp, &out), 0);
	EXPECT_EQ(memcmp(out.toggleMask, "abcd", 4), 0);
	for (int i = 4; i < 33; i++)
		EXPECT_EQ(out.toggleMask[i], 0) << i;
	// The same packet is refused here, because the checked reader wants all 33 bytes and finds 4.
	EXPECT_EQ(tryReadCodeInfo(p.bp, &out), EKORVANE_INVALIDPACKET);
}

// A record survives the network form: the group is rendered to JSON and
// parsed back into a new packet.
TEST(BridgePacketStructs, ThroughTheWireForm) {
	// The IR driver's learn event: the code as text, then the group.
	PacketPtr p(false);
	KorvaneIR_CodeInfo c = sampleCodeInfo(), c2;
	// Nine significant digits are more than the JSON form carries, so this member returns rounded
	// to 0.1234568 while the others must come back unchanged.
	c.dutyCycle = 0.123456789;
	ASSERT_EQ(createBridgePacket(&p.bp, BP_LEARN, "%s", "0x1fe01fe"), 0);
	ASSERT_EQ(writeCodeInfo(&c, p.bp), 0);
	Korvane_UnitInfo u = {KORVUNIT_PH, "pH", "pH"}, u2;
	ASSERT_EQ(writeUnitInfo(&u, p.bp), 0);

	std::vector<char> text(BRIDGEPACKET_JSON_MAXSIZE);
	// Goes in by address as the capacity of the buffer and is then handed to the parser as the
	// length of the text.
	size_t size = text.size();
	ASSERT_EQ(renderBridgePacketJSON(p.bp, text.data(), &size), 0);
	PacketPtr q(false);
	ASSERT_EQ(parseBridgePacketJSON(nullptr, &q.bp, text.data(), size), 0);

	memset(&c2, 0x5a, sizeof c2);
	ASSERT_EQ(tryReadCodeInfo(q.bp, &c2), 0);
	EXPECT_EQ(c2.bitCount, c.bitCount);
	EXPECT_EQ(c2.encoding, c.encoding);
	EXPECT_EQ(c2.length, c.length);
	EXPECT_EQ(c2.gap, c.gap);
	EXPECT_EQ(c2.trail, c.trail);
	EXPECT_EQ(memcmp(c2.header, c.header, sizeof c.header), 0);
	EXPECT_EQ(memcmp(c2.one, c.one, sizeof c.one), 0);
	EXPECT_EQ(memcmp(c2.zero, c.zero, sizeof c.zero), 0);
	EXPECT_EQ(memcmp(c2.repeat, c.repeat, sizeof c.repeat), 0);
	EXPECT_EQ(c2.minRepeat, c.minRepeat);
	EXPECT_DOUBLE_EQ(c2.dutyCycle, 0.1234568); // seven significant digits travel
	EXPECT_EQ(c2.carrierFrequency, c.carrierFrequency);
	EXPECT_EQ(memcmp(c2.toggleMask, c.toggleMask, sizeof c.toggleMask), 0);

	ASSERT_EQ(tryReadUnitInfo(q.bp, &u2), 0);
	EXPECT_EQ(u2.unit, KORVUNIT_PH);
	EXPECT_STREQ(u2.symbol, "pH");
	EXPECT_EQ(u2.name, getBridgePacketStringByName(q.bp, "UnitInfo.name")); // into the parsed packet
	EXPECT_STREQ(getBridgePacketString(q.bp, 0), "0x1fe01fe");
}

} // namespace
