// The smart hub driver's byte handling, called directly on a hub record:
// the status-byte table, port-string entries, the wrapping of a port
// packet, input reports (hub messages, frames, split frames, sequence
// numbers, return codes) and one table of malformed reports that must be
// refused without a frame reaching a device.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "log_capture.h"
#include "support/fake_device.h"
#include "transport/connection.h"
#include "transport/deviceio.h"
#include "transport/hub.h"
#include "transport/tracker.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUsbHub = 132;
constexpr uint32_t kQZ634 = 80;         // bus id 0x01d
constexpr uint32_t kDigitalInPort = 76; // bus id 1
constexpr uint32_t kLoader = 138;       // bus id 0xffd

// What the devices in the hub's slots were handed, in order.
struct Delivery {
	// The device pointer is kept for comparing identity; no reference is taken with it.
	KorvaneDevice *device;
	Bytes packet;
};
// Guards g_delivered, which recordInput appends to and the fixture clears and copies. The list is
// global because a dataInput callback is a plain function with no pointer to the fixture.
std::mutex g_mu;
std::vector<Delivery> g_delivered;

// Stands in as a child device's dataInput. It copies the bytes into a vector of its own, so a test
// can look at them after the report's buffer is gone.
KorvaneReturnCode recordInput(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	std::lock_guard<std::mutex> lock(g_mu);
	g_delivered.push_back({device, Bytes(bytes, bytes + length)});
	return EKORVANE_UNEXPECTED; // a device's failure never reaches the hub
}

// Builds a hub record with hand-made children and feeds it reports on the test's own thread, so
// whatever a report delivers is already recorded when input() returns. Tests also set the hub's
// counters directly to start from a chosen state.
class HubDriver : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		{
			std::lock_guard<std::mutex> lock(g_mu);
			g_delivered.clear();
		}
		ASSERT_EQ(
		    createKorvaneUSBDevice(korvane_test::findRowByUid(kUsbHub), 100, nullptr, 4242, nullptr, nullptr, &hub_),
		    EKORVANE_OK);
		// Set by hand, because the record is created without opening a hub that would report its
		// length.
		KorvaneUSBConnectionCast(hub_->conn)->outputReportLength = 64;
		ASSERT_NE(hubOf(hub_), nullptr);
		ASSERT_NE(hub_->packetTracking, nullptr);
	}
	void TearDown() override {
		// Goes through the whole slot range, so a test need not remember which slots it filled; an
		// unused slot is simply set to null again.
		for (int slot = 0; slot < KORVANE_DEVICE_MAXCHILDREN; slot++)
			setChild(hub_, slot, nullptr);
		KorvaneRelease(&hub_);
		Korvane_resetLibrary();
	}

	// A hub-port device of the row in the slot, on the port, whose input
	// is recorded.
	KorvaneDevice *addChild(int slot, uint32_t row, int port) {
		// Slot and port are separate arguments because several devices can share one port: slots 1
		// and 7 both hold devices of port 1 in the detach test. The returned pointer is borrowed.
		// The local reference is released here and the device lives on through its slot, so
		// callers must not release it.
		KorvaneDevice *child = nullptr;
		EXPECT_EQ(createKorvaneTARNDevice(korvane_test::findRowByUid(row), 100, nullptr, 4242, &child), EKORVANE_OK);
		child->deviceInfo.hubPort = port;
		child->deviceInfo.uniqueIndex = slot;
		child->dataInput = recordInput;
		setParent(child, hub_);
		setChild(hub_, slot, child);
		KorvaneDevice *kept = child;
		KorvaneRelease(&child);
		return kept;
	}
	int input(const Bytes &report) { return hubDataInput(hub_, report.data(), report.size()); }
	std::vector<Delivery> delivered() {
		std::lock_guard<std::mutex> lock(g_mu);
		return g_delivered;
	}
	KorvaneHubDevice *h() { return hubOf(hub_); }

	KorvaneDevice *hub_ = nullptr;
};

