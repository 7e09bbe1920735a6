// The data adapter class: sends limited to the channel's maximum packet
// length, the shared send step's checks in both forms, the device's packets
// reaching the packet handler with their overrun flag, and malformed
// packets from a device refused without harm.
#include "sensor_fixture.h"

#include <string.h>

#include "bridge/channel_bridge.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::deliver;

namespace {

std::mutex gMu;
std::vector<std::vector<uint8_t>> gSends;

KorvaneReturnCode bytesSlot(KorvaneChannel *ch, BridgePacket *bp) {
	if (bp->packetType == BP_DATAOUT) {
		std::lock_guard<std::mutex> g(gMu);
		const uint8_t *p = getBridgePacketUInt8Array(bp, 0);
		gSends.emplace_back(p, p + getBridgePacketArrayCnt(bp, 0));
	}
	return korvane_test::FakeDevice::slotBridgeInput(ch, bp);
}

void useBytesSlot(korvane_test::FakeDevice &dev) { dev.device()->bridgeInput = bytesSlot; }

std::vector<std::vector<uint8_t>> sends() {
	std::lock_guard<std::mutex> g(gMu);
	return gSends;
}

struct Received {
	class_test::Waiter w;
	std::vector<std::vector<uint8_t>> packets;
	std::vector<int32_t> overruns;
};

void onPacket(KorvaneDataAdapterHandle, void *ctx, const uint8_t *data, size_t length, int32_t overrun) {
	auto *r = static_cast<Received *>(ctx);
	{
		std::lock_guard<std::mutex> g(r->w.mu);
		r->packets.emplace_back(data, data + length);
		r->overruns.push_back(overrun);
		// Woken under the lock: the waiter may end its wait and go away
		// as soon as the lock is released.
		r->w.notify();
	}
}

struct AsyncResult {
	class_test::Waiter w;
	bool done = false;
	KorvaneHandle ch = reinterpret_cast<KorvaneHandle>(1);
	KorvaneReturnCode code = EKORVANE_UNEXPECTED;
};

void onDone(KorvaneHandle ch, void *ctx, KorvaneReturnCode code) {
	auto *r = static_cast<AsyncResult *>(ctx);
	{
		std::lock_guard<std::mutex> g(r->w.mu);
		r->done = true;
		r->ch = ch;
		r->code = code;
		// Woken under the lock: the waiter may end its wait and go away
		// as soon as the lock is released.
		r->w.notify();
	}
}

class DataAdapterTest : public ClassTest {
  protected:
	void SetUp() override {
		ClassTest::SetUp();
		std::lock_guard<std::mutex> g(gMu);
		gSends.clear();
	}
};

// The maximum packet length, and sends up to it (and only those) reaching
// the device byte for byte, in both forms, without a log line.
TEST_F(DataAdapterTest, SendsKeepToTheMaximumPacketLength) {
	Attached a(160, 7900, useBytesSlot);
	ASSERT_NE(a.ch, nullptr);
	uint32_t max = 0;
	ASSERT_EQ(KorvaneDataAdapter_getMaxPacketLength(a.ch, &max), EKORVANE_OK);
	EXPECT_EQ(max, 48u);
	for (uint32_t t : class_test::sentTypes())
		EXPECT_TRUE(t == BP_OPENRESET || t == BP_ENABLE) << t << ": the attach sends no defaults";

	uint8_t b[64];
	for (size_t i = 0; i < sizeof b; i++)
		b[i] = static_cast<uint8_t>(0xA0 + i);
	struct Case {
		size_t len;
		KorvaneReturnCode code;
	} cases[] = {
	    {48, EKORVANE_OK},
	    {49, EKORVANE_INVALIDARG},
	    {0, EKORVANE_OK},
	    {1, EKORVANE_OK},
	    {64, EKORVANE_INVALIDARG},
	    {static_cast<size_t>(1) << 40, EKORVANE_INVALIDARG},
	};
	LogFile log;
	const size_t logLines = log.count();
	std::vector<std::vector<uint8_t>> expected;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "len " << c.len);
		EXPECT_EQ(KorvaneDataAdapter_sendPacket(a.ch, b, c.len), c.code);
		AsyncResult r;
		KorvaneDataAdapter_sendPacket_async(a.ch, b, c.len, onDone, &r);
		ASSERT_TRUE(r.w.until([&] { return r.done; }));
		EXPECT_EQ(r.code, c.code);
		EXPECT_EQ(r.ch, &a.ch->header);
		if (c.code == EKORVANE_OK) {
			expected.emplace_back(b, b + c.len);
			expected.emplace_back(b, b + c.len);
		}
	}
	EXPECT_EQ(sends(), expected);
	EXPECT_EQ(log.count(), logLines) << "the send step logs nothing";
	// A refused async send without a callback is dropped quietly.
	KorvaneDataAdapter_sendPacket_async(a.ch, b, 49, nullptr, nullptr);
	// The device's answer is the send's.
	a.dev->setResult(BP_DATAOUT, EKORVANE_IO);
	EXPECT_EQ(KorvaneDataAdapter_sendPacket(a.ch, b, 4), EKORVANE_IO);
}

