// The binding handle object over local dictionary devices: its methods and
// errors, its base events, and its lifetime while callbacks run.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "binding_fixture.h"

namespace {

using namespace korvane22;
using binding_test::BindingTest;
using binding_test::dictionaryChannel;
using binding_test::throwsKorvaneError;
using korvane_test::eventually;

constexpr int kSerial = 4711;
constexpr const char *kLabel = "binding dict";

class HandleTest : public BindingTest {
  protected:
	void SetUp() override {
		BindingTest::SetUp();
		ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, kLabel), EKORVANE_OK);
	}
};

TEST_F(HandleTest, AnOpenedChannelRaisesItsBaseEventsAndAnswersItsGetters) {
	auto k = dictionaryChannel(kSerial);
	ASSERT_TRUE(k->retained());
	std::mutex mu;
	std::vector<std::string> heard;
	auto note = [&](const std::string &what) {
		std::lock_guard<std::mutex> g(mu);
		heard.push_back(what);
	};
	auto count = [&](const std::string &what) {
		std::lock_guard<std::mutex> g(mu);
		return std::count(heard.begin(), heard.end(), what);
	};
	k->attach.addHandler([&](Korvane &sender) { note(&sender == k.get() ? "A" : "A from another sender"); });
	k->attach.addHandler([&](Korvane &) { note("B"); });
	k->detach.addHandler([&](Korvane &sender) { note(&sender == k.get() ? "detach" : "detach from another"); });

	k->open(5000);
	EXPECT_FALSE(k->retained());
	ASSERT_TRUE(eventually([&] { return count("B") == 1; }));
	{
		std::lock_guard<std::mutex> g(mu);
		EXPECT_EQ(heard, (std::vector<std::string>{"A", "B"}));
	}
	EXPECT_TRUE(k->getAttached());
	EXPECT_TRUE(k->getIsChannel());
	EXPECT_EQ(k->getDeviceSerialNumber(), kSerial);
	EXPECT_EQ(k->getDeviceLabel(), kLabel);
	EXPECT_EQ(k->getChannelClass(), ChannelClass::dictionary);
	EXPECT_EQ(k->getDeviceClass(), DeviceClass::dictionary);
	EXPECT_EQ(k->getDeviceID(), DeviceID::PN_DICTIONARY);
	EXPECT_EQ(k->getChannelSubclass(), ChannelSubclass::none);
	EXPECT_EQ(k->getDeviceChannelCount(ChannelClass::dictionary), 1U);
	EXPECT_TRUE(k->getIsLocal());
	EXPECT_FALSE(k->getIsRemote());
	EXPECT_EQ(k->getChannel(), 0);
	EXPECT_FALSE(k->getChannelClassName().empty());
	EXPECT_FALSE(k->getDeviceName().empty());
	EXPECT_FALSE(k->getDeviceSKU().empty());
	EXPECT_FALSE(Korvane::getLibraryVersion().empty());

	// The device goes and comes back: detach, then attach again.
	ASSERT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return count("detach") == 1; }));
	ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, kLabel), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return count("A") == 2 && count("B") == 2; }));
	std::lock_guard<std::mutex> g(mu);
	EXPECT_EQ(std::count(heard.begin(), heard.end(), "A from another sender"), 0);
}

