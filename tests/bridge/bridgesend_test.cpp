// The sending functions: requests through the dispatcher to a fake
// device, reply texts, events in order, events for detached channels, the
// device server's fan-out and one packet over a network connection.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "core/channel.h"
#include "core/channelreg.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "network/network.h"
#include "core/object.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"
#include "zul/zul_string.h"

namespace {

constexpr int kSerial = 73001;
constexpr const char *kReply = "a reply of some length";

// What the channel's class hook saw; written on dispatcher threads.
struct Seen {
	std::mutex mu;
	std::condition_variable cv;
	std::vector<int> eventValues;
	bool eventsFlagged = true;
	uint64_t korvId = 0;
	int channelIndex = -1;
	int requests = 0;
	uint32_t replyType = 0; // requests of this type get kReply
	int callbacks = 0;
	int callbackResult = -1;
};

Seen *g_seen = nullptr;

KorvaneReturnCode recordingBridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (bridgePacketIsEvent(bp)) {
		std::lock_guard<std::mutex> lk(g_seen->mu);
		g_seen->eventValues.push_back(getBridgePacketInt32(bp, 0));
		g_seen->cv.notify_all();
		return EKORVANE_OK;
	}
	{
		std::lock_guard<std::mutex> lk(g_seen->mu);
		g_seen->requests++;
		g_seen->korvId = bp->korvId;
		g_seen->channelIndex = bp->channelIndex;
	}
	if (bp->packetType == g_seen->replyType && bp->replyString == nullptr)
		bp->replyString = zul_strdup(kReply);
	return deviceBridgeInput(ch, bp, 1);
}

void onComplete(KorvaneHandle, void *ctx, KorvaneReturnCode result) {
	auto *seen = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> lk(seen->mu);
	seen->callbacks++;
	seen->callbackResult = result;
	seen->cv.notify_all();
}

// The first packet type the channel definition accepts, other than the
// ones the front door handles itself.
uint32_t supportedType(uint32_t uid, uint32_t after = 0) {
	for (uint32_t t = after; t < BRIDGEPACKET_TYPE_COUNT; t++) {
		if (t == BP_ERROREVENT || t == BP_REBOOT || t == BP_REBOOTFIRMWAREUPGRADE || t == BP_WRITELABEL)
			continue;
		if (supportedBridgePacketByUID(uid, static_cast<BridgePacketType>(t)))
			return t;
	}
	ADD_FAILURE() << "no supported type for uid " << uid;
	return 0;
}

// A voltage-ratio input of a fake device, opened with the recording hook.
class SendTest : public ::testing::Test {
  protected:
	void SetUp() override {
		g_seen = &seen_;
		dev_ = std::make_unique<korvane_test::FakeDevice>(1, kSerial);
		ASSERT_EQ(dev_->attach(), 0);
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch_, KORVCHCLASS_VOLTAGERATIOINPUT), 0);
		ch_->bridgeInput = recordingBridgeInput;
		ch_->openInfo->serialNumber = kSerial;
		ch_->openInfo->channel = 0;
		ASSERT_EQ(Korvane_openWaitForAttachment(reinterpret_cast<KorvaneHandle>(ch_), 5000), 0);
		// Counts start after the defaults that the class sent while attaching.
		dev_->clearPackets();
		type_ = supportedType(ch_->UCD->uid);
		otherType_ = supportedType(ch_->UCD->uid, type_ + 1);
	}
	void TearDown() override {
		if (ch_ != nullptr) {
			KorvaneHandle h = reinterpret_cast<KorvaneHandle>(ch_);
			Korvane_delete(&h);
			ch_ = nullptr;
		}
		dev_->detach();
		dev_.reset();
		g_seen = nullptr;
	}

	bool waitFor(const std::function<bool()> &pred) {
		std::unique_lock<std::mutex> lk(seen_.mu);
		return seen_.cv.wait_for(lk, korvane_test::scaled(std::chrono::seconds(10)), pred);
	}

	Seen seen_;
	std::unique_ptr<korvane_test::FakeDevice> dev_;
	KorvaneChannel *ch_ = nullptr;
	uint32_t type_ = 0;
	uint32_t otherType_ = 0;
};

