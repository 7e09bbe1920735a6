// The shell of the hub-port driver around a codec: the bus packet's header
// both ways (the examples of the hub-port bus and the headers a device can
// get wrong), the codec's result records, the send step over a recording
// hub-port transport (one packet, or one transaction for several), and the
// receive step up to a real channel's handlers.
#include <gtest/gtest.h>

#include <stdint.h>

#include <mutex>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/lcd.h"
#include "korvane22/library.h"
#include "korvane22/voltageinput.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "transport/codec_harness.h"
#include "transport/codecs/fixture_codec.h"
#include "transport/codecs/shell.h"
#include "transport/deviceio.h"
#include "transport/transport.h"

namespace {

using korvane_test::Bytes;
using korvane_test::hex;

// ---------------------------------------------------------------------------
// Bus packet headers

TEST(HubPortFrame, HeadersBySlot) {
	// The first byte of a frame counts the bytes after it, and 0x40 is added when a slot byte
	// follows. Slot 0 goes without one: type and two payload bytes give 0x03. For slot 2 the slot
	// byte is counted too, so the same payload gives 0x40 + 4 = 0x44. The last two rows sit just
	// outside the accepted slots 0 to 63.
	struct Case {
		const char *name;
		int slot;
		Bytes payload;
		Bytes frame; // empty: refused
	} const cases[] = {
	    {"slot 0", 0, {0x00, 0xFA}, {0x03, 0xFC, 0x00, 0xFA}},
	    {"slot 2", 2, {0x00, 0xFA}, {0x44, 0x02, 0xFC, 0x00, 0xFA}},
	    {"no payload", 0, {}, {0x01, 0xFC}},
	    {"slot 63", 63, {}, {0x42, 0x3F, 0xFC}},
	    {"slot 64", 64, {}, {}},
	    {"negative slot", -1, {}, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		HubPortPackets p = {};
		// The packet is added before the slot is known to be usable, so a bad slot must be refused
		// by the framing call and not here. Rows without payload pass a length of 0, for which the
		// pointer may be null.
		ASSERT_EQ(hubPortAddPacket(&p, 0xFC, c.payload.data(), c.payload.size()), 0);
		uint8_t buf[KORVANE_TARN_MAX_OUT_PACKET_SIZE];
		size_t n = 0;
		const int res = hubPortFramePacket(c.slot, &p.packet[0], buf, sizeof buf, &n);
		if (c.frame.empty()) {
			EXPECT_EQ(res, EKORVANE_INVALIDARG);
			continue;
		}
		ASSERT_EQ(res, 0);
		EXPECT_EQ(hex(Bytes(buf, buf + n)), hex(c.frame));
	}
}

// The largest payload fills the bus's largest packet exactly; a buffer one
// byte short is refused, not overrun.
TEST(HubPortFrame, LargestPacketFitsExactly) {
	HubPortPackets p = {};
	const Bytes payload(HUBPORT_MAX_PAYLOAD, 0x5A);
	ASSERT_EQ(hubPortAddPacket(&p, 0x01, payload.data(), payload.size()), 0);
	uint8_t buf[KORVANE_TARN_MAX_OUT_PACKET_SIZE + 1];
	// A guard byte just past the size given to the framing call; it must still read 0xEE
	// afterwards, which shows that nothing was written beyond that size.
	buf[KORVANE_TARN_MAX_OUT_PACKET_SIZE] = 0xEE;
	size_t n = 0;
	ASSERT_EQ(hubPortFramePacket(1, &p.packet[0], buf, KORVANE_TARN_MAX_OUT_PACKET_SIZE, &n), 0);
	EXPECT_EQ(n, static_cast<size_t>(KORVANE_TARN_MAX_OUT_PACKET_SIZE));
	// 50 counted bytes are the slot byte, the type and 48 of payload. Slot 1 is used because slot
	// 0 would leave out the slot byte and come out one byte shorter.
	EXPECT_EQ(buf[0], 0x40 | 50);
	EXPECT_EQ(buf[KORVANE_TARN_MAX_OUT_PACKET_SIZE], 0xEE);
	EXPECT_EQ(hubPortFramePacket(1, &p.packet[0], buf, KORVANE_TARN_MAX_OUT_PACKET_SIZE - 1, &n), EKORVANE_INVALIDARG);
}

// Parsing undoes the framing: the slot byte is taken off and the count decides where the data
// ends, so bytes beyond it are ignored. A packet is refused when its count exceeds the bytes
// present or leaves no data after the slot byte. Slot 64 is accepted here although framing refuses
// it; the receive step has to cope with it.
TEST(HubPortParse, HeadersFromTheDevice) {
	struct Case {
		const char *name;
		Bytes bytes;
		int result;
		int slot;
		Bytes data;
	} const cases[] = {
	    {"no channel byte", {0x02, 0x11, 0x22}, 0, 0, {0x11, 0x22}},
	    {"channel 1", {0x43, 0x01, 0x1B, 0x33}, 0, 1, {0x1B, 0x33}},
	    {"more bytes than counted", {0x01, 0x11, 0x99, 0x99}, 0, 0, {0x11}},
	    {"channel byte 64", {0x42, 0x40, 0x10}, 0, 64, {0x10}},
	    {"header 00", {0x00}, EKORVANE_UNEXPECTED, 0, {}},
	    {"only a channel byte", {0x41, 0x01}, EKORVANE_UNEXPECTED, 0, {}},
	    {"flag and nothing counted", {0x40, 0x01}, EKORVANE_UNEXPECTED, 0, {}},
	    {"count beyond the bytes", {0x05, 0x11, 0x22}, EKORVANE_UNEXPECTED, 0, {}},
	    {"channel byte missing", {0x41}, EKORVANE_UNEXPECTED, 0, {}},
	    {"nothing", {}, EKORVANE_UNEXPECTED, 0, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Starts at a value no row expects, so a parse that succeeds without setting the slot
		// fails the comparison below.
		int32_t slot = -1;
		const uint8_t *data = nullptr;
		size_t n = 0;
		EXPECT_EQ(
		    hubPortParsePacket(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(), &slot, &data, &n), c.result);
		// Only the result is compared for a refused packet; the outputs are not looked at.
		if (c.result != 0)
			continue;
		EXPECT_EQ(slot, c.slot);
		EXPECT_EQ(hex(Bytes(data, data + n)), hex(c.data));
	}
}

TEST(HubPortRecords, FullAndOversizedResultsAreRefused) {
	HubPortPackets p = {};
	const Bytes big(HUBPORT_MAX_PAYLOAD + 1, 0);
	EXPECT_EQ(hubPortAddPacket(&p, 1, big.data(), big.size()), EKORVANE_INVALIDARG);
	// A null pointer is refused only together with a nonzero length; the loop below adds null with
	// length 0 and succeeds.
	EXPECT_EQ(hubPortAddPacket(&p, 1, nullptr, 2), EKORVANE_INVALIDARG);
	// The record still takes its full number of packets, so the two refused calls above used up no
	// place in it.
	for (int i = 0; i < HUBPORT_MAX_PACKETS; i++)
		ASSERT_EQ(hubPortAddPacket(&p, 1, nullptr, 0), 0);
	EXPECT_EQ(hubPortAddPacket(&p, 1, nullptr, 0), EKORVANE_NOSPC);
	EXPECT_EQ(p.count, static_cast<size_t>(HUBPORT_MAX_PACKETS));

	HubPortEvents e = {};
	// A format letter that cannot be used must leave the record as it was, with no half-made event
	// counted.
	EXPECT_EQ(hubPortEmit(&e, BP_VOLTAGECHANGE, "%q", 1), EKORVANE_INVALIDARG);
	EXPECT_EQ(e.count, 0u);
	for (int i = 0; i < HUBPORT_MAX_EVENTS; i++)
		ASSERT_EQ(hubPortEmit(&e, BP_VOLTAGECHANGE, "%g", 1.0 * i), 0);
	EXPECT_EQ(hubPortEmit(&e, BP_VOLTAGECHANGE, "%g", 2.0), EKORVANE_NOSPC);
	// The events hold bridge packets that this call releases, so a record that was filled has to
	// be cleared even when the test is done with it.
	hubPortEventsClear(&e); // a leak checker sees a packet left behind
	EXPECT_EQ(e.count, 0u);
}

// ---------------------------------------------------------------------------
// The send step

struct Sent {
	Bytes bytes;
	bool inTransaction;
};
// The recording send is a plain function and cannot reach the fixture, so its log and its planned
// failure live here; SetUp resets them for each test.
std::vector<Sent> gSent;
int gSendResult = 0;
int gFailAt = -1; // the send of this position answers gSendResult

// Logs the bytes before it answers, so a send that fails is counted as well. The position is the
// log's size minus one, which is never negative, so a gFailAt of -1 means that no send fails.
int recordingSend(KorvaneDevice *, const uint8_t *bytes, size_t length, KorvaneTransaction *t, void *) {
	gSent.push_back({Bytes(bytes, bytes + length), t != nullptr});
	return static_cast<int>(gSent.size()) - 1 == gFailAt ? gSendResult : 0;
}

const KorvaneUniqueChannelDef kFixtureChannel = {
    korvane_test::kFixtureChannelUid, KORVCHCLASS_VOLTAGEOUTPUT, 0, 0, 1, "fixture"};

// A hub-port device behind a hub, with one channel of the fixture codec's
// model in slot 3; the hub-port transport records what is sent.
class ShellSend : public ::testing::Test {
  protected:
	void SetUp() override {
		gSent.clear();
		gSendResult = 0;
		gFailAt = -1;
		// Copied while the usual operations are still in place, so everything but send keeps its
		// normal behaviour.
		fake_ = *transportOps(KORVCONN_TARN);
		fake_.send = recordingSend;
		setTransportOpsForTest(KORVCONN_TARN, &fake_);
		const uint32_t hubRow = korvane_test::findRowOfClass(KORVCLASS_HUB, KORVCONN_USB);
		const uint32_t portRow = korvane_test::findRowOfClass(KORVCLASS_TARN, KORVCONN_TARN);
		ASSERT_NE(hubRow, 0u);
		ASSERT_NE(portRow, 0u);
		ASSERT_EQ(createKorvaneDevice(KORVCONN_USB, korvane_test::findRowByUid(hubRow), 100, nullptr, 5, &hub_), 0);
		ASSERT_EQ(createKorvaneTARNDevice(korvane_test::findRowByUid(portRow), 100, nullptr, 5, &port_), 0);
		setParent(port_, hub_);
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch_, KORVCHCLASS_VOLTAGEOUTPUT), 0);
		// The codec decides by the channel's uid, so the channel gets the fixture's definition in
		// place of one from a real device; its index 3 becomes the slot byte of the expected
		// frames.
		ch_->UCD = &kFixtureChannel;
		ch_->uniqueIndex = 3;
		setParent(ch_, port_);
	}
	void TearDown() override {
		setParent(ch_, nullptr);
		KorvaneRelease(&ch_);
		setParent(port_, nullptr);
		KorvaneRelease(&port_);
		KorvaneRelease(&hub_);
		// The override points into this fixture, so it has to be withdrawn before fake_ is
		// destroyed.
		setTransportOpsForTest(KORVCONN_TARN, nullptr);
	}
	int send(uint32_t type, int value) {
		BridgePacket *bp = nullptr;
		// The entry's format has to match what the codec reads for the type. EXPECT is used
		// because ASSERT cannot return from a function that has a result.
		EXPECT_EQ(createBridgePacket(&bp, type, type == BP_SETDATAINTERVAL ? "%u" : "%d", value), 0);
		const int res = hubPortSend(&korvane_test::fixtureCodec, ch_, bp);
		destroyBridgePacket(&bp);
		return res;
	}
	TransportOps fake_ = {};
	KorvaneDevice *hub_ = nullptr;
	KorvaneDevice *port_ = nullptr;
	KorvaneChannel *ch_ = nullptr;
};

TEST_F(ShellSend, OnePacketIsSentAndAnswered) {
	EXPECT_EQ(send(BP_SETDATAINTERVAL, 250), 0);
	ASSERT_EQ(gSent.size(), 1u);
	// 0x44 counts four bytes: slot 3, type 0xFC and the interval 250 as 0x00FA, high byte first.
	EXPECT_EQ(hex(gSent[0].bytes), "44 03 FC 00 FA");
	EXPECT_FALSE(gSent[0].inTransaction);

	// The device's answer is the request's.
	gSent.clear();
	// The log was just cleared, so position 0 is the next send.
	gFailAt = 0;
	gSendResult = EKORVANE_TIMEOUT;
	EXPECT_EQ(send(BP_SETDATAINTERVAL, 250), EKORVANE_TIMEOUT);
}

TEST_F(ShellSend, SeveralPacketsGoAsOneTransaction) {
	EXPECT_EQ(send(BP_SETSTATE, 1), 0);
	ASSERT_EQ(gSent.size(), 2u);
	EXPECT_EQ(hex(gSent[0].bytes), "43 03 21 01");
	EXPECT_EQ(hex(gSent[1].bytes), "42 03 22");
	// The log holds only whether a transaction was passed, so these two checks tell a grouped send
	// from the single packet of the test above, which has none.
	EXPECT_TRUE(gSent[0].inTransaction);
	EXPECT_TRUE(gSent[1].inTransaction);

	// A failed send stops the rest and is the answer.
	gSent.clear();
	gFailAt = 0;
	gSendResult = EKORVANE_NOSPC;
	EXPECT_EQ(send(BP_SETSTATE, 0), EKORVANE_NOSPC);
	// The failed send is itself in the log, so one entry means that the second packet was never
	// tried.
	EXPECT_EQ(gSent.size(), 1u);
}

TEST_F(ShellSend, ARefusedRequestSendsNothing) {
	// The codec's own refusal comes back unchanged, before the transport is reached.
	EXPECT_EQ(send(BP_SETENABLED, 1), EKORVANE_UNEXPECTED);
	EXPECT_TRUE(gSent.empty());
}

// ---------------------------------------------------------------------------
// The receive step

// A codec for any channel: 0x10 a voltage, 0x11 a saturation error, 0x12 a
// voltage and then a refusal.
KorvaneReturnCode anyDecode(const HubPortCodecChannel *, const uint8_t *data, size_t length, HubPortEvents *out) {
	ByteReader r = byteReader(data, length);
	const uint8_t type = readU8(&r);
	// Read for every type, even 0x11, which carries no value. That is why the check below lets a
	// failed read pass for 0x11 alone. The value has 16 fraction bits: 0x00018000 is 98304 / 65536
	// = 1.5.
	const double v = readu32xS(&r, 16);
	if (!byteReaderOk(&r) && type != 0x11)
		return EKORVANE_INVALIDPACKET;
	switch (type) {
	case 0x10:
		return hubPortEmit(out, BP_VOLTAGECHANGE, "%g", v);
	case 0x11:
		return hubPortEmit(out, BP_ERROREVENT, "%d%s", EEKORVANE_SATURATION, "Saturation Detected.");
	case 0x12:
		(void)hubPortEmit(out, BP_VOLTAGECHANGE, "%g", v);
		// The event added above stays in the record although the result is an error, which lets
		// the test see whether the shell still delivers it.
		return EKORVANE_UNEXPECTED;
	default:
		return EKORVANE_UNEXPECTED;
	}
}
KorvaneReturnCode noEncode(const HubPortCodecChannel *, const BridgePacket *, HubPortPackets *) {
	return EKORVANE_UNEXPECTED;
}
// Shows whether a packet got as far as the codec, which the return value alone cannot tell.
int gDecodes = 0;
KorvaneReturnCode countingDecode(const HubPortCodecChannel *ch, const uint8_t *d, size_t n, HubPortEvents *out) {
	gDecodes++;
	return anyDecode(ch, d, n, out);
}
const HubPortCodec kAnyCodec = {"any", noEncode, countingDecode};

// Filled by the channel's handlers and read by the test, which may be on different threads, so
// both lists are touched only under mu.
struct Seen {
	std::mutex mu;
	std::vector<double> voltages;
	std::vector<int> errors;
};
void onVoltage(KorvaneVoltageInputHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->voltages.push_back(v);
}
void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->errors.push_back(code);
}

