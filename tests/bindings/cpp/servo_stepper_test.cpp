// The stepper and RC servo classes of the binding against channels served
// by the library's own device server on 127.0.0.1: one event per class as
// rows of one table, and the classes' own edge cases (position offset and
// rescaling, the control mode's velocity limits, the moving state inside
// the stopped and target-reached handlers, the servo's pulse-width mapping).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "binding_fixture.h"
#include "core/korvane.h"
#include "support/served_pair.h"

namespace {

using namespace korvane22;
using binding_test::as;
using binding_test::Seen;
using binding_test::thrownCode;
using korvane_test::eventually;

constexpr uint32_t kStepperUid = 120;
constexpr uint32_t kServoUid = 113;

// Six digits after the point, so that a tiny rounding error of the position mapping does not show
// in a compared text; num(36) is "36.000000".
std::string num(double v) { return std::to_string(v); }

// Holds one served channel for a test, and gives the fixtures below opening, reporting and the
// device itself without showing them the pair.
class ServedMotion {
  public:
	// Only builds the pair. start() has to succeed before a channel is opened or a report sent.
	explicit ServedMotion(uint32_t uid) : pair_(std::make_unique<korvane_test::ServedPair>(uid, kSerial)) {}
	testing::AssertionResult start() { return pair_->start(); }
	void openRemote(Korvane &k) { binding_test::openRemote(k, *pair_); }
	template <class... A>
	int report(uint32_t packet, const char *fmt, A... args) {
		// The arguments are passed on with the types the caller gave them, so these must agree
		// with the format: "%l" needs an int64_t, "%g" a double.
		return pair_->device().injectEvent(pair_->servedIndex(), packet, fmt, args...);
	}
	korvane_test::FakeDevice &device() { return pair_->device(); }

	static constexpr int kSerial = 6601;

  private:
	std::unique_ptr<korvane_test::ServedPair> pair_;
};

// The functions of a row are used in the order create, listen, inject, with the open between the
// last two.
struct EventRow {
	const char *name;
	uint32_t uid;
	std::function<std::shared_ptr<Korvane>()> create;
	std::function<void(Korvane &, Seen &)> listen;
	std::function<int(ServedMotion &)> inject;
	std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the raw bytes of the struct. It must stay in the namespace of EventRow.
void PrintTo(const EventRow &row, std::ostream *os) { *os << row.name; }

std::vector<EventRow> eventRows() {
	return {
	    {"StepperPositionChange", kStepperUid, [] { return Stepper::create(); },
	        [](Korvane &k, Seen &s) {
		        // With no offset or rescale factor set, -1250 steps arrive as position -1250.
		        as<Stepper>(k).positionChange.addHandler([&s](Stepper &, const double &p) { s.add(num(p)); });
	        },
	        [](ServedMotion &m) { return m.report(BP_POSITIONCHANGE, "%l", static_cast<int64_t>(-1250)); }, num(-1250)},
	    {"StepperVelocityChange", kStepperUid, [] { return Stepper::create(); },
	        [](Korvane &k, Seen &s) {
		        as<Stepper>(k).velocityChange.addHandler([&s](Stepper &, const double &v) { s.add(num(v)); });
	        },
	        [](ServedMotion &m) { return m.report(BP_VELOCITYCHANGE, "%g", 12.5); }, num(12.5)},
	    {"StepperStopped", kStepperUid, [] { return Stepper::create(); },
	        [](Korvane &k, Seen &s) {
		        // This event has no value, so the text records whether the sender is the very
		        // object the handler was added to.
		        as<Stepper>(k).stopped.addHandler(
		            [&s, &k](Stepper &sender) { s.add(&sender == &k ? "stopped" : "another sender"); });
	        },
	        [](ServedMotion &m) { return m.report(BP_STOPPED, ""); }, "stopped"},
	    // The default mapping: pulse widths 550 to 2450 for positions 0 to 180.
	    {"RCServoPositionChange", kServoUid, [] { return RCServo::create(); },
	        [](Korvane &k, Seen &s) {
		        // 1500 is the middle of the default range: (1500 - 550) / 1900 x 180 = 90.
		        as<RCServo>(k).positionChange.addHandler([&s](RCServo &, const double &p) { s.add(num(p)); });
	        },
	        [](ServedMotion &m) { return m.report(BP_POSITIONCHANGE, "%g", 1500.0); }, num(90)},
	    {"RCServoTargetPositionReached", kServoUid, [] { return RCServo::create(); },
	        [](Korvane &k, Seen &s) {
		        // 550 is the lower end of the pulse widths and so gives position 0.
		        as<RCServo>(k).targetPositionReached.addHandler([&s](RCServo &, const double &p) { s.add(num(p)); });
	        },
	        [](ServedMotion &m) { return m.report(BP_TARGETPOSITIONREACHED, "%g", 550.0); }, num(0)},
	    {"RCServoVelocityChange", kServoUid, [] { return RCServo::create(); },
	        [](Korvane &k, Seen &s) {
		        // A velocity is scaled without the 550 offset: 190 / 1900 x 180 = 18.
		        as<RCServo>(k).velocityChange.addHandler([&s](RCServo &, const double &v) { s.add(num(v)); });
	        },
	        // 1900 microseconds of pulse width span 180 positions.
	        [](ServedMotion &m) { return m.report(BP_VELOCITYCHANGE, "%g", 190.0); }, num(18)},
	};
}

// Starts a fresh server for each row, with the device id taken from the row.
class MotionEventTest : public ::testing::TestWithParam<EventRow> {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void SetUp() override {
		served_ = std::make_unique<ServedMotion>(GetParam().uid);
		ASSERT_TRUE(served_->start());
	}
	void TearDown() override {
		// The channel is released while its server still runs, then the server goes.
		object_.reset();
		served_.reset();
	}
	std::unique_ptr<ServedMotion> served_;
	std::shared_ptr<Korvane> object_;
};

TEST_P(MotionEventTest, TheDevicesReportRaisesTheEventWithItsValue) {
	const EventRow &row = GetParam();
	object_ = row.create();
	Seen seen;
	// Listening starts before the open, so an event raised during the open would be recorded too
	// and fail the comparison of the whole list below.
	row.listen(*object_, seen);
	served_->openRemote(*object_);
	ASSERT_EQ(row.inject(*served_), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return seen.size() >= 1; }));
	// Compares the complete list, not just its last entry: a second text seen by now is a failure.
	EXPECT_EQ(seen.list(), std::vector<std::string>{row.expected});
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Classes, MotionEventTest, ::testing::ValuesIn(eventRows()),
    [](const ::testing::TestParamInfo<EventRow> &info) { return std::string(info.param.name); });

