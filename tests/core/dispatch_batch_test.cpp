// A dispatcher takes the packet events queued on a channel a few at a
// time. Those it holds when the channel is closed go with the queue: none
// of them reaches the handler after the close, and none is lost while the
// channel stays open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridgesend.h"
#include "core/channel.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/dictionary.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSerial = 47533;

// The keys the update handler saw, in order. The handler stops at the
// keys named in holdAt until the test lets each of them go.
struct HeldUpdates {
	std::mutex mu;
	std::condition_variable cv;
	std::vector<std::string> keys;
	std::vector<std::string> holdAt;
	std::vector<std::string> released;

	static void handler(KorvaneDictionaryHandle, void *ctx, const char *key, const char *) {
		auto *self = static_cast<HeldUpdates *>(ctx);
		const std::string k = key != nullptr ? key : "";
		std::unique_lock<std::mutex> lock(self->mu);
		self->keys.push_back(k);
		self->cv.notify_all();
		if (std::find(self->holdAt.begin(), self->holdAt.end(), k) == self->holdAt.end())
			return;
		self->cv.wait_for(lock, korvane_test::scaled(30s),
		    [&] { return std::find(self->released.begin(), self->released.end(), k) != self->released.end(); });
	}
	bool waitFor(const std::string &key) {
		std::unique_lock<std::mutex> lock(mu);
		return cv.wait_for(
		    lock, korvane_test::scaled(10s), [&] { return std::find(keys.begin(), keys.end(), key) != keys.end(); });
	}
	void release(const std::string &key) {
		std::lock_guard<std::mutex> lock(mu);
		released.push_back(key);
		cv.notify_all();
	}
	void releaseAll() {
		std::lock_guard<std::mutex> lock(mu);
		released = holdAt;
		cv.notify_all();
	}
	std::vector<std::string> seen() {
		std::lock_guard<std::mutex> lock(mu);
		return keys;
	}
};

class DispatchBatch : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }

	void SetUp() override {
		ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, "batch"), EKORVANE_OK);
		ASSERT_EQ(KorvaneDictionary_create(&dict_), EKORVANE_OK);
		ASSERT_EQ(Korvane_setDeviceSerialNumber(handle(), kSerial), EKORVANE_OK);
		ASSERT_EQ(Korvane_setIsLocal(handle(), 1), EKORVANE_OK);
		ASSERT_EQ(KorvaneDictionary_setOnUpdateHandler(dict_, HeldUpdates::handler, &updates_), EKORVANE_OK);
		ASSERT_EQ(Korvane_openWaitForAttachment(handle(), 5000), EKORVANE_OK);
	}
	void TearDown() override {
		updates_.releaseAll();
		if (dict_ != nullptr) {
			KorvaneHandle h = handle();
			EXPECT_EQ(Korvane_delete(&h), EKORVANE_OK);
		}
		EXPECT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_OK);
	}

	KorvaneHandle handle() const { return reinterpret_cast<KorvaneHandle>(dict_); }
	KorvaneChannel *channel() const { return reinterpret_cast<KorvaneChannel *>(dict_); }

	// Queues an update event for the key on the channel, as its device does.
	void update(const std::string &key) {
		ASSERT_EQ(bridgeSendToChannel(channel(), BP_DICTIONARYUPDATED, "%s,%s", key.c_str(), "v"), EKORVANE_OK) << key;
	}

	// Queues k1 .. k<count> behind k0, which holds the dispatcher while they
	// are queued, so that the dispatcher takes them together once k0 goes
	// on.
	void queueBehindAHeldEvent(int count) {
		update("k0");
		ASSERT_TRUE(updates_.waitFor("k0"));
		for (int i = 1; i <= count; i++)
			update("k" + std::to_string(i));
		ASSERT_EQ(dispatchQueueCount(channel(), 0), static_cast<uint32_t>(count));
		updates_.release("k0");
	}

	KorvaneDictionaryHandle dict_ = nullptr;
	HeldUpdates updates_;
};

TEST_F(DispatchBatch, EventsTakenTogetherAllRunInOrder) {
	updates_.holdAt = {"k0"};
	queueBehindAHeldEvent(40);
	ASSERT_TRUE(updates_.waitFor("k40"));
	const std::vector<std::string> seen = updates_.seen();
	ASSERT_EQ(seen.size(), 41u);
	for (size_t i = 0; i < seen.size(); i++)
		EXPECT_EQ(seen[i], "k" + std::to_string(i));
}

TEST_F(DispatchBatch, EventsTakenTogetherDoNotRunAfterTheChannelIsClosed) {
	// k1 holds the dispatcher with k2 .. k5 taken with it.
	updates_.holdAt = {"k0", "k1"};
	queueBehindAHeldEvent(5);
	ASSERT_TRUE(updates_.waitFor("k1"));
	ASSERT_EQ(dispatchQueueCount(channel(), 0), 0u);

	// The close may wait for the event being run: it runs on its own thread.
	std::thread closer([this] { EXPECT_EQ(Korvane_close(handle()), EKORVANE_OK); });
	EXPECT_TRUE(korvane_test::eventually([this] { return KorvaneCKFlags(channel(), KORVANE_ATTACHED_FLAG) == 0; }));
	updates_.release("k1");
	closer.join();
	EXPECT_TRUE(korvane_test::eventually([this] { return KorvaneCKFlags(channel(), KORVANE_DISPATCHOUT_FLAG) == 0; }));

	EXPECT_EQ(updates_.seen(), (std::vector<std::string>{"k0", "k1"}));
}

} // namespace
