// The output channel classes of the binding against channels served by the
// library's own device server on 127.0.0.1: per class one setter with its
// completion form, one refusal of a completion form, as rows of one table;
// a completion that runs inside the call and one that arrives after the
// object is released.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "binding_fixture.h"
#include "core/korvane.h"
#include "support/served_pair.h"

namespace {

using namespace korvane22;
using binding_test::as;
using korvane_test::eventually;

using Completion = AsyncCallback::Completion;

struct Row {
	const char *name;
	uint32_t uid;
	ChannelClass cls;
	std::function<std::shared_ptr<Korvane>()> create;
	// A setter's completion form the device accepts, the packet it sends
	// and the value read back afterwards.
	std::function<void(Korvane &, Completion)> set;
	uint32_t setPacket;
	std::function<std::string(Korvane &)> afterSet;
	std::string afterSetExpected;
	// A completion form the library refuses at once on a channel that is
	// not attached.
	std::function<void(Korvane &, Completion)> refused;
	ErrorCode refusedCode;
};

std::ostream &operator<<(std::ostream &os, const Row &r) { return os << r.name; }

std::vector<Row> rows() {
	return {
	    {"DigitalOutput", 3, ChannelClass::digitalOutput, [] { return DigitalOutput::create(); },
	        [](Korvane &k, Completion c) { as<DigitalOutput>(k).setState(true, std::move(c)); }, BP_SETSTATE,
	        [](Korvane &k) { return std::to_string(as<DigitalOutput>(k).getState()); }, "1",
	        [](Korvane &k, Completion c) { as<DigitalOutput>(k).setDutyCycle(0.5, std::move(c)); },
	        ErrorCode::notAttached},
	    {"VoltageOutput", 12, ChannelClass::voltageOutput, [] { return VoltageOutput::create(); },
	        [](Korvane &k, Completion c) { as<VoltageOutput>(k).setVoltage(2.5, std::move(c)); }, BP_SETVOLTAGE,
	        [](Korvane &k) { return std::to_string(as<VoltageOutput>(k).getVoltage()); }, std::to_string(2.5),
	        [](Korvane &k, Completion c) { as<VoltageOutput>(k).setVoltage(1.0, std::move(c)); },
	        ErrorCode::notAttached},
	    {"Stepper", 120, ChannelClass::stepper, [] { return Stepper::create(); },
	        [](Korvane &k, Completion c) { as<Stepper>(k).setTargetPosition(100, std::move(c)); }, BP_SETTARGETPOSITION,
	        [](Korvane &k) { return std::to_string(as<Stepper>(k).getTargetPosition()); }, std::to_string(100.0),
	        [](Korvane &k, Completion c) { as<Stepper>(k).setTargetPosition(5, std::move(c)); },
	        ErrorCode::notAttached},
	    {"RCServo", 113, ChannelClass::RCServo, [] { return RCServo::create(); },
	        [](Korvane &k, Completion c) { as<RCServo>(k).setTargetPosition(90, std::move(c)); }, BP_SETTARGETPOSITION,
	        [](Korvane &k) { return std::to_string(as<RCServo>(k).getTargetPosition()); }, std::to_string(90.0),
	        [](Korvane &k, Completion c) { as<RCServo>(k).setTargetPosition(45, std::move(c)); },
	        ErrorCode::notAttached},
	    {"LCD", 205, ChannelClass::LCD, [] { return LCD::create(); },
	        [](Korvane &k, Completion c) { as<LCD>(k).setFrameBuffer(1, std::move(c)); }, BP_SETFRAMEBUFFER,
	        [](Korvane &k) { return std::to_string(as<LCD>(k).getFrameBuffer()); }, "1",
	        [](Korvane &k, Completion c) { as<LCD>(k).clear(std::move(c)); }, ErrorCode::notAttached},
	    {"MotorPositionController", 186, ChannelClass::motorPositionController,
	        [] { return MotorPositionController::create(); },
	        [](Korvane &k, Completion c) { as<MotorPositionController>(k).setTargetPosition(-12, std::move(c)); },
	        BP_SETTARGETPOSITION,
	        [](Korvane &k) { return std::to_string(as<MotorPositionController>(k).getTargetPosition()); },
	        std::to_string(-12.0),
	        [](Korvane &k, Completion c) { as<MotorPositionController>(k).setTargetPosition(3, std::move(c)); },
	        ErrorCode::notAttached},
	    {"DataAdapter", 160, ChannelClass::dataAdapter, [] { return DataAdapter::create(); },
	        [](Korvane &k, Completion c) {
		        as<DataAdapter>(k).sendPacket(std::vector<uint8_t>{1, 2, 3}, std::move(c));
	        },
	        BP_DATAOUT, [](Korvane &k) { return std::to_string(as<DataAdapter>(k).getMaxPacketLength()); }, "48",
	        [](Korvane &k, Completion c) { as<DataAdapter>(k).sendPacket(std::vector<uint8_t>{1}, std::move(c)); },
	        ErrorCode::notAttached},
	    // The binding's own refusal: a bitmap shorter than its region.
	    {"LCDBitmap", 205, ChannelClass::LCD, [] { return LCD::create(); },
	        [](Korvane &k, Completion c) {
		        as<LCD>(k).writeBitmap(0, 0, 2, 1, {1, 0}, std::move(c));
	        },
	        BP_WRITEBITMAP, [](Korvane &k) { return std::to_string(as<LCD>(k).getWidth()); }, "128",
	        [](Korvane &k, Completion c) { as<LCD>(k).writeBitmap(0, 0, 2, 1, {1}, std::move(c)); },
	        ErrorCode::invalidArgument},
	};
}

// What completions were called with, and on which thread.
struct Completions {
	std::mutex mu;
	std::vector<ErrorCode> codes;
	std::vector<std::thread::id> threads;
	Completion handler() {
		return [this](ErrorCode c) {
			std::lock_guard<std::mutex> g(mu);
			codes.push_back(c);
			threads.push_back(std::this_thread::get_id());
		};
	}
	size_t size() {
		std::lock_guard<std::mutex> g(mu);
		return codes.size();
	}
};

class OutputClassTest : public binding_test::ServedRowTest<Row, 6501> {};

TEST_P(OutputClassTest, ACompletionFormReachesTheDeviceAndARefusalCompletesInsideTheCall) {
	const Row &row = GetParam();
	object_ = row.create();
	openRemote(*object_);
	EXPECT_EQ(object_->getChannelClass(), row.cls);

	Completions done;
	row.set(*object_, done.handler());
	ASSERT_TRUE(eventually([&] { return done.size() == 1; }));
	EXPECT_TRUE(pair_->device().waitForPackets(row.setPacket, 1, 5000));
	{
		std::lock_guard<std::mutex> g(done.mu);
		EXPECT_EQ(done.codes[0], ErrorCode::success);
	}
	EXPECT_EQ(row.afterSet(*object_), row.afterSetExpected);

	// Refused by the library: completed on this thread before the call
	// returns.
	auto unattached = row.create();
	row.refused(*unattached, done.handler());
	ASSERT_EQ(done.size(), 2U);
	std::lock_guard<std::mutex> g(done.mu);
	EXPECT_EQ(done.codes[1], row.refusedCode);
	EXPECT_EQ(done.threads[1], std::this_thread::get_id());
}

TEST_P(OutputClassTest, ACompletionInsideTheCallMayReleaseTheObjectAndCallItAgain) {
	const Row &row = GetParam();
	object_ = row.create();
	std::weak_ptr<Korvane> weak = object_;
	Completions done;
	// The refused completion runs inside the call: it starts another
	// request on the same object, then lets the test's reference go.
	row.refused(*object_, [&, h = done.handler()](ErrorCode c) {
		h(c);
		if (auto self = weak.lock())
			row.refused(*self, done.handler());
		object_.reset();
	});
	EXPECT_EQ(done.size(), 2U);
	EXPECT_TRUE(weak.expired());
}

TEST_P(OutputClassTest, ACompletionArrivingAfterTheObjectIsReleasedRunsOnce) {
	const Row &row = GetParam();
	object_ = row.create();
	openRemote(*object_);
	// A second object over the same open channel (as the Manager's factory
	// gives out) starts the request and goes at once; the channel stays
	// open through the first.
	auto second = ManagerBase::createRetainedTypedKorvane(object_->chandle());
	std::weak_ptr<Korvane> weak = second;
	Completions done;
	auto captured = std::make_shared<int>(0);
	std::weak_ptr<int> capture = captured;
	auto h = done.handler();
	row.set(*second, [h, captured](ErrorCode c) { h(c); });
	captured.reset();
	second.reset();
	EXPECT_TRUE(weak.expired());
	ASSERT_TRUE(eventually([&] { return done.size() == 1; }));
	{
		std::lock_guard<std::mutex> g(done.mu);
		EXPECT_EQ(done.codes[0], ErrorCode::success);
		EXPECT_NE(done.threads[0], std::this_thread::get_id());
	}
	EXPECT_TRUE(eventually([&] { return capture.expired(); }));
}

INSTANTIATE_TEST_SUITE_P(Classes, OutputClassTest, ::testing::ValuesIn(rows()),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