// Besides the known codes, the table tries both neighbours of the range, 0xDF and 0xEB, and the
// extremes 0x00 and 0xFF. 0xE5 and 0xE6 share one return code, so the mapping cannot be reversed.
TEST(HubStatusBytes, MapToReturnCodes) {
	const struct {
		int status;
		KorvaneReturnCode code;
	} cases[] = {
	    {0xE0, EKORVANE_OK},
	    {0xE1, EKORVANE_BUSY},
	    {0xE2, EKORVANE_INVALIDARG},
	    {0xE3, EKORVANE_INVALIDPACKET},
	    {0xE4, EKORVANE_NOTCONFIGURED},
	    {0xE5, EKORVANE_INVALID},
	    {0xE6, EKORVANE_INVALID},
	    {0xE7, EKORVANE_NOMEMORY},
	    {0xE8, EKORVANE_UNEXPECTED},
	    {0xE9, EKORVANE_NOTATTACHED},
	    {0xEA, EKORVANE_FBIG},
	    {0xDF, EKORVANE_UNEXPECTED},
	    {0xEB, EKORVANE_UNEXPECTED},
	    {0x00, EKORVANE_UNEXPECTED},
	    {0xFF, EKORVANE_UNEXPECTED},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		EXPECT_EQ(TARNPacketStatusCode_to_KorvaneReturnCode(c.status), c.code);
	}
}

TEST(HubPortString, EntriesDecode) {
	// An entry is three id digits and three version digits, each worth its character minus '0', so
	// ':' is 10 and '=' is 13. The id is base 16: "01=" gives 16 + 13 = 0x1d. The version "1?:"
	// gives 100 + 15 * 16 + 10 = 350. The literal for that row is split in two because two
	// question marks followed by '=' form a trigraph.
	const struct {
		const char *entry;
		int id, version;
	} cases[] = {
	    {"01?100", 31, 100},   // '?' stands for 15
	    {"00:100", 10, 100},   // a port-mode id
	    {"01=110", 0x1d, 116}, // version weights 100, 16, 1
	    {"00110:", 1, 110},
	    {"?"
	     "?=1?:",
	        0xffd, 350},
	    {"000000", 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.entry);
		// Starting from -1 shows that both outputs are written, even in the row whose expected
		// values are 0.
		int id = -1, version = -1;
		decodeTarnEntry(c.entry, &id, &version);
		EXPECT_EQ(id, c.id);
		EXPECT_EQ(version, c.version);
	}
}

TEST_F(HubDriver, WrapsAPortPacketWithTheDevicesPortIdAndPacketId) {
	// The wrapper puts four bytes before the packet: 0x20 plus the port, the low eight bits of the
	// bus id, its top four bits in the high nibble, and the packet id. For id 0xffd on port 5 that
	// is 0x25, 0xfd, 0xf0, 106.
	const struct {
		uint32_t row;
		int port, packetId;
		Bytes expected;
	} cases[] = {
	    {kQZ634, 3, 64, {0x23, 0x1d, 0x00, 64, 0x02, 0xAA, 0xBB}},
	    {kLoader, 5, 106, {0x25, 0xfd, 0xf0, 106, 0x02, 0xAA, 0xBB}},
	    {kDigitalInPort, 0, 1, {0x20, 0x01, 0x00, 1, 0x02, 0xAA, 0xBB}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.row);
		KorvaneDevice *child = addChild(c.port, c.row, c.port);
		const Bytes packet = {0x02, 0xAA, 0xBB};
		uint8_t buffer[KORVANE_MAX_PACKET_SIZE];
		// Carries the buffer's capacity in and the number of bytes written out, so it must be set
		// again before each call.
		size_t length = sizeof buffer;
		ASSERT_EQ(KorvaneHubDevice_makePacket(hub_, child, c.packetId, packet.data(), packet.size(), buffer, &length),
		    EKORVANE_OK);
		EXPECT_EQ(Bytes(buffer, buffer + length), c.expected);
	}
}

TEST_F(HubDriver, DeliversFramesToTheDeviceInTheirSlot) {
	KorvaneDevice *smart = addChild(2, kQZ634, 2);
	KorvaneDevice *pseudo = addChild(1 * 6 + 4, kDigitalInPort, 4); // mode entry 0 on port 4
	// 0x0A is 0x08 plus port 2, and 0x1d is the low part of the bus id. The third byte counts the
	// data bytes after it. The first two bytes only route the frame; the count stays as the first
	// byte of the packet the device receives.
	const Bytes frameSmart = {0x0A, 0x1d, 0x03, 0x11, 0x22, 0x33};
	const Bytes framePseudo = {0x0C, 0x01, 0x02, 0x44, 0x55};
	Bytes report = {0x00, 0x00};
	report.insert(report.end(), frameSmart.begin(), frameSmart.end());
	report.insert(report.end(), framePseudo.begin(), framePseudo.end());
	ASSERT_EQ(input(report), EKORVANE_OK);
	const auto got = delivered();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].device, smart);
	EXPECT_EQ(got[0].packet, Bytes({0x03, 0x11, 0x22, 0x33}));
	EXPECT_EQ(got[1].device, pseudo);
	EXPECT_EQ(got[1].packet, Bytes({0x02, 0x44, 0x55}));
}

