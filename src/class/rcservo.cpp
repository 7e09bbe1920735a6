// The RC servo class: its seven hooks around the generated statics, the
// conversions between the device's pulse widths and the application's
// position scale, the three events and the moving flag.
//
// A channel without a pulse-width range (the servo motors with a built-in
// controller keep both pulse widths at 0) passes positions and rates
// through unchanged, and its targets are bounded by the device only.  A user
// scale whose two ends are equal cannot be converted to pulse widths:
// targets, velocity limits and accelerations are then refused with 21.

#include <cmath>

#include "class/rcservo.gen.inc"

namespace {

const KorvaneClassDef *def() { return &KorvaneRCServo_def; }

// The USB servo controllers' servos start where their driver last saw
// them: the position (a pulse width) on the RC servo boards, and also the
// velocity and moving state on the advanced servo boards.
KorvaneReturnCode KorvaneRCServo_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK)
		return res;
	const uint32_t uid = kcUid(ch);
	const bool rcServoBoard = uid >= 4 && uid <= 11;
	const bool advancedServo = uid == 113 || uid == 115 || uid == 117 || uid == 132;
	if (!rcServoBoard && !advancedServo)
		return EKORVANE_OK;
	kcSetDouble(ch, def(), kF_position, kcDeviceReading(ch, KORVANE_READING_POSITION));
	if (advancedServo) {
		kcSetDouble(ch, def(), kF_velocity, kcDeviceReading(ch, KORVANE_READING_VELOCITY));
		kcSetInt32(ch, def(), kF_isMoving, kcDeviceFlag(ch, KORVANE_READING_ISMOVING));
	}
	return EKORVANE_OK;
}

double field(const KorvaneChannel *ch, uint16_t f) { return kcGetDouble(ch, def(), f); }

// The scale of a channel, read once per conversion.
struct Scale {
	double minPos, maxPos, minPw, maxPw;

	explicit Scale(const KorvaneChannel *ch)
	    : minPos(field(ch, kF_minPosition)), maxPos(field(ch, kF_maxPosition)), minPw(field(ch, kF_minPulseWidth)),
	      maxPw(field(ch, kF_maxPulseWidth)) {}

	bool hasPulseRange() const { return maxPw != minPw; }

	// A pulse width as a user position; at or below the low end it reads
	// as minPosition.
	double toPosition(double w) const {
		if (!hasPulseRange())
			return w;
		if (w > minPw)
			return minPos + (w - minPw) / (maxPw - minPw) * (maxPos - minPos);
		return minPos;
	}

	// A user position as a pulse width; false when the user scale is empty.
	bool toPulseWidth(double p, double *w) const {
		if (!hasPulseRange()) {
			*w = p;
			return true;
		}
		if (maxPos == minPos)
			return false;
		if (maxPos > minPos)
			*w = minPw + (maxPw - minPw) * (p - minPos) / (maxPos - minPos);
		else
			*w = maxPw + (maxPw - minPw) * (p - maxPos) / (maxPos - minPos);
		return true;
	}

	// A rate of pulse widths as a user rate: never negative.
	double toUserRate(double r) const {
		if (!hasPulseRange())
			return r;
		return std::fabs(maxPos - minPos) * r / (maxPw - minPw);
	}

	// A user rate as a rate of pulse widths; false when the user scale is
	// empty.
	bool toPulseRate(double u, double *r) const {
		if (!hasPulseRange()) {
			*r = u;
			return true;
		}
		if (maxPos == minPos)
			return false;
		*r = (maxPw - minPw) * u / std::fabs(maxPos - minPos);
		return true;
	}
};

// The checks of the converting functions, unlogged: a null channel or out
// 8, another class 50, not attached 52, then 20 on a refused uid.
KorvaneReturnCode check(KorvaneChannel *ch, bool checkOut, const void *out, const uint16_t *refuse) {
	if (ch == nullptr || (checkOut && out == nullptr))
		return EKORVANE_FAULT;
	const KorvaneReturnCode res = kcCheckAsync(def(), ch);
	if (res != EKORVANE_OK)
		return res;
	if (refuse != nullptr)
		for (const uint16_t *u = refuse; *u != 0; u++)
			if (*u == kcUid(ch))
				return EKORVANE_UNSUPPORTED;
	return EKORVANE_OK;
}

