// The channel registry and the matching checks on a device that is not on
// a hub port, the lookup by channel id, the races between an attach and
// a close or a wait that gives up (also against an attach that fails), a
// close and reopen, a device detach, and criteria changed while matched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/channel.h"
#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "core/manager.h"
#include "core/object.h"
#include "core/stats.h"
#include "network/conn.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "zul/zul_string.h"

using korvane_test::FakeDevice;

namespace {

class ChannelReg : public ::testing::Test {
  protected:
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override { Korvane_resetLibrary(); }
};

bool attached(KorvaneChannel *ch) { return KorvaneCKFlags(ch, KORVANE_ATTACHED_FLAG) != 0; }

// No channel left in any slot and no use of the connection left open.
void expectDeviceFree(FakeDevice &f) {
	for (int i = 0; i < KORVANE_DEVICE_MAXCHANNELS; i++) {
		KorvaneChannel *c = getChannel(f.device(), i);
		EXPECT_EQ(c, nullptr) << "slot " << i;
		KorvaneRelease(&c);
	}
	EXPECT_EQ(KorvaneGetRefCnt(f.device()->conn), 1) << "connection uses left";
	EXPECT_FALSE(KorvaneCKFlags(f.device(), KORVANE_OPEN_FLAG));
}

bool deviceFree(FakeDevice &f) {
	for (int i = 0; i < KORVANE_DEVICE_MAXCHANNELS; i++) {
		KorvaneChannel *c = getChannel(f.device(), i);
		const bool used = c != nullptr;
		KorvaneRelease(&c);
		if (used)
			return false;
	}
	return KorvaneGetRefCnt(f.device()->conn) == 1 && !KorvaneCKFlags(f.device(), KORVANE_OPEN_FLAG);
}

// Waits until any attach still on its way has ended, once every channel is
// closed. Matching runs with centralThreadLock held, so taking that lock
// once (NotifyCentralThread) waits out a matching step in progress; from
// then on no attach starts and the device can only become free.
void waitIdle(FakeDevice &f) {
	NotifyCentralThread();
	EXPECT_TRUE(korvane_test::eventually([&] { return deviceFree(f); }));
}

TEST_F(ChannelReg, MatchingChecksOnADeviceOffTheHubPortBus) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_VOLTAGEINPUT, 1);
	ASSERT_NE(row, 0u);
	struct Case {
		const char *what;
		Korvane_ChannelClass cls;
		int channel;
		int serial;
		const char *label;
		int hubPort;
		uint8_t hubPortDevice, remote;
		const char *server;
		bool want;
	} cases[] = {
	    {"defaults", KORVCHCLASS_VOLTAGEINPUT, 0, -1, nullptr, -1, 0, 0, nullptr, true},
	    {"other class", KORVCHCLASS_STEPPER, 0, -1, nullptr, -1, 0, 0, nullptr, false},
	    {"index beyond the device", KORVCHCLASS_VOLTAGEINPUT, 40, -1, nullptr, -1, 0, 0, nullptr, false},
	    {"any index", KORVCHCLASS_VOLTAGEINPUT, -1, -1, nullptr, -1, 0, 0, nullptr, true},
	    {"serial number", KORVCHCLASS_VOLTAGEINPUT, 0, 9100, nullptr, -1, 0, 0, nullptr, true},
	    {"other serial number", KORVCHCLASS_VOLTAGEINPUT, 0, 9101, nullptr, -1, 0, 0, nullptr, false},
	    {"label", KORVCHCLASS_VOLTAGEINPUT, 0, -1, "bench", -1, 0, 0, nullptr, true},
	    {"other label", KORVCHCLASS_VOLTAGEINPUT, 0, -1, "benc", -1, 0, 0, nullptr, false},
	    {"hub port 0 on a device off the bus", KORVCHCLASS_VOLTAGEINPUT, 0, -1, nullptr, 0, 0, 0, nullptr, true},
	    {"hub port 2", KORVCHCLASS_VOLTAGEINPUT, 0, -1, nullptr, 2, 0, 0, nullptr, false},
	    {"hub-port device", KORVCHCLASS_VOLTAGEINPUT, 0, -1, nullptr, -1, 1, 0, nullptr, false},
	    {"remote only", KORVCHCLASS_VOLTAGEINPUT, 0, -1, nullptr, -1, 0, 1, nullptr, false},
	    {"server name", KORVCHCLASS_VOLTAGEINPUT, 0, -1, nullptr, -1, 0, 0, "srv", false},
	};
	for (const Case &c : cases) {
		FakeDevice fake(row, 9100, "bench");
		ASSERT_EQ(fake.attach(), 0);
		KorvaneChannel *ch = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, c.cls), EKORVANE_OK);
		KorvaneOpenInfo *oi = ch->openInfo;
		oi->channel = c.channel;
		oi->serialNumber = c.serial;
		oi->label = c.label != nullptr ? zul_strdup(c.label) : nullptr;
		oi->hubPort = c.hubPort;
		oi->isHubPortDevice = c.hubPortDevice;
		oi->isRemote = c.remote;
		oi->serverName = c.server != nullptr ? zul_strdup(c.server) : nullptr;
		const KorvaneReturnCode want = c.want ? EKORVANE_OK : EKORVANE_TIMEOUT;
		EXPECT_EQ(Korvane_openWaitForAttachment(&ch->header, c.want ? 3000 : 300), want) << c.what;
		EXPECT_EQ(attached(ch), c.want) << c.what;
		KorvaneHandle h = &ch->header;
		EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
		EXPECT_EQ(KorvaneChannelCount(), 0u) << c.what;
		fake.detach();
	}
}

