// The hub-port device driver: the port mode and reset when a channel opens,
// the reset and the port given back when it closes, the enable after an
// attach, every other request through the device's codec row, packets from
// the device up to a real channel, and the packets it builds. The hub-port
// transport and the port-mode setter are recording fakes, so the order of
// what reaches the hub is seen whole.
#include <gtest/gtest.h>

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/korvane.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/tarn.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/digitalinput.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/voltageinput.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "transport/hub.h"
#include "transport/codec_harness.h"
#include "transport/log_capture.h"
#include "transport/transport.h"

namespace {

using korvane_test::Bytes;
using korvane_test::hex;

// What reached the hub, in order: "mode <port> <mode>", "send <bytes>",
// "command <n>".
std::mutex gMu;
// Written under gMu by the fakes. One list for all three kinds of call is what lets a case check
// that, say, the mode came before the reset.
std::vector<std::string> gSeen;
int gSendResult = 0;
int gFailSendAt = -1; // the send at this position answers gSendResult
int gModeResult = 0;
int gCommandResult = 0;

// Takes gMu itself, so it must not be called with the lock held: a std::mutex cannot be locked
// twice by one thread.
void seen(const std::string &s) {
	std::lock_guard<std::mutex> g(gMu);
	gSeen.push_back(s);
}

// Counts the sends already recorded to find this one's position from 0, so gFailSendAt = 0 fails
// the first send even when a mode line precedes it. A refused send is recorded too, which lets a
// case show that it was tried. It pushes to the list directly because it already holds gMu.
int recordingSend(KorvaneDevice *, const uint8_t *bytes, size_t length, KorvaneTransaction *, void *) {
	std::lock_guard<std::mutex> g(gMu);
	int sends = 0;
	for (const std::string &s : gSeen)
		sends += s.rfind("send ", 0) == 0 ? 1 : 0;
	gSeen.push_back("send " + hex(Bytes(bytes, bytes + length)));
	return sends == gFailSendAt ? gSendResult : 0;
}

// Records the call before answering, so a refused mode still appears in the list.
int recordingMode(KorvaneDevice *, int port, int mode) {
	seen("mode " + std::to_string(port) + " " + std::to_string(mode));
	return gModeResult;
}

// Keeps the kind alone; the command's other arguments are ignored.
int recordingCommand(KorvaneChannel *, int kind, int, const uint8_t *, size_t, void *) {
	seen("command " + std::to_string(kind));
	return gCommandResult;
}

// Shows up as the 3 in the expected "mode 3 ..." lines.
constexpr int kPort = 3;

// A hub-port device of one definition row on port 3 of a hub, with one
// channel of the row's first channel definition.
class TarnDriver : public ::testing::Test {
  protected:
	void SetUp() override {
		// The fakes' state is global, so it is put back here or a failure set up by one case would
		// leak into the next.
		gSeen.clear();
		gSendResult = 0;
		gFailSendAt = -1;
		gModeResult = 0;
		gCommandResult = 0;
		// The fake starts as a copy of the real table and replaces one function, so the other
		// operations stay real. The table is a member because its address is what gets installed.
		fakeTransport_ = *transportOps(KORVCONN_TARN);
		fakeTransport_.send = recordingSend;
		setTransportOpsForTest(KORVCONN_TARN, &fakeTransport_);
		// The hub's parent operations are faked the same way, with just the child command
		// replaced.
		fakeHub_ = *parentOps(KORVCLASS_HUB);
		fakeHub_.sendChildCommand = recordingCommand;
		setParentOpsForTest(KORVCLASS_HUB, &fakeHub_);
		setHubPortModeSetterForTest(recordingMode);
		const uint32_t hubRow = korvane_test::findRowOfClass(KORVCLASS_HUB, KORVCONN_USB);
		ASSERT_NE(hubRow, 0u);
		ASSERT_EQ(createKorvaneDevice(KORVCONN_USB, korvane_test::findRowByUid(hubRow), 100, nullptr, 5, &hub_), 0);
	}
	void TearDown() override {
		// Takes things down from the leaf up: the channel leaves the port, the port leaves the
		// hub, and then the hub is released. The null checks cover a test that never reached make.
		if (ch_ != nullptr) {
			setParent(ch_, nullptr);
			KorvaneRelease(&ch_);
		}
		if (port_ != nullptr) {
			setParent(port_, nullptr);
			KorvaneRelease(&port_);
		}
		KorvaneRelease(&hub_);
		// Passing null takes the fakes out again; the tables are members of the fixture and must
		// not stay installed after it is gone.
		setHubPortModeSetterForTest(nullptr);
		setParentOpsForTest(KORVCLASS_HUB, nullptr);
		setTransportOpsForTest(KORVCONN_TARN, nullptr);
	}
	// The device of the row and its channel in the slot.
	void make(uint32_t rowUid, int slot = 0, uint32_t openMode = 0) {
		const KorvaneUniqueDeviceDef *row = korvane_test::findRowByUid(rowUid);
		ASSERT_NE(row, nullptr);
		ASSERT_EQ(createKorvaneTARNDevice(row, 100, nullptr, 5, &port_), 0);
		// Set before any request runs, because the driver passes this number to the mode setter.
		port_->deviceInfo.hubPort = kPort;
		setParent(port_, hub_);
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch_, static_cast<Korvane_ChannelClass>(row->channels[0].class_)), 0);
		ch_->UCD = &row->channels[0];
		ch_->uniqueIndex = slot;
		ch_->openInfo->hubPortMode = openMode;
		setParent(ch_, port_);
	}
	// Sends the packet through the device's own entry point and then destroys it, so the packet is
	// used up by the call. A caller that keeps its pointer has to create a new packet before the
	// next request.
	int request(BridgePacket *bp) {
		const int res = port_->bridgeInput(ch_, bp);
		destroyBridgePacket(&bp);
		return res;
	}
	static BridgePacket *packet(uint32_t type) {
		BridgePacket *bp = nullptr;
		EXPECT_EQ(createBridgePacket(&bp, type, nullptr), 0);
		return bp;
	}
	TransportOps fakeTransport_ = {};
	ParentOps fakeHub_ = {};
	KorvaneDevice *hub_ = nullptr;
	KorvaneDevice *port_ = nullptr;
	KorvaneChannel *ch_ = nullptr;
};