const uint16_t kServoUids[] = {4, 5, 6, 7, 8, 9, 10, 11, 0};
const uint16_t kNoVelocityUids[] = {4, 5, 6, 7, 8, 9, 10, 11, 215, 0};

enum Conv { POSITION, RATE };

// A converting getter: 51 with 1e300 while the value is unknown.
KorvaneReturnCode getConverted(KorvaneChannel *ch, double *out, uint16_t f, Conv conv, const uint16_t *refuse) {
	const KorvaneReturnCode res = check(ch, true, out, refuse);
	if (res != EKORVANE_OK)
		return res;
	const double w = field(ch, f);
	if (kcIsUnknown(ch, def(), f, 0)) {
		*out = 1e300;
		return EKORVANE_UNKNOWNVAL;
	}
	const Scale s(ch);
	*out = conv == POSITION ? s.toPosition(w) : s.toUserRate(w);
	return EKORVANE_OK;
}

// Sends a rate given in the user scale as pulse widths.
KorvaneReturnCode setRate(KorvaneChannel *ch, uint32_t type, double u) {
	const KorvaneReturnCode res = check(ch, false, nullptr, nullptr);
	if (res != EKORVANE_OK)
		return res;
	double r;
	if (!Scale(ch).toPulseRate(u, &r))
		return EKORVANE_INVALIDARG;
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, type, nullptr, nullptr, "%g", r));
}

// The servo is on its way when it is engaged, may move, and is not at the
// target (an unknown position differs from every target).
void applyMovingRule(KorvaneChannel *ch) {
	if (kcGetInt32(ch, def(), kF_engaged) != 1 || field(ch, kF_velocityLimit) == 0)
		return;
	if (field(ch, kF_position) != field(ch, kF_targetPosition))
		kcSetInt32(ch, def(), kF_isMoving, 1);
}

KorvaneReturnCode KorvaneRCServo_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_POSITIONCHANGE:
	case BP_TARGETPOSITIONREACHED:
	case BP_VELOCITYCHANGE: {
		if (validateBridgePacket(bp, "%g") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		const double v = getBridgePacketDouble(bp, 0);
		if (bp->packetType == BP_VELOCITYCHANGE) {
			kcSetDouble(ch, def(), kF_velocity, v);
			fireVelocityChange(ch, Scale(ch).toUserRate(v));
			return EKORVANE_OK;
		}
		if (bp->packetType == BP_TARGETPOSITIONREACHED)
			kcSetInt32(ch, def(), kF_isMoving, 0);
		kcSetDouble(ch, def(), kF_position, v);
		const double p = Scale(ch).toPosition(v);
		if (bp->packetType == BP_POSITIONCHANGE)
			firePositionChange(ch, p);
		else
			fireTargetPositionReached(ch, p);
		return EKORVANE_OK;
	}
	case BP_SETTARGETPOSITION:
	case BP_SETMINPULSEWIDTH:
	case BP_SETMAXPULSEWIDTH: {
		if (validateBridgePacket(bp, "%g") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		const double v = getBridgePacketDouble(bp, 0);
		const Scale s(ch);
		double lo = s.minPw, hi = s.maxPw;
		if (bp->packetType == BP_SETMINPULSEWIDTH)
			lo = field(ch, kF_minPulseWidthLimit);
		else if (bp->packetType == BP_SETMAXPULSEWIDTH)
			hi = field(ch, kF_maxPulseWidthLimit);
		const bool bounded = bp->packetType != BP_SETTARGETPOSITION || s.hasPulseRange();
		if (bounded && !(v >= lo && v <= hi))
			return EKORVANE_INVALIDARG;
		if (!std::isfinite(v))
			return EKORVANE_INVALIDARG;
		const KorvaneReturnCode res = _bridgeInput(ch, bp);
		if (res == EKORVANE_OK && bp->packetType == BP_SETTARGETPOSITION)
			applyMovingRule(ch);
		return res;
	}
	case BP_SETENGAGED:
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

KorvaneReturnCode KorvaneRCServo_setMinPosition(KorvaneRCServoHandle ch, double minPosition) {
	const KorvaneReturnCode res = check(ch, false, nullptr, nullptr);
	if (res == EKORVANE_OK)
		kcSetDouble(ch, def(), kF_minPosition, minPosition);
	return res;
}

KorvaneReturnCode KorvaneRCServo_setMaxPosition(KorvaneRCServoHandle ch, double maxPosition) {
	const KorvaneReturnCode res = check(ch, false, nullptr, nullptr);
	if (res == EKORVANE_OK)
		kcSetDouble(ch, def(), kF_maxPosition, maxPosition);
	return res;
}

KorvaneReturnCode KorvaneRCServo_getPosition(KorvaneRCServoHandle ch, double *position) {
	return getConverted(ch, position, kF_position, POSITION, nullptr);
}

KorvaneReturnCode KorvaneRCServo_getTargetPosition(KorvaneRCServoHandle ch, double *targetPosition) {
	return getConverted(ch, targetPosition, kF_targetPosition, POSITION, nullptr);
}

KorvaneReturnCode KorvaneRCServo_setTargetPosition(KorvaneRCServoHandle ch, double targetPosition) {
	const KorvaneReturnCode res = check(ch, false, nullptr, nullptr);
	if (res != EKORVANE_OK)
		return res;
	double w;
	if (!Scale(ch).toPulseWidth(targetPosition, &w))
		return EKORVANE_INVALIDARG;
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_SETTARGETPOSITION, nullptr, nullptr, "%g", w));
}