TEST_F(ChannelReg, LookupByChannelIdFindsOnlyAttachedChannels) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 2);
	FakeDevice fake(row, 9200);
	ASSERT_EQ(fake.attach(), 0);
	KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_VOLTAGEINPUT, 9200, 1);
	ASSERT_NE(ch, nullptr);
	const uint64_t id = getChannelId(ch);
	ASSERT_NE(id, 0u);
	KorvaneChannel *found = getChannelById(id);
	EXPECT_EQ(found, ch);
	KorvaneRelease(&found);
	EXPECT_EQ(getChannelById(id ^ 1u), nullptr) << "another serial number";
	EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
	EXPECT_EQ(getChannelById(id), nullptr) << "closed";
	korvane_test::closeChannel(&ch);
	expectDeviceFree(fake);
}

// Closes that race the central thread's attach: whichever wins, the channel
// ends closed and unattached and the device keeps no slot or use for it.
TEST_F(ChannelReg, CloseRacingAnAttachLeavesNothingAttached) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 1);
	FakeDevice fake(row, 9300);
	ASSERT_EQ(fake.attach(), 0);
	for (int i = 0; i < 200; i++) {
		KorvaneChannel *ch = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
		ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
		for (int spin = 0; spin < (i % 7) * 200; spin++)
			std::this_thread::yield();
		EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
		EXPECT_FALSE(attached(ch));
		KorvaneHandle h = &ch->header;
		EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
	}
	waitIdle(fake);
	expectDeviceFree(fake);
	EXPECT_EQ(KorvaneChannelCount(), 0u);
}

// A wait that gives up while the attach completes: the open is undone, and
// the channel is not left attached while closed.
TEST_F(ChannelReg, WaitTimeOutRacingAnAttachIsUndone) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 1);
	FakeDevice fake(row, 9400);
	ASSERT_EQ(fake.attach(), 0);
	int ok = 0, timedOut = 0;
	for (int i = 0; i < 150; i++) {
		KorvaneChannel *ch = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
		const KorvaneReturnCode res = Korvane_openWaitForAttachment(&ch->header, 1 + i % 3);
		if (res == EKORVANE_OK) {
			ok++;
			EXPECT_TRUE(attached(ch));
		} else {
			ASSERT_EQ(res, EKORVANE_TIMEOUT);
			timedOut++;
			EXPECT_FALSE(KorvaneCKFlags(ch, KORVANE_OPEN_FLAG));
			EXPECT_FALSE(isChannelRegistered(ch));
			EXPECT_FALSE(attached(ch)) << "attached after the wait gave up";
		}
		KorvaneHandle h = &ch->header;
		EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
	}
	EXPECT_EQ(ok + timedOut, 150);
	waitIdle(fake);
	expectDeviceFree(fake);
}