TEST_F(TarnDriver, OpenCloseAndEnable) {
	// In the expected bytes the first one counts those that follow it. Slot 0 needs no channel
	// byte, so a reset is 01 FA; another slot sets 0x40 and adds one, so slot 2 gives 42 02 FA,
	// where 0x42 is 0x40 plus a count of 2.
	struct Case {
		const char *name;
		uint32_t request;
		int slot;
		uint32_t openMode;
		int modeResult;
		int failSendAt; // -1: every send succeeds
		int result;
		// The full list of calls, so a case also fails on an extra one, such as a mode change
		// after a refused reset.
		std::vector<std::string> seen;
		const char *log;
	} const cases[] = {
	    {"open in digital-output mode", BP_OPENRESET, 0, 2, 0, -1, 0, {"mode 3 2", "send 01 FA"}, nullptr},
	    {"open a smart device's channel in slot 2", BP_OPENRESET, 2, 0, 0, -1, 0, {"mode 3 0", "send 42 02 FA"},
	        nullptr},
	    {"open: the mode is refused, no reset", BP_OPENRESET, 0, 1, EKORVANE_NOSPC, -1, EKORVANE_NOSPC, {"mode 3 1"},
	        "Setting Hub Port mode failed: 0x00000010"},
	    {"open: the reset is refused", BP_OPENRESET, 0, 3, 0, 0, EKORVANE_TIMEOUT, {"mode 3 3", "send 01 FA"},
	        "Failed to send TARN_PACKET_TYPE_KORVANE_RESET message: 0x00000003"},
	    {"close ends with mode 0", BP_CLOSERESET, 0, 2, 0, -1, 0, {"send 01 FA", "mode 3 0"}, nullptr},
	    {"close: the reset is refused, the mode stays", BP_CLOSERESET, 0, 2, 0, 0, EKORVANE_TIMEOUT, {"send 01 FA"},
	        "Failed to send TARN_PACKET_TYPE_KORVANE_RESET message: 0x00000003"},
	    {"close: the mode is refused", BP_CLOSERESET, 0, 2, EKORVANE_NOSPC, -1, EKORVANE_NOSPC,
	        {"send 01 FA", "mode 3 0"}, "Setting Hub Port mode failed: 0x00000010"},
	    {"enable", BP_ENABLE, 0, 2, 0, -1, 0, {"send 01 FB"}, nullptr},
	    {"enable in slot 5", BP_ENABLE, 5, 0, 0, -1, 0, {"send 42 05 FB"}, nullptr},
	    {"enable refused", BP_ENABLE, 0, 0, 0, 0, EKORVANE_TIMEOUT, {"send 01 FB"},
	        "Failed to send TARN_PACKET_TYPE_KORVANE_ENABLE message: 0x00000003"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets a fresh hub, port and channel. The first TearDown undoes the fixture's
		// own SetUp, and the one gtest runs at the end undoes the last case's, so the two stay
		// paired.
		TearDown();
		SetUp();
		make(77, c.slot, c.openMode);
		gModeResult = c.modeResult;
		gFailSendAt = c.failSendAt;
		// Set for all cases but answered just at the position failSendAt names; with -1 no send
		// matches, since positions start at 0.
		gSendResult = EKORVANE_TIMEOUT;
		// Created after make, so the count below covers the request and not the building of the
		// devices.
		korvane_test::LogCapture log;
		EXPECT_EQ(request(packet(c.request)), c.result);
		EXPECT_EQ(gSeen, c.seen);
		if (c.log != nullptr) {
			EXPECT_EQ(log.count(c.log), 1);
		}
	}
}

// Every other request goes to the device's codec row and out as its bytes.
TEST_F(TarnDriver, OtherRequestsGoThroughTheCodecRow) {
	// Row 78 scales 5 V to 0x8000, as the readings test further down shows too. A trigger of 0.5
	// is 0.5 x 32768 / 5 = 3276.8, cut to 3276 = 0x0CCC; the interval 250 is 0x00FA.
	make(78); // a bare port as a voltage input
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 250u), 0);
	EXPECT_EQ(request(bp), 0);
	ASSERT_EQ(createBridgePacket(&bp, BP_SETCHANGETRIGGER, "%g", 0.5), 0);
	EXPECT_EQ(request(bp), 0);
	EXPECT_EQ(gSeen, (std::vector<std::string>{"send 03 FC 00 FA", "send 03 10 0C CC"}));

	// A value the wire cannot hold is refused before anything is sent.
	gSeen.clear();
	// The interval field has 16 bits, so 65535 is its largest value and 70000 does not fit. The
	// empty list below proves the check comes before the send.
	ASSERT_EQ(createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 70000u), 0);
	EXPECT_EQ(request(bp), EKORVANE_INVALIDARG);
	EXPECT_TRUE(gSeen.empty());

	// The device's status is the request's answer.
	gFailSendAt = 0;
	gSendResult = EKORVANE_NOSPC;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 100u), 0);
	EXPECT_EQ(request(bp), EKORVANE_NOSPC);
}

