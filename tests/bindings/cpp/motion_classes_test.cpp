// The motor, power guard and hub channel classes of the binding against
// channels served by the library's own device server on 127.0.0.1: per
// class one getter, one setter, one event and one refusal, as rows of one
// table; then the values the binding passes through to the C classes
// (bools, the hub's port, positions under an offset and a rescale factor).
#include <gtest/gtest.h>

#include <cstdint>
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
using binding_test::throwsKorvaneError;
using korvane_test::eventually;

// Both sides of a row's comparison go through this, so numbers are compared as text with six
// decimals: 0.375 becomes "0.375000", and a difference beyond the sixth decimal does not show.
std::string num(double v) { return std::to_string(v); }

using binding_test::Inject;

// A device report of one number.
Inject value(uint32_t packet, double v) {
	// The packet and the value are captured by copy, because the table keeps this function long
	// after value() has returned.
	return [packet, v](korvane_test::FakeDevice &dev, int index) { return dev.injectEvent(index, packet, "%g", v); };
}

// A device report of one position count.
Inject count(int64_t v) {
	// The cast gives the variadic argument one fixed type, whatever int64_t is on the platform.
	return [v](korvane_test::FakeDevice &dev, int index) {
		return dev.injectEvent(index, BP_POSITIONCHANGE, "%l", static_cast<long long>(v));
	};
}

using Row = binding_test::ClassRow;

// An event of one double of class X.
template <class X, class B>
std::function<void(Korvane &, Seen &)> listenTo(Event<X, double> B::*event) {
	// X is deduced from the event's sender type and B from the class that declares the event, so
	// an event of DCMotorBase is reached through a DCMotor. The handler holds the Seen by
	// reference, so the Seen must stay alive while the handler can still be called.
	return
	    [event](Korvane &k, Seen &s) { (as<X>(k).*event).addHandler([&s](X &, const double &v) { s.add(num(v)); }); };
}

// The entries are filled by position, so a field added to ClassRow in the middle shifts all the
// rows. Each row's last function is called twice: on an attached channel it must give the code
// beside it, and on an object not yet opened it must give notAttached. A call refused for its
// argument before the attachment is looked at would not fit: setPortPower(-1) gives notAttached
// first and invalidArgument once attached. Where a row has no read-back or event, nullptr and an
// empty text take the place.
const std::vector<Row> &rows() {
	static const std::vector<Row> k = {
	    {"DCMotor", 111, ChannelClass::DCMotor, [] { return DCMotor::create(); },
	        [](Korvane &k) { return num(as<DCMotor>(k).getMaxAcceleration()); }, num(12.45),
	        [](Korvane &k) { as<DCMotor>(k).setTargetVelocity(-0.5); }, BP_SETDUTYCYCLE,
	        [](Korvane &k) { return num(as<DCMotor>(k).getTargetVelocity()); }, num(-0.5),
	        listenTo(&DCMotorBase::velocityUpdate), value(BP_DUTYCYCLECHANGE, 0.375), num(0.375),
	        // This board has no back-EMF sensing.
	        [](Korvane &k) { (void)as<DCMotor>(k).getBackEMF(); }, ErrorCode::unsupported},
	    {"BLDCMotor", 190, ChannelClass::BLDCMotor, [] { return BLDCMotor::create(); },
	        [](Korvane &k) { return num(as<BLDCMotor>(k).getMaxStallVelocity()); }, num(2000),
	        [](Korvane &k) { as<BLDCMotor>(k).setAcceleration(2.5); }, BP_SETACCELERATION,
	        [](Korvane &k) { return num(as<BLDCMotor>(k).getAcceleration()); }, num(2.5),
	        listenTo(&BLDCMotorBase::positionChange), count(-40), num(-40),
	        [](Korvane &k) { as<BLDCMotor>(k).setRescaleFactor(0); }, ErrorCode::invalidArgument},
	    {"MotorPositionController", 186, ChannelClass::motorPositionController,
	        [] { return MotorPositionController::create(); },
	        [](Korvane &k) { return num(as<MotorPositionController>(k).getKp()); }, num(2000),
	        [](Korvane &k) { as<MotorPositionController>(k).setEngaged(true); }, BP_SETENGAGED,
	        [](Korvane &k) { return std::string(as<MotorPositionController>(k).getEngaged() ? "on" : "off"); }, "on",
	        listenTo(&MotorPositionControllerBase::dutyCycleUpdate), value(BP_DUTYCYCLECHANGE, 0.25), num(0.25),
	        // No position report yet.
	        [](Korvane &k) { (void)as<MotorPositionController>(k).getPosition(); }, ErrorCode::unknownValue},
	    {"PowerGuard", 223, ChannelClass::powerGuard, [] { return PowerGuard::create(); },
	        [](Korvane &k) { return num(rawValue(as<PowerGuard>(k).getFanMode())); }, num(rawValue(FanMode::auto_)),
	        [](Korvane &k) { as<PowerGuard>(k).setPowerEnabled(true); }, BP_SETENABLED,
	        [](Korvane &k) { return std::string(as<PowerGuard>(k).getPowerEnabled() ? "on" : "off"); }, "on", nullptr,
	        nullptr, "",
	        // Above the maximum over-voltage (33 V).
	        [](Korvane &k) { as<PowerGuard>(k).setOverVoltage(33.5); }, ErrorCode::invalidArgument},
	    {"Hub", 244, ChannelClass::hub, [] { return Hub::create(); },
	        [](Korvane &k) { return num(static_cast<double>(k.getHubPortCount())); }, num(6),
	        [](Korvane &k) { as<Hub>(k).setPortPower(5, false); }, BP_SETPORTPOWER, nullptr, "", nullptr, nullptr, "",
	        // The C class's check: no negative port.
	        [](Korvane &k) { as<Hub>(k).setPortPower(-1, true); }, ErrorCode::invalidArgument},
	};
	return k;
}