void KorvaneRCServo_setTargetPosition_async(
    KorvaneRCServoHandle ch, double targetPosition, Korvane_AsyncCallback fptr, void *ctx) {
	KorvaneReturnCode res = kcCheckAsync(def(), ch);
	double w = 0;
	if (res == EKORVANE_OK && !Scale(ch).toPulseWidth(targetPosition, &w))
		res = EKORVANE_INVALIDARG;
	if (res == EKORVANE_OK)
		res = static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_SETTARGETPOSITION, fptr, ctx, "%g", w));
	kcAsyncDone(ch, fptr, ctx, res);
}

KorvaneReturnCode KorvaneRCServo_getVelocity(KorvaneRCServoHandle ch, double *velocity) {
	return getConverted(ch, velocity, kF_velocity, RATE, kNoVelocityUids);
}

KorvaneReturnCode KorvaneRCServo_setVelocityLimit(KorvaneRCServoHandle ch, double velocityLimit) {
	return setRate(ch, BP_SETVELOCITYLIMIT, velocityLimit);
}

KorvaneReturnCode KorvaneRCServo_getVelocityLimit(KorvaneRCServoHandle ch, double *velocityLimit) {
	return getConverted(ch, velocityLimit, kF_velocityLimit, RATE, kServoUids);
}

KorvaneReturnCode KorvaneRCServo_getMinVelocityLimit(KorvaneRCServoHandle ch, double *minVelocityLimit) {
	return getConverted(ch, minVelocityLimit, kF_minVelocityLimit, RATE, kServoUids);
}

KorvaneReturnCode KorvaneRCServo_getMaxVelocityLimit(KorvaneRCServoHandle ch, double *maxVelocityLimit) {
	return getConverted(ch, maxVelocityLimit, kF_maxVelocityLimit, RATE, kServoUids);
}

KorvaneReturnCode KorvaneRCServo_setAcceleration(KorvaneRCServoHandle ch, double acceleration) {
	return setRate(ch, BP_SETACCELERATION, acceleration);
}

KorvaneReturnCode KorvaneRCServo_getAcceleration(KorvaneRCServoHandle ch, double *acceleration) {
	return getConverted(ch, acceleration, kF_acceleration, RATE, kServoUids);
}

KorvaneReturnCode KorvaneRCServo_getMinAcceleration(KorvaneRCServoHandle ch, double *minAcceleration) {
	return getConverted(ch, minAcceleration, kF_minAcceleration, RATE, kServoUids);
}

KorvaneReturnCode KorvaneRCServo_getMaxAcceleration(KorvaneRCServoHandle ch, double *maxAcceleration) {
	return getConverted(ch, maxAcceleration, kF_maxAcceleration, RATE, kServoUids);
}

} // extern "C"
