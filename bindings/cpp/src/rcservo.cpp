// RCServo's hand-written methods: the C functions the class's own C code
// exports (positions, velocities and accelerations on the application's
// position scale, and the target position's completion form). Each is one
// C call whose values pass unchanged.
#include "korvane22/rcservo.gen.hpp"

#include "classsupport.h"

namespace korvane22 {

namespace {

double readDouble(KorvaneReturnCode (*get)(KorvaneRCServoHandle, double *), KorvaneRCServoHandle ch) {
	double value = 0;
	detail::check(get(ch, &value));
	return value;
}

} // namespace

double RCServoBase::getAcceleration() const { return readDouble(&KorvaneRCServo_getAcceleration, ch()); }

double RCServoBase::getMinAcceleration() const { return readDouble(&KorvaneRCServo_getMinAcceleration, ch()); }

double RCServoBase::getMaxAcceleration() const { return readDouble(&KorvaneRCServo_getMaxAcceleration, ch()); }

double RCServoBase::getPosition() const { return readDouble(&KorvaneRCServo_getPosition, ch()); }

double RCServoBase::getTargetPosition() const { return readDouble(&KorvaneRCServo_getTargetPosition, ch()); }

void RCServoBase::setTargetPosition(double value, std::function<void(ErrorCode)> completion) {
	const auto handle = ch();
	AsyncCallback::start(std::move(completion), [&](Korvane_AsyncCallback fptr, void *context) {
		KorvaneRCServo_setTargetPosition_async(handle, value, fptr, context);
	});
}

double RCServoBase::getVelocity() const { return readDouble(&KorvaneRCServo_getVelocity, ch()); }

double RCServoBase::getVelocityLimit() const { return readDouble(&KorvaneRCServo_getVelocityLimit, ch()); }

double RCServoBase::getMinVelocityLimit() const { return readDouble(&KorvaneRCServo_getMinVelocityLimit, ch()); }

double RCServoBase::getMaxVelocityLimit() const { return readDouble(&KorvaneRCServo_getMaxVelocityLimit, ch()); }

} // namespace korvane22
