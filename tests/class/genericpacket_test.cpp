// The generic packet class: the application's packets reaching the device
// byte for byte with the device's answer coming back, the device's packets
// reaching the packet handler, the length getters per channel definition,
// and malformed packets from a device refused without harm.
#include "sensor_fixture.h"

#include <string.h>

#include "bridge/channel_bridge.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using sensor_test::deliver;

namespace {

// The byte arrays of the send packets that reached a device.
std::mutex gMu;
std::vector<std::vector<uint8_t>> gSends;

KorvaneReturnCode bytesSlot(KorvaneChannel *ch, BridgePacket *bp) {
	if (bp->packetType == BP_SENDPACKET || bp->packetType == BP_DATAOUT) {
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

// The packets the handler received.
struct Received {
	class_test::Waiter w;
	std::vector<std::vector<uint8_t>> packets;
	KorvaneGenericHandle from = nullptr;
};

void onPacket(KorvaneGenericHandle ch, void *ctx, const uint8_t *data, size_t length) {
	auto *r = static_cast<Received *>(ctx);
	{
		std::lock_guard<std::mutex> g(r->w.mu);
		r->packets.emplace_back(data, data + length);
		r->from = ch;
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

class GenericTest : public ClassTest {
  protected:
	void SetUp() override {
		ClassTest::SetUp();
		std::lock_guard<std::mutex> g(gMu);
		gSends.clear();
	}
};

// Per channel definition: the length getters, and a send of each size
// reaching the device unchanged (the class checks no length).
TEST_F(GenericTest, GettersPerUidAndSendsReachTheDeviceUnchanged) {
	struct Case {
		uint32_t uid;
		KorvaneReturnCode lengthCode;
	} cases[] = {
	    {253, EKORVANE_UNKNOWNVAL}, // the lengths come from a driver that has opened the device
	    {262, EKORVANE_UNSUPPORTED},
	};
	int serial = 7800;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "uid " << c.uid);
		{
			std::lock_guard<std::mutex> g(gMu);
			gSends.clear();
		}
		Attached a(c.uid, serial++, useBytesSlot);
		ASSERT_NE(a.ch, nullptr);
		uint32_t v = 1234;
		EXPECT_EQ(KorvaneGeneric_getINPacketLength(a.ch, &v), c.lengthCode);
		EXPECT_EQ(KorvaneGeneric_getOUTPacketLength(a.ch, &v), c.lengthCode);
		if (c.lengthCode == EKORVANE_UNSUPPORTED) {
			EXPECT_EQ(v, 1234u) << "a refused getter leaves the value alone";
		}
		EXPECT_EQ(KorvaneGeneric_getINPacketLength(a.ch, nullptr), EKORVANE_FAULT);

		std::vector<uint8_t> big(BRIDGEPACKET_MAXDATALEN);
		for (size_t i = 0; i < big.size(); i++)
			big[i] = static_cast<uint8_t>(i * 7);
		const uint8_t small[] = {0, 0xFF, 0x80, 1};
		EXPECT_EQ(KorvaneGeneric_sendPacket(a.ch, small, sizeof small), EKORVANE_OK);
		EXPECT_EQ(KorvaneGeneric_sendPacket(a.ch, small, 0), EKORVANE_OK);
		EXPECT_EQ(KorvaneGeneric_sendPacket(a.ch, big.data(), big.size()), EKORVANE_OK);
		const std::vector<std::vector<uint8_t>> got = sends();
		ASSERT_EQ(got.size(), 3u);
		EXPECT_EQ(got[0], std::vector<uint8_t>(small, small + sizeof small));
		EXPECT_TRUE(got[1].empty());
		EXPECT_EQ(got[2], big);
	}
}

// The caller's pointer and count are checked before anything is sent; the
// device's answer comes back unchanged in both forms.
TEST_F(GenericTest, SendChecksAndTheDevicesAnswer) {
	Attached a(253, 7810, useBytesSlot);
	ASSERT_NE(a.ch, nullptr);
	const uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	LogFile log;
	EXPECT_EQ(KorvaneGeneric_sendPacket(a.ch, nullptr, 4), EKORVANE_FAULT);
	EXPECT_NE(log.find("NULL pointer detected"), "");
	EXPECT_EQ(KorvaneGeneric_sendPacket(nullptr, b, 4), EKORVANE_FAULT);
	EXPECT_EQ(KorvaneGeneric_sendPacket(a.ch, b, BRIDGEPACKET_MAXDATALEN + 1), EKORVANE_INVALIDARG)
	    << "more than a packet can carry";
	EXPECT_EQ(KorvaneGeneric_sendPacket(a.ch, b, static_cast<size_t>(1) << 40), EKORVANE_INVALIDARG);
	EXPECT_TRUE(sends().empty());

	// The generic USB device refuses a packet of the wrong length.
	a.dev->setResult(BP_SENDPACKET, EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneGeneric_sendPacket(a.ch, b, 3), EKORVANE_INVALIDARG);
	AsyncResult r;
	KorvaneGeneric_sendPacket_async(a.ch, b, 3, onDone, &r);
	ASSERT_TRUE(r.w.until([&] { return r.done; }));
	EXPECT_EQ(r.code, EKORVANE_INVALIDARG);
	EXPECT_EQ(r.ch, &a.ch->header);
	a.dev->setResult(BP_SENDPACKET, EKORVANE_OK);

	struct AsyncCase {
		KorvaneGenericHandle ch;
		const uint8_t *data;
		size_t len;
		KorvaneReturnCode code;
	} cases[] = {
	    {nullptr, b, 4, EKORVANE_INVALIDARG},
	    {a.ch, nullptr, 4, EKORVANE_FAULT},
	    {a.ch, b, BRIDGEPACKET_MAXDATALEN + 1, EKORVANE_INVALIDARG},
	    {a.ch, b, 8, EKORVANE_OK},
	};
	for (const AsyncCase &c : cases) {
		SCOPED_TRACE(testing::Message() << "len " << c.len);
		AsyncResult ar;
		KorvaneGeneric_sendPacket_async(c.ch, c.data, c.len, onDone, &ar);
		ASSERT_TRUE(ar.w.until([&] { return ar.done; }));
		EXPECT_EQ(ar.code, c.code);
		EXPECT_EQ(ar.ch, c.ch != nullptr ? &c.ch->header : nullptr);
	}
	const std::vector<std::vector<uint8_t>> got = sends();
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[2], std::vector<uint8_t>(b, b + 8));
}

// The device's packets reach the handler with their bytes, on both uids;
// without a handler, and when malformed, they harm nothing.
TEST_F(GenericTest, DevicePacketsReachTheHandler) {
	int serial = 7820;
	for (uint32_t uid : {253u, 262u}) {
		SCOPED_TRACE(testing::Message() << "uid " << uid);
		Attached a(uid, serial++);
		ASSERT_NE(a.ch, nullptr);
		const uint8_t b[5] = {9, 8, 7, 0, 6};
		EXPECT_EQ(deliver(a.ch, BP_PACKET, "%*R", 5, b), EKORVANE_OK) << "no handler set";

		Received r;
		ASSERT_EQ(KorvaneGeneric_setOnPacketHandler(a.ch, onPacket, &r), EKORVANE_OK);
		ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_PACKET, "%*R", 5, b), 0);
		ASSERT_TRUE(r.w.until([&] { return r.packets.size() == 1; }));
		EXPECT_EQ(r.packets[0], std::vector<uint8_t>(b, b + 5));
		EXPECT_EQ(r.from, a.ch);

		// Malformed: no entries, a number instead of the bytes.
		EXPECT_EQ(deliver(a.ch, BP_PACKET, nullptr), EKORVANE_INVALIDPACKET);
		EXPECT_EQ(deliver(a.ch, BP_PACKET, "%d", 5), EKORVANE_INVALIDPACKET);
		EXPECT_EQ(deliver(a.ch, BP_PACKET, "%*R", 0, b), EKORVANE_OK);
		{
			std::lock_guard<std::mutex> g(r.w.mu);
			ASSERT_EQ(r.packets.size(), 2u) << "only the well-formed packet";
			EXPECT_TRUE(r.packets[1].empty());
		}
		LogFile log;
		EXPECT_EQ(deliver(a.ch, BP_SETSTATE, "%d", 1), EKORVANE_UNSUPPORTED);
		EXPECT_NE(log.find(": unsupported bridge packet:0x"), "");
		EXPECT_EQ(KorvaneGeneric_setOnPacketHandler(a.ch, nullptr, nullptr), EKORVANE_OK);
		EXPECT_EQ(deliver(a.ch, BP_PACKET, "%*R", 5, b), EKORVANE_OK);
	}
}

TEST_F(GenericTest, StatusRoundTripsAndChecksItsVersion) {
	Attached a(253, 7830);
	Attached b(253, 7831);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	BridgePacket *status = nullptr;
	ASSERT_EQ(createBridgePacket(
	              &status, BP_SETSTATUS, "_class_version_=%u,INPacketLength=%u,OUTPacketLength=%u", 0u, 64u, 32u),
	    0);
	ASSERT_EQ(a.ch->setStatus(a.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);
	uint32_t in = 0, out = 0;
	EXPECT_EQ(KorvaneGeneric_getINPacketLength(b.ch, &in), EKORVANE_OK);
	EXPECT_EQ(KorvaneGeneric_getOUTPacketLength(b.ch, &out), EKORVANE_OK);
	EXPECT_EQ(in, 64u);
	EXPECT_EQ(out, 32u);
	LogFile log;
	ASSERT_EQ(createBridgePacket(
	              &status, BP_SETSTATUS, "_class_version_=%u,INPacketLength=%u,OUTPacketLength=%u", 1u, 1u, 1u),
	    0);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_BADVERSION);
	destroyBridgePacket(&status);
	EXPECT_NE(log.find(": bad version 1 != 0"), "");
}

} // namespace