TEST_F(TarnDriver, AModelWithoutACodecRefusesAndTheLibraryGoesOn) {
	// A hub-port model whose codec is not in the table: the row of a device
	// that is no hub-port model (uid 0) holds the table's default codec.
	make(80);
	// Swaps the codec of a device that is otherwise complete, so what fails is the lookup's
	// default and nothing about the channel. Enable below still succeeds because the driver sends
	// it without the codec.
	port_->tarnIO = getTARNIO(0);
	korvane_test::LogCapture log;
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETDATAINTERVAL, "%u", 250u), 0);
	EXPECT_EQ(request(bp), EKORVANE_UNEXPECTED);
	EXPECT_TRUE(gSeen.empty());
	EXPECT_EQ(log.count("Unsupported Device (not tarn?)"), 1);
	// The driver's own requests still work.
	EXPECT_EQ(request(packet(BP_ENABLE)), 0);
}

// A firmware upload through the driver: the loader's packets, then the
// end-of-image command through the hub.
TEST_F(TarnDriver, FirmwareUploadThroughTheHub) {
	make(138);
	// Two blocks of 32 bytes. Every byte equals its own offset, so the start of a packet's data
	// tells which part of the image it holds.
	Bytes img(64);
	for (size_t i = 0; i < img.size(); i++)
		img[i] = static_cast<uint8_t>(i);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SENDFIRMWARE, nullptr), 0);
	// The image travels inside the bridge packet as base64 and has to come out as raw bytes in the
	// packets checked below.
	ASSERT_EQ(bridgePacketBase64Encode(bp, img.data(), static_cast<uint32_t>(img.size())), 0);
	EXPECT_EQ(request(bp), 0);
	ASSERT_EQ(gSeen.size(), 3u);
	// 0x23 is 35: the type 02, two bytes of offset and 32 of data. The 22 characters compared are
	// "send " and six bytes, which reach two bytes into the data.
	EXPECT_EQ(gSeen[0].substr(0, 22), "send 23 02 00 00 00 01");
	// The second block's offset is 32, sent low byte first as 20 00, and its data goes on at 20
	// 21.
	EXPECT_EQ(gSeen[1].substr(0, 22), "send 23 02 20 00 20 21");
	// Kind 140 is the firmware-done command that MakePacket builds as the single byte 8C. It goes
	// through the hub's child command and not through the transport's send, and comes after both
	// blocks.
	EXPECT_EQ(gSeen[2], "command 140");
}