TEST_F(SendTest, SynchronousRequestAnswersTheDevicesResult) {
	dev_->setResult(type_, EKORVANE_INVALIDARG);
	EXPECT_EQ(bridgeSendToDevice(ch_, type_, nullptr, nullptr, "%d", 1), EKORVANE_INVALIDARG);
	EXPECT_EQ(dev_->packetCount(type_), 1);
	EXPECT_EQ(bridgeSendToDevice(ch_, otherType_, nullptr, nullptr, "%d", 1), 0);
	std::lock_guard<std::mutex> lk(seen_.mu);
	// A local channel names its device by the device record's identity.
	EXPECT_EQ(seen_.korvId, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dev_->device())));
	EXPECT_EQ(seen_.channelIndex, ch_->uniqueIndex);
}

TEST_F(SendTest, ReplyTextIsCopiedOnlyForSynchronousCalls) {
	seen_.replyType = type_;
	char buf[8];
	memset(buf, '#', sizeof buf);
	EXPECT_EQ(bridgeSendToDeviceWithReply(ch_, type_, nullptr, nullptr, buf, sizeof buf, "%d", 1), 0);
	EXPECT_STREQ(buf, std::string(kReply).substr(0, sizeof buf - 1).c_str());

	// With a callback the call returns once queued; nothing is copied.
	memset(buf, '#', sizeof buf);
	EXPECT_EQ(bridgeSendToDeviceWithReply(ch_, type_, onComplete, &seen_, buf, sizeof buf, "%d", 1), 0);
	EXPECT_TRUE(waitFor([&] { return seen_.callbacks == 1; }));
	EXPECT_EQ(seen_.callbackResult, 0);
	EXPECT_EQ(buf[0], '#');

	EXPECT_EQ(bridgeSendToDeviceWithReply(ch_, type_, nullptr, nullptr, nullptr, 0, "%d", 1), EKORVANE_FAULT);
}

TEST_F(SendTest, FormatFailuresSendNothing) {
	const int before = dev_->packetCount(type_);
	EXPECT_EQ(bridgeSendToDevice(ch_, type_, nullptr, nullptr, "%q", 1), EKORVANE_INVALIDARG);
	EXPECT_EQ(bridgeSendToChannel(ch_, type_, "%q", 1), EKORVANE_INVALIDARG);
	EXPECT_EQ(bridgeSendToChannelNC(ch_, nullptr, type_, "%q", 1), EKORVANE_INVALIDARG);
	EXPECT_EQ(dev_->packetCount(type_), before);
	std::lock_guard<std::mutex> lk(seen_.mu);
	EXPECT_TRUE(seen_.eventValues.empty());
}

TEST_F(SendTest, EventsArriveInOrderFlaggedAsEvents) {
	constexpr int kEvents = 100;
	for (int i = 0; i < kEvents; i++)
		ASSERT_EQ(bridgeSendToChannel(ch_, type_, "%d", i), 0);
	ASSERT_TRUE(waitFor([&] { return seen_.eventValues.size() == kEvents; }));
	std::lock_guard<std::mutex> lk(seen_.mu);
	for (int i = 0; i < kEvents; i++)
		EXPECT_EQ(seen_.eventValues[i], i);
	// Events never reach the device.
	EXPECT_EQ(dev_->packetCount(type_), 0);
}

TEST_F(SendTest, EventForADetachedChannelIsDropped) {
	Korvane_close(reinterpret_cast<KorvaneHandle>(ch_));
	// Closing clears the attachment; the event is released and 0 answered.
	ASSERT_TRUE(korvane_test::eventually([&] { return KorvaneCKFlags(ch_, KORVANE_ATTACHED_FLAG) == 0; }));
	EXPECT_EQ(bridgeSendToChannel(ch_, type_, "%d", 5), 0);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, type_, "%d", 6), 0);
	EXPECT_EQ(bridgeSendBPToChannel(ch_, bp), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	std::lock_guard<std::mutex> lk(seen_.mu);
	EXPECT_TRUE(seen_.eventValues.empty());
}