// Each test starts with an open stepper for which no position has been reported yet, and with an
// empty list of seen positions.
class StepperTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void SetUp() override {
		served_ = std::make_unique<ServedMotion>(kStepperUid);
		ASSERT_TRUE(served_->start());
		stepper_ = Stepper::create();
		stepper_->positionChange.addHandler([this](Stepper &, const double &p) { positions_.add(num(p)); });
		served_->openRemote(*stepper_);
	}
	void TearDown() override {
		// The handler writes into positions_, a member declared after stepper_ and so destroyed
		// before it. Releasing the stepper here ends that use while the list still exists.
		stepper_.reset();
		served_.reset();
	}
	// The device reports a raw position, and the event has arrived.
	void reportPosition(int64_t raw) {
		// Taken before the report, so that the wait ends on exactly one new event. The ASSERT
		// macros return from the function they stand in, which is why this helper returns void.
		const size_t before = positions_.size();
		ASSERT_EQ(served_->report(BP_POSITIONCHANGE, "%l", raw), EKORVANE_OK);
		ASSERT_TRUE(eventually([&] { return positions_.size() == before + 1; }));
	}
	std::unique_ptr<ServedMotion> served_;
	std::shared_ptr<Stepper> stepper_;
	Seen positions_;
};

TEST_F(StepperTest, ThePositionIsUnknownUntilTheDeviceReportsOne) {
	EXPECT_EQ(thrownCode([&] { (void)stepper_->getPosition(); }), ErrorCode::unknownValue);
	reportPosition(42);
	EXPECT_EQ(stepper_->getPosition(), 42);
}

TEST_F(StepperTest, APositionOffsetShiftsEveryPositionAtOnceWithoutARequestOrEvent) {
	reportPosition(10);
	const double minBefore = stepper_->getMinPosition();
	const double maxBefore = stepper_->getMaxPosition();
	const double targetBefore = stepper_->getTargetPosition();
	// Counted after the getters above and right before the offset, so the comparison below covers
	// the offset call alone.
	const size_t packetsBefore = served_->device().packets().size();

	stepper_->addPositionOffset(100);

	EXPECT_EQ(stepper_->getPosition(), 110);
	EXPECT_EQ(stepper_->getTargetPosition(), targetBefore + 100);
	EXPECT_EQ(stepper_->getMinPosition(), minBefore + 100);
	EXPECT_EQ(stepper_->getMaxPosition(), maxBefore + 100);
	EXPECT_EQ(served_->device().packets().size(), packetsBefore);
	// The one event is that of reportPosition(10); the jump from 10 to 110 raised none.
	EXPECT_EQ(positions_.size(), 1U);
}

