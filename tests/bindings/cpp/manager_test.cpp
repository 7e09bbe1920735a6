// The Manager binding and its factory over local dictionary devices.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "binding_fixture.h"

namespace {

using namespace korvane22;
using binding_test::BindingTest;
using korvane_test::eventually;

constexpr int kSerialA = 5101;
constexpr int kSerialB = 5102;

// What a manager's handlers were given, in order.
struct Reports {
	std::mutex mu;
	std::vector<std::shared_ptr<Korvane>> attached;
	std::vector<std::shared_ptr<Korvane>> detached;
	std::vector<const Manager *> senders;
	size_t attachCount() {
		std::lock_guard<std::mutex> g(mu);
		return attached.size();
	}
	size_t detachCount() {
		std::lock_guard<std::mutex> g(mu);
		return detached.size();
	}
	void listen(Manager &m) {
		m.attach.addHandler([this](Manager &sender, const std::shared_ptr<Korvane> &k) {
			std::lock_guard<std::mutex> g(mu);
			attached.push_back(k);
			senders.push_back(&sender);
		});
		m.detach.addHandler([this](Manager &, const std::shared_ptr<Korvane> &k) {
			std::lock_guard<std::mutex> g(mu);
			detached.push_back(k);
		});
	}
	std::shared_ptr<Korvane> attachedOf(int serial) {
		std::lock_guard<std::mutex> g(mu);
		for (const auto &k : attached) {
			if (k->getDeviceSerialNumber() == serial)
				return k;
		}
		return nullptr;
	}
};

class ManagerTest : public BindingTest {
  protected:
	void SetUp() override {
		BindingTest::SetUp();
		ASSERT_EQ(KorvaneDictionary_addDictionary(kSerialA, "a"), EKORVANE_OK);
		ASSERT_EQ(KorvaneDictionary_addDictionary(kSerialB, "b"), EKORVANE_OK);
		// Both devices attached before any manager opens (a manager opened
		// while a device attaches may hear of it twice).
		binding_test::dictionaryChannel(kSerialA)->open(5000);
		binding_test::dictionaryChannel(kSerialB)->open(5000);
	}
};

TEST_F(ManagerTest, OpeningReportsEveryChannelAsARetainedObjectOfItsClass) {
	auto manager = Manager::create();
	Reports reports;
	reports.listen(*manager);
	manager->open();
	ASSERT_TRUE(eventually([&] { return reports.attachCount() == 2; }));
	std::lock_guard<std::mutex> g(reports.mu);
	EXPECT_NE(reports.attached[0], reports.attached[1]);
	for (size_t i = 0; i < reports.attached.size(); i++) {
		const auto &k = reports.attached[i];
		EXPECT_EQ(reports.senders[i], manager.get());
		EXPECT_TRUE(k->retained());
		EXPECT_TRUE(k->getIsChannel());
		// No binding class for dictionaries in this build: a plain Korvane.
		EXPECT_EQ(k->getChannelClass(), ChannelClass::dictionary);
	}
}

TEST_F(ManagerTest, AKeptObjectStaysUsableRaisesNothingUntilOpenedAndDetachGivesANewObject) {
	auto manager = Manager::create();
	Reports reports;
	reports.listen(*manager);
	manager->open();
	ASSERT_TRUE(eventually([&] { return reports.attachCount() == 2; }));
	auto kept = reports.attachedOf(kSerialA);
	ASSERT_NE(kept, nullptr);
	std::atomic<int> keptEvents{0};
	kept->attach.addHandler([&](Korvane &) { keptEvents++; });
	kept->detach.addHandler([&](Korvane &) { keptEvents++; });

	ASSERT_EQ(KorvaneDictionary_removeDictionary(kSerialA), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return reports.detachCount() == 1; }));
	{
		std::lock_guard<std::mutex> g(reports.mu);
		EXPECT_NE(reports.detached[0], kept);
	}
	ASSERT_EQ(KorvaneDictionary_addDictionary(kSerialA, "a"), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return reports.attachCount() == 3; }));
	EXPECT_EQ(keptEvents.load(), 0);

	// Opened, it opens the very channel reported, and raises its events.
	kept->open(5000);
	EXPECT_FALSE(kept->retained());
	EXPECT_TRUE(eventually([&] { return keptEvents.load() == 1; }));
	EXPECT_EQ(kept->getDeviceSerialNumber(), kSerialA);
	EXPECT_TRUE(kept->getIsChannel());
}

TEST_F(ManagerTest, AClosedManagerReportsNothingAndReportsAgainWhenReopened) {
	auto manager = Manager::create();
	Reports reports;
	reports.listen(*manager);
	manager->open();
	ASSERT_TRUE(eventually([&] { return reports.attachCount() == 2; }));
	manager->close();
	manager->close(); // closing a closed manager is no error
	ASSERT_EQ(KorvaneDictionary_removeDictionary(kSerialB), EKORVANE_OK);
	ASSERT_EQ(KorvaneDictionary_addDictionary(kSerialB, "b"), EKORVANE_OK);
	// A probe that attaches to the re-added device shows the device is back.
	auto probe = binding_test::dictionaryChannel(kSerialB);
	probe->open(5000);
	EXPECT_EQ(reports.attachCount(), 2U);
	EXPECT_EQ(reports.detachCount(), 0U);
	manager->open();
	EXPECT_TRUE(eventually([&] { return reports.attachCount() == 4; }));
}

// The manager is let go while its attach callback runs: the callback ends
// with a live manager, which then goes on the library's thread; it raises
// nothing afterwards.
TEST_F(ManagerTest, AManagerReleasedWhileItsCallbackRunsLivesUntilTheCallbackReturns) {
	auto manager = Manager::create();
	std::atomic<int> calls{0};
	std::atomic<bool> release{false};
	manager->attach.addHandler([&](Manager &, const std::shared_ptr<Korvane> &) {
		if (calls++ == 0) {
			while (!release.load())
				std::this_thread::yield();
		}
	});
	std::weak_ptr<Manager> weak = manager;
	manager->open();
	ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
	manager.reset();
	EXPECT_FALSE(weak.expired());
	release = true;
	EXPECT_TRUE(eventually([&] { return weak.expired(); }));
	const int seen = calls.load();
	ASSERT_EQ(KorvaneDictionary_removeDictionary(kSerialA), EKORVANE_OK);
	ASSERT_EQ(KorvaneDictionary_addDictionary(kSerialA, "a"), EKORVANE_OK);
	auto probe = binding_test::dictionaryChannel(kSerialA);
	probe->open(5000);
	EXPECT_EQ(calls.load(), seen);
}

TEST_F(ManagerTest, TheFactoryWrapsADeviceHandleAsAPlainKorvane) {
	auto k = binding_test::dictionaryChannel(kSerialA);
	k->open(5000);
	KorvaneHandle parent = nullptr;
	ASSERT_EQ(Korvane_getParent(k->chandle(), &parent), EKORVANE_OK);
	// The device handle's reference goes to the object.
	auto device = ManagerBase::createRetainedTypedKorvane(parent);
	EXPECT_TRUE(device->retained());
	EXPECT_FALSE(device->getIsChannel());
	EXPECT_TRUE(binding_test::throwsKorvaneError(
	    [&] { (void)device->getChannelClass(); }, ErrorCode::unsupported, "Operation Not Supported"));
}

} // namespace
