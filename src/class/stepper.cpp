// The stepper class: its seven hooks around the generated statics, the
// conversions between raw device units and the application's units (the
// rescale factor and the position offset), the position, velocity and
// stopped reports, the moving flag, the minimum velocity limit of the
// control mode and the holding current check.
//
// Raw positions are 64-bit; (raw + offset) is summed in 64 bits (in double
// only when the sum would leave the 64-bit range).  A converted target or
// offset outside the 64-bit range is refused with 21.  A position getter
// writes 1e300 while the raw value is unknown.

#include "class/stepper.gen.inc"

#include <math.h>

#include "class/motion.h"

namespace {

const KorvaneClassDef *def() { return &KorvaneStepper_def; }

// The USB stepper boards' motors start where their driver last saw them:
// the raw position, the velocity and the moving state.
KorvaneReturnCode KorvaneStepper_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	const uint32_t uid = kcUid(ch);
	if (res != EKORVANE_OK || (uid != 119 && uid != 120 && uid != 134))
		return res;
	const double position = kcDeviceReading(ch, KORVANE_READING_POSITION);
	if (position >= -9.0e18 && position <= 9.0e18)
		kcSetInt64(ch, def(), kF_position, static_cast<int64_t>(llround(position)));
	kcSetDouble(ch, def(), kF_velocity, kcDeviceReading(ch, KORVANE_READING_VELOCITY));
	kcSetInt32(ch, def(), kF_isMoving, kcDeviceFlag(ch, KORVANE_READING_ISMOVING));
	return EKORVANE_OK;
}

const korvane::motion::Scaling kScaling{&KorvaneStepper_def, kF_rescaleFactor, kF_positionOffset};

double factor(const KorvaneChannel *ch) { return korvane::motion::factor(kScaling, ch); }

// A raw position in user units.
double userPosition(const KorvaneChannel *ch, int64_t raw) {
	return korvane::motion::scaledPosition(raw, kcGetInt64(ch, def(), kF_positionOffset), factor(ch));
}

// The checks of the converting functions, unlogged.
KorvaneReturnCode check(KorvaneChannel *ch, bool checkOut, const void *out) {
	return korvane::motion::check(kScaling, ch, checkOut, out);
}

KorvaneReturnCode getPositionField(KorvaneChannel *ch, double *out, uint16_t f) {
	return korvane::motion::getPosition(kScaling, ch, out, f);
}

KorvaneReturnCode getRateField(KorvaneChannel *ch, double *out, uint16_t f) {
	return korvane::motion::getRate(kScaling, ch, out, f);
}

KorvaneReturnCode setRate(KorvaneChannel *ch, uint32_t type, double v) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, type, nullptr, nullptr, "%g", v / factor(ch)));
}

// The raw target of a position in user units.
bool rawTarget(const KorvaneChannel *ch, double target, int64_t *raw) {
	const double offset = static_cast<double>(kcGetInt64(ch, def(), kF_positionOffset));
	return korvane::motion::roundToInt64(target / factor(ch) - offset, raw);
}

// The motor is on its way when it is engaged, may move, and is not at the
// target (raw values; an unknown position differs from every target).
void applyMovingRule(KorvaneChannel *ch) {
	if (kcGetInt32(ch, def(), kF_engaged) != 1 || kcGetDouble(ch, def(), kF_velocityLimit) == 0)
		return;
	if (kcGetInt64(ch, def(), kF_position) != kcGetInt64(ch, def(), kF_targetPosition))
		kcSetInt32(ch, def(), kF_isMoving, 1);
}