// What the attach handler of a racing channel does: in a holding round it
// waits (bounded) until the test has closed the channel.
struct AttachHold {
	std::mutex mu;
	std::condition_variable cv;
	bool hold = false;
	bool entered = false;
	bool closed = false;
};

void holdingAttachHandler(KorvaneHandle, void *ctx) {
	auto *h = static_cast<AttachHold *>(ctx);
	std::unique_lock<std::mutex> l(h->mu);
	h->entered = true;
	h->cv.notify_all();
	if (h->hold)
		h->cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return h->closed; });
}

int enablesFrom(const FakeDevice &f, KorvaneChannel *ch) {
	int n = 0;
	for (const korvane_test::FakePacket &p : f.packets())
		if (p.type == BP_ENABLE && p.channel == ch)
			n++;
	return n;
}

// Closes racing the attach entries of channels whose enable fails, on a
// device that another attached channel keeps open. For each attach exactly
// one side gives back the device use and the slot, so the other channel's
// use and slot stay intact. Every round opens a few channels at once (they
// attach in the same tick) and closes each once its attach handler has been
// entered: half of the handlers hold until their close has returned, so the
// close always takes the attachment first and the attach entry neither
// enables the closed channel nor gives anything back; for the others the
// close races the failing enable and its undo.
TEST_F(ChannelReg, CloseRacingAFailingAttachGivesTheDeviceBackOnce) {
	constexpr int kRacers = 4;
	constexpr int kRounds = 25;
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, kRacers + 1);
	ASSERT_NE(row, 0u);
	FakeDevice fake(row, 9500);
	ASSERT_EQ(fake.attach(), 0);
	KorvaneChannel *keeper = korvane_test::openChannel(KORVCHCLASS_VOLTAGEINPUT, 9500, 0);
	ASSERT_NE(keeper, nullptr);
	const int keeperIndex = keeper->uniqueIndex;
	ASSERT_EQ(KorvaneGetRefCnt(fake.device()->conn), 2);
	fake.setResult(BP_ENABLE, EKORVANE_IO);

	AttachHold holds[kRacers];
	for (int round = 0; round < kRounds && !HasFailure(); round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		fake.clearPackets();
		KorvaneChannel *chs[kRacers] = {};
		for (int k = 0; k < kRacers; k++) {
			{
				std::lock_guard<std::mutex> g(holds[k].mu);
				holds[k].hold = (round + k) % 2 == 0;
				holds[k].entered = holds[k].closed = false;
			}
			ASSERT_EQ(createTypedKorvaneChannelHandle(&chs[k], KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
			chs[k]->openInfo->serialNumber = 9500;
			chs[k]->openInfo->channel = k + 1;
			chs[k]->Attach = holdingAttachHandler;
			chs[k]->AttachCtx = &holds[k];
			ASSERT_EQ(Korvane_open(&chs[k]->header), EKORVANE_OK);
		}
		for (int k = 0; k < kRacers; k++) {
			AttachHold &h = holds[k];
			{
				std::unique_lock<std::mutex> l(h.mu);
				ASSERT_TRUE(h.cv.wait_for(l, korvane_test::scaled(std::chrono::seconds(5)), [&] { return h.entered; }));
			}
			for (int spin = 0; !h.hold && spin < (round * kRacers + k) % 13 * 20; spin++)
				std::this_thread::yield();
			EXPECT_EQ(Korvane_close(&chs[k]->header), EKORVANE_OK);
			{
				std::lock_guard<std::mutex> g(h.mu);
				h.closed = true;
				h.cv.notify_all();
			}
			EXPECT_FALSE(attached(chs[k]));
		}
		for (int k = 0; k < kRacers; k++) {
			// Once the attach entry has ended only this reference is left.
			(void)korvane_test::eventually([&] { return KorvaneGetRefCnt(chs[k]) <= 1; });
			EXPECT_EQ(KorvaneGetRefCnt(chs[k]), 1) << "references left on closed channel " << k;
			if (holds[k].hold) {
				EXPECT_EQ(enablesFrom(fake, chs[k]), 0) << "closed channel " << k << " enabled";
			}
		}

		EXPECT_EQ(KorvaneGetRefCnt(fake.device()->conn), 2) << "the keeper's use of the device";
		EXPECT_TRUE(KorvaneCKFlags(fake.device(), KORVANE_OPEN_FLAG));
		for (int i = 0; i < KORVANE_DEVICE_MAXCHANNELS; i++) {
			KorvaneChannel *slot = getChannel(fake.device(), i);
			EXPECT_EQ(slot, i == keeperIndex ? keeper : nullptr) << "slot " << i;
			KorvaneRelease(&slot);
		}
		EXPECT_TRUE(attached(keeper));
		for (KorvaneChannel *&ch : chs) {
			KorvaneHandle h = &ch->header;
			EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
		}
	}
	korvane_test::closeChannel(&keeper);
	waitIdle(fake);
	expectDeviceFree(fake);
	EXPECT_EQ(fake.opens(), fake.closes());
	EXPECT_EQ(KorvaneChannelCount(), 0u);
}

using korvane_test::eventually;

bool hasParent(KorvaneChannel *ch) {
	KorvaneDevice *parent = getParent(ch);
	const bool has = parent != nullptr;
	KorvaneRelease(&parent);
	return has;
}

int packetsFrom(const FakeDevice &f, KorvaneChannel *ch, uint32_t type) {
	int n = 0;
	for (const korvane_test::FakePacket &p : f.packets())
		if (p.type == type && p.channel == ch)
			n++;
	return n;
}

void countingHandler(KorvaneHandle, void *ctx) { static_cast<std::atomic<int> *>(ctx)->fetch_add(1); }

// An attach queues the channel's attach entries (and so puts the channel on
// the dispatchers' event list, with a reference) before it commits; a
// close in between leaves the channel listed but unservable. The close
// gives that reference back at once, not whenever some other event next
// wakes a dispatcher: with nothing else going on, the closed channel ends
// with only its handle's reference.
TEST_F(ChannelReg, CloseOfAListedUnattachedChannelGivesTheListReferenceBack) {
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
	ch->openInfo->serialNumber = 9501; // no such device: the channel waits
	ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
	ASSERT_EQ(dispatchChannelSetStatus(ch), EKORVANE_OK);
	ASSERT_NE(KorvaneCKFlags(ch, KORVANE_DISPATCHOUT_FLAG), 0u);
	clearKorvaneDispatch(ch); // as the close of an attach in progress does

	// Let the dispatchers look at the list and pass the channel by (it is
	// open, so it stays listed): an entry of another channel, listed
	// behind it, has run and no dispatcher is running any more.
	KorvaneChannel *other = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&other, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
	KorvaneSetFlags(other, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG);
	std::atomic<bool> ran{false};
	ASSERT_EQ(
	    dispatchUserRequestCallback(
	        other, [](KorvaneHandle, void *ctx, KorvaneReturnCode) { *static_cast<std::atomic<bool> *>(ctx) = true; },
	        &ran, EKORVANE_OK),
	    EKORVANE_OK);
	ASSERT_TRUE(korvane_test::eventually([&] {
		uint32_t running = 1;
		return ran && getKorvaneStat("dispatch.dispatchers_running", &running) == 0 && running == 0;
	}));
	KorvaneCLRFlags(other, KORVANE_OPEN_FLAG | KORVANE_ATTACHED_FLAG);
	ASSERT_EQ(KorvaneCKFlags(other, KORVANE_DISPATCHOUT_FLAG), 0u); // served, so unlisted
	KorvaneRelease(&other);
	ASSERT_NE(KorvaneCKFlags(ch, KORVANE_DISPATCHOUT_FLAG), 0u);

	ASSERT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
	EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneGetRefCnt(ch) == 1; }))
	    << "references on the closed channel: " << KorvaneGetRefCnt(ch);
	EXPECT_EQ(KorvaneCKFlags(ch, KORVANE_DISPATCHOUT_FLAG), 0u);
	KorvaneHandle h = &ch->header;
	EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
}

