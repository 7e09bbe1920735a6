// The digital and output models' codecs through the byte-table harness:
// the data adapter (QZ635), the voltage outputs (QZ663, QZ664, QZ665), the
// digital input boards (QZ637, QZ638, QZ639) and the digital output board
// (QZ666).
#include <gtest/gtest.h>

#include <stdint.h>

#include <mutex>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "korvane22/digitalinput.h"
#include "korvane22/library.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "transport/codecs/shell.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/codec_harness.h"
#include "transport/codecs/sensor_rows.h"

// Tests these codecs in both directions: a request must encode to exact framed bytes, and an
// incoming packet must decode to exact events, while a refused one gives an error code and no
// output. An encoded frame opens with a length byte that counts what follows. For a slot other
// than 0 that byte also carries 0x40 and the slot number comes next. Decoder input starts at the
// type byte instead. One test goes the whole way through hubPortReceive and an attached fake
// device, so it opens channels and sets handlers before it feeds in reports.
extern const HubPortCodec tarnCodec_QZ635;
extern const HubPortCodec tarnCodec_QZ663;
extern const HubPortCodec tarnCodec_QZ664;
extern const HubPortCodec tarnCodec_QZ665;
extern const HubPortCodec tarnCodec_QZ637;
extern const HubPortCodec tarnCodec_QZ666;
extern const HubPortCodec tarnCodec_QZ638;
extern const HubPortCodec tarnCodec_QZ639;