TEST_F(TarnDriver, MakePacket) {
	make(77, 0);
	KorvaneChannel *slot0 = ch_;
	// A plain copy on the stack that differs in its slot. It is handed to makePacket alone and is
	// never given a parent or released.
	KorvaneChannel slot2 = *ch_;
	slot2.uniqueIndex = 2;
	const Bytes interval = {0x00, 0xFA};
	// One byte over the 48 a payload may have. Its case passes a capacity of 128, so the payload
	// rule is what refuses it and not a lack of room.
	const Bytes big(49, 0);
	struct Case {
		const char *name;
		KorvaneChannel *channel;
		int kind;
		int type;
		const Bytes *payload;
		// 51 is enough for the largest packet: header, channel byte, type and 48 bytes of payload.
		// The slot 2 packet takes 5 bytes, so a capacity of 4 is one short.
		size_t capacity;
		int result;
		Bytes bytes;
	} const cases[] = {
	    {"data packet, slot 0", slot0, 0, 0xFC, &interval, 51, 0, {0x03, 0xFC, 0x00, 0xFA}},
	    {"data packet, slot 2", &slot2, 0, 0xFC, &interval, 51, 0, {0x44, 0x02, 0xFC, 0x00, 0xFA}},
	    {"reset command", slot0, 131, 0, nullptr, 51, 0, {0x83}},
	    {"firmware done command", slot0, 140, 0, nullptr, 51, 0, {0x8C}},
	    {"another kind", slot0, 7, 0, nullptr, 51, EKORVANE_UNEXPECTED, {}},
	    {"a payload over 48 bytes", slot0, 0, 0x10, &big, 128, EKORVANE_INVALIDARG, {}},
	    {"a buffer too small", &slot2, 0, 0xFC, &interval, 4, EKORVANE_INVALIDARG, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		uint8_t buf[128] = {};
		// Goes in as the buffer's capacity and comes back as the packet's length, which is why the
		// comparison below builds its bytes from n.
		size_t n = c.capacity;
		EXPECT_EQ(KorvaneTARNDevice_makePacket(port_, c.channel, c.kind, c.type,
		              c.payload != nullptr ? c.payload->data() : nullptr, c.payload != nullptr ? c.payload->size() : 0,
		              buf, &n),
		    c.result);
		if (c.result == 0) {
			EXPECT_EQ(hex(Bytes(buf, buf + n)), hex(c.bytes));
		}
	}
}

// ---------------------------------------------------------------------------
// Packets from the device

struct Voltages {
	std::mutex mu;
	std::vector<double> values;
	std::vector<int> errors;
};
void onVoltage(KorvaneVoltageInputHandle, void *ctx, double v) {
	auto *s = static_cast<Voltages *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->values.push_back(v);
}
void onError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *) {
	auto *s = static_cast<Voltages *>(ctx);
	std::lock_guard<std::mutex> g(s->mu);
	s->errors.push_back(code);
}