// A channel closed and opened again while the central thread attaches it
// (held between queueing its attach entries and taking the device slot):
// the close dropped those entries, so that attach must not complete; the
// reopened channel is attached anew, reset, announced and enabled, before
// the wait answers.
TEST_F(ChannelReg, CloseAndReopenDuringTheAttachGetsAFullAttach) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 1);
	FakeDevice fake(row, 9600);
	ASSERT_EQ(fake.attach(), 0);
	for (int round = 0; round < 3 && !HasFailure(); round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		fake.clearPackets();
		std::atomic<int> attaches{0};
		KorvaneChannel *ch = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
		ch->openInfo->serialNumber = 9600;
		ch->Attach = countingHandler;
		ch->AttachCtx = &attaches;

		fake.closeOpenGate();
		// The open waits for the matching step that it starts (its attach
		// is held below), so it runs on a thread of its own.
		std::thread opener([&] { EXPECT_EQ(Korvane_open(&ch->header), EKORVANE_OK); });
		if (!fake.waitOpenHeld(1, 5000)) {
			fake.openOpenGate();
			opener.join();
			FAIL() << "the attach did not open the device";
		}
		// The attach goes on up to the device's slots, which a holder
		// thread keeps locked (taking nothing else meanwhile: the slots'
		// lock comes after the registry's and the run locks); the close and
		// reopen run on another thread.
		std::mutex holdMu;
		std::condition_variable holdCv;
		bool slotsHeld = false, releaseSlots = false;
		std::thread holder([&] {
			KorvaneDeviceMemberLock(fake.device());
			{
				std::unique_lock<std::mutex> l(holdMu);
				slotsHeld = true;
				holdCv.notify_all();
				holdCv.wait(l, [&] { return releaseSlots; });
			}
			KorvaneDeviceMemberUnlock(fake.device());
		});
		{
			std::unique_lock<std::mutex> l(holdMu);
			holdCv.wait(l, [&] { return slotsHeld; });
		}
		fake.openOpenGate();
		EXPECT_TRUE(eventually([&] { return hasParent(ch); }));
		std::atomic<bool> closed{false};
		KorvaneReturnCode closeRes = EKORVANE_UNEXPECTED;
		KorvaneReturnCode reopened = EKORVANE_UNEXPECTED;
		std::thread other([&] {
			closeRes = Korvane_close(&ch->header);
			closed = true;
			reopened = Korvane_openWaitForAttachment(&ch->header, 5000);
		});
		EXPECT_TRUE(eventually([&] { return closed.load() && KorvaneCKFlagsNoLock(ch, KORVANE_OPEN_FLAG) != 0; }));
		{
			std::lock_guard<std::mutex> l(holdMu);
			releaseSlots = true;
			holdCv.notify_all();
		}
		holder.join();
		other.join();
		opener.join();

		EXPECT_EQ(closeRes, EKORVANE_OK);
		EXPECT_EQ(reopened, EKORVANE_OK);
		EXPECT_TRUE(attached(ch));
		EXPECT_EQ(packetsFrom(fake, ch, BP_OPENRESET), 1);
		EXPECT_EQ(packetsFrom(fake, ch, BP_ENABLE), 1);
		EXPECT_EQ(attaches.load(), 1);
		korvane_test::closeChannel(&ch);
		expectDeviceFree(fake);
	}
}

