// The motor position controller class: its seven hooks around the
// generated statics, the conversions of positions, rates and the dead band
// through the rescale factor and position offset, the position event, the
// stall that disengages the controller, and the last raw position that the
// hub-port codecs read on the device's read thread.
//
// A converted target, offset or dead band outside its integer range is
// refused with 21; a position getter writes 1e300 while the raw value is
// unknown.

#include <math.h>

#include "class/motorpositioncontroller.gen.inc"

#include "class/motion.h"

namespace {

const KorvaneClassDef *def() { return &KorvaneMotorPositionController_def; }

// Only the class and the field ids are held here, not their values. The factor and offset are
// looked up per channel, so a new rescale factor or offset applies from the next conversion on.
const korvane::motion::Scaling kScaling{&KorvaneMotorPositionController_def, kF_rescaleFactor, kF_positionOffset};

double factor(const KorvaneChannel *ch) { return korvane::motion::factor(kScaling, ch); }

// The checks of the converting functions, unlogged.
KorvaneReturnCode check(KorvaneChannel *ch, bool checkOut, const void *out) {
	return korvane::motion::check(kScaling, ch, checkOut, out);
}

// Serves the getters whose value is a place on the axis, so the offset counts as well as the
// factor. With factor 0.5 and offset 10, a raw 30 reads as (30 + 10) * 0.5 = 20.
KorvaneReturnCode getPositionField(KorvaneChannel *ch, double *out, uint16_t f) {
	return korvane::motion::getPosition(kScaling, ch, out, f);
}

// For velocities and accelerations, which are differences: shifting the zero point must not change
// them, so they scale by the factor alone.
KorvaneReturnCode getRateField(KorvaneChannel *ch, double *out, uint16_t f) {
	return korvane::motion::getRate(kScaling, ch, out, f);
}

// Shared by the acceleration, velocity limit and stall velocity setters; the caller's packet type
// picks which one is sent.
KorvaneReturnCode setRate(KorvaneChannel *ch, uint32_t type, double v) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	// Dividing undoes the getters' multiplication: with factor 0.5, a rate of 10 is sent as 20.
	// The quotient travels as a double, so there is no integer range to test as there is for a
	// target.
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, type, nullptr, nullptr, "%g", v / factor(ch)));
}

// The inverse of the position getters, shared by both target setters. The channel must have passed
// its checks already, and raw may be used only when this returns true.
bool rawTarget(const KorvaneChannel *ch, double target, int64_t *raw) {
	const double offset = static_cast<double>(kcGetInt64(ch, def(), kF_positionOffset));
	// The offset is kept in raw counts, so it comes off after the division: with factor 0.5 and
	// offset 10, target 20 gives 40 - 10 = 30.
	return korvane::motion::roundToInt64(target / factor(ch) - offset, raw);
}

KorvaneReturnCode KorvaneMotorPositionController_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	if (bp->packetType != BP_POSITIONCHANGE)
		return _bridgeInput(ch, bp);
	// Validation comes before the read and the store, so a malformed packet leaves the last
	// position as it was and fires no event.
	if (validateBridgePacket(bp, "%l") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const int64_t raw = getBridgePacketInt64(bp, 0);
	// Stored before the event fires, so a handler that asks for the position finds the one it is
	// being told about. The field keeps raw counts; only the event's value is scaled.
	kcSetInt64(ch, def(), kF_position, raw);
	firePositionChange(ch, korvane::motion::scaledPosition(raw, kcGetInt64(ch, def(), kF_positionOffset), factor(ch)));
	return EKORVANE_OK;
}