namespace {

using korvane_test::Bytes;
using korvane_test::DecodeRow;
using korvane_test::EncodeRow;
using korvane_test::errorEntries;
using korvane_test::reqD;
using korvane_test::reqI;
using korvane_test::reqU;

// ---------------------------------------------------------------------------
// QZ635: data adapter 160

// A data packet of n bytes 0, 1, 2, ...
template <int N>
BridgePacket *dataOut() {
	// Bounds N: an instantiation above 64 would write past the array. The tests need 49 at most,
	// one more than a packet may carry.
	uint8_t bytes[64];
	for (int i = 0; i < N; i++)
		bytes[i] = static_cast<uint8_t>(i);
	BridgePacket *bp = nullptr;
	// The %*R entry takes its element count first and the array pointer after it.
	createBridgePacket(&bp, BP_DATAOUT, "%*R", N, bytes);
	return bp;
}

// Builds the expected frame for dataOut<n>. The length byte counts the type byte 0x94 as well as
// the data, so n = 2 gives 03 94 00 01.
Bytes dataFrame(int n) {
	Bytes frame = {static_cast<uint8_t>(n + 1), 0x94};
	for (int i = 0; i < n; i++)
		frame.push_back(static_cast<uint8_t>(i));
	return frame;
}

TEST(QZ635Codec, DataOut) {
	// The limit lies between 48 and 49 data bytes. The 49-byte row expects no frame at all, so a
	// codec that sent the first 48 bytes and then reported an error would fail too.
	const EncodeRow rows[] = {
	    {"48 bytes: the most one packet holds", 160, 0, dataOut<48>, 0, {dataFrame(48)}},
	    {"two bytes", 160, 0, dataOut<2>, 0, {dataFrame(2)}},
	    {"49 bytes are refused, not cut", 160, 0, dataOut<49>, EKORVANE_INVALIDARG, {}},
	    {"a data interval", 160, 0, reqU<BP_SETDATAINTERVAL, 250u>, EKORVANE_UNEXPECTED, {}},
	    {"another model's channel", 163, 0, dataOut<2>, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectEncodes(tarnCodec_QZ635, rows);
	// The 48-byte packet is 50 bytes on the bus.
	EXPECT_EQ(dataFrame(48).size(), 50u);
}

// Two type bytes carry data: 0x93 is plain data and 0x95 is data that follows a loss, which shows
// up as 1 in the event's second entry. The type byte itself is stripped, so 95 41 42 yields the
// array 41 42.
TEST(QZ635Codec, DataIn) {
	struct Case {
		const char *name;
		uint32_t uid;
		// Starts with the type byte, without a length or slot in front.
		Bytes data;
		// Nonzero means that no event may be raised, and the two fields below are then not looked
		// at.
		int result;
		Bytes bytes;      // entry 0 of the event, when one is raised
		uint32_t overrun; // entry 1
	} const cases[] = {
	    {"data after a loss", 160, {0x95, 0x41, 0x42}, 0, {0x41, 0x42}, 1},
	    {"data", 160, {0x93, 0x01, 0x02, 0x03}, 0, {0x01, 0x02, 0x03}, 0},
	    {"an empty packet", 160, {0x93}, 0, {}, 0},
	    {"an unknown type", 160, {0x94, 0x01}, EKORVANE_UNEXPECTED, {}, 0},
	    {"no type byte", 160, {}, EKORVANE_INVALIDPACKET, {}, 0},
	    {"another model's channel", 166, {0x93, 0x01}, EKORVANE_UNEXPECTED, {}, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const HubPortCodecChannel ch = korvane_test::codecChannel(c.uid);
		HubPortEvents out = {};
		// An empty vector's data() may or may not be null, so the empty case passes nullptr
		// explicitly with length 0.
		EXPECT_EQ(tarnCodec_QZ635.decode(&ch, c.data.empty() ? nullptr : c.data.data(), c.data.size(), &out), c.result);
		// A refused packet has no packet[0], so the checks below must be skipped.
		if (c.result != 0) {
			EXPECT_EQ(out.count, 0u);
			hubPortEventsClear(&out);
			continue;
		}
		ASSERT_EQ(out.count, 1u);
		const BridgePacket *bp = out.packet[0];
		EXPECT_EQ(bp->packetType, static_cast<uint32_t>(BP_DATAIN));
		// Stops the test before entry 1 is read from an event that lacks it.
		ASSERT_EQ(bp->entrycnt, 2);
		const uint16_t n = getBridgePacketArrayCnt(bp, 0);
		const uint8_t *got = getBridgePacketUInt8Array(bp, 0);
		// For the packet of a lone 0x93, n is 0, so the range is empty and must equal an empty
		// list.
		EXPECT_EQ(Bytes(got, got + n), c.bytes);
		EXPECT_EQ(getBridgePacketUInt32(bp, 1), c.overrun);
		// Comes last because bp and got point into the event held by out.
		hubPortEventsClear(&out);
	}
}

// ---------------------------------------------------------------------------
// Voltage outputs: QZ663 163 (enable switch), QZ664 164 and QZ665 165 (range)

const std::string kVoltageError = errorEntries(EEKORVANE_VOLTAGEERROR, "Voltage Error Detected");

TEST(VoltageOutputCodecs, Requests) {
	// Voltages travel as a big-endian s8.24 number after type 0x05: 2.5 * 2^24 is 0x02800000. The
	// enable switch sends 0xFF for on, not 1.
	const EncodeRow qz663[] = {
	    {"2.5 V", 163, 0, reqD<BP_SETVOLTAGE, 2.5>, 0, {{0x05, 0x05, 0x02, 0x80, 0x00, 0x00}}},
	    {"enabled", 163, 0, reqI<BP_SETENABLED, 1>, 0, {{0x02, 0x04, 0xFF}}},
	    {"disabled", 163, 0, reqI<BP_SETENABLED, 0>, 0, {{0x02, 0x04, 0x00}}},
	    {"QZ663 has no range", 163, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_OUTPUT_RANGE_5V>, EKORVANE_UNEXPECTED, {}},
	    {"another model's channel", 164, 0, reqD<BP_SETVOLTAGE, 2.5>, EKORVANE_UNEXPECTED, {}},
	};
	// Negative voltages are two's complement, so -10 V becomes 0xF6000000. An s8.24 number reaches
	// from -128 to just under 128, so -200 V has no encoding and must be refused rather than
	// wrapped.
	const EncodeRow qz664[] = {
	    {"-10 V", 164, 0, reqD<BP_SETVOLTAGE, -10.0>, 0, {{0x05, 0x05, 0xF6, 0x00, 0x00, 0x00}}},
	    {"2.5 V", 164, 0, reqD<BP_SETVOLTAGE, 2.5>, 0, {{0x05, 0x05, 0x02, 0x80, 0x00, 0x00}}},
	    {"a voltage beyond s8.24", 164, 0, reqD<BP_SETVOLTAGE, -200.0>, EKORVANE_INVALIDARG, {}},
	    {"range 5 V", 164, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_OUTPUT_RANGE_5V>, 0, {{0x02, 0x07, 0x02}}},
	    {"QZ664 has no enable switch", 164, 0, reqI<BP_SETENABLED, 1>, EKORVANE_UNEXPECTED, {}},
	};
	// The byte after 0x07 is 1 for the 10 V range and 2 for the 5 V range of the table above.
	const EncodeRow qz665[] = {
	    {"range 10 V", 165, 0, reqI<BP_SETVOLTAGERANGE, VOLTAGE_OUTPUT_RANGE_10V>, 0, {{0x02, 0x07, 0x01}}},
	    {"1 V", 165, 0, reqD<BP_SETVOLTAGE, 1.0>, 0, {{0x05, 0x05, 0x01, 0x00, 0x00, 0x00}}},
	    {"QZ665 has no enable switch", 165, 0, reqI<BP_SETENABLED, 0>, EKORVANE_UNEXPECTED, {}},
	    {"a data interval", 165, 0, reqU<BP_SETDATAINTERVAL, 250u>, EKORVANE_UNEXPECTED, {}},
	};
	korvane_test::expectEncodes(tarnCodec_QZ663, qz663);
	korvane_test::expectEncodes(tarnCodec_QZ664, qz664);
	korvane_test::expectEncodes(tarnCodec_QZ665, qz665);
}

TEST(VoltageOutputCodecs, Reports) {
	struct Case {
		const HubPortCodec *codec;
		uint32_t uid;
	} const models[] = {{&tarnCodec_QZ663, 163}, {&tarnCodec_QZ664, 164}, {&tarnCodec_QZ665, 165}};
	for (const Case &m : models) {
		SCOPED_TRACE(m.codec->name);
		// Built inside the loop because the uids depend on the model. The foreign channel is 164
		// for the 163 model and 163 for the other two, so it never equals the model's own uid.
		const DecodeRow rows[] = {
		    {"output fault", m.uid, {0x06}, 0, {{BP_ERROREVENT, kVoltageError}}},
		    {"an unknown type", m.uid, {0x08, 0x01}, EKORVANE_UNEXPECTED, {}},
		    {"another model's channel", m.uid == 163 ? 164u : 163u, {0x06}, EKORVANE_UNEXPECTED, {}},
		};
		korvane_test::expectDecodes(*m.codec, rows);
	}
}

// ---------------------------------------------------------------------------
// Digital inputs: QZ637 166, QZ638 168, QZ639 169

TEST(DigitalInputCodecs, StateReports) {
	struct Case {
		const HubPortCodec *codec;
		uint32_t uid;
	} const models[] = {{&tarnCodec_QZ637, 166}, {&tarnCodec_QZ638, 168}, {&tarnCodec_QZ639, 169}};
	for (const Case &m : models) {
		SCOPED_TRACE(m.codec->name);
		// The state is the low bit of the second byte: 0x03 has it set and reads 1, while 0xFE has
		// every other bit set and still reads 0. Uid 167 belongs to the digital output board, so
		// it is foreign to these three models.
		const DecodeRow rows[] = {
		    {"on", m.uid, {0x08, 0x01}, 0, {{BP_STATECHANGE, "d:1"}}},
		    {"off", m.uid, {0x08, 0x00}, 0, {{BP_STATECHANGE, "d:0"}}},
		    {"only bit 0 counts", m.uid, {0x08, 0x03}, 0, {{BP_STATECHANGE, "d:1"}}},
		    {"bit 1 alone is off", m.uid, {0x08, 0xFE}, 0, {{BP_STATECHANGE, "d:0"}}},
		    {"an unknown type", m.uid, {0x09}, EKORVANE_UNEXPECTED, {}},
		    {"another model's channel", 167, {0x08, 0x01}, EKORVANE_UNEXPECTED, {}},
		};
		korvane_test::expectDecodes(*m.codec, rows);
		// The boards take no request at all.
		const EncodeRow requests[] = {
		    {"a data interval", m.uid, 1, reqU<BP_SETDATAINTERVAL, 250u>, EKORVANE_UNEXPECTED, {}},
		    {"a state", m.uid, 1, reqI<BP_SETSTATE, 1>, EKORVANE_UNEXPECTED, {}},
		};
		// The requests use slot 1 and expect an error with no frame, even for the state request
		// that the output board accepts.
		korvane_test::expectEncodes(*m.codec, requests);
	}
}

// Through the shell on the sixteen-input board: a state report reaches the
// input of its channel byte and no other.
struct States {
	// Guards states: the handler appends under this lock, and the test takes it for every read.
	std::mutex mu;
	std::vector<int> states;
};
// ctx is the States given when the handler was set, so one function serves both inputs and each
// records into its own list.
void onState(KorvaneDigitalInputHandle, void *ctx, int state) {
	auto *s = static_cast<States *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->states.push_back(state);
}

TEST(DigitalInputCodecs, StateReachesTheInputOfItsChannelByte) {
	// Starts from a fresh library so that nothing left by an earlier test affects the attach or
	// the channels.
	Korvane_resetLibrary();
	{
		// Links the fake device with the openChannel calls, which look for the channels by this
		// serial number.
		constexpr int kSerial = 77303;
		korvane_test::FakeDevice dev(89, kSerial);
		ASSERT_EQ(dev.attach(), 0);
		KorvaneChannel *first = korvane_test::openChannel(KORVCHCLASS_DIGITALINPUT, kSerial, 0);
		KorvaneChannel *last = korvane_test::openChannel(KORVCHCLASS_DIGITALINPUT, kSerial, 15);
		ASSERT_NE(first, nullptr);
		ASSERT_NE(last, nullptr);
		// The frame for the first input has no channel byte and so addresses index 0. The test
		// only makes sense if this channel has that index.
		ASSERT_EQ(first->uniqueIndex, 0);
		States firstSeen, lastSeen;
		ASSERT_EQ(KorvaneDigitalInput_setOnStateChangeHandler(first, onState, &firstSeen), 0);
		ASSERT_EQ(KorvaneDigitalInput_setOnStateChangeHandler(last, onState, &lastSeen), 0);

		// 0x43 is the 0x40 flag plus a count of 3: the channel byte, the type and the state. The
		// short frame below counts 2, the type and the state.
		const Bytes toLast = {0x43, static_cast<uint8_t>(last->uniqueIndex), 0x08, 0x01};
		const Bytes toFirst = {0x02, 0x08, 0x00};
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ639, dev.device(), toLast.data(), toLast.size()), 0);
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ639, dev.device(), toFirst.data(), toFirst.size()), 0);
		// Delivery may lag behind hubPortReceive, so the test waits for both handlers before it
		// compares anything.
		EXPECT_TRUE(korvane_test::eventually([&] {
			std::lock_guard<std::mutex> g(firstSeen.mu);
			return !firstSeen.states.empty();
		}));
		EXPECT_TRUE(korvane_test::eventually([&] {
			std::lock_guard<std::mutex> g(lastSeen.mu);
			return !lastSeen.states.empty();
		}));
		{
			std::lock_guard<std::mutex> g(lastSeen.mu);
			// The two reports carry different states, so a mixed-up route shows as a wrong value
			// and a report sent to both inputs shows as an extra one.
			EXPECT_EQ(lastSeen.states, std::vector<int>{1});
		}
		{
			std::lock_guard<std::mutex> g(firstSeen.mu);
			EXPECT_EQ(firstSeen.states, std::vector<int>{0});
		}
		// The channels are closed while firstSeen and lastSeen still exist, since the handlers
		// hold pointers to them.
		korvane_test::closeChannel(&last);
		korvane_test::closeChannel(&first);
		dev.detach();
	}
	// Runs after the inner block, when the fake device has already been destroyed.
	Korvane_resetLibrary();
}