// A device detached (without the device list, as the poll does) while a
// channel's attach opens it: the channel is not left attached to a device
// that is gone, and the device is not left open for it.
TEST_F(ChannelReg, DeviceDetachedDuringTheAttachKeepsNoChannel) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 1);
	for (int round = 0; round < 3 && !HasFailure(); round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		FakeDevice fake(row, 9700 + round);
		ASSERT_EQ(fake.attach(), 0);
		KorvaneChannel *ch = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
		ch->openInfo->serialNumber = 9700 + round;

		fake.closeOpenGate();
		std::thread opener([&] { EXPECT_EQ(Korvane_open(&ch->header), EKORVANE_OK); });
		if (!fake.waitOpenHeld(1, 5000)) {
			fake.openOpenGate();
			opener.join();
			FAIL() << "the attach did not open the device";
		}
		std::thread detach([&] { fake.detach(); });
		EXPECT_TRUE(eventually([&] { return KorvaneCKFlags(fake.device(), KORVANE_ATTACHED_FLAG) == 0; }));
		fake.openOpenGate();
		opener.join();
		detach.join();

		// The matching step works on its own references to the devices, so
		// the removal does not wait for it: its attach ends undone.
		EXPECT_TRUE(eventually(
		    [&] { return !attached(ch) && KorvaneCKFlags(ch, KORVANE_ATTACHING_FLAG) == 0 && deviceFree(fake); }));
		EXPECT_FALSE(attached(ch));
		EXPECT_TRUE(isChannelRegistered(ch)) << "still open, for the next device";
		expectDeviceFree(fake);
		korvane_test::closeChannel(&ch);
	}
}