// A stall has disengaged the motor in the device.
void KorvaneMotorPositionController_errorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code) {
	// Other error codes leave the engaged state alone. Only the channel's copy is updated; nothing
	// is sent to the device.
	if (code == EEKORVANE_MOTORSTALL)
		kcSetInt32(ch, def(), kF_engaged, 0);
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneMotorPositionController_getPosition(
    KorvaneMotorPositionControllerHandle ch, double *position) {
	return getPositionField(ch, position, kF_position);
}

// The limit is a raw position like any other, so the reported minimum and maximum move along when
// the offset or factor changes.
KorvaneReturnCode KorvaneMotorPositionController_getMinPosition(
    KorvaneMotorPositionControllerHandle ch, double *minPosition) {
	return getPositionField(ch, minPosition, kF_minPosition);
}

KorvaneReturnCode KorvaneMotorPositionController_getMaxPosition(
    KorvaneMotorPositionControllerHandle ch, double *maxPosition) {
	return getPositionField(ch, maxPosition, kF_maxPosition);
}

// The stored target is raw and converted at each read, so changing the factor or offset changes
// the number returned while the raw target stays the same.
KorvaneReturnCode KorvaneMotorPositionController_getTargetPosition(
    KorvaneMotorPositionControllerHandle ch, double *targetPosition) {
	return getPositionField(ch, targetPosition, kF_targetPosition);
}

KorvaneReturnCode KorvaneMotorPositionController_getAcceleration(
    KorvaneMotorPositionControllerHandle ch, double *acceleration) {
	return getRateField(ch, acceleration, kF_acceleration);
}

KorvaneReturnCode KorvaneMotorPositionController_getMinAcceleration(
    KorvaneMotorPositionControllerHandle ch, double *minAcceleration) {
	return getRateField(ch, minAcceleration, kF_minAcceleration);
}

KorvaneReturnCode KorvaneMotorPositionController_getMaxAcceleration(
    KorvaneMotorPositionControllerHandle ch, double *maxAcceleration) {
	return getRateField(ch, maxAcceleration, kF_maxAcceleration);
}

KorvaneReturnCode KorvaneMotorPositionController_getVelocityLimit(
    KorvaneMotorPositionControllerHandle ch, double *velocityLimit) {
	return getRateField(ch, velocityLimit, kF_velocityLimit);
}

KorvaneReturnCode KorvaneMotorPositionController_getMinVelocityLimit(
    KorvaneMotorPositionControllerHandle ch, double *minVelocityLimit) {
	return getRateField(ch, minVelocityLimit, kF_minVelocityLimit);
}

KorvaneReturnCode KorvaneMotorPositionController_getMaxVelocityLimit(
    KorvaneMotorPositionControllerHandle ch, double *maxVelocityLimit) {
	return getRateField(ch, maxVelocityLimit, kF_maxVelocityLimit);
}

KorvaneReturnCode KorvaneMotorPositionController_getStallVelocity(
    KorvaneMotorPositionControllerHandle ch, double *stallVelocity) {
	return getRateField(ch, stallVelocity, kF_stallVelocity);
}

KorvaneReturnCode KorvaneMotorPositionController_getMinStallVelocity(
    KorvaneMotorPositionControllerHandle ch, double *minStallVelocity) {
	return getRateField(ch, minStallVelocity, kF_minStallVelocity);
}

KorvaneReturnCode KorvaneMotorPositionController_getMaxStallVelocity(
    KorvaneMotorPositionControllerHandle ch, double *maxStallVelocity) {
	return getRateField(ch, maxStallVelocity, kF_maxStallVelocity);
}

KorvaneReturnCode KorvaneMotorPositionController_getDeadBand(
    KorvaneMotorPositionControllerHandle ch, double *deadBand) {
	const KorvaneReturnCode res = check(ch, true, deadBand);
	if (res != EKORVANE_OK)
		return res;
	const uint32_t raw = kcGetUInt32(ch, def(), kF_deadBand);
	// The all-ones count marks an unknown dead band. It must be caught before scaling, which would
	// turn it into an ordinary-looking number.
	if (raw == 0xFFFFFFFFu) {
		*deadBand = 1e300;
		return EKORVANE_UNKNOWNVAL;
	}
	*deadBand = static_cast<double>(raw) * factor(ch);
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneMotorPositionController_setAcceleration(
    KorvaneMotorPositionControllerHandle ch, double acceleration) {
	return setRate(ch, BP_SETACCELERATION, acceleration);
}

// The velocity limit travels in the duty-cycle packet.
KorvaneReturnCode KorvaneMotorPositionController_setVelocityLimit(
    KorvaneMotorPositionControllerHandle ch, double velocityLimit) {
	return setRate(ch, BP_SETDUTYCYCLE, velocityLimit);
}

KorvaneReturnCode KorvaneMotorPositionController_setStallVelocity(
    KorvaneMotorPositionControllerHandle ch, double stallVelocity) {
	return setRate(ch, BP_SETSTALLVELOCITY, stallVelocity);
}

// The dead band in raw counts: the quotient plus 0.5, truncated; one that
// is not a count of 32 bits is refused.
KorvaneReturnCode KorvaneMotorPositionController_setDeadBand(KorvaneMotorPositionControllerHandle ch, double deadBand) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	// A dead band is a width, so no offset enters. With factor 0.5, 2.6 gives 5.2 + 0.5 = 5.7,
	// sent as 5.
	const double raw = trunc(deadBand / factor(ch) + 0.5);
	// Written as a negated range test so that NaN, which fails every comparison, is refused too.
	// It has to precede the cast below, which is undefined for a double outside the range of
	// uint32_t.
	if (!(raw >= 0 && raw <= 4294967295.0))
		return EKORVANE_INVALIDARG;
	return static_cast<KorvaneReturnCode>(
	    bridgeSendToDevice(ch, BP_SETDEADBAND, nullptr, nullptr, "%u", static_cast<uint32_t>(raw)));
}

KorvaneReturnCode KorvaneMotorPositionController_setTargetPosition(
    KorvaneMotorPositionControllerHandle ch, double targetPosition) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	int64_t raw;
	if (!rawTarget(ch, targetPosition, &raw))
		return EKORVANE_INVALIDARG;
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_SETTARGETPOSITION, nullptr, nullptr, "%l", raw));
}

