// Shared pieces of the channel-class tests: a fake device for the row that
// carries a channel definition, whose driver slot also keeps entry 0 of
// every packet, a channel opened on it, and the library's log read back.
#ifndef KORVANE_TEST_CLASS_FIXTURE_H
#define KORVANE_TEST_CLASS_FIXTURE_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/stats.h"
#include "korvane22.h"
#include "support/eventually.h"
#include "support/fake_device.h"

namespace class_test {

// One packet that reached a fake device, with its first entry.
struct Sent {
	uint32_t type;
	double number;      // entry 0 as a number (doubles and 32-bit integers)
	uint32_t entryType; // entry 0's BPE_ type, BPE_NONE without entries
	uint16_t entries;
};

inline std::mutex gSentMu;
inline std::vector<Sent> gSent;

inline KorvaneReturnCode recordingSlot(KorvaneChannel *ch, BridgePacket *bp) {
	{
		std::lock_guard<std::mutex> g(gSentMu);
		Sent s{bp->packetType, 0, BPE_NONE, bp->entrycnt};
		if (bp->entrycnt > 0) {
			s.entryType = bp->entry[0].type;
			if (bp->entry[0].type == BPE_DBL)
				s.number = bp->entry[0].value.dbl;
			else if (bp->entry[0].type == BPE_I32 || bp->entry[0].type == BPE_UI32)
				s.number = static_cast<double>(bp->entry[0].value.i64);
		}
		gSent.push_back(s);
	}
	return korvane_test::FakeDevice::slotBridgeInput(ch, bp);
}

// The requests of one type that reached a device (BP_OPENRESET and the like
// left out when type is given).
inline std::vector<Sent> sent(uint32_t type) {
	std::lock_guard<std::mutex> g(gSentMu);
	std::vector<Sent> out;
	for (const Sent &s : gSent)
		if (s.type == type)
			out.push_back(s);
	return out;
}

inline std::vector<uint32_t> sentTypes() {
	std::lock_guard<std::mutex> g(gSentMu);
	std::vector<uint32_t> out;
	for (const Sent &s : gSent)
		out.push_back(s.type);
	return out;
}

inline void clearSent() {
	std::lock_guard<std::mutex> g(gSentMu);
	gSent.clear();
}

// The row carrying a channel definition, and the definition.
inline const KorvaneUniqueDeviceDef *rowOfChannelUid(uint32_t uid, const KorvaneUniqueChannelDef **ucd) {
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++)
		for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && d->channels[j].uid != KORVANE_DEF_END; j++)
			if (d->channels[j].uid == uid) {
				*ucd = &d->channels[j];
				return d;
			}
	return nullptr;
}

// A fake device carrying the channel definition, and a channel of it opened
// and attached.  setup runs on the device before it attaches.
struct Attached {
	std::unique_ptr<korvane_test::FakeDevice> dev;
	KorvaneChannel *ch = nullptr;
	int uniqueIndex = -1;

	Attached() = default;
	Attached(uint32_t uid, int serial, void (*setup)(korvane_test::FakeDevice &) = nullptr,
	    void (*beforeOpen)(KorvaneChannel *, void *) = nullptr, void *ctx = nullptr) {
		const KorvaneUniqueChannelDef *ucd = nullptr;
		const KorvaneUniqueDeviceDef *row = rowOfChannelUid(uid, &ucd);
		if (row == nullptr) {
			ADD_FAILURE() << "no row carries uid " << uid;
			return;
		}
		dev = std::make_unique<korvane_test::FakeDevice>(row->uid, serial);
		dev->device()->bridgeInput = recordingSlot;
		if (setup != nullptr)
			setup(*dev);
		EXPECT_EQ(dev->attach(), 0);
		EXPECT_EQ(createTypedKorvaneChannelHandle(&ch, static_cast<Korvane_ChannelClass>(ucd->class_)), 0);
		EXPECT_EQ(Korvane_setDeviceSerialNumber(&ch->header, serial), 0);
		EXPECT_EQ(Korvane_setChannel(&ch->header, static_cast<int>(ucd->index)), 0);
		// A hub port used in a port mode is matched as such.
		if (row->type == KORVCONN_TARN && row->tarnID < 0x010) {
			EXPECT_EQ(Korvane_setIsHubPortDevice(&ch->header, 1), 0);
		}
		if (beforeOpen != nullptr)
			beforeOpen(ch, ctx);
		const KorvaneReturnCode res = Korvane_openWaitForAttachment(&ch->header, 5000);
		EXPECT_EQ(res, EKORVANE_OK);
		if (res != EKORVANE_OK)
			korvane_test::closeChannel(&ch);
		if (ch != nullptr) {
			EXPECT_EQ(ch->UCD, ucd);
			uniqueIndex = ch->uniqueIndex;
			// The wait ends with the attach entry; the status and
			// initial-events entries queued with it run afterwards. A test
			// starts once they have run, so that an initial event never
			// lands in the middle of what it checks (not an error when
			// a test's own hold keeps them back).
			(void)korvane_test::eventually([&] { return queuesQuiet(); });
		}
	}
	// No dispatcher is running and the channel's queues are empty.
	bool queuesQuiet() const {
		uint32_t running = 0;
		(void)getKorvaneStat("dispatch.dispatchers_running", &running);
		return running == 0 && dispatchQueueCount(ch, 0) == 0 && dispatchQueueCount(ch, 1) == 0;
	}
	~Attached() {
		korvane_test::closeChannel(&ch);
		if (dev)
			dev->detach();
	}
};

// The library's log in a file of its own while the object lives.
class LogFile {
  public:
	LogFile() {
		char dir[] = "/tmp/korvane_class_XXXXXX";
		if (mkdtemp(dir) == nullptr)
			ADD_FAILURE() << "mkdtemp";
		dir_ = dir;
		path_ = dir_ + "/class.log";
		EXPECT_EQ(KorvaneLog_enable(KORVANE_LOG_INFO, path_.c_str()), 0);
	}
	~LogFile() {
		KorvaneLog_disable();
		unlink(path_.c_str());
		rmdir(dir_.c_str());
	}
	std::vector<std::string> lines() const {
		std::ifstream in(path_);
		std::vector<std::string> out;
		for (std::string l; std::getline(in, l);)
			out.push_back(l);
		return out;
	}
	// The last line that holds the text, or "".
	std::string find(const std::string &text) const {
		std::string found;
		for (const std::string &l : lines())
			if (l.find(text) != std::string::npos)
				found = l;
		return found;
	}
	size_t count() const { return lines().size(); }

  private:
	std::string dir_;
	std::string path_;
};

// Polls a condition until it holds or the (scaled) time is up.
template <class F>
bool eventually(F f, int ms = 5000) {
	return korvane_test::eventually(f, std::chrono::milliseconds(ms));
}

// Waits for a condition that another thread makes true.
struct Waiter {
	std::mutex mu;
	std::condition_variable cv;
	template <class F>
	bool until(F f, int ms = 5000) {
		std::unique_lock<std::mutex> l(mu);
		return cv.wait_for(l, korvane_test::scaled(std::chrono::milliseconds(ms)), f);
	}
	void notify() { cv.notify_all(); }
};

class ClassTest : public ::testing::Test {
  protected:
	void SetUp() override {
		Korvane_resetLibrary();
		clearSent();
	}
	void TearDown() override { Korvane_resetLibrary(); }
};

} // namespace class_test

#endif // KORVANE_TEST_CLASS_FIXTURE_H
