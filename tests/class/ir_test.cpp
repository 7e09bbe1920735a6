// The IR class: received and learned codes kept and handed to their
// handlers in the right order, the code getters' buffer sizes from the bit
// count, the transmit functions' checks and packets, malformed packets
// from the device refused without harm, and the status.
#include "sensor_fixture.h"

#include <string.h>

#include <string>

#include "bridge/channel_bridge.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::deliver;

namespace {

// What reached the device: the transmit packets with what the device reads.
struct Transmit {
	uint32_t type;
	std::string code;
	KorvaneIR_CodeInfo info;
	int infoRead;
	std::vector<uint32_t> raw;
	uint32_t carrier;
	double duty;
	uint32_t gap;
};

std::mutex gMu;
std::vector<Transmit> gTransmits;

KorvaneReturnCode irSlot(KorvaneChannel *ch, BridgePacket *bp) {
	if (bp->packetType == BP_TRANSMIT || bp->packetType == BP_TRANSMITRAW || bp->packetType == BP_TRANSMITREPEAT) {
		Transmit t{bp->packetType, "", {}, -1, {}, 0, 0, 0};
		if (bp->packetType == BP_TRANSMIT) {
			t.code = getBridgePacketString(bp, 0);
			t.infoRead = tryReadCodeInfo(bp, &t.info);
		} else if (bp->packetType == BP_TRANSMITRAW) {
			const uint32_t *a = getBridgePacketUInt32Array(bp, 0);
			t.raw.assign(a, a + getBridgePacketArrayCnt(bp, 0));
			t.carrier = getBridgePacketUInt32(bp, 1);
			t.duty = getBridgePacketDouble(bp, 2);
			t.gap = getBridgePacketUInt32(bp, 3);
		}
		std::lock_guard<std::mutex> g(gMu);
		gTransmits.push_back(t);
	}
	return korvane_test::FakeDevice::slotBridgeInput(ch, bp);
}

void useIrSlot(korvane_test::FakeDevice &dev) { dev.device()->bridgeInput = irSlot; }

std::vector<Transmit> transmits() {
	std::lock_guard<std::mutex> g(gMu);
	return gTransmits;
}

// Every handler call, in order.
struct Calls {
	class_test::Waiter w;
	std::vector<std::string> codes;
	std::vector<uint32_t> bitCounts;
	std::vector<int32_t> repeats;
	std::vector<std::vector<uint32_t>> raw;
	// What the last learned code looked like from inside the Learn handler.
	std::vector<KorvaneReturnCode> learnedInside;
	std::vector<std::string> learnedInsideCode;
	std::vector<uint32_t> learnGap;
};

void onCode(KorvaneIRHandle, void *ctx, const char *code, uint32_t bitCount, int32_t isRepeat) {
	auto *c = static_cast<Calls *>(ctx);
	{
		std::lock_guard<std::mutex> g(c->w.mu);
		c->codes.push_back(code);
		c->bitCounts.push_back(bitCount);
		c->repeats.push_back(isRepeat);
		// Woken under the lock: the waiter may end its wait and go away
		// as soon as the lock is released.
		c->w.notify();
	}
}

void onLearn(KorvaneIRHandle ch, void *ctx, const char *code, KorvaneIR_CodeInfo *info) {
	auto *c = static_cast<Calls *>(ctx);
	char seen[64] = "";
	KorvaneIR_CodeInfo seenInfo{};
	const KorvaneReturnCode res = KorvaneIR_getLastLearnedCode(ch, seen, sizeof seen, &seenInfo);
	{
		std::lock_guard<std::mutex> g(c->w.mu);
		c->codes.push_back(code);
		c->learnGap.push_back(info->gap);
		c->learnedInside.push_back(res);
		c->learnedInsideCode.push_back(seen);
		// Woken under the lock: the waiter may end its wait and go away
		// as soon as the lock is released.
		c->w.notify();
	}
}

void onRaw(KorvaneIRHandle, void *ctx, const uint32_t *data, size_t n) {
	auto *c = static_cast<Calls *>(ctx);
	{
		std::lock_guard<std::mutex> g(c->w.mu);
		c->raw.emplace_back(data, data + n);
		// Woken under the lock: the waiter may end its wait and go away
		// as soon as the lock is released.
		c->w.notify();
	}
}

KorvaneIR_CodeInfo codeInfo(uint32_t bitCount, uint32_t gap) {
	KorvaneIR_CodeInfo i{};
	i.bitCount = bitCount;
	i.encoding = IR_ENCODING_SPACE;
	i.length = IR_LENGTH_CONSTANT;
	i.gap = gap;
	i.trail = 560;
	i.header[0] = 9000;
	i.header[1] = 4500;
	i.one[0] = 560;
	i.one[1] = 1690;
	i.zero[0] = 560;
	i.zero[1] = 560;
	i.repeat[0] = 9000;
	i.minRepeat = 1;
	i.dutyCycle = 0.33;
	i.carrierFrequency = 38000;
	strcpy(i.toggleMask, "00ff");
	return i;
}

int learn(KorvaneChannel *ch, const char *code, const KorvaneIR_CodeInfo *info) {
	BridgePacket *bp = nullptr;
	if (createBridgePacket(&bp, BP_LEARN, "%s", code) != 0)
		return -1;
	if (info != nullptr && writeCodeInfo(info, bp) != 0) {
		destroyBridgePacket(&bp);
		return -1;
	}
	const int res = ch->bridgeInput(ch, bp);
	destroyBridgePacket(&bp);
	return res;
}

// A learned code whose description carries the given encoding and length
// integers, as a board or a server might send them.
int learnWith(KorvaneChannel *ch, int32_t encoding, int32_t length) {
	const KorvaneIR_CodeInfo info = codeInfo(32, 40000);
	BridgePacket *bp = nullptr;
	if (createBridgePacket(&bp, BP_LEARN, "%s", "20DF10EF") != 0)
		return -1;
	if (writeCodeInfo(&info, bp) != 0 || setBridgePacketInt32ByName(bp, encoding, "CodeInfo.encoding") != 0 ||
	    setBridgePacketInt32ByName(bp, length, "CodeInfo.length") != 0) {
		destroyBridgePacket(&bp);
		return -1;
	}
	const int res = ch->bridgeInput(ch, bp);
	destroyBridgePacket(&bp);
	return res;
}

class IRTest : public ClassTest {
  protected:
	void SetUp() override {
		ClassTest::SetUp();
		std::lock_guard<std::mutex> g(gMu);
		gTransmits.clear();
	}
};

// The last code getter: the bit count always delivered once a code is
// known, the buffer sized from it, the text cut to the buffer and to 32
// digits when kept.
TEST_F(IRTest, LastCodeBufferIsSizedFromTheBitCount) {
	Attached a(98, 8000);
	ASSERT_NE(a.ch, nullptr);
	char code[64];
	uint32_t bits = 77;
	EXPECT_EQ(KorvaneIR_getLastCode(a.ch, code, sizeof code, &bits), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(bits, 77u) << "nothing written before a code";

	const std::string long40(40, 'A');
	struct Case {
		const char *sent;
		int32_t bitCount;
		size_t codeLen;
		KorvaneReturnCode code;
		const char *got; // null: the buffer is not written
	} cases[] = {
	    {"DEADBEEF", 32, 8, EKORVANE_NOMEMORY, nullptr}, {"DEADBEEF", 32, 9, EKORVANE_OK, "DEADBEEF"},
	    {"0ABC", 12, 4, EKORVANE_NOMEMORY, nullptr}, {"0ABC", 12, 5, EKORVANE_OK, "0ABC"},
	    {"0", 0, 1, EKORVANE_OK, ""}, // a buffer of 1 holds only the NUL
	    {"0", 0, 0, EKORVANE_NOMEMORY, nullptr},
	    {long40.c_str(), 160, 64, EKORVANE_OK, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
	    {"1234", 16, static_cast<size_t>(-1), EKORVANE_NOMEMORY, nullptr}, // a negative signed count
	    {"123456", 24, 5, EKORVANE_NOMEMORY, nullptr},
	    {"123456", 5, 5, EKORVANE_OK, "1234"}, // a text longer than its bit count is cut to the buffer
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.sent << " len " << c.codeLen);
		ASSERT_EQ(deliver(a.ch, BP_CODE, "%s,%d,%d,%d", c.sent, c.bitCount, 0, IR_ENCODING_PULSE), EKORVANE_OK);
		memset(code, 'x', sizeof code);
		bits = 77;
		EXPECT_EQ(KorvaneIR_getLastCode(a.ch, code, c.codeLen, &bits), c.code);
		EXPECT_EQ(bits, static_cast<uint32_t>(c.bitCount));
		if (c.got != nullptr) {
			EXPECT_STREQ(code, c.got);
		} else {
			EXPECT_EQ(code[0], 'x');
		}
	}
	EXPECT_EQ(KorvaneIR_getLastCode(a.ch, nullptr, 9, &bits), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneIR_getLastCode(a.ch, code, 9, nullptr), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneIR_getLastCode(nullptr, code, 9, &bits), EKORVANE_FAULT);
}

// Codes and repeats reach the Code handler; a repeat before any code passes
// an empty text and bit count 0.
TEST_F(IRTest, CodesAndRepeatsReachTheCodeHandler) {
	Attached a(98, 8010);
	ASSERT_NE(a.ch, nullptr);
	Calls c;
	ASSERT_EQ(KorvaneIR_setOnCodeHandler(a.ch, onCode, &c), EKORVANE_OK);
	EXPECT_EQ(deliver(a.ch, BP_REPEAT, nullptr), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_CODE, "%s,%d,%d,%d", "E0E040BF", 32, 1, IR_ENCODING_SPACE), 0);
	ASSERT_TRUE(c.w.until([&] { return c.codes.size() == 2; }));
	EXPECT_EQ(deliver(a.ch, BP_REPEAT, "%d", 5), EKORVANE_OK) << "a repeat's entries are not read";
	std::lock_guard<std::mutex> g(c.w.mu);
	ASSERT_EQ(c.codes.size(), 3u);
	EXPECT_EQ(c.codes[0], "");
	EXPECT_EQ(c.bitCounts[0], 0u);
	EXPECT_EQ(c.repeats[0], 1);
	EXPECT_EQ(c.codes[1], "E0E040BF");
	EXPECT_EQ(c.bitCounts[1], 32u);
	EXPECT_EQ(c.repeats[1], 1) << "the packet's own repeat flag";
	EXPECT_EQ(c.codes[2], "E0E040BF");
	EXPECT_EQ(c.bitCounts[2], 32u);
	EXPECT_EQ(c.repeats[2], 1);
}

// The Learn handler runs before the learned code becomes the last one.
TEST_F(IRTest, LearnHandlerSeesThePreviousLearnedCode) {
	Attached a(98, 8020);
	ASSERT_NE(a.ch, nullptr);
	Calls c;
	ASSERT_EQ(KorvaneIR_setOnLearnHandler(a.ch, onLearn, &c), EKORVANE_OK);
	const KorvaneIR_CodeInfo first = codeInfo(32, 40000);
	const KorvaneIR_CodeInfo second = codeInfo(12, 45000);
	ASSERT_EQ(learn(a.ch, "20DF10EF", &first), EKORVANE_OK);
	ASSERT_EQ(learn(a.ch, "A90", &second), EKORVANE_OK);
	{
		std::lock_guard<std::mutex> g(c.w.mu);
		ASSERT_EQ(c.learnedInside.size(), 2u);
		EXPECT_EQ(c.learnedInside[0], EKORVANE_UNKNOWNVAL);
		EXPECT_EQ(c.learnedInside[1], EKORVANE_OK);
		EXPECT_EQ(c.learnedInsideCode[1], "20DF10EF");
		EXPECT_EQ(c.codes[1], "A90");
		EXPECT_EQ(c.learnGap[1], 45000u);
	}
	char code[16];
	KorvaneIR_CodeInfo got{};
	EXPECT_EQ(KorvaneIR_getLastLearnedCode(a.ch, code, 4, &got), EKORVANE_NOMEMORY);
	ASSERT_EQ(KorvaneIR_getLastLearnedCode(a.ch, code, 5, &got), EKORVANE_OK);
	EXPECT_STREQ(code, "A90");
	EXPECT_EQ(memcmp(&got, &second, sizeof got), 0) << "the whole description";
	ASSERT_EQ(learn(a.ch, "20DF10EF", &first), EKORVANE_OK);
	EXPECT_EQ(KorvaneIR_getLastLearnedCode(a.ch, code, 8, &got), EKORVANE_NOMEMORY);
	EXPECT_EQ(KorvaneIR_getLastLearnedCode(a.ch, code, 9, &got), EKORVANE_OK);
	EXPECT_EQ(KorvaneIR_getLastLearnedCode(a.ch, nullptr, 9, &got), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneIR_getLastLearnedCode(a.ch, code, 9, nullptr), EKORVANE_FAULT);
}

// Malformed packets from the device are refused before they are read and
// change nothing; the channel keeps working.
TEST_F(IRTest, MalformedDevicePacketsAreRefused) {
	Attached a(98, 8030);
	ASSERT_NE(a.ch, nullptr);
	Calls c;
	ASSERT_EQ(KorvaneIR_setOnCodeHandler(a.ch, onCode, &c), EKORVANE_OK);
	ASSERT_EQ(KorvaneIR_setOnLearnHandler(a.ch, onLearn, &c), EKORVANE_OK);
	ASSERT_EQ(KorvaneIR_setOnRawDataHandler(a.ch, onRaw, &c), EKORVANE_OK);
	KorvaneIR_CodeInfo info = codeInfo(32, 1);
	LogFile log;
	struct Bad {
		const char *what;
		int res;
	} bad[] = {
	    {"code without entries", deliver(a.ch, BP_CODE, nullptr)},
	    {"code without encoding", deliver(a.ch, BP_CODE, "%s,%d,%d", "FF", 8, 0)},
	    {"code as a number", deliver(a.ch, BP_CODE, "%d,%d,%d,%d", 1, 8, 0, 1)},
	    {"learn without description", learn(a.ch, "FF", nullptr)},
	    {"learn without code", deliver(a.ch, BP_LEARN, nullptr)},
	    {"raw data of doubles", deliver(a.ch, BP_RAWDATA, "%g", 1.0)},
	    {"raw data without entries", deliver(a.ch, BP_RAWDATA, nullptr)},
	    // Encodings and lengths outside their enumerations.
	    {"code with encoding 0", deliver(a.ch, BP_CODE, "%s,%d,%d,%d", "FF", 8, 0, 0)},
	    {"code with encoding 7", deliver(a.ch, BP_CODE, "%s,%d,%d,%d", "FF", 8, 0, 7)},
	    {"code with a negative encoding", deliver(a.ch, BP_CODE, "%s,%d,%d,%d", "FF", 8, 0, -2147483647 - 1)},
	    {"learn with encoding 7", learnWith(a.ch, 7, IR_LENGTH_CONSTANT)},
	    {"learn with a negative encoding", learnWith(a.ch, -3, IR_LENGTH_CONSTANT)},
	    {"learn with length 0", learnWith(a.ch, IR_ENCODING_SPACE, 0)},
	    {"learn with length 4", learnWith(a.ch, IR_ENCODING_SPACE, 4)},
	};
	for (const Bad &b : bad)
		EXPECT_EQ(b.res, EKORVANE_INVALIDPACKET) << b.what;
	EXPECT_NE(log.find("code with unknown encoding 7 refused"), "");
	EXPECT_NE(log.find("learned code with unknown encoding -3 or length 2 refused"), "");
	{
		std::lock_guard<std::mutex> g(c.w.mu);
		EXPECT_TRUE(c.codes.empty());
		EXPECT_TRUE(c.raw.empty());
	}
	char code[64];
	uint32_t bits = 0;
	EXPECT_EQ(KorvaneIR_getLastCode(a.ch, code, sizeof code, &bits), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(KorvaneIR_getLastLearnedCode(a.ch, code, sizeof code, &info), EKORVANE_UNKNOWNVAL);

	const uint32_t timings[] = {9000, 4500, 560, 560};
	EXPECT_EQ(deliver(a.ch, BP_RAWDATA, "%*U", 4, timings), EKORVANE_OK);
	EXPECT_EQ(deliver(a.ch, BP_CODE, "%s,%d,%d,%d", "FF", 8, 0, 1), EKORVANE_OK);
	EXPECT_EQ(learnWith(a.ch, IR_ENCODING_RC6, IR_LENGTH_VARIABLE), EKORVANE_OK);
	std::lock_guard<std::mutex> g(c.w.mu);
	ASSERT_EQ(c.raw.size(), 1u);
	EXPECT_EQ(c.raw[0], std::vector<uint32_t>(timings, timings + 4));
	EXPECT_EQ(c.codes.size(), 2u) << "the good code and the good learned one";
}

// The transmit functions' checks, unlogged, and the packets the device gets.
TEST_F(IRTest, TransmitChecksAndPackets) {
	Attached a(98, 8040, useIrSlot);
	ASSERT_NE(a.ch, nullptr);
	KorvaneIRHandle detached = nullptr;
	ASSERT_EQ(KorvaneIR_create(&detached), EKORVANE_OK);
	const KorvaneIR_CodeInfo info = codeInfo(32, 108000);
	std::vector<uint32_t> raw(2049, 560);
	LogFile log;
	const size_t lines = log.count();
	struct Case {
		const char *what;
		KorvaneReturnCode got;
		KorvaneReturnCode code;
	} cases[] = {
	    {"transmit null handle", KorvaneIR_transmit(nullptr, "FF", &info), EKORVANE_FAULT},
	    {"transmit null code", KorvaneIR_transmit(a.ch, nullptr, &info), EKORVANE_FAULT},
	    {"transmit null info", KorvaneIR_transmit(a.ch, "FF", nullptr), EKORVANE_FAULT},
	    {"transmit detached", KorvaneIR_transmit(detached, "FF", &info), EKORVANE_NOTATTACHED},
	    {"transmit", KorvaneIR_transmit(a.ch, "E0E040BF", &info), EKORVANE_OK},
	    {"raw null handle", KorvaneIR_transmitRaw(nullptr, raw.data(), 4, 38000, 0.5, 1), EKORVANE_FAULT},
	    {"raw null data", KorvaneIR_transmitRaw(a.ch, nullptr, 4, 38000, 0.5, 1), EKORVANE_FAULT},
	    {"raw detached", KorvaneIR_transmitRaw(detached, raw.data(), 4, 38000, 0.5, 1), EKORVANE_NOTATTACHED},
	    {"raw 2049 timings", KorvaneIR_transmitRaw(a.ch, raw.data(), 2049, 38000, 0.5, 1), EKORVANE_INVALIDARG},
	    {"raw 2048 timings", KorvaneIR_transmitRaw(a.ch, raw.data(), 2048, 36000, 0.25, 7), EKORVANE_OK},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.code) << c.what;
	EXPECT_EQ(log.count(), lines) << "the hand-written operations log nothing";
	EXPECT_EQ(KorvaneIR_transmitRepeat(a.ch), EKORVANE_OK);
	EXPECT_EQ(KorvaneIR_transmitRepeat(detached), EKORVANE_NOTATTACHED);

	const std::vector<Transmit> got = transmits();
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0].type, static_cast<uint32_t>(BP_TRANSMIT));
	EXPECT_EQ(got[0].code, "E0E040BF");
	ASSERT_EQ(got[0].infoRead, 0);
	EXPECT_EQ(memcmp(&got[0].info, &info, sizeof info), 0);
	EXPECT_EQ(got[1].type, static_cast<uint32_t>(BP_TRANSMITRAW));
	EXPECT_EQ(got[1].raw.size(), 2048u);
	EXPECT_EQ(got[1].carrier, 36000u);
	EXPECT_EQ(got[1].duty, 0.25);
	EXPECT_EQ(got[1].gap, 7u);
	EXPECT_EQ(got[2].type, static_cast<uint32_t>(BP_TRANSMITREPEAT));
	a.dev->setResult(BP_TRANSMIT, EKORVANE_IO);
	EXPECT_EQ(KorvaneIR_transmit(a.ch, "FF", &info), EKORVANE_IO) << "the device's answer";
	EXPECT_EQ(KorvaneIR_delete(&detached), EKORVANE_OK);
}