// Both helpers dereference pair_, so a test has to serve a definition before it opens an object or
// reports.
class ServedClassFixture {
  protected:
	// Points an object at the served channel and opens it remotely.
	void openRemote(Korvane &k) { binding_test::openRemote(k, *pair_); }
	// The device reports on the served channel.
	int report(const Inject &inject) { return inject(pair_->device(), pair_->servedIndex()); }

	static constexpr int kSerial = 6601;
	std::unique_ptr<korvane_test::ServedPair> pair_;
	// Declared after pair_, so it is destroyed first and lets its channel go while the server
	// still exists.
	std::shared_ptr<Korvane> object_;
};

class MotionClassTest : public binding_test::ClassRowTest<6601> {};

TEST_P(MotionClassTest, GetterSetterEventAndRefusalReachTheServedChannel) { checkRow(); }

TEST_P(MotionClassTest, TheFactoryGivesTheClass) {
	const Row &row = GetParam();
	object_ = binding_test::madeByTheFactory(row.create());
	ASSERT_NE(object_, nullptr);
	EXPECT_EQ(object_->getChannelClass(), row.cls);
	// Its own methods are reachable: the refusal of a channel that is not
	// attached yet.
	EXPECT_EQ(thrownCode([&] { row.refused(*object_); }), ErrorCode::notAttached);
	// The refusal above must leave the object usable: the same object is now opened and has to
	// answer its getter.
	openRemote(*object_);
	EXPECT_EQ(row.get(*object_), row.getExpected);
}

// ValuesIn copies the rows, so GetParam() refers to gtest's copy and not to the static table.
INSTANTIATE_TEST_SUITE_P(Classes, MotionClassTest, ::testing::ValuesIn(rows()), binding_test::classRowName);

// One served channel of a given definition per test.
class ServedMotionTest : public ::testing::Test, protected ServedClassFixture {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	// Returns void because ASSERT_TRUE can only stand in a function without a result; opened(),
	// which has one, calls it for that reason.
	void serve(uint32_t uid) {
		pair_ = std::make_unique<korvane_test::ServedPair>(uid, kSerial);
		ASSERT_TRUE(pair_->start());
	}
	void TearDown() override {
		// The object goes before the pair, so the channel is released while its server is still
		// running. The test body's own pointers are gone by now, which leaves this reference to be
		// dropped.
		object_.reset();
		pair_.reset();
	}
	// Serves the definition, then makes and opens an X on it. The returned pointer and object_
	// share one object, so it lives until TearDown().
	template <class X>
	std::shared_ptr<X> opened(uint32_t uid) {
		serve(uid);
		auto x = X::create();
		object_ = x;
		openRemote(*x);
		return x;
	}
};