// The send step's checks in order, the same in both forms: a null handle is
// 8 (not the 21 of the generated completion forms), then class, attachment,
// null bytes.
TEST_F(DataAdapterTest, SendStepChecks) {
	Attached a(160, 7910, useBytesSlot);
	ASSERT_NE(a.ch, nullptr);
	KorvaneDataAdapterHandle detached = nullptr;
	ASSERT_EQ(KorvaneDataAdapter_create(&detached), EKORVANE_OK);
	KorvaneGenericHandle other = nullptr;
	ASSERT_EQ(KorvaneGeneric_create(&other), EKORVANE_OK);
	const uint8_t b[4] = {1, 2, 3, 4};
	struct Case {
		KorvaneChannelHandle ch;
		const uint8_t *data;
		size_t len;
		KorvaneReturnCode code;
	} cases[] = {
	    {nullptr, b, 4, EKORVANE_FAULT},
	    {nullptr, b, 100, EKORVANE_FAULT},
	    {other, b, 4, EKORVANE_WRONGDEVICE},
	    {detached, b, 4, EKORVANE_NOTATTACHED},
	    {detached, b, 100, EKORVANE_NOTATTACHED},
	    {a.ch, nullptr, 4, EKORVANE_FAULT},
	    {a.ch, nullptr, 0, EKORVANE_FAULT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
		EXPECT_EQ(KorvaneDataAdapter_sendPacket(c.ch, c.data, c.len), c.code);
		AsyncResult r;
		KorvaneDataAdapter_sendPacket_async(c.ch, c.data, c.len, onDone, &r);
		ASSERT_TRUE(r.w.until([&] { return r.done; }));
		EXPECT_EQ(r.code, c.code);
		EXPECT_EQ(r.ch, c.ch != nullptr ? &c.ch->header : nullptr);
	}
	EXPECT_TRUE(sends().empty());
	EXPECT_EQ(KorvaneDataAdapter_delete(&detached), EKORVANE_OK);
	EXPECT_EQ(KorvaneGeneric_delete(&other), EKORVANE_OK);
}

// The device's packets reach the handler with the overrun flag; without a
// handler, and when malformed, they harm nothing.
TEST_F(DataAdapterTest, DevicePacketsReachTheHandler) {
	Attached a(160, 7920);
	ASSERT_NE(a.ch, nullptr);
	const uint8_t b[3] = {0x10, 0x20, 0x30};
	EXPECT_EQ(deliver(a.ch, BP_DATAIN, "%*R,%d", 3, b, 0), EKORVANE_OK) << "no handler set";
	Received r;
	ASSERT_EQ(KorvaneDataAdapter_setOnPacketHandler(a.ch, onPacket, &r), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_DATAIN, "%*R,%d", 3, b, 1), 0);
	ASSERT_TRUE(r.w.until([&] { return r.packets.size() == 1; }));
	EXPECT_EQ(r.packets[0], std::vector<uint8_t>(b, b + 3));
	EXPECT_EQ(r.overruns[0], 1);

	struct Bad {
		const char *what;
		int res;
	} bad[] = {
	    {"no entries", deliver(a.ch, BP_DATAIN, nullptr)},
	    {"no overrun flag", deliver(a.ch, BP_DATAIN, "%*R", 3, b)},
	    {"a flag of another type", deliver(a.ch, BP_DATAIN, "%*R,%g", 3, b, 1.0)},
	    {"numbers for bytes", deliver(a.ch, BP_DATAIN, "%d,%d", 3, 0)},
	};
	for (const Bad &c : bad)
		EXPECT_EQ(c.res, EKORVANE_INVALIDPACKET) << c.what;
	EXPECT_EQ(deliver(a.ch, BP_DATAIN, "%*R,%d", 0, b, 0), EKORVANE_OK);
	// The hub-port codec's form: the overrun flag unsigned.
	EXPECT_EQ(deliver(a.ch, BP_DATAIN, "%*R%u", 2, b, 1u), EKORVANE_OK);
	{
		std::lock_guard<std::mutex> g(r.w.mu);
		ASSERT_EQ(r.packets.size(), 3u) << "only the well-formed packets";
		EXPECT_TRUE(r.packets[1].empty());
		EXPECT_EQ(r.overruns[1], 0);
		EXPECT_EQ(r.packets[2], std::vector<uint8_t>(b, b + 2));
		EXPECT_EQ(r.overruns[2], 1);
	}
	LogFile log;
	EXPECT_EQ(deliver(a.ch, BP_SETSTATE, "%d", 1), EKORVANE_UNSUPPORTED);
	EXPECT_NE(log.find(": unsupported bridge packet:0x"), "");
	uint32_t max = 0;
	EXPECT_EQ(KorvaneDataAdapter_getMaxPacketLength(a.ch, &max), EKORVANE_OK);
	EXPECT_EQ(max, 48u) << "a packet from the device caches nothing";
}

TEST_F(DataAdapterTest, StatusRoundTripsAndChecksItsVersion) {
	Attached a(160, 7930);
	Attached b(160, 7931);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	BridgePacket *status = nullptr;
	ASSERT_EQ(createBridgePacket(&status, BP_SETSTATUS, "_class_version_=%u,maxPacketLength=%u", 1u, 12u), 0);
	ASSERT_EQ(a.ch->setStatus(a.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(getBridgePacketUInt32ByName(status, "_class_version_"), 1u);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	uint32_t max = 0;
	EXPECT_EQ(KorvaneDataAdapter_getMaxPacketLength(b.ch, &max), EKORVANE_OK);
	EXPECT_EQ(max, 12u);
	const uint8_t data[13] = {};
	EXPECT_EQ(KorvaneDataAdapter_sendPacket(b.ch, data, 13), EKORVANE_INVALIDARG) << "the copied limit holds";
	EXPECT_EQ(KorvaneDataAdapter_sendPacket(b.ch, data, 12), EKORVANE_OK);
	LogFile log;
	ASSERT_EQ(createBridgePacket(&status, BP_SETSTATUS, "_class_version_=%u,maxPacketLength=%u", 0u, 1u), 0);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_BADVERSION);
	destroyBridgePacket(&status);
	EXPECT_NE(log.find(": bad version 0 != 1"), "");
}

} // namespace