class TarnDriverInput : public ::testing::Test {
  protected:
	// The library is global state; resetting it on both sides keeps a device or channel of one
	// test from being matched by the next.
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override { Korvane_resetLibrary(); }
};

TEST_F(TarnDriverInput, ReadingsReachTheChannel) {
	constexpr int kSerial = 78010;
	// A device of the voltage-input port row, with the driver's input slot.
	korvane_test::FakeDevice dev(78, kSerial);
	// Marked as a hub port before the attach. The channel asks for a hub-port device and this
	// serial number in its open info, and both must agree for the two to be matched.
	dev.device()->deviceInfo.isHubPort = 1;
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), 0);
	ch->openInfo->serialNumber = kSerial;
	ch->openInfo->isHubPortDevice = 1;
	ASSERT_EQ(Korvane_openWaitForAttachment(&ch->header, 5000), 0);
	// Makes sure the channel took the definition expected for this port, since the scaling checked
	// below depends on it.
	ASSERT_EQ(ch->UCD->uid, 156u);
	Voltages seen;
	ASSERT_EQ(KorvaneVoltageInput_setOnVoltageChangeHandler(ch, onVoltage, &seen), 0);
	ASSERT_EQ(Korvane_setOnErrorHandler(reinterpret_cast<KorvaneHandle>(ch), onError, &seen), 0);

	// The driver runs over the cases in order on one open channel, so the events add up across
	// them. A packet whose framing is bad answers EKORVANE_UNEXPECTED, while one that is framed
	// well but too short for its type answers EKORVANE_INVALIDPACKET. A packet for a slot with no
	// channel is dropped with success.
	struct Case {
		const char *name;
		Bytes bytes;
		int result;
	} const cases[] = {
	    {"half scale", {0x03, 0x11, 0x40, 0x00}, 0},
	    {"saturation", {0x01, 0x12}, 0},
	    {"full scale", {0x03, 0x11, 0x80, 0x00}, 0},
	    {"calibration data is no reading", {0x03, 0xF2, 0x01, 0x02}, 0},
	    {"a reading cut short", {0x02, 0x11, 0x40}, EKORVANE_INVALIDPACKET},
	    {"header 00", {0x00}, EKORVANE_UNEXPECTED},
	    {"only a channel byte", {0x41, 0x00}, EKORVANE_UNEXPECTED},
	    {"a count beyond the bytes", {0x09, 0x11, 0x40}, EKORVANE_UNEXPECTED},
	    {"a slot without a channel", {0x44, 0x01, 0x11, 0x40, 0x00}, 0},
	    {"channel byte 64", {0x44, 0x40, 0x11, 0x40, 0x00}, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(tarnDriver.dataInput(dev.device(), c.bytes.data(), c.bytes.size()), c.result);
	}
	// A null device is refused before the packet matters: the same bytes succeed with a real one.
	EXPECT_EQ(tarnDriver.dataInput(nullptr, cases[0].bytes.data(), cases[0].bytes.size()), EKORVANE_FAULT);

	// Waits for the handlers, which may run after dataInput has returned, until both readings and
	// the error are in.
	EXPECT_TRUE(korvane_test::eventually([&] {
		std::lock_guard<std::mutex> g(seen.mu);
		return seen.values.size() >= 2 && !seen.errors.empty();
	}));
	{
		std::lock_guard<std::mutex> g(seen.mu);
		// 0x4000 is 16384 and 16384 / 32768 x 5 = 2.5; 0x8000 gives 5. The exact lists show that
		// the other packets raised neither a reading nor an error.
		EXPECT_EQ(seen.values, (std::vector<double>{2.5, 5.0}));
		EXPECT_EQ(seen.errors, std::vector<int>{EEKORVANE_SATURATION});
	}
	// Closed while the log its handlers write to still exists.
	korvane_test::closeChannel(&ch);
	dev.detach();
}