TEST(SendOwnershipTest, PacketsHandedToANonChannelAreReleased) {
	// Only a leak checker can see a failure here: each call must consume
	// the packet.
	KorvaneDevice *dev = nullptr;
	ASSERT_EQ(createKorvaneVirtualDevice(&Korvane_Unique_Device_Def[0], 0, nullptr, 1, &dev), 0);
	auto *notChannel = reinterpret_cast<KorvaneChannel *>(dev);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETSTATUS, "%d", 1), 0);
	EXPECT_EQ(bridgeSendBPToDevice(notChannel, nullptr, nullptr, bp), EKORVANE_FAULT);
	ASSERT_EQ(createBridgePacket(&bp, BP_SETSTATUS, "%d", 1), 0);
	EXPECT_EQ(bridgeSendBPToChannel(notChannel, bp), EKORVANE_FAULT);
	// A channel that was never attached drops its events.
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), 0);
	EXPECT_EQ(bridgeSendToChannel(ch, BP_VOLTAGECHANGE, "%g", 1.5), 0);
	KorvaneRelease(&ch);
	KorvaneRelease(&dev);
}

TEST(SendNetworkTest, DatagramCapableTypes) {
	struct Case {
		uint32_t type;
		int expected;
	};
	const Case cases[] = {
	    {BP_VOLTAGECHANGE, 1},
	    {BP_SETSTATUS, 0},
	    {BP_SENDFIRMWARE, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		BridgePacket *bp = nullptr;
		ASSERT_EQ(createBridgePacket(&bp, c.type, nullptr), 0);
		EXPECT_EQ(allowDataGram(bp), c.expected);
		destroyBridgePacket(&bp);
	}
}

TEST(SendNetworkTest, FanOutOnlyForServedChannels) {
	KorvaneDevice *dev = nullptr;
	ASSERT_EQ(createKorvaneVirtualDevice(&Korvane_Unique_Device_Def[0], 0, nullptr, 1, &dev), 0);
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_DIGITALOUTPUT), 0);
	ch->uniqueIndex = 5;
	setParent(ch, dev);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_SETSTATUS, "%d", 1), 0);

	// Not a served channel: the packet is left alone.
	EXPECT_EQ(bridgeSendBPToNetworkChannelsNoWait(ch, bp), 0);
	EXPECT_FALSE(bridgePacketIsEvent(bp));
	EXPECT_EQ(bp->korvId, 0u);

	// A served channel without openers: addressed and marked, sent nowhere.
	KorvaneSetFlags(ch, KORVANE_SERVERCHANNEL_FLAG);
	EXPECT_EQ(bridgeSendBPToNetworkChannelsNoWait(ch, bp), 0);
	EXPECT_TRUE(bridgePacketIsEvent(bp));
	EXPECT_EQ(bp->korvId, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dev)));
	EXPECT_EQ(bp->channelIndex, 5);

	destroyBridgePacket(&bp);
	setParent(ch, nullptr);
	KorvaneRelease(&ch);
	KorvaneRelease(&dev);
}

TEST(SendNetworkTest, WriteLockIsReleasedOnEveryPath) {
	KorvaneNetConn *nc = nullptr;
	ASSERT_EQ(KorvaneNetConnCreate(&nc, "server", "127.0.0.1:5661"), 0);
	// A text whose escaped form does not fit the renderer's text buffer.
	const std::string control(8192, '\x01');
	struct Case {
		const char *name;
		const char *text;
		uint32_t flags; // BPFLAG_EVENT / BPFLAG_REPLY
		bool renderFails;
	};
	const Case cases[] = {
	    {"render failure", control.c_str(), 0, true},
	    {"event", "x", BPFLAG_EVENT, false},
	    {"reply", "x", BPFLAG_REPLY, false},
	    {"request", "x", 0, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		BridgePacket *bp = nullptr;
		ASSERT_EQ(createBridgePacket(&bp, BP_DATA, "%s", c.text), 0);
		if (c.flags & BPFLAG_EVENT)
			bridgePacketSetIsEvent(bp);
		if (c.flags & BPFLAG_REPLY)
			bridgePacketSetIsReply(bp, 9);
		const int res = networkSendBridgePacket(nullptr, bp, nc);
		if (c.renderFails)
			EXPECT_EQ(res, EKORVANE_INVALID);
		else
			EXPECT_NE(res, EKORVANE_OK); // no transport behind this connection
		// Another thread can take the connection at once.
		EXPECT_EQ(zul_tlock_trylock(nc->korv.runlock), 0);
		zul_tlock_unlock(nc->korv.runlock);
		EXPECT_EQ(bp->replyString, nullptr);
		destroyBridgePacket(&bp);
	}
	EXPECT_EQ(networkSendBridgePacket(nullptr, nullptr, nc), EKORVANE_FAULT);
	KorvaneRelease(&nc);
}

} // namespace