// ---------------------------------------------------------------------------
// QZ666: digital outputs 167

const EncodeRow kQZ666Encodes[] = {
    {"duty cycle 0.5", 167, 0, reqD<BP_SETDUTYCYCLE, 0.5>, 0, {{0x03, 0x0A, 0x40, 0x00}}},
    {"duty cycle 1 is full scale", 167, 0, reqD<BP_SETDUTYCYCLE, 1.0>, 0, {{0x03, 0x0A, 0x80, 0x00}}},
    {"duty cycle 0", 167, 0, reqD<BP_SETDUTYCYCLE, 0.0>, 0, {{0x03, 0x0A, 0x00, 0x00}}},
    {"duty cycle truncated", 167, 2, reqD<BP_SETDUTYCYCLE, 0.1>, 0, {{0x44, 0x02, 0x0A, 0x0C, 0xCC}}},
    {"a negative duty cycle", 167, 0, reqD<BP_SETDUTYCYCLE, -0.5>, EKORVANE_INVALIDARG, {}},
    {"a duty cycle beyond 16 bits", 167, 0, reqD<BP_SETDUTYCYCLE, 2.0>, EKORVANE_INVALIDARG, {}},
    {"state on", 167, 3, reqI<BP_SETSTATE, 1>, 0, {{0x44, 0x03, 0x0A, 0x80, 0x00}}},
    {"state off", 167, 3, reqI<BP_SETSTATE, 0>, 0, {{0x44, 0x03, 0x0A, 0x00, 0x00}}},
    {"a data interval", 167, 0, reqU<BP_SETDATAINTERVAL, 250u>, EKORVANE_UNEXPECTED, {}},
    {"another model's channel", 166, 0, reqI<BP_SETSTATE, 1>, EKORVANE_UNEXPECTED, {}},
};

// The board sends nothing: every packet is refused.
const DecodeRow kQZ666Decodes[] = {
    {"a state report", 167, {0x08, 0x01}, EKORVANE_UNEXPECTED, {}},
    {"anything", 167, {0x0A, 0x80, 0x00}, EKORVANE_UNEXPECTED, {}},
};

// The duty cycle is a 16-bit number with 15 fractional bits, cut toward zero: 0.1 * 32768 is
// 3276.8 and is sent as 0x0CCC. Full scale is therefore 0x8000, and 2.0 would need 65536, which no
// longer fits. A state uses the same request type 0x0A, with on as 0x8000 and off as 0.
TEST(QZ666Codec, Requests) { korvane_test::expectEncodes(tarnCodec_QZ666, kQZ666Encodes); }
// The second row feeds back the board's own request type 0x0A, which must not be taken for a
// report.
TEST(QZ666Codec, Reports) { korvane_test::expectDecodes(tarnCodec_QZ666, kQZ666Decodes); }

} // namespace