// Criteria changed while the central thread matches the channel: the
// matching step reads the label text that the setter replaces and the
// scalar criteria it writes (seen by the sanitizers when the two are not
// ordered). A probe channel on the device's second channel attaches at each
// matching step; five steps run while the criteria change.
TEST_F(ChannelReg, CriteriaChangedWhileMatched) {
	const uint32_t row = korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 2);
	FakeDevice fake(row, 9800, "bench");
	ASSERT_EQ(fake.attach(), 0);
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
	ASSERT_EQ(Korvane_setDeviceLabel(&ch->header, "elsewhere"), EKORVANE_OK);
	ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
	int changes = 0;
	for (int step = 0; step < 5 && !HasFailure(); step++) {
		KorvaneChannel *probe = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&probe, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
		probe->openInfo->channel = 1;
		ASSERT_EQ(Korvane_open(&probe->header), EKORVANE_OK);
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		while (!attached(probe) && std::chrono::steady_clock::now() < end) {
			const char *labels[] = {"bench-one", "bench-two", "other"};
			EXPECT_EQ(Korvane_setDeviceLabel(&ch->header, labels[changes % 3]), EKORVANE_OK);
			EXPECT_EQ(Korvane_setChannel(&ch->header, changes % 2 == 0 ? -1 : 0), EKORVANE_OK);
			EXPECT_EQ(Korvane_setIsLocal(&ch->header, changes % 2), EKORVANE_OK);
			changes++;
		}
		EXPECT_TRUE(attached(probe)) << "step " << step;
		EXPECT_FALSE(attached(ch)) << "matched a label that was never right";
		korvane_test::closeChannel(&probe);
	}
	ASSERT_EQ(Korvane_setChannel(&ch->header, 0), EKORVANE_OK);
	ASSERT_EQ(Korvane_setDeviceLabel(&ch->header, "bench"), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return attached(ch); }));
	korvane_test::closeChannel(&ch);
}

void recordNetworkError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *) {
	if (code == EEKORVANE_BADVERSION || code == EEKORVANE_NETWORK)
		static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
}

// A network device of a connection with no server behind it, registered
// as attached: a channel's open there is refused once the open's reply
// wait (5 s) ends.
struct ServerlessNetDevice {
	KorvaneNetConn *nc = nullptr;
	KorvaneDevice *dev = nullptr;

	bool add(const char *serverName, int serial) {
		const KorvaneUniqueDeviceDef *def =
		    korvane_test::findRowByUid(korvane_test::findRowWithChannel(KORVCHCLASS_VOLTAGEINPUT, 1));
		if (def == nullptr || KorvaneNetConnCreate(&nc, serverName, "10.0.0.9") != 0)
			return false;
		if (createKorvaneNetDevice(def, static_cast<int>(def->versionLow), nullptr, serial, nullptr, nc, 0x77, &dev) !=
		    EKORVANE_OK)
			return false;
		KorvaneSetFlags(dev, KORVANE_ATTACHED_FLAG);
		addDevice(dev);
		return true;
	}
	~ServerlessNetDevice() {
		if (dev != nullptr) {
			KorvaneCLRFlags(dev, KORVANE_ATTACHED_FLAG);
			removeDevice(dev);
			KorvaneRelease(&dev);
		}
		if (nc != nullptr)
			KorvaneRelease(&nc);
	}
};