KorvaneReturnCode KorvaneStepper_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_POSITIONCHANGE: {
		if (validateBridgePacket(bp, "%l") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		const int64_t raw = getBridgePacketInt64(bp, 0);
		kcSetInt64(ch, def(), kF_position, raw);
		firePositionChange(ch, userPosition(ch, raw));
		return EKORVANE_OK;
	}
	case BP_VELOCITYCHANGE: {
		if (validateBridgePacket(bp, "%g") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		const double raw = getBridgePacketDouble(bp, 0);
		kcSetDouble(ch, def(), kF_velocity, raw);
		fireVelocityChange(ch, raw * factor(ch));
		return EKORVANE_OK;
	}
	case BP_STOPPED:
		kcSetInt32(ch, def(), kF_isMoving, 0);
		fireStopped(ch);
		return EKORVANE_OK;
	case BP_SETHOLDINGCURRENTLIMIT: {
		// The holding current shares the limits of the current limit.
		if (validateBridgePacket(bp, "%g") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		const double v = getBridgePacketDouble(bp, 0);
		if (v < kcGetDouble(ch, def(), kF_minCurrentLimit) || v > kcGetDouble(ch, def(), kF_maxCurrentLimit))
			return EKORVANE_INVALIDARG;
		return _bridgeInput(ch, bp);
	}
	case BP_SETCONTROLMODE: {
		const KorvaneReturnCode res = _bridgeInput(ch, bp);
		if (res == EKORVANE_OK) {
			const bool run = kcGetInt32(ch, def(), kF_controlMode) == CONTROL_MODE_RUN;
			kcSetDouble(ch, def(), kF_minVelocityLimit, run ? -kcGetDouble(ch, def(), kF_maxVelocityLimit) : 0.0);
		}
		return res;
	}
	case BP_SETENGAGED:
	case BP_SETTARGETPOSITION:
	case BP_SETVELOCITYLIMIT: {
		const KorvaneReturnCode res = _bridgeInput(ch, bp);
		if (res == EKORVANE_OK)
			applyMovingRule(ch);
		return res;
	}
	default:
		return _bridgeInput(ch, bp);
	}
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneStepper_getPosition(KorvaneStepperHandle ch, double *position) {
	return getPositionField(ch, position, kF_position);
}

KorvaneReturnCode KorvaneStepper_getMinPosition(KorvaneStepperHandle ch, double *minPosition) {
	return getPositionField(ch, minPosition, kF_minPosition);
}

KorvaneReturnCode KorvaneStepper_getMaxPosition(KorvaneStepperHandle ch, double *maxPosition) {
	return getPositionField(ch, maxPosition, kF_maxPosition);
}

KorvaneReturnCode KorvaneStepper_getTargetPosition(KorvaneStepperHandle ch, double *targetPosition) {
	return getPositionField(ch, targetPosition, kF_targetPosition);
}

KorvaneReturnCode KorvaneStepper_setTargetPosition(KorvaneStepperHandle ch, double targetPosition) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	int64_t raw;
	if (!rawTarget(ch, targetPosition, &raw))
		return EKORVANE_INVALIDARG;
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_SETTARGETPOSITION, nullptr, nullptr, "%l", raw));
}

void KorvaneStepper_setTargetPosition_async(
    KorvaneStepperHandle ch, double targetPosition, Korvane_AsyncCallback fptr, void *ctx) {
	KorvaneReturnCode res = kcCheckAsync(def(), ch);
	int64_t raw = 0;
	if (res == EKORVANE_OK && !rawTarget(ch, targetPosition, &raw))
		res = EKORVANE_INVALIDARG;
	if (res == EKORVANE_OK)
		res = static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_SETTARGETPOSITION, fptr, ctx, "%l", raw));
	kcAsyncDone(ch, fptr, ctx, res);
}

KorvaneReturnCode KorvaneStepper_getVelocity(KorvaneStepperHandle ch, double *velocity) {
	return getRateField(ch, velocity, kF_velocity);
}

KorvaneReturnCode KorvaneStepper_getVelocityLimit(KorvaneStepperHandle ch, double *velocityLimit) {
	return getRateField(ch, velocityLimit, kF_velocityLimit);
}

KorvaneReturnCode KorvaneStepper_getMinVelocityLimit(KorvaneStepperHandle ch, double *minVelocityLimit) {
	return getRateField(ch, minVelocityLimit, kF_minVelocityLimit);
}

KorvaneReturnCode KorvaneStepper_getMaxVelocityLimit(KorvaneStepperHandle ch, double *maxVelocityLimit) {
	return getRateField(ch, maxVelocityLimit, kF_maxVelocityLimit);
}

KorvaneReturnCode KorvaneStepper_setVelocityLimit(KorvaneStepperHandle ch, double velocityLimit) {
	return setRate(ch, BP_SETVELOCITYLIMIT, velocityLimit);
}

KorvaneReturnCode KorvaneStepper_getAcceleration(KorvaneStepperHandle ch, double *acceleration) {
	return getRateField(ch, acceleration, kF_acceleration);
}

KorvaneReturnCode KorvaneStepper_getMinAcceleration(KorvaneStepperHandle ch, double *minAcceleration) {
	return getRateField(ch, minAcceleration, kF_minAcceleration);
}

KorvaneReturnCode KorvaneStepper_getMaxAcceleration(KorvaneStepperHandle ch, double *maxAcceleration) {
	return getRateField(ch, maxAcceleration, kF_maxAcceleration);
}

KorvaneReturnCode KorvaneStepper_setAcceleration(KorvaneStepperHandle ch, double acceleration) {
	return setRate(ch, BP_SETACCELERATION, acceleration);
}

KorvaneReturnCode KorvaneStepper_setRescaleFactor(KorvaneStepperHandle ch, double rescaleFactor) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	if (rescaleFactor == 0)
		return EKORVANE_INVALIDARG;
	kcSetDouble(ch, def(), kF_rescaleFactor, rescaleFactor);
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneStepper_addPositionOffset(KorvaneStepperHandle ch, double positionOffset) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	int64_t sum;
	if (!korvane::motion::addOffset(kcGetInt64(ch, def(), kF_positionOffset), positionOffset, factor(ch), &sum))
		return EKORVANE_INVALIDARG;
	kcSetInt64(ch, def(), kF_positionOffset, sum);
	return EKORVANE_OK;
}

} // extern "C"
