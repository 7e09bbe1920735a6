// Base events of the binding over a channel served by the library's own
// device server on 127.0.0.1: a property change the device reports, the
// Manager's attach and detach of the remote channel, and the hub-port
// queries of the base object.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binding_fixture.h"
#include "core/korvane.h"
#include "support/served_pair.h"

namespace {

using namespace korvane22;
using binding_test::throwsKorvaneError;
using korvane_test::eventually;

constexpr uint32_t kVoltageInputUid = 159;
constexpr int kSerial = 6401;

// Texts an event handler saw, readable from the test's thread.
struct Heard {
	std::mutex mu;
	std::vector<std::string> texts;
	void add(const std::string &t) {
		std::lock_guard<std::mutex> g(mu);
		texts.push_back(t);
	}
	size_t count(const std::string &t) {
		std::lock_guard<std::mutex> g(mu);
		size_t n = 0;
		for (const auto &x : texts)
			n += x == t ? 1 : 0;
		return n;
	}
};

class ServedEventsTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void SetUp() override {
		pair_ = std::make_unique<korvane_test::ServedPair>(kVoltageInputUid, kSerial);
		ASSERT_TRUE(pair_->start());
	}
	void TearDown() override {
		object_.reset();
		pair_.reset();
	}
	void openRemote(Korvane &k) {
		k.setDeviceSerialNumber(kSerial);
		k.setChannel(pair_->definition()->index);
		k.setIsRemote(true);
		k.open(10000);
	}

	std::unique_ptr<korvane_test::ServedPair> pair_;
	std::shared_ptr<Korvane> object_;
};

TEST_F(ServedEventsTest, AnIntervalSetByAnotherOpenerRaisesThePropertyChangeWithItsName) {
	auto k = VoltageInput::create();
	Heard heard;
	k->propertyChange.addHandler([&](Korvane &sender, const std::string &name) {
		heard.add(&sender == k.get() ? name : "from another sender");
	});
	// A second handler hears the same change.
	k->propertyChange.addHandler([&](Korvane &, const std::string &name) { heard.add("second " + name); });
	openRemote(*k);
	// A second opener of the same channel (through the other connection)
	// sets the interval: the first hears of it.
	auto other = VoltageInput::create();
	openRemote(*other);
	other->setDataInterval(640);
	ASSERT_TRUE(
	    eventually([&] { return heard.count("DataInterval") == 1 && heard.count("second DataInterval") == 1; }));
	EXPECT_EQ(k->getDataInterval(), 640U);
	EXPECT_EQ(heard.count("from another sender"), 0U);
	object_ = k;
}

TEST_F(ServedEventsTest, TheManagerReportsTheRemoteChannelsAttachAndDetach) {
	auto manager = Manager::create();
	std::mutex mu;
	std::vector<std::shared_ptr<Korvane>> attached;
	std::vector<std::shared_ptr<Korvane>> detached;
	auto isServedVoltageInput = [](const std::shared_ptr<Korvane> &c) {
		return c->getIsRemote() && c->getDeviceSerialNumber() == kSerial &&
		       c->getChannelClass() == ChannelClass::voltageInput;
	};
	manager->attach.addHandler([&](Manager &, const std::shared_ptr<Korvane> &c) {
		if (isServedVoltageInput(c)) {
			std::lock_guard<std::mutex> g(mu);
			attached.push_back(c);
		}
	});
	manager->detach.addHandler([&](Manager &, const std::shared_ptr<Korvane> &c) {
		if (isServedVoltageInput(c)) {
			std::lock_guard<std::mutex> g(mu);
			detached.push_back(c);
		}
	});
	manager->open();
	// The device is mirrored by both of the client's connections.
	auto sizes = [&] {
		std::lock_guard<std::mutex> g(mu);
		return std::make_pair(attached.size(), detached.size());
	};
	ASSERT_TRUE(eventually([&] { return sizes().first == 2; }));
	{
		std::lock_guard<std::mutex> g(mu);
		for (const auto &c : attached) {
			EXPECT_TRUE(c->retained());
			// The factory gave the channel's own class.
			EXPECT_NE(std::dynamic_pointer_cast<VoltageInput>(c), nullptr);
		}
	}
	// The server goes: both mirrors detach.
	pair_.reset();
	ASSERT_TRUE(eventually([&] { return sizes().second == 2; }));
	manager->close();
}

TEST_F(ServedEventsTest, TheHubPortQueriesAnswerForAChannelAndItsDevice) {
	auto k = VoltageInput::create();
	// Not attached: the criteria.
	EXPECT_EQ(k->getHubPort(), Korvane::anyHubPort);
	EXPECT_FALSE(k->getIsHubPortDevice());
	k->setHubPort(3);
	EXPECT_EQ(k->getHubPort(), 3);
	k->setHubPort(Korvane::anyHubPort);
	k->setIsHubPortDevice(true);
	EXPECT_TRUE(k->getIsHubPortDevice());
	k->setIsHubPortDevice(false);
	EXPECT_TRUE(throwsKorvaneError([&] { (void)k->getHubPortCount(); }, ErrorCode::notAttached, "Device not Attached"));

	openRemote(*k);
	EXPECT_FALSE(k->getIsHubPortDevice());
	// The board sits on port 2 of a hub: the hub comes as a new retained
	// device object of the hub class, and answers the same port count.
	EXPECT_EQ(k->getHubPort(), 2);
	auto hub = k->getHub();
	ASSERT_NE(hub, nullptr);
	EXPECT_TRUE(hub->retained());
	EXPECT_FALSE(hub->getIsChannel());
	EXPECT_EQ(hub->getDeviceClass(), DeviceClass::hub);
	EXPECT_NE(hub, k->getHub());
	EXPECT_GT(k->getHubPortCount(), 2);
	EXPECT_EQ(hub->getHubPortCount(), k->getHubPortCount());
	// Nothing above the hub.
	EXPECT_TRUE(throwsKorvaneError([&] { (void)hub->getHub(); }, ErrorCode::wrongDevice, "Wrong Device"));
	object_ = k;
}

} // namespace
