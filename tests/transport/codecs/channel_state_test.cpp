// The class's last values reach the motor and stepper codecs: reports go
// through the receive step to real DC motor and stepper channels (on fake
// devices of the QZ643 and QZ674 rows), and what each class then caches
// decides what the codec raises for the next report.
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <chrono>

#include "core/channel.h"
#include "korvane22/dcmotor.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/stepper.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "transport/codec_harness.h"
#include "transport/codecs/codec.h"
#include "transport/codecs/shell.h"

extern const HubPortCodec tarnCodec_QZ643;
extern const HubPortCodec tarnCodec_QZ674;

namespace {

using korvane_test::Bytes;

class CodecChannelState : public ::testing::Test {
  protected:
	void SetUp() override { Korvane_resetLibrary(); }
	void TearDown() override { Korvane_resetLibrary(); }
};

// A device packet for the channel's slot: header, then data.
Bytes framed(const KorvaneChannel *ch, const Bytes &data) {
	const int slot = ch->uniqueIndex;
	Bytes out;
	if (slot == 0) {
		out.push_back(static_cast<uint8_t>(data.size()));
	} else {
		out.push_back(static_cast<uint8_t>((data.size() + 1) | 0x40));
		out.push_back(static_cast<uint8_t>(slot));
	}
	out.insert(out.end(), data.begin(), data.end());
	return out;
}

// Sends a report until `established` holds (each try waits a while for
// it): the state the counts below start from is then known to be the
// class's, whatever happened to reports while the attach was settling.
template <class Established>
bool establish(const HubPortCodec &codec, korvane_test::FakeDevice &dev, const Bytes &packet, Established established) {
	for (int tries = 0; tries < 10; tries++) {
		EXPECT_EQ(hubPortReceive(&codec, dev.device(), packet.data(), packet.size()), 0);
		if (korvane_test::eventually(established, std::chrono::milliseconds(500)))
			return true;
	}
	return false;
}

struct MotorSeen {
	std::atomic<int> braking{0};
	std::atomic<int> velocity{0};
};

void onBraking(KorvaneDCMotorHandle, void *ctx, double) { static_cast<MotorSeen *>(ctx)->braking++; }
void onVelocity(KorvaneDCMotorHandle, void *ctx, double) { static_cast<MotorSeen *>(ctx)->velocity++; }

// The same status twice: the braking strength the class took from the
// first is not raised again by the second.
TEST_F(CodecChannelState, UnchangedBrakingStrengthIsNotRaisedAgain) {
	constexpr int kSerial = 64301;
	korvane_test::FakeDevice dev(95, kSerial); // QZ643
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_DCMOTOR, kSerial, 0);
	ASSERT_NE(ch, nullptr);
	ASSERT_EQ(ch->UCD->uid, 187u);
	MotorSeen seen;
	ASSERT_EQ(KorvaneDCMotor_setOnBrakingStrengthChangeHandler(ch, onBraking, &seen), 0);
	ASSERT_EQ(KorvaneDCMotor_setOnVelocityUpdateHandler(ch, onVelocity, &seen), 0);

	// The class first holds braking 0 (duty 470/940, braking 0).
	const Bytes unbraked = framed(ch, {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x00, 0x00});
	ASSERT_TRUE(establish(tarnCodec_QZ643, dev, unbraked,
	    [&] { return seen.velocity.load() > 0 && KorvaneDCMotor_getLastBrakingStrength(ch) == 0.0; }));
	const int braking0 = seen.braking.load(), velocity0 = seen.velocity.load();

	// Duty 470/940, braking 940/940: a new braking strength.
	const Bytes status = framed(ch, {0x60, 0x00, 0x00, 0x01, 0xD6, 0x00, 0x00, 0x03, 0xAC});
	EXPECT_EQ(hubPortReceive(&tarnCodec_QZ643, dev.device(), status.data(), status.size()), 0);
	ASSERT_TRUE(korvane_test::eventually([&] { return seen.velocity.load() == velocity0 + 1; }));
	EXPECT_EQ(seen.braking.load(), braking0 + 1);
	EXPECT_DOUBLE_EQ(KorvaneDCMotor_getLastBrakingStrength(ch), 1.0);

	// The same again: the class already holds it.
	EXPECT_EQ(hubPortReceive(&tarnCodec_QZ643, dev.device(), status.data(), status.size()), 0);
	ASSERT_TRUE(korvane_test::eventually([&] { return seen.velocity.load() == velocity0 + 2; }));
	EXPECT_EQ(seen.braking.load(), braking0 + 1) << "the second status raised the same braking strength again";

	korvane_test::closeChannel(&ch);
	dev.detach();
}

struct StepperSeen {
	std::atomic<int> stopped{0};
	std::atomic<int> velocity{0};
};

void onStopped(KorvaneStepperHandle, void *ctx) { static_cast<StepperSeen *>(ctx)->stopped++; }
void onStepperVelocity(KorvaneStepperHandle, void *ctx, double) { static_cast<StepperSeen *>(ctx)->velocity++; }

// A stop indication ends a motion only while the class holds the motor
// moving: not before any move is known, once after a move, and not again
// on the next packet.
TEST_F(CodecChannelState, StopIndicationEndsAMotionOnce) {
	constexpr int kSerial = 67401;
	korvane_test::FakeDevice dev(122, kSerial); // QZ674
	ASSERT_EQ(dev.attach(), 0);
	KorvaneChannel *ch = korvane_test::openChannel(KORVCHCLASS_STEPPER, kSerial, 0);
	ASSERT_NE(ch, nullptr);
	ASSERT_EQ(ch->UCD->uid, 227u);
	StepperSeen seen;
	ASSERT_EQ(KorvaneStepper_setOnStoppedHandler(ch, onStopped, &seen), 0);
	ASSERT_EQ(KorvaneStepper_setOnVelocityChangeHandler(ch, onStepperVelocity, &seen), 0);

	// At position 0, velocity 0, stop indicated.
	const Bytes atRest = framed(ch, {0x7B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
	ASSERT_TRUE(establish(tarnCodec_QZ674, dev, atRest, [&] { return seen.velocity.load() > 0; }));
	int velocity = seen.velocity.load();
	auto deliver = [&] {
		EXPECT_EQ(hubPortReceive(&tarnCodec_QZ674, dev.device(), atRest.data(), atRest.size()), 0);
		velocity++;
		return korvane_test::eventually([&] { return seen.velocity.load() == velocity; });
	};
	// Events of one channel arrive in order: a stopped event of one packet
	// would be in before the next packet's velocity.
	ASSERT_TRUE(deliver());
	EXPECT_EQ(seen.stopped.load(), 0) << "the moving state was not known yet";

	ASSERT_EQ(KorvaneStepper_setEngaged(ch, 1), 0);
	ASSERT_EQ(KorvaneStepper_setVelocityLimit(ch, 1000), 0);
	ASSERT_EQ(KorvaneStepper_setTargetPosition(ch, 500), 0);
	int moving = 0;
	ASSERT_EQ(KorvaneStepper_getIsMoving(ch, &moving), 0);
	ASSERT_EQ(moving, 1);

	ASSERT_TRUE(deliver());
	ASSERT_TRUE(korvane_test::eventually([&] { return seen.stopped.load() == 1; }));
	ASSERT_TRUE(deliver());
	ASSERT_TRUE(deliver());
	EXPECT_EQ(seen.stopped.load(), 1) << "a motor already stopped was stopped again";

	korvane_test::closeChannel(&ch);
	dev.detach();
}

} // namespace