// Nothing is returned, so failures travel in res: each step runs only while it is still OK, and
// the first error is the one reported.
void KorvaneMotorPositionController_setTargetPosition_async(
    KorvaneMotorPositionControllerHandle ch, double targetPosition, Korvane_AsyncCallback fptr, void *ctx) {
	KorvaneReturnCode res = kcCheckAsync(def(), ch);
	int64_t raw = 0;
	// The short circuit matters: rawTarget reads the channel's fields, which is allowed only once
	// the check has passed.
	if (res == EKORVANE_OK && !rawTarget(ch, targetPosition, &raw))
		res = EKORVANE_INVALIDARG;
	if (res == EKORVANE_OK)
		res = static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_SETTARGETPOSITION, fptr, ctx, "%l", raw));
	// Reached on every path, whether the check, the conversion or the send decided the result.
	kcAsyncDone(ch, fptr, ctx, res);
}

KorvaneReturnCode KorvaneMotorPositionController_setRescaleFactor(
    KorvaneMotorPositionControllerHandle ch, double rescaleFactor) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	// Targets, rates, dead bands and offsets are all divided by the factor, so zero can never be
	// stored.
	if (rescaleFactor == 0)
		return EKORVANE_INVALIDARG;
	// No packet goes out and the raw fields keep their values; they just read differently. Raw 30
	// with offset 10 reads 20 at factor 0.5 and 80 at factor 2.
	kcSetDouble(ch, def(), kF_rescaleFactor, rescaleFactor);
	return EKORVANE_OK;
}

// Offsets accumulate, given in user units but stored in raw counts. To make the current place read
// 0, add the negated position: at factor 0.5, raw 30 and offset 10 read 20, and adding -20 makes
// the offset 10 - 40 = -30.
KorvaneReturnCode KorvaneMotorPositionController_addPositionOffset(
    KorvaneMotorPositionControllerHandle ch, double positionOffset) {
	const KorvaneReturnCode res = check(ch, false, nullptr);
	if (res != EKORVANE_OK)
		return res;
	int64_t sum;
	// The sum goes to a local first, so a refused offset leaves the stored one in force.
	if (!korvane::motion::addOffset(kcGetInt64(ch, def(), kF_positionOffset), positionOffset, factor(ch), &sum))
		return EKORVANE_INVALIDARG;
	kcSetInt64(ch, def(), kF_positionOffset, sum);
	return EKORVANE_OK;
}

// For codecs on the device's read thread: the raw position as the last
// report stored it, without checks or lock (the field is atomic).
int64_t KorvaneMotorPositionController_getLastPosition(KorvaneMotorPositionControllerHandle ch) {
	// Neither factor nor offset is applied, and an unknown position is returned as its raw value
	// rather than as an error code.
	return kcGetInt64(ch, def(), kF_position);
}

} // extern "C"