TEST_F(HubDriver, FrameForAnotherDeviceOrAnEmptySlotIsNotDelivered) {
	addChild(2, kQZ634, 2);
	// A frame that finds no matching device is skipped and the report still succeeds, unlike the
	// malformed reports further down. The second report carries sequence 1 to follow this one's 0.
	EXPECT_EQ(input({0x00, 0x00, 0x0A, 0x1e, 0x01, 0x11}), EKORVANE_OK); // bus id 0x1e on port 2
	EXPECT_EQ(input({0x10, 0x00, 0x0B, 0x1d, 0x01, 0x11}), EKORVANE_OK); // port 3: empty
	EXPECT_TRUE(delivered().empty());
}

TEST_F(HubDriver, SplitFramesAreJoinedAcrossReports) {
	addChild(2, kQZ634, 2);
	struct Case {
		const char *name;
		size_t packetBytes; // the device's packet, header byte included
		size_t first;       // frame bytes in the first report
	};
	// A frame whose count says 10 with 6 bytes left in the report; a
	// frame cut inside its header; the largest frame, 66 bytes.
	const Case cases[] = {{"count 10", 11, 6}, {"cut header", 11, 2}, {"largest", 64, 40}};
	// Runs on across the cases, because the hub's expected sequence is not reset between them. It
	// wraps at 8, as the sequence has three bits.
	int sequence = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		{
			std::lock_guard<std::mutex> lock(g_mu);
			g_delivered.clear();
		}
		Bytes frame = {0x0A, 0x1d, static_cast<uint8_t>(c.packetBytes - 1)};
		for (size_t i = 1; i < c.packetBytes; i++)
			frame.push_back(static_cast<uint8_t>(i));
		Bytes first = {static_cast<uint8_t>(sequence << 4), 0x00};
		first.insert(first.end(), frame.begin(), frame.begin() + static_cast<long>(c.first));
		sequence = (sequence + 1) % 8;
		// The second header byte counts the continuation bytes at the start of the report. For
		// "count 10" the frame is 13 bytes, 6 of them already sent, so it is 7. In "cut header"
		// the first report ends before the frame's count byte, so the hub cannot know the frame's
		// length until this report.
		Bytes second = {static_cast<uint8_t>(sequence << 4), static_cast<uint8_t>(frame.size() - c.first)};
		second.insert(second.end(), frame.begin() + static_cast<long>(c.first), frame.end());
		sequence = (sequence + 1) % 8;
		ASSERT_EQ(input(first), EKORVANE_OK);
		EXPECT_TRUE(delivered().empty());
		ASSERT_EQ(input(second), EKORVANE_OK);
		const auto got = delivered();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].packet, Bytes(frame.begin() + 2, frame.end()));
	}
}

TEST_F(HubDriver, FirstReportSkipsItsContinuationBytesWhateverItsSequence) {
	addChild(2, kQZ634, 2);
	// 0x50 is sequence 5 and 0x03 announces three continuation bytes. With no earlier report their
	// frame's start is unknown, so the three 0xEE are passed over and reading resumes at 0x0A. The
	// next expected sequence is then 6.
	ASSERT_EQ(input({0x50, 0x03, 0xEE, 0xEE, 0xEE, 0x0A, 0x1d, 0x01, 0x77}), EKORVANE_OK);
	const auto got = delivered();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].packet, Bytes({0x01, 0x77}));
	EXPECT_EQ(h()->expectedSequence, 6);
}