TEST_F(HandleTest, RefusalsAreThrownWithTheCodeAndTheLibrarysText) {
	auto k = dictionaryChannel(kSerial + 1); // no such device: never attaches
	const struct {
		const char *name;
		std::function<void()> call;
		ErrorCode code;
		const char *text;
	} cases[] = {
	    {"setChannel(64)", [&] { k->setChannel(64); }, ErrorCode::invalidArgument, "Invalid Argument"},
	    {"setHubPort(7)", [&] { k->setHubPort(7); }, ErrorCode::invalidArgument, "Invalid Argument"},
	    {"setChannel beyond int32", [&] { k->setChannel(2147483648LL); }, ErrorCode::invalidArgument,
	        "channel is outside the range of a 32-bit integer (-2147483648 to 2147483647)"},
	    {"setDeviceSerialNumber below int32", [&] { k->setDeviceSerialNumber(-2147483649LL); },
	        ErrorCode::invalidArgument,
	        "serialNumber is outside the range of a 32-bit integer (-2147483648 to 2147483647)"},
	    {"getDeviceName not attached", [&] { (void)k->getDeviceName(); }, ErrorCode::notAttached,
	        "Device not Attached"},
	    {"getChannelSubclass not attached", [&] { (void)k->getChannelSubclass(); }, ErrorCode::notAttached,
	        "Device not Attached"},
	    {"writeDeviceLabel not attached", [&] { k->writeDeviceLabel("x"); }, ErrorCode::notAttached,
	        "Device not Attached"},
	    {"open(100) never attaching", [&] { k->open(100); }, ErrorCode::timeout, "Timed Out"},
	};
	for (const auto &c : cases)
		EXPECT_TRUE(throwsKorvaneError(c.call, c.code, c.text)) << c.name;
	// The open failed, yet the object is no longer retained.
	EXPECT_FALSE(k->retained());
	// The criteria that match any are accepted.
	EXPECT_NO_THROW(k->setChannel(Korvane::anyChannel));
	EXPECT_NO_THROW(k->setHubPort(Korvane::anyHubPort));
	EXPECT_NO_THROW(k->setDeviceSerialNumber(Korvane::anySerialNumber));
	EXPECT_NO_THROW(k->setDeviceLabel(Korvane::anyLabel));
}

TEST_F(HandleTest, CriteriaReadBackAndAnUnsetTextCriterionIsEmpty) {
	auto k = dictionaryChannel(kSerial);
	EXPECT_EQ(k->getDeviceLabel(), "");
	EXPECT_EQ(k->getServerName(), "");
	k->setDeviceLabel("x");
	EXPECT_EQ(k->getDeviceLabel(), "x");
	k->setDeviceLabel(std::nullopt);
	EXPECT_EQ(k->getDeviceLabel(), "");
	k->setServerName("srv");
	EXPECT_EQ(k->getServerName(), "srv");
	k->setIsRemote(true);
	EXPECT_TRUE(k->getIsRemote());
	k->setIsRemote(false);
	k->setIsLocal(true);
	EXPECT_TRUE(k->getIsLocal());
	k->setChannel(3);
	EXPECT_EQ(k->getChannel(), 3);
	// A local channel has no server.
	EXPECT_TRUE(throwsKorvaneError([&] { (void)k->getServerHostname(); }, ErrorCode::unexpected, "Unexpected Error"));
}

TEST_F(HandleTest, GetParentGivesANewRetainedDeviceObjectEachTime) {
	auto k = dictionaryChannel(kSerial);
	k->open(5000);
	auto parent = k->getParent();
	ASSERT_NE(parent, nullptr);
	auto again = k->getParent();
	EXPECT_NE(parent, again);
	EXPECT_FALSE(parent->getIsChannel());
	EXPECT_TRUE(parent->retained());
	EXPECT_EQ(parent->getDeviceSerialNumber(), kSerial);
	EXPECT_EQ(parent->getDeviceClass(), DeviceClass::dictionary);
	// A device attached to the host directly has no parent.
	EXPECT_EQ(parent->getParent(), nullptr);
	// A device handle cannot be opened; the object is its owner afterwards
	// all the same, and gives its reference back when it goes.
	EXPECT_TRUE(throwsKorvaneError([&] { again->open(); }, ErrorCode::unsupported, "Operation Not Supported"));
	EXPECT_FALSE(again->retained());
}

