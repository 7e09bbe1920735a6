// The binding over the library's own device server on 127.0.0.1: a remote
// channel's getters and error event, completion callbacks, and the Net
// binding's static members.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "binding_fixture.h"
#include "core/korvane.h"
#include "support/served_pair.h"

namespace {

using namespace korvane22;
using binding_test::throwsKorvaneError;
using korvane_test::eventually;

constexpr uint32_t kDigitalOutputUid = 3;
constexpr int kSerial = 6201;

class ServedTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void SetUp() override {
		pair_ = std::make_unique<korvane_test::ServedPair>(kDigitalOutputUid, kSerial);
		ASSERT_TRUE(pair_->start());
	}
	void TearDown() override {
		// The client's object goes first, so that its channel is released while the server still
		// runs.
		object_.reset();
		pair_.reset();
	}
	// A client's digital output channel of the served device, opened
	// through the binding with an error handler.
	void openRemote() {
		// Made through the C interface to get an object from a bare handle. Each class has its own
		// handle type, hence the cast to the common one.
		KorvaneDigitalOutputHandle ch = nullptr;
		ASSERT_EQ(KorvaneDigitalOutput_create(&ch), EKORVANE_OK);
		auto handle = reinterpret_cast<KorvaneHandle>(ch);
		object_ = ManagerBase::createRetainedTypedKorvane(handle);
		// The object holds a reference of its own, so the one from the create call is given up
		// here. Without this the channel would outlive object_.
		ASSERT_EQ(Korvane_release(&handle), EKORVANE_OK);
		// Serial number, channel and the remote flag say which channel is wanted, so they are set
		// before open().
		object_->setDeviceSerialNumber(kSerial);
		object_->setChannel(pair_->definition()->index);
		object_->setIsRemote(true);
		// Added before the open, so no error raised from the attach onwards is missed. The handler
		// uses the fixture's members, and TearDown() drops the object before they are destroyed.
		object_->error.addHandler([this](Korvane &, const Korvane::ErrorEventData &e) {
			std::lock_guard<std::mutex> g(mu_);
			errors_.push_back(e);
		});
		object_->open(10000);
	}
	// Dereferences object_, so it can be used only after openRemote().
	KorvaneDigitalOutputHandle channel() const {
		return reinterpret_cast<KorvaneDigitalOutputHandle>(object_->chandle());
	}

	std::unique_ptr<korvane_test::ServedPair> pair_;
	std::shared_ptr<Korvane> object_;
	// Guards errors_, which the error handler fills while the test's thread reads it.
	std::mutex mu_;
	std::vector<Korvane::ErrorEventData> errors_;
};

TEST_F(ServedTest, ARemoteChannelAnswersItsServerAndRaisesTheDevicesErrorEvent) {
	openRemote();
	ASSERT_TRUE(object_->getAttached());
	EXPECT_TRUE(object_->getIsRemote());
	EXPECT_FALSE(object_->getIsLocal());
	EXPECT_EQ(object_->getDeviceSerialNumber(), kSerial);
	EXPECT_EQ(object_->getChannelClass(), ChannelClass::digitalOutput);
	EXPECT_FALSE(object_->getServerName().empty());
	EXPECT_FALSE(object_->getServerHostname().empty());
	EXPECT_FALSE(object_->getServerPeerName().empty());

	ASSERT_EQ(pair_->device().injectEvent(
	              pair_->servedIndex(), BP_ERROREVENT, "%d%s", static_cast<int>(EEKORVANE_OVERTEMP), "hot"),
	    0);
	// The lock is taken anew for each try and let go in between; held across the wait, it would
	// keep the handler from ever storing the event.
	ASSERT_TRUE(eventually([&] {
		std::lock_guard<std::mutex> g(mu_);
		return !errors_.empty();
	}));
	std::lock_guard<std::mutex> g(mu_);
	EXPECT_EQ(errors_[0], (Korvane::ErrorEventData{ErrorEventCode::overTemperature, "hot"}));
}