TEST_F(HubDriver, SequenceGapKillsOutstandingPackets) {
	const struct {
		const char *name;
		std::vector<int> sequences;
		bool lost;
	} cases[] = {{"5 6 7 0", {5, 6, 7, 0}, false}, {"5 7", {5, 7}, true}, {"7 1", {7, 1}, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// With -1 the next report is taken as the first one, so each row may start at any sequence
		// without counting as a gap.
		h()->expectedSequence = -1;
		h()->txInUse[1] = 40;
		int id = 0;
		KorvanePacketTracker *tracker = nullptr;
		// Takes a packet id between 22 and 42 for port 1, which stays unanswered unless a gap
		// kills it.
		ASSERT_EQ(getPacketTracker(hub_, &id, &tracker, 22, 42, 1), EKORVANE_OK);
		korvane_test::LogCapture log;
		for (int s : c.sequences) {
			// The report holds nothing but its sequence number, so any effect on the tracker comes
			// from the sequence check alone.
			ASSERT_EQ(input({static_cast<uint8_t>(s << 4), 0x00}), EKORVANE_OK);
		}
		int code = -1;
		if (c.lost) {
			ASSERT_EQ(getPacketReturnCode(tracker, &code), EKORVANE_OK);
			EXPECT_EQ(code, EKORVANE_INTERRUPTED);
			// -1 means the port's count is unknown: after a loss, the return codes that would have
			// lowered it may be among the missing data.
			EXPECT_EQ(h()->txInUse[1], -1);
			const std::string text = log.text();
			EXPECT_NE(text.find("One or more data packets were lost on the Hub."), std::string::npos);
			EXPECT_NE(text.find("Killing outstanding packets on hub"), std::string::npos);
		} else {
			EXPECT_NE(getPacketReturnCode(tracker, &code), EKORVANE_OK);
			EXPECT_EQ(h()->txInUse[1], 40);
		}
		releasePacketTracker(hub_, tracker);
	}
}

TEST_F(HubDriver, ReturnCodesAnswerTheirPacketsAndReleaseTheirSpace) {
	const struct {
		// A code byte holds the packet id in its low seven bits. The top bit says that a status
		// byte follows, so 0x85, 0xE1 is id 5 with busy, while 0x05 alone means success.
		const char *name;
		Bytes codes;
		int code;
		const char *logLine;
	} cases[] = {
	    {"id alone", {0x05}, EKORVANE_OK, nullptr},
	    {"nak", {0x85, 0xE1}, EKORVANE_BUSY, "Got a NAK response from a TARN device, Port 0."},
	    {"too big", {0x85, 0xEA}, EKORVANE_FBIG, "Got a TOOBIG response from a TARN device, Port 0."},
	    {"unknown status", {0x85, 0x42}, EKORVANE_UNEXPECTED, "Got an unexpected response (0x42)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		h()->txInUse[0] = 30;
		int id = 0;
		KorvanePacketTracker *tracker = nullptr;
		// The range 5 to 5 forces the id that the reports below answer.
		ASSERT_EQ(getPacketTracker(hub_, &id, &tracker, 5, 5, 0), EKORVANE_OK);
		setPacketLength(tracker, 10);
		korvane_test::LogCapture log;
		Bytes report = {static_cast<uint8_t>(c.codes.size()), 0x00};
		report.insert(report.end(), c.codes.begin(), c.codes.end());
		// Each row sends sequence 0 again. Without this reset the second row would look like a
		// gap, which would interrupt the tracker and set the port's count to -1.
		h()->expectedSequence = -1;
		ASSERT_EQ(input(report), EKORVANE_OK);
		int code = -1;
		ASSERT_EQ(getPacketReturnCode(tracker, &code), EKORVANE_OK);
		EXPECT_EQ(code, c.code);
		// The packet's 10 bytes are taken off the 30 in use, for a refused packet as well as an
		// accepted one.
		EXPECT_EQ(h()->txInUse[0], 20);
		if (c.logLine != nullptr) {
			EXPECT_NE(log.text().find(c.logLine), std::string::npos);
		}
		releasePacketTracker(hub_, tracker);
	}
}

TEST_F(HubDriver, ReturnCodeOfAnIdNotInFlightMakesItsPortUnknown) {
	h()->txInUse[1] = 10;
	korvane_test::LogCapture log;
	// One return code, id 30, which lies in the range used for port 1 above. No tracker was taken
	// for it, so there is no length to subtract from that port's 10.
	ASSERT_EQ(input({0x01, 0x00, 30}), EKORVANE_OK);
	EXPECT_EQ(h()->txInUse[1], -1);
	EXPECT_NE(log.text().find("An unexpected PacketID was returned: 30 (0xe0)."), std::string::npos);
}

TEST_F(HubDriver, TxStatusSetsEveryPortsCount) {
	// 0x80 marks a hub message and the 0x00 after it selects the tx status. The six bytes that
	// follow are free space per port, and the hub stores 127 minus each: 20 free becomes 107 in
	// use.
	ASSERT_EQ(input({0x00, 0x80, 0x00, 20, 127, 0, 1, 2, 3}), EKORVANE_OK);
	const int64_t expected[] = {107, 0, 127, 126, 125, 124};
	for (int p = 0; p < 6; p++) {
		EXPECT_EQ(h()->txInUse[p], expected[p]) << p;
	}
	EXPECT_EQ(h()->txCountsKnown, 1);
}

TEST_F(HubDriver, DetachMessageEmptiesTheSmartDeviceSlotOnly) {
	addChild(1, kQZ634, 1);
	addChild(6 + 1, kDigitalInPort, 1);
	// Message 0x02 carries a port mask; 0x02 is bit 1, hence port 1. Both children sit on that
	// port, but only the one in slot 1 is dropped.
	ASSERT_EQ(input({0x00, 0x80, 0x02, 0x02}), EKORVANE_OK);
	KorvaneDevice *smart = getChild(hub_, 1);
	KorvaneDevice *pseudo = getChild(hub_, 7);
	EXPECT_EQ(smart, nullptr);
	EXPECT_NE(pseudo, nullptr);
	// getChild hands out a reference that the caller must give back.
	KorvaneRelease(&pseudo);
}

// Reports a hub can send that cannot be read: each is refused with 28,
// and no frame of it (nor of an earlier split frame) reaches a device.
TEST_F(HubDriver, MalformedReportsAreRefused) {
	struct Case {
		const char *name;
		Bytes before; // an earlier report (in sequence 0), or empty
		Bytes report;
	};
	// Two rows need counting. In "tx status running into the return codes" six bytes follow the
	// message type, but the header claims the last two as return codes, leaving four of the six
	// counts. In "continuation shorter than the frame" five data bytes are due, one came earlier
	// and one comes now, so three are still missing.
	const Case cases[] = {
	    {"shorter than its header", {}, {0x00}},
	    {"return codes past the report", {}, {0x05, 0x00, 0x01}},
	    {"unknown hub message", {}, {0x00, 0x80, 0x07, 0x00}},
	    {"tx status past the data", {}, {0x00, 0x80, 0x00, 10, 10, 10}},
	    {"tx status running into the return codes", {}, {0x02, 0x80, 0x00, 10, 10, 10, 10, 10, 10}},
	    {"detach message without its mask", {}, {0x00, 0x80, 0x02}},
	    {"message bit inside a frame", {}, {0x00, 0x00, 0x0A, 0x1d, 0x81, 0x00}},
	    {"port equal to the port count", {}, {0x00, 0x00, 0x0E, 0x1d, 0x01, 0x00}},
	    {"port above the port count", {}, {0x00, 0x00, 0x0F, 0x1d, 0x01, 0x00}},
	    {"pseudo-device slot past the slots", {}, {0x00, 0x00, 0x0D, 0x09, 0x01, 0x00}},
	    {"continuation without a split frame", {0x00, 0x00}, {0x10, 0x02, 0x11, 0x22}},
	    {"continuation past the data", {0x00, 0x00, 0x0A, 0x1d, 0x05, 0x01}, {0x10, 0x08, 0x02, 0x03}},
	    {"continuation shorter than the frame", {0x00, 0x00, 0x0A, 0x1d, 0x05, 0x01}, {0x10, 0x01, 0x02}},
	};
	// The slot that the split frames address is filled, so an empty delivery list shows that the
	// hub refused them, not that nobody was there to receive them.
	addChild(2, kQZ634, 2);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Clears what the previous row left, so that a half-received frame or a sequence gap from
		// it cannot decide this row's result.
		h()->expectedSequence = -1;
		h()->splitCount = 0;
		if (!c.before.empty()) {
			ASSERT_EQ(input(c.before), EKORVANE_OK);
		}
		EXPECT_EQ(input(c.report), EKORVANE_UNEXPECTED);
		// The list is not cleared between rows, so a delivery in one row would fail the later rows
		// too.
		EXPECT_TRUE(delivered().empty());
		EXPECT_LE(h()->splitCount, KORVANE_HUB_SPLIT_BUFFER_SIZE);
	}
}

} // namespace