// The application lets the object go while its detach callback runs on a
// library thread: the callback finishes with a live object, which is
// destroyed on that thread when the callback returns.
TEST_F(HandleTest, AnObjectReleasedWhileItsCallbackRunsLivesUntilTheCallbackReturns) {
	auto k = dictionaryChannel(kSerial);
	std::atomic<bool> entered{false};
	std::atomic<bool> release{false};
	std::atomic<bool> finished{false};
	k->detach.addHandler([&](Korvane &sender) {
		entered = true;
		while (!release.load())
			std::this_thread::yield();
		// The sender is still whole.
		(void)sender.retained();
		finished = true;
	});
	k->open(5000);
	std::weak_ptr<Korvane> weak = k;
	ASSERT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return entered.load(); }));
	k.reset();
	EXPECT_FALSE(weak.expired());
	release = true;
	EXPECT_TRUE(eventually([&] { return weak.expired(); }));
	EXPECT_TRUE(finished.load());
}

// A handler that drops the last reference: the object (and its channel)
// goes on the library's thread, inside the channel's own detach callback.
TEST_F(HandleTest, AHandlerMayDropTheLastReference) {
	auto holder = std::make_shared<std::shared_ptr<Korvane>>(dictionaryChannel(kSerial));
	std::weak_ptr<Korvane> weak = *holder;
	std::atomic<int> detaches{0};
	auto *slot = holder.get();
	(*holder)->detach.addHandler([slot, &detaches](Korvane &) {
		detaches++;
		slot->reset();
	});
	weak.lock()->open(5000);
	ASSERT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return weak.expired(); }));
	EXPECT_EQ(detaches.load(), 1);
	// The channel is gone with the object: the device comes back and no
	// channel of it is open but the probe's.
	ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, kLabel), EKORVANE_OK);
	auto probe = dictionaryChannel(kSerial);
	EXPECT_NO_THROW(probe->open(5000));
	EXPECT_EQ(detaches.load(), 1);
}

// Events from the library's threads while the application adds and removes
// handlers (run under TSan).
TEST_F(HandleTest, HandlersChangeWhileLibraryThreadsRaiseEvents) {
	auto k = dictionaryChannel(kSerial);
	std::atomic<int> attaches{0};
	std::atomic<int> detaches{0};
	std::atomic<int> extra{0};
	k->attach.addHandler([&](Korvane &) { attaches++; });
	k->detach.addHandler([&](Korvane &) { detaches++; });
	k->open(5000);
	ASSERT_TRUE(eventually([&] { return attaches.load() == 1; }));
	std::atomic<bool> done{false};
	std::thread churn([&] {
		for (int i = 0; i < 10; i++) {
			EXPECT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_OK);
			EXPECT_TRUE(eventually([&] { return detaches.load() == i + 1; }));
			EXPECT_EQ(KorvaneDictionary_addDictionary(kSerial, kLabel), EKORVANE_OK);
			EXPECT_TRUE(eventually([&] { return attaches.load() == i + 2; }));
		}
		done = true;
	});
	while (!done.load()) {
		const Handler a = k->attach.addHandler([&](Korvane &) { extra++; });
		const Handler d = k->detach.addHandler([&](Korvane &) { extra++; });
		std::this_thread::yield();
		a.remove();
		k->detach.removeHandler(d);
	}
	churn.join();
	EXPECT_EQ(attaches.load(), 11);
	EXPECT_EQ(detaches.load(), 10);
	EXPECT_EQ(k->attach.eventHandlers().size(), 1U);
}

// A handler that throws: nothing reaches the C library, the channel keeps
// working and its next events arrive.
TEST_F(HandleTest, AThrowingHandlerDoesNotReachTheLibrary) {
	auto k = dictionaryChannel(kSerial);
	std::atomic<int> attaches{0};
	k->attach.addHandler([&](Korvane &) {
		attaches++;
		throw std::runtime_error("handler failure");
	});
	k->open(5000);
	ASSERT_TRUE(eventually([&] { return attaches.load() == 1; }));
	ASSERT_EQ(KorvaneDictionary_removeDictionary(kSerial), EKORVANE_OK);
	ASSERT_EQ(KorvaneDictionary_addDictionary(kSerial, kLabel), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return attaches.load() == 2; }));
	EXPECT_TRUE(k->getAttached());
}

} // namespace