TEST_F(ServedMotionTest, ADCMotorTargetOutsideTheVelocityRangeIsRefusedAndTheTargetKept) {
	auto m = opened<DCMotor>(111);
	m->setTargetVelocity(0.25);
	// The target is built from the board's own maximum, so it stays out of range whatever that
	// maximum is. The 0.25 accepted before must survive the refusal.
	EXPECT_TRUE(throwsKorvaneError(
	    [&] { m->setTargetVelocity(m->getMaxVelocity() + 0.5); }, ErrorCode::invalidArgument, "Invalid Argument"));
	EXPECT_EQ(m->getTargetVelocity(), 0.25);
	// A board without a fan: only the fan mode is unsupported.
	EXPECT_EQ(thrownCode([&] { (void)m->getFanMode(); }), ErrorCode::unsupported);
	EXPECT_EQ(m->getMinVelocity(), 0);
}

TEST_F(ServedMotionTest, ADCMotorVelocityHandlerAddedBeforeTheOpenHearsTheKnownVelocityAtAttach) {
	serve(111);
	auto m = DCMotor::create();
	object_ = m;
	EXPECT_EQ(thrownCode([&] { (void)m->getVelocity(); }), ErrorCode::notAttached);
	Seen seen;
	m->velocityUpdate.addHandler([&seen](DCMotor &, const double &v) { seen.add(num(v)); });
	openRemote(*m);
	// Nothing is injected here, so the 0 can only come from what is known when the channel
	// attaches.
	EXPECT_TRUE(eventually([&] { return seen.has(num(0)); })) << "seen: " << seen.joined();
}

TEST_F(ServedMotionTest, BackEMFSensingPassesAsABool) {
	// Definition 111 refuses getBackEMF() as unsupported; this one has the sensing, so the same
	// getter ends in unknownValue below.
	auto m = opened<DCMotor>(125);
	EXPECT_FALSE(m->getBackEMFSensingState());
	m->setBackEMFSensingState(true);
	EXPECT_TRUE(m->getBackEMFSensingState());
	m->setBackEMFSensingState(false);
	EXPECT_FALSE(m->getBackEMFSensingState());
	// No reading yet.
	EXPECT_EQ(thrownCode([&] { (void)m->getBackEMF(); }), ErrorCode::unknownValue);
}

TEST_F(ServedMotionTest, BLDCPositionsFollowTheOffsetAndTheRescaleFactor) {
	auto m = opened<BLDCMotor>(190);
	Seen seen;
	m->positionChange.addHandler([&seen](BLDCMotor &, const double &v) { seen.add(num(v)); });
	// No position event at attach.
	EXPECT_EQ(seen.size(), 0U);
	const double position = m->getPosition();
	const double minPosition = m->getMinPosition();
	const double maxPosition = m->getMaxPosition();
	// Forgets the packets of the opening, so the check for no packets below covers the offset
	// alone: it is kept on the client's side and never sent.
	pair_->device().clearPackets();
	m->addPositionOffset(100);
	EXPECT_EQ(m->getPosition(), position + 100);
	EXPECT_EQ(m->getMinPosition(), minPosition + 100);
	EXPECT_EQ(m->getMaxPosition(), maxPosition + 100);
	EXPECT_TRUE(pair_->device().packets().empty());

	// A position reads as (count + offset) * factor, so the offset of 100 is scaled along with the
	// count.
	m->setRescaleFactor(0.5);
	EXPECT_EQ(m->getRescaleFactor(), 0.5);
	EXPECT_EQ(m->getPosition(), (position + 100) * 0.5);
	// Velocities take the factor too: the value read at 0.5 is half of what the same channel gives
	// at 1.
	const double stall = m->getStallVelocity();
	m->setRescaleFactor(1);
	EXPECT_EQ(m->getStallVelocity(), stall * 2);
	// Back to 0.5 before the next offset, which is given in rescaled units and divided by the
	// factor in force. The 3 counts it makes join the earlier 100, hence 103 below.
	m->setRescaleFactor(0.5);
	// 1.25 / 0.5 = 2.5 counts, rounded half away from zero: 3.
	m->addPositionOffset(1.25);
	EXPECT_EQ(m->getPosition(), (position + 103) * 0.5);
	EXPECT_TRUE(throwsKorvaneError([&] { m->setRescaleFactor(0); }, ErrorCode::invalidArgument, "Invalid Argument"));
	EXPECT_EQ(m->getRescaleFactor(), 0.5);
	EXPECT_EQ(seen.size(), 0U);

	// Count 7 must arrive as (7 + 103) * 0.5 = 55, so events are converted just as the getter's
	// value is.
	ASSERT_EQ(report(count(7)), EKORVANE_OK);
	EXPECT_TRUE(eventually([&] { return seen.has(num((7 + 103) * 0.5)); })) << "seen: " << seen.joined();
}