TEST_F(StepperTest, TheRescaleFactorScalesPositionsAndEventsAndZeroIsRefused) {
	stepper_->addPositionOffset(20);
	stepper_->setRescaleFactor(0.5);
	// (200 + 20) x 0.5 = 110.
	reportPosition(200);
	// (steps + offset) x factor, in the event and the getter alike.
	EXPECT_EQ(positions_.list().back(), num(110));
	EXPECT_EQ(stepper_->getPosition(), 110);

	EXPECT_EQ(thrownCode([&] { stepper_->setRescaleFactor(0); }), ErrorCode::invalidArgument);
	// The refused zero leaves the earlier factor in force.
	EXPECT_EQ(stepper_->getRescaleFactor(), 0.5);
}

TEST_F(StepperTest, TheControlModeSetsTheMinimumVelocityLimit) {
	stepper_->setControlMode(StepperControlMode::run);
	EXPECT_EQ(stepper_->getControlMode(), StepperControlMode::run);
	// In run mode the velocity may be negative, so the lower limit mirrors the upper one; in step
	// mode it is 0.
	EXPECT_EQ(stepper_->getMinVelocityLimit(), -stepper_->getMaxVelocityLimit());
	stepper_->setControlMode(StepperControlMode::step);
	EXPECT_EQ(stepper_->getMinVelocityLimit(), 0);
}

TEST_F(StepperTest, TheMotorIsNoLongerMovingInsideTheStoppedHandler) {
	Seen moving;
	// Asks for the state from within the handler: "still" proves that the state is updated before
	// the handlers are called, not after.
	stepper_->stopped.addHandler([&moving](Stepper &s) { moving.add(s.getIsMoving() ? "moving" : "still"); });
	stepper_->setEngaged(true);
	stepper_->setTargetPosition(500);
	EXPECT_EQ(stepper_->getTargetPosition(), 500);
	// Makes sure that the motor counts as moving first; otherwise "still" in the handler would
	// prove nothing.
	EXPECT_TRUE(stepper_->getIsMoving());
	ASSERT_EQ(served_->report(BP_STOPPED, ""), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return moving.size() == 1; }));
	EXPECT_EQ(moving.list(), std::vector<std::string>{"still"});
}

TEST_F(StepperTest, ASetterOutsideItsLimitsIsRefusedByTheLibrary) {
	// The bad values are derived from the limits the channel itself reports, twice the largest
	// velocity and half the smallest acceleration, so the test does not depend on the board's
	// numbers.
	EXPECT_EQ(thrownCode([&] { stepper_->setVelocityLimit(stepper_->getMaxVelocityLimit() * 2); }),
	    ErrorCode::invalidArgument);
	EXPECT_EQ(
	    thrownCode([&] { stepper_->setAcceleration(stepper_->getMinAcceleration() / 2); }), ErrorCode::invalidArgument);
	// This board has no holding current limit.
	EXPECT_EQ(thrownCode([&] { (void)stepper_->getHoldingCurrentLimit(); }), ErrorCode::unsupported);
}

// The servo's counterpart of StepperTest: the position handler is in place before the open, and
// the tests begin with the default pulse widths and position range.
class RCServoTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	void SetUp() override {
		served_ = std::make_unique<ServedMotion>(kServoUid);
		ASSERT_TRUE(served_->start());
		servo_ = RCServo::create();
		servo_->positionChange.addHandler([this](RCServo &, const double &p) { positions_.add(num(p)); });
		served_->openRemote(*servo_);
	}
	void TearDown() override {
		// As with the stepper, the servo is released first: its handler writes into positions_ and
		// its channel is served by served_.
		servo_.reset();
		served_.reset();
	}
	void reportPulseWidth(double pw) {
		// As in the stepper's helper, waits for one event more than there were before the report.
		const size_t before = positions_.size();
		ASSERT_EQ(served_->report(BP_POSITIONCHANGE, "%g", pw), EKORVANE_OK);
		ASSERT_TRUE(eventually([&] { return positions_.size() == before + 1; }));
	}
	std::unique_ptr<ServedMotion> served_;
	std::shared_ptr<RCServo> servo_;
	Seen positions_;
};