class ShellReceive : public ::testing::Test {
  protected:
	void SetUp() override {
		// Reset on both sides, so that devices and channels of one test are not met by the next,
		// even when a test ends early on a failed assertion.
		Korvane_resetLibrary();
		gDecodes = 0;
	}
	void TearDown() override { Korvane_resetLibrary(); }
};

// Builds a device's packet with the outgoing framing, as the header is the same both ways. The
// value goes high byte first. It can only make slots that framing accepts, so the packet for slot
// 64 is written out by hand below.
Bytes devicePacket(int slot, uint8_t type, uint32_t fixed) {
	HubPortPackets p = {};
	uint8_t payload[4] = {static_cast<uint8_t>(fixed >> 24), static_cast<uint8_t>(fixed >> 16),
	    static_cast<uint8_t>(fixed >> 8), static_cast<uint8_t>(fixed)};
	EXPECT_EQ(hubPortAddPacket(&p, type, payload, sizeof payload), 0);
	uint8_t buf[KORVANE_TARN_MAX_OUT_PACKET_SIZE];
	size_t n = 0;
	EXPECT_EQ(hubPortFramePacket(slot, &p.packet[0], buf, sizeof buf, &n), 0);
	return Bytes(buf, buf + n);
}

TEST_F(ShellReceive, DecodedPacketsReachTheChannelInOrder) {
	constexpr int kSerial = 77010;
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT);
	ASSERT_NE(row, 0u);
	korvane_test::FakeDevice dev(row, kSerial);
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_VOLTAGEINPUT, kSerial, 0);
	ASSERT_NE(ch, nullptr);
	Seen seen;
	ASSERT_EQ(KorvaneVoltageInput_setOnVoltageChangeHandler(ch, onVoltage, &seen), 0);
	ASSERT_EQ(Korvane_setOnErrorHandler(reinterpret_cast<KorvaneHandle>(ch), onError, &seen), 0);
	// Taken from the opened channel, as the matching row may place its voltage input in any slot.
	const int slot = ch->uniqueIndex;

	Bytes b = devicePacket(slot, 0x10, 0x00018000);
	EXPECT_EQ(hubPortReceive(&kAnyCodec, dev.device(), b.data(), b.size()), 0);
	b = {static_cast<uint8_t>(slot == 0 ? 0x01 : 0x42), static_cast<uint8_t>(slot), 0x11};
	// Slot 0 is sent without a slot byte, so the packet is one byte shorter there.
	if (slot == 0)
		b = {0x01, 0x11};
	EXPECT_EQ(hubPortReceive(&kAnyCodec, dev.device(), b.data(), b.size()), 0);
	// A refusal after a decoded value: the value still goes out.
	b = devicePacket(slot, 0x12, 0x00020000);
	EXPECT_EQ(hubPortReceive(&kAnyCodec, dev.device(), b.data(), b.size()), EKORVANE_UNEXPECTED);

	// The handlers may run after hubPortReceive has returned, so the test waits for the expected
	// counts before it looks at the values.
	EXPECT_TRUE(korvane_test::eventually([&] {
		std::lock_guard<std::mutex> g(seen.mu);
		return seen.voltages.size() == 2 && seen.errors.size() == 1;
	}));
	{
		std::lock_guard<std::mutex> g(seen.mu);
		ASSERT_EQ(seen.voltages.size(), 2u);
		EXPECT_DOUBLE_EQ(seen.voltages[0], 1.5);
		EXPECT_DOUBLE_EQ(seen.voltages[1], 2.0);
		ASSERT_EQ(seen.errors.size(), 1u);
		EXPECT_EQ(seen.errors[0], EEKORVANE_SATURATION);
	}
	EXPECT_EQ(gDecodes, 3);

	// Packets nothing can use never reach the codec.
	const Bytes bad[] = {{0x00}, {0x41, 0x01}, {0x05, 0x10}, devicePacket(63, 0x10, 1), {0x42, 0x40, 0x10}};
	for (const Bytes &p : bad)
		(void)hubPortReceive(&kAnyCodec, dev.device(), p.data(), p.size());
	EXPECT_EQ(hubPortReceive(&kAnyCodec, dev.device(), bad[0].data(), bad[0].size()), EKORVANE_UNEXPECTED);
	EXPECT_EQ(hubPortReceive(&kAnyCodec, dev.device(), bad[3].data(), bad[3].size()), 0) << "no channel in slot 63";
	EXPECT_EQ(hubPortReceive(&kAnyCodec, dev.device(), bad[4].data(), bad[4].size()), 0) << "slot 64";
	EXPECT_EQ(hubPortReceive(&kAnyCodec, nullptr, b.data(), b.size()), EKORVANE_FAULT);
	// Still the three decodes from before: neither the refused packets, the dropped ones nor the
	// null device added one.
	EXPECT_EQ(gDecodes, 3);

	korvane_test::closeChannel(&ch);
	dev.detach();
}

