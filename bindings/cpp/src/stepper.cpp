// Stepper's hand-written methods: the C functions the class's own C code
// exports (positions, velocities and accelerations in the application's
// rescaled units, the position offset and the target position with its
// completion form). Each is one C call whose values pass unchanged.
#include "korvane22/stepper.gen.hpp"

#include "classsupport.h"

namespace korvane22 {

namespace {

double readDouble(KorvaneReturnCode (*get)(KorvaneStepperHandle, double *), KorvaneStepperHandle ch) {
	double value = 0;
	detail::check(get(ch, &value));
	return value;
}

} // namespace

double StepperBase::getAcceleration() const { return readDouble(&KorvaneStepper_getAcceleration, ch()); }

double StepperBase::getMinAcceleration() const { return readDouble(&KorvaneStepper_getMinAcceleration, ch()); }

double StepperBase::getMaxAcceleration() const { return readDouble(&KorvaneStepper_getMaxAcceleration, ch()); }

double StepperBase::getPosition() const { return readDouble(&KorvaneStepper_getPosition, ch()); }

double StepperBase::getMinPosition() const { return readDouble(&KorvaneStepper_getMinPosition, ch()); }

double StepperBase::getMaxPosition() const { return readDouble(&KorvaneStepper_getMaxPosition, ch()); }

void StepperBase::addPositionOffset(double positionOffset) {
	detail::check(KorvaneStepper_addPositionOffset(ch(), positionOffset));
}

double StepperBase::getTargetPosition() const { return readDouble(&KorvaneStepper_getTargetPosition, ch()); }

void StepperBase::setTargetPosition(double value) { detail::check(KorvaneStepper_setTargetPosition(ch(), value)); }

void StepperBase::setTargetPosition(double value, std::function<void(ErrorCode)> completion) {
	const auto handle = ch();
	AsyncCallback::start(std::move(completion), [&](Korvane_AsyncCallback fptr, void *context) {
		KorvaneStepper_setTargetPosition_async(handle, value, fptr, context);
	});
}

double StepperBase::getVelocity() const { return readDouble(&KorvaneStepper_getVelocity, ch()); }

double StepperBase::getVelocityLimit() const { return readDouble(&KorvaneStepper_getVelocityLimit, ch()); }

double StepperBase::getMinVelocityLimit() const { return readDouble(&KorvaneStepper_getMinVelocityLimit, ch()); }

double StepperBase::getMaxVelocityLimit() const { return readDouble(&KorvaneStepper_getMaxVelocityLimit, ch()); }

} // namespace korvane22