TEST_F(RCServoTest, PositionsMapLinearlyOntoThePulseWidthRange) {
	servo_->setMinPulseWidth(600);
	servo_->setMaxPulseWidth(2400);
	EXPECT_EQ(servo_->getMinPulseWidth(), 600);
	EXPECT_EQ(servo_->getMaxPulseWidth(), 2400);
	servo_->setTargetPosition(90);
	EXPECT_EQ(servo_->getTargetPosition(), 90);
	// (960 - 600) / (2400 - 600) x 180 = 36.
	reportPulseWidth(960);
	EXPECT_EQ(positions_.list().back(), num(36));
	// The getter's double is compared with a tolerance of a few units in the last place, since the
	// division may round.
	EXPECT_DOUBLE_EQ(servo_->getPosition(), 36);
	// At or below the minimum pulse width: the minimum position.
	reportPulseWidth(500);
	EXPECT_EQ(positions_.list().back(), num(0));
}

TEST_F(RCServoTest, ThePositionRangeChangesOnlyTheMappingAndMayRunBackwards) {
	const size_t packetsBefore = served_->device().packets().size();
	// For a moment both ends of the range are 180, and the setter accepts that.
	servo_->setMinPosition(180);
	servo_->setMaxPosition(0);
	EXPECT_EQ(served_->device().packets().size(), packetsBefore);
	// The minimum pulse width still stands for the minimum position.
	reportPulseWidth(550);
	// 550 is the smallest pulse width and the minimum position is now 180, so the device's lowest
	// report gives the largest number.
	EXPECT_EQ(positions_.list().back(), num(180));
	EXPECT_EQ(servo_->getPosition(), 180);
}

TEST_F(RCServoTest, TheServoIsNoLongerMovingInsideTheTargetReachedHandler) {
	Seen reached;
	// Position and state go into one text, so a single comparison covers the mapping and the
	// moment at which the state changes.
	servo_->targetPositionReached.addHandler(
	    [&reached](RCServo &s, const double &p) { reached.add(num(p) + (s.getIsMoving() ? " moving" : " still")); });
	servo_->setEngaged(true);
	servo_->setTargetPosition(45);
	EXPECT_TRUE(servo_->getIsMoving());
	// 45 of 180 positions over 550 to 2450 microseconds.
	ASSERT_EQ(served_->report(BP_TARGETPOSITIONREACHED, "%g", 1025.0), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return reached.size() == 1; }));
	EXPECT_EQ(reached.list(), std::vector<std::string>{num(45) + " still"});
}

TEST_F(RCServoTest, APulseWidthOutsideItsLimitsIsRefusedByTheLibrary) {
	EXPECT_EQ(
	    thrownCode([&] { servo_->setMinPulseWidth(servo_->getMinPulseWidthLimit() - 1); }), ErrorCode::invalidArgument);
	EXPECT_EQ(
	    thrownCode([&] { servo_->setMaxPulseWidth(servo_->getMaxPulseWidthLimit() + 1); }), ErrorCode::invalidArgument);
	Seen done;
	// With a callback the setter does not throw: the refusal of 181, one above the maximum
	// position of 180, arrives as the callback's error code, so the test waits for it.
	servo_->setTargetPosition(181, [&done](ErrorCode c) { done.add(std::to_string(rawValue(c))); });
	ASSERT_TRUE(eventually([&] { return done.size() == 1; }));
	EXPECT_EQ(done.list(), std::vector<std::string>{std::to_string(rawValue(ErrorCode::invalidArgument))});
}

// The Manager's factory wraps a channel of these classes (and of the LCD,
// generated alike, and the IR and RFID classes written by hand) in its own
// class.
template <class X>
bool factoryGives() {
	// Returns whether the factory, given nothing but the C handle, picks the class X again.
	KorvaneHandle handle = nullptr;
	{
		auto made = X::create();
		handle = made->chandle();
		// The extra reference keeps the handle valid once made is destroyed at the end of this
		// block, so the factory below cannot lean on the first wrapper.
		EXPECT_EQ(Korvane_retain(handle), EKORVANE_OK);
	}
	auto object = ManagerBase::createRetainedTypedKorvane(handle);
	// Gives back the reference taken above, now that the factory has made its own object.
	EXPECT_EQ(Korvane_release(&handle), EKORVANE_OK);
	// False for an object of another class and for a null one alike.
	return std::dynamic_pointer_cast<X>(object) != nullptr;
}

TEST(MotionFactory, TheFactoryGivesTheStepperRCServoLCDIRAndRFIDClasses) {
	// A plain TEST has no fixture to do this, so the library is initialized here.
	Korvane22Initialize();
	EXPECT_TRUE(factoryGives<Stepper>());
	EXPECT_TRUE(factoryGives<RCServo>());
	EXPECT_TRUE(factoryGives<LCD>());
	EXPECT_TRUE(factoryGives<IR>());
	EXPECT_TRUE(factoryGives<RFID>());
}

} // namespace