// A server-name criterion is matched against the server the device comes
// from, whether or not anything asked the device for its server name yet
// (the device's attach entry does so for the managers; here the device is
// registered without that entry having run). No server is reachable here:
// the attach that follows a match is refused with a network error once the
// open's reply wait ends, which shows that the channel matched.
TEST_F(ChannelReg, ServerNameMatchesTheDevicesServer) {
	ServerlessNetDevice net;
	ASSERT_TRUE(net.add("lab-server", 9900));

	std::atomic<int> refusals{0};
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
	ASSERT_EQ(Korvane_setServerName(&ch->header, "lab-server"), EKORVANE_OK);
	ASSERT_EQ(Korvane_setOnErrorHandler(&ch->header, recordNetworkError, &refusals), EKORVANE_OK);
	ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
	EXPECT_TRUE(korvane_test::eventually([&] { return refusals.load() > 0; }, std::chrono::seconds(20)))
	    << "the channel never matched the device";
	EXPECT_FALSE(attached(ch));
	korvane_test::closeChannel(&ch);
}

// The refusal of a network open reaches the error handler on the central
// thread, outside the channel's queues. A close on another thread while
// that handler runs returns only once it has returned, so the application
// may free the handler's context after the close; no refusal reaches the
// handler afterwards.
struct HeldRefusals {
	std::mutex mu;
	std::condition_variable cv;
	std::atomic<int> calls{0};
	bool release = false;
};

void holdFirstRefusal(KorvaneHandle, void *ctx, Korvane_ErrorEventCode, const char *) {
	auto *h = static_cast<HeldRefusals *>(ctx);
	std::unique_lock<std::mutex> g(h->mu);
	h->calls++;
	h->cv.notify_all();
	h->cv.wait(g, [&] { return h->release; });
}

TEST_F(ChannelReg, ACloseWaitsForTheRefusalHandlerOfANetworkOpen) {
	ServerlessNetDevice net;
	ASSERT_TRUE(net.add("lab-server", 9901));

	HeldRefusals held;
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_VOLTAGEINPUT), EKORVANE_OK);
	ASSERT_EQ(Korvane_setServerName(&ch->header, "lab-server"), EKORVANE_OK);
	ASSERT_EQ(Korvane_setOnErrorHandler(&ch->header, holdFirstRefusal, &held), EKORVANE_OK);
	ASSERT_EQ(Korvane_open(&ch->header), EKORVANE_OK);
	{
		std::unique_lock<std::mutex> g(held.mu);
		ASSERT_TRUE(held.cv.wait_for(g, korvane_test::scaled(std::chrono::seconds(20)), [&] { return held.calls > 0; }))
		    << "the channel never matched the device";
	}
	std::atomic<bool> closed{false};
	std::thread closer([&] {
		EXPECT_EQ(Korvane_close(&ch->header), EKORVANE_OK);
		closed = true;
	});
	const bool waited = korvane_test::eventually([] { return dispatchCloseWaiters() == 1; });
	EXPECT_TRUE(waited) << "the close did not wait for the running handler";
	EXPECT_FALSE(closed.load());
	{
		std::lock_guard<std::mutex> g(held.mu);
		held.release = true;
		held.cv.notify_all();
	}
	closer.join();
	const int atClose = held.calls;
	EXPECT_TRUE(korvane_test::eventually([&] { return KorvaneCKFlags(ch, KORVANE_ATTACHING_FLAG) == 0; }));
	EXPECT_EQ(held.calls, atClose) << "a refusal reached the handler after the close";
	korvane_test::closeChannel(&ch);
}

} // namespace
