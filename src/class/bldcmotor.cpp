// The brushless DC motor class: its seven hooks around the generated
// statics, the position event and the conversions of positions and stall
// velocities through the rescale factor and position offset, the
// +-maxVelocity check of target velocity and braking strength, and the
// last braking strength and position that the hub-port codec reads on the
// device's read thread.
//
// A converted offset outside the 64-bit range is refused with 21; a
// position getter writes 1e300 while the raw value is unknown.

#include "class/bldcmotor.gen.inc"

#include "class/motion.h"

namespace {

const KorvaneClassDef *def() { return &KorvaneBLDCMotor_def; }

const korvane::motion::Scaling kScaling{&KorvaneBLDCMotor_def, kF_rescaleFactor, kF_positionOffset};

double factor(const KorvaneChannel *ch) { return korvane::motion::factor(kScaling, ch); }

// The checks of the converting functions, unlogged.
KorvaneReturnCode check(KorvaneChannel *ch, bool checkOut, const void *out) {
	return korvane::motion::check(kScaling, ch, checkOut, out);
}

KorvaneReturnCode getPositionField(KorvaneChannel *ch, double *out, uint16_t f) {
	return korvane::motion::getPosition(kScaling, ch, out, f);
}

KorvaneReturnCode getStallField(KorvaneChannel *ch, double *out, uint16_t f) {
	return korvane::motion::getRate(kScaling, ch, out, f);
}

KorvaneReturnCode KorvaneBLDCMotor_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_POSITIONCHANGE: {
		if (validateBridgePacket(bp, "%l") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		const int64_t raw = getBridgePacketInt64(bp, 0);
		kcSetInt64(ch, def(), kF_position, raw);
		firePositionChange(
		    ch, korvane::motion::scaledPosition(raw, kcGetInt64(ch, def(), kF_positionOffset), factor(ch)));
		return EKORVANE_OK;
	}
	case BP_SETDUTYCYCLE:
	case BP_SETBRAKINGDUTYCYCLE: {
		// Duty cycles within -maxVelocity..maxVelocity; a negative braking
		// strength passes.
		if (validateBridgePacket(bp, "%g") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		const double value = getBridgePacketDouble(bp, 0);
		const double max = kcGetDouble(ch, def(), kF_maxVelocity);
		if (!(value >= -max && value <= max))
			return EKORVANE_INVALIDARG;
		return _bridgeInput(ch, bp);
	}
	default:
		return _bridgeInput(ch, bp);
	}
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneBLDCMotor_getPosition(KorvaneBLDCMotorHandle ch, double *position) {
	return getPositionField(ch, position, kF_position);
}

KorvaneReturnCode KorvaneBLDCMotor_getMinPosition(KorvaneBLDCMotorHandle ch, double *minPosition) {
	return getPositionField(ch, minPosition, kF_minPosition);
}

KorvaneReturnCode KorvaneBLDCMotor_getMaxPosition(KorvaneBLDCMotorHandle ch, double *maxPosition) {
	return getPositionField(ch, maxPosition, kF_maxPosition);
}

KorvaneReturnCode KorvaneBLDCMotor_getStallVelocity(KorvaneBLDCMotorHandle ch, double *stallVelocity) {
	return getStallField(ch, stallVelocity, kF_stallVelocity);
}

KorvaneReturnCode KorvaneBLDCMotor_getMinStallVelocity(KorvaneBLDCMotorHandle ch, double *minStallVelocity) {
	return getStallField(ch, minStallVelocity, kF_minStallVelocity);
}

KorvaneReturnCode KorvaneBLDCMotor_getMaxStallVelocity(KorvaneBLDCMotorHandle ch, double *maxStallVelocity) {
	return getStallField(ch, maxStallVelocity, kF_maxStallVelocity);
}

KorvaneReturnCode KorvaneBLDCMotor_setStallVelocity(KorvaneBLDCMotorHandle ch, double stallVelocity) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	return static_cast<KorvaneReturnCode>(
	    bridgeSendToDevice(ch, BP_SETSTALLVELOCITY, nullptr, nullptr, "%g", stallVelocity / factor(ch)));
}

KorvaneReturnCode KorvaneBLDCMotor_setRescaleFactor(KorvaneBLDCMotorHandle ch, double rescaleFactor) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	if (rescaleFactor == 0)
		return EKORVANE_INVALIDARG;
	kcSetDouble(ch, def(), kF_rescaleFactor, rescaleFactor);
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneBLDCMotor_addPositionOffset(KorvaneBLDCMotorHandle ch, double positionOffset) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	int64_t sum;
	if (!korvane::motion::addOffset(kcGetInt64(ch, def(), kF_positionOffset), positionOffset, factor(ch), &sum))
		return EKORVANE_INVALIDARG;
	kcSetInt64(ch, def(), kF_positionOffset, sum);
	return EKORVANE_OK;
}

// For codecs on the device's read thread: no checks and no lock, the
// fields are atomic.
double KorvaneBLDCMotor_getLastBrakingStrength(KorvaneBLDCMotorHandle ch) {
	return kcGetDouble(ch, def(), kF_brakingStrength);
}

int64_t KorvaneBLDCMotor_getLastPosition(KorvaneBLDCMotorHandle ch) { return kcGetInt64(ch, def(), kF_position); }

} // extern "C"