// Needs no lock, unlike Voltages: the handler runs inside the test's own call to dataInput.
struct CalibrationLog {
	std::vector<Bytes> packets;
	KorvaneHandle channel = nullptr;
};

void onCalibration(KorvaneHandle ch, void *ctx, const uint8_t *data, size_t length) {
	auto *log = static_cast<CalibrationLog *>(ctx);
	log->channel = ch;
	// Copies the bytes, so the check at the end does not depend on the packet's buffer.
	log->packets.emplace_back(data, data + length);
}

// Calibration data goes to the channel's calibration-data handler (on the
// thread that delivers the packet), its bytes after the type byte.
TEST_F(TarnDriverInput, CalibrationDataGoesToTheChannelsHandler) {
	constexpr int kSerial = 78011;
	korvane_test::FakeDevice dev(78, kSerial);
	dev.device()->deviceInfo.isHubPort = 1;
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), 0);
	ch->openInfo->serialNumber = kSerial;
	ch->openInfo->isHubPortDevice = 1;
	ASSERT_EQ(Korvane_openWaitForAttachment(&ch->header, 5000), 0);

	const Bytes packet = {0x04, 0xF2, 0x01, 0x02, 0x03};
	// Sent before a handler is set: it is accepted with 0 and lost, not kept for later, which is
	// why the final list starts with the second packet.
	EXPECT_EQ(tarnDriver.dataInput(dev.device(), packet.data(), packet.size()), 0);
	CalibrationLog log;
	ASSERT_EQ(Korvane_setOnCalibrationDataHandler(reinterpret_cast<KorvaneHandle>(ch), onCalibration, &log), 0);
	EXPECT_EQ(tarnDriver.dataInput(dev.device(), packet.data(), packet.size()), 0);
	// A count of 1 covers the type byte alone. The handler is still called, with a length of 0,
	// and so logs an empty entry.
	const Bytes empty = {0x01, 0xF2};
	EXPECT_EQ(tarnDriver.dataInput(dev.device(), empty.data(), empty.size()), 0);
	EXPECT_EQ(log.packets, (std::vector<Bytes>{{0x01, 0x02, 0x03}, {}}));
	EXPECT_EQ(log.channel, reinterpret_cast<KorvaneHandle>(ch));
	// Clearing the handler brings back the first behaviour: the packet is accepted and the count
	// stays at two.
	ASSERT_EQ(Korvane_setOnCalibrationDataHandler(reinterpret_cast<KorvaneHandle>(ch), nullptr, nullptr), 0);
	EXPECT_EQ(tarnDriver.dataInput(dev.device(), packet.data(), packet.size()), 0);
	EXPECT_EQ(log.packets.size(), 2u);
	korvane_test::closeChannel(&ch);
	dev.detach();
}

} // namespace