// The status carries the texts and flags, not the descriptions: a copy
// reports bit count 0 and accepts any buffer of at least 1.
TEST_F(IRTest, StatusCarriesTextsAndFlags) {
	Attached a(98, 8050);
	Attached b(98, 8051);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	ASSERT_EQ(deliver(a.ch, BP_CODE, "%s,%d,%d,%d", "DEADBEEF", 32, 0, 2), EKORVANE_OK);
	const KorvaneIR_CodeInfo info = codeInfo(12, 5);
	ASSERT_EQ(learn(a.ch, "ABC", &info), EKORVANE_OK);
	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(getBridgePacketUInt32ByName(status, "_class_version_"), 1u);
	EXPECT_EQ(validateBridgePacket(status, "lastCodeStr=%33R,lastLearnedCodeStr=%33R,lastCodeKnown=%d,"
	                                       "lastLearnedCodeKnown=%d"),
	    0);
	EXPECT_EQ(getBridgePacketArrayCntByName(status, "lastCodeStr"), 33u);
	EXPECT_EQ(status->entrycnt, 5);
	ASSERT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	char code[64];
	uint32_t bits = 99;
	ASSERT_EQ(KorvaneIR_getLastCode(b.ch, code, 1, &bits), EKORVANE_OK);
	EXPECT_EQ(bits, 0u);
	EXPECT_STREQ(code, "");
	ASSERT_EQ(KorvaneIR_getLastCode(b.ch, code, sizeof code, &bits), EKORVANE_OK);
	EXPECT_STREQ(code, "DEADBEEF");
	KorvaneIR_CodeInfo got = codeInfo(1, 1);
	ASSERT_EQ(KorvaneIR_getLastLearnedCode(b.ch, code, sizeof code, &got), EKORVANE_OK);
	EXPECT_STREQ(code, "ABC");
	EXPECT_EQ(got.bitCount, 0u) << "a zeroed description";
	EXPECT_EQ(got.gap, 0u);

	LogFile log;
	ASSERT_EQ(createBridgePacket(&status, BP_SETSTATUS, "_class_version_=%u", 0u), 0);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_BADVERSION);
	destroyBridgePacket(&status);
	EXPECT_NE(log.find(": bad version 0 != 1"), "");
	EXPECT_EQ(deliver(b.ch, BP_SETSTATE, "%d", 1), EKORVANE_UNSUPPORTED);
	EXPECT_NE(log.find(": unsupported bridge packet:0x"), "");
}

} // namespace