TEST_F(ServedMotionTest, APositionControllerConvertsTargetsAndDeadBandWithTheRescaleFactor) {
	auto m = opened<MotorPositionController>(186);
	// This controller has no position until the device reports one, and getPosition() would throw
	// unknownValue. The count 0 also makes the sums below plain.
	ASSERT_EQ(report(count(0)), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return thrownCode([&] { (void)m->getPosition(); }) == ErrorCode::success; }));
	m->addPositionOffset(100);
	EXPECT_EQ(m->getPosition(), 100);
	EXPECT_EQ(m->getTargetPosition(), 100);
	// Takes the offset back to 0, so the targets below depend on the factor alone.
	m->addPositionOffset(-100);

	m->setRescaleFactor(0.5);
	// 10.2 / 0.5 = 20.4: the count 20, read back as 10.
	m->setTargetPosition(10.2);
	EXPECT_EQ(m->getTargetPosition(), 10);
	m->setRescaleFactor(2);
	// 5 / 2 + 0.5 = 3 counts, read back as 6.
	m->setDeadBand(5);
	EXPECT_EQ(m->getDeadBand(), 6);
	EXPECT_EQ(thrownCode([&] { m->setRescaleFactor(0); }), ErrorCode::invalidArgument);
}

TEST_F(ServedMotionTest, AMotorStallDisengagesThePositionController) {
	auto m = opened<MotorPositionController>(186);
	Seen errors;
	// The code is stored as decimal text, which is why the wait below looks for std::to_string of
	// the C constant.
	m->error.addHandler(
	    [&errors](Korvane &, const Korvane::ErrorEventData &e) { errors.add(std::to_string(rawValue(e.code))); });
	m->setEngaged(true);
	EXPECT_TRUE(m->getEngaged());
	ASSERT_EQ(pair_->device().injectError(pair_->servedIndex(), EEKORVANE_MOTORSTALL, "stalled"), EKORVANE_OK);
	ASSERT_TRUE(eventually([&] { return errors.has(std::to_string(EEKORVANE_MOTORSTALL)); }));
	// Read once, without waiting: the engaged state must already be cleared when the error handler
	// runs.
	EXPECT_FALSE(m->getEngaged());
}

TEST_F(ServedMotionTest, APositionControllerWithoutFanOrEncoderModeRefusesOnlyThose) {
	auto m = opened<MotorPositionController>(189);
	EXPECT_EQ(thrownCode([&] { (void)m->getFanMode(); }), ErrorCode::unsupported);
	EXPECT_EQ(thrownCode([&] { (void)m->getIOMode(); }), ErrorCode::unsupported);
	EXPECT_EQ(thrownCode([&] { (void)m->getCurrentRegulatorGain(); }), ErrorCode::unsupported);
	// The limits still answer after three refusals, so a property the board lacks does not affect
	// the others.
	EXPECT_EQ(m->getMaxCurrentLimit(), 3.5);
	EXPECT_EQ(m->getMinVelocityLimit(), 0);
}

TEST_F(ServedMotionTest, AHubPortOutsideTheInt32RangeIsRefusedBeforeAnyCall) {
	auto h = Hub::create();
	object_ = h;
	EXPECT_TRUE(throwsKorvaneError([&] { h->setPortPower(1, true); }, ErrorCode::notAttached, "Device not Attached"));
	serve(244);
	openRemote(*h);
	pair_->device().clearPackets();
	// The low 32 bits of 2^32 are 0, so a plain narrowing would switch port 0. The range has to be
	// checked on the 64-bit value, before the C function is called.
	EXPECT_TRUE(throwsKorvaneError([&] { h->setPortPower(int64_t{1} << 32, true); }, ErrorCode::invalidArgument,
	    "port is outside the range of a 32-bit integer (-2147483648 to 2147483647)"));
	// Port 6 fits 32 bits but is one past the last of the hub's six ports, 0 to 5. This refusal
	// carries the library's own text, not the binding's range text.
	EXPECT_TRUE(throwsKorvaneError([&] { h->setPortPower(6, true); }, ErrorCode::invalidArgument, "Invalid Argument"));
	EXPECT_EQ(pair_->device().packetCount(BP_SETPORTPOWER), 0);
	// The lowest port is accepted and does send a packet, which shows that the count of 0 above
	// was not for want of a working channel.
	h->setPortPower(0, true);
	EXPECT_TRUE(pair_->device().waitForPackets(BP_SETPORTPOWER, 1, 5000));
}

} // namespace