TEST_F(ServedTest, ACompletionRunsOnceWithTheDevicesResult) {
	openRemote();
	// Atomic, since the completion writes these on another thread while the test polls them.
	std::atomic<int> calls{0};
	std::atomic<uint32_t> code{999};
	std::atomic<bool> onCaller{false};
	const auto caller = std::this_thread::get_id();
	// The weak pointer watches what the completion captured. Once the test drops its own
	// reference, the value lives only as long as the stored handler does.
	auto captured = std::make_shared<int>(0);
	std::weak_ptr<int> capture = captured;
	AsyncCallback::start(
	    [&, captured](ErrorCode c) {
		    // The code and the thread are stored before the count goes up, so a test that sees the
		    // count at 1 finds both already set.
		    code = rawValue(c);
		    onCaller = std::this_thread::get_id() == caller;
		    calls++;
	    },
	    [&](Korvane_AsyncCallback cb, void *ctx) { KorvaneDigitalOutput_setState_async(channel(), 1, cb, ctx); });
	captured.reset();
	ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
	EXPECT_EQ(code.load(), rawValue(ErrorCode::success));
	EXPECT_FALSE(onCaller.load());
	EXPECT_TRUE(pair_->device().waitForPackets(BP_SETSTATE, 1, 5000));
	// The handler and what it captured are released once it has run.
	EXPECT_TRUE(eventually([&] { return capture.expired(); }));

	// The device refuses: the completion carries the device's code.
	pair_->device().setResult(BP_SETSTATE, EKORVANE_INVALIDARG);
	AsyncCallback::start(
	    [&](ErrorCode c) {
		    code = rawValue(c);
		    calls++;
	    },
	    [&](Korvane_AsyncCallback cb, void *ctx) { KorvaneDigitalOutput_setState_async(channel(), 0, cb, ctx); });
	ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
	EXPECT_EQ(code.load(), rawValue(ErrorCode::invalidArgument));
}

TEST(BindingAsync, ARefusedRequestCompletesOnTheCallersThreadInsideTheCall) {
	// Plain variables are enough here: a null channel is refused at once, so the completion runs
	// on this thread inside start().
	std::thread::id ranOn;
	ErrorCode code = ErrorCode::success;
	int calls = 0;
	AsyncCallback::start(
	    [&](ErrorCode c) {
		    ranOn = std::this_thread::get_id();
		    code = c;
		    calls++;
	    },
	    [&](Korvane_AsyncCallback cb, void *ctx) {
		    KorvaneDigitalOutput_setState_async(nullptr, 1, cb, ctx);
		    // Completed before the C function returned.
		    EXPECT_EQ(calls, 1);
	    });
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(ranOn, std::this_thread::get_id());
	EXPECT_EQ(code, ErrorCode::invalidArgument);
}

TEST(BindingAsync, AThrowingCompletionDoesNotReachTheLibrary) {
	int calls = 0;
	AsyncCallback::start(
	    [&](ErrorCode) {
		    calls++;
		    // An exception must not travel through the C function that calls the completion. It
		    // does not come out of start() either, or it would fail this test.
		    throw KorvaneError(ErrorCode::unexpected, "from the completion");
	    },
	    [](Korvane_AsyncCallback cb, void *ctx) { KorvaneDigitalOutput_setState_async(nullptr, 1, cb, ctx); });
	EXPECT_EQ(calls, 1);
}

TEST(BindingNet, StaticMethodsThrowTheLibrarysRefusals) {
	// The Net calls act on state shared by the whole process, so the library is reset here and
	// again at the end.
	Korvane_resetLibrary();
	// 2147483648 is 2^31, one above the largest 32-bit value, so the port is refused for its
	// range.
	EXPECT_TRUE(throwsKorvaneError([] { Net::addServer("binding-net", "127.0.0.1", 2147483648LL); },
	    ErrorCode::invalidArgument, "port is outside the range of a 32-bit integer (-2147483648 to 2147483647)"));
	// Removing an unknown name is no error, while enabling one further down gives noSuchEntity.
	EXPECT_NO_THROW(Net::removeServer("never added"));
	// Adding with a name, an address and a port only passes an empty
	// password and no flags; the entry then exists.
	EXPECT_NO_THROW(Net::addServer("binding-net", "127.0.0.1", 1));
	// These calls find the entry by its name, so they have to follow the adding.
	EXPECT_NO_THROW(Net::disableServer("binding-net"));
	EXPECT_NO_THROW(Net::setServerPassword("binding-net", "pw"));
	EXPECT_NO_THROW(Net::enableServer("binding-net"));
	EXPECT_TRUE(
	    throwsKorvaneError([] { Net::enableServer("no such server"); }, ErrorCode::noSuchEntity, "No Such Entity"));
	EXPECT_NO_THROW(Net::removeServer("binding-net"));
	// Not browsed: stopping discovery of a kind is no error.
	EXPECT_NO_THROW(Net::disableServerDiscovery());
	Korvane_resetLibrary();
}

TEST(BindingNet, TheDiscoveryEventsAreMadeOnceAndTakeHandlers) {
	auto &added = Net::serverAdded();
	// The same address means the same event, so a handler added through one call is found through
	// the next.
	EXPECT_EQ(&added, &Net::serverAdded());
	EXPECT_EQ(&Net::serverRemoved(), &Net::serverRemoved());
	const Handler h = added.addHandler([](const NetBase::ServerAdded &) {});
	EXPECT_EQ(added.eventHandlers().size(), 1U);
	// Leaves the shared event without handlers again; one left behind would break the count of 1
	// when the test is repeated in the same process.
	h.remove();
	EXPECT_TRUE(added.eventHandlers().empty());
}

} // namespace