// ---------------------------------------------------------------------------
// What a codec sees of a display channel

TEST_F(ShellReceive, ADisplayChannelShowsItsGeometryAndFonts) {
	constexpr int kSerial = 105010;
	korvane_test::FakeDevice dev(105, kSerial); // the graphic display
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_LCD, kSerial, 0);
	ASSERT_NE(ch, nullptr);
	ASSERT_EQ(KorvaneLCD_setFontSize(ch, FONT_User2, 6, 8), 0);
	ASSERT_EQ(KorvaneLCD_setFrameBuffer(ch, 1), 0);

	HubPortCodecChannel view;
	hubPortCodecChannel(ch, &view);
	EXPECT_EQ(view.channelUid, 205u);
	EXPECT_EQ(view.display.screenWidth, 128);
	EXPECT_EQ(view.display.screenHeight, 64);
	EXPECT_EQ(view.display.frameBuffer, 1);
	// Indexed by font number, with entry 0 as filler. Entry 1 has no size because none was set,
	// and entry 2 is the 6 by 8 set above.
	const int widths[6] = {0, 0, 6, 6, 5, 6};
	const int heights[6] = {0, 0, 8, 10, 8, 12};
	for (int font = 1; font <= 5; font++) {
		SCOPED_TRACE(font);
		EXPECT_EQ(view.display.fontWidth[font], widths[font]);
		EXPECT_EQ(view.display.fontHeight[font], heights[font]);
	}
	EXPECT_EQ(view.display.maxCharacters[FONT_User1], 0) << "no size set";
	// Whole characters only: 128 / 6 gives 21 columns with 2 pixels left over, and 64 / 8 gives 8
	// rows.
	EXPECT_EQ(view.display.maxCharacters[FONT_User2], 21 * 8);
	korvane_test::closeChannel(&ch);
	dev.detach();

	// Any other channel sees no display.
	KorvaneChannel *other = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&other, KORVCHCLASS_VOLTAGEINPUT), 0);
	// The same view is reused on purpose: it still holds the display's 128 by 64, so the zeros
	// below show that the call clears old contents.
	hubPortCodecChannel(other, &view);
	EXPECT_EQ(view.display.screenWidth, 0);
	EXPECT_EQ(view.display.fontWidth[FONT_6x10], 0);
	KorvaneHandle h = &other->header;
	Korvane_delete(&h);
}

} // namespace
