// The advanced servo controller boards: RC servo motors with speed ramping
// on the board and a current sensor per motor. The driver keeps each
// motor's commanded target, velocity limit, acceleration and pulse range
// as the output image, numbers its commands so that it can tell when the
// board caught up, and turns the board's reports into position, velocity,
// target-reached and current events on the channels' data intervals.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/errors.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/deviceio.h"
#include "util/log_internal.h"

// A model's motor count and current scale: amperes = raw / divisor x
// multiplier, to four places.
struct AdvancedServoModel {
	int motors;
	double currentDivisor;
	double currentMultiplier;
	// Non-zero makes advDataInput demand 57 bytes and test the supply bit; with 0 that byte is not
	// read.
	int powerGoodBit; // byte 56 bit 0 reports the supply
};

extern const AdvancedServoModel advancedServoQZ541v100 = {8, 16384, 4.545454545454546, 0};
extern const AdvancedServoModel advancedServoQZ541v200 = {8, 16384, 4.545454545454546, 1};
extern const AdvancedServoModel advancedServoQZ541v300 = {8, 16384, 20.66115702479339, 1};
extern const AdvancedServoModel advancedServoQZ546 = {1, 2068, 1, 0};

namespace {

// Size of the per-motor arrays, here and in decode. A model's motors must not exceed it, because
// the loops index by motor count without a further check.
constexpr int kMax = 8;
// Bytes per motor in an input report: one of flags and echo, then two each for position, velocity
// and current. Eight blocks fill bytes 0 to 55, which puts the supply byte at 56.
constexpr int kBlock = 7;
constexpr int kPowerByte = 56;
constexpr double kUnknown = USB_UNKNOWN_DOUBLE;
constexpr int32_t kUnknownInt = USB_UNKNOWN_INT32;

constexpr double kVelocityMax = 68266.66666666667;
constexpr double kAccelerationMax = 3413333.3333333335;
// Pulse widths travel in twelfths, so these limits are the codes 32768 and 1.
constexpr double kMaxPulseWidthLimit = 2730.6666666666665;
constexpr double kMinPulseWidthLimit = 0.08333333333333333;
constexpr uint32_t kReportPeriod = 32;

// korv has to stay the first member, since servoOf casts the device pointer straight to this
// record.
struct KorvaneAdvancedServoDevice {
	KorvaneDevice korv;
	double position[kMax];
	double velocity[kMax];
	int32_t isMoving[kMax];
	double current[kMax];
	double currentChangeTrigger[kMax];
	double minPulseWidth[kMax];
	double maxPulseWidth[kMax];
	double targetPosition[kMax];
	double acceleration[kMax];
	double velocityLimit[kMax];
	int32_t speedRampingState[kMax];
	int32_t engaged[kMax];
	// Number of the last command sent, 0 to 15, and the number the board last reported back. Equal
	// values mean the board has processed the latest command.
	int32_t commandSequence[kMax];
	int32_t commandEcho[kMax];
	// The values last sent to the channels, not last measured; decode compares new readings
	// against them.
	double lastCurrent[kMax];
	double lastVelocity[kMax];
	double lastPosition[kMax];
	double velocityMax, accelerationMax, maxPulseWidthLimit, minPulseWidthLimit;
	uint32_t reportPeriod;
	// Together with reportPeriod this is the driver's clock. Opening resets neither the count nor
	// the next-send times, so they stay comparable.
	uint64_t reportCount;
	uint32_t motorDataInterval[kMax];
	uint64_t motorNextTime[kMax];
	uint32_t currentDataInterval[kMax];
	uint64_t currentNextTime[kMax];
	UsbDriverLock lock;
};

KorvaneAdvancedServoDevice *servoOf(KorvaneDevice *device) {
	return reinterpret_cast<KorvaneAdvancedServoDevice *>(device);
}

const AdvancedServoModel *modelOf(KorvaneDevice *device) {
	return static_cast<const AdvancedServoModel *>(usbModelConstants(device));
}

// Rounds halves away from zero and clamps to 0..65535. The negated test also turns NaN into 0, so
// the cast never sees it.
unsigned roundCode(double v) {
	const double r = v >= 0 ? floor(v + 0.5) : ceil(v - 0.5);
	if (!(r > 0))
		return 0;
	return r >= 65535 ? 65535u : static_cast<unsigned>(r);
}

void put16(uint8_t *out, unsigned v) {
	out[0] = static_cast<uint8_t>(v >> 8);
	out[1] = static_cast<uint8_t>(v & 0xFF);
}

// Engaging needs all five values. The ramping state is not tested because it always has a setting,
// 1 by default.
bool configured(const KorvaneAdvancedServoDevice *s, int i) {
	return s->targetPosition[i] != kUnknown && s->velocityLimit[i] != kUnknown && s->acceleration[i] != kUnknown &&
	       s->maxPulseWidth[i] != kUnknown && s->minPulseWidth[i] != kUnknown;
}

// The kind is bit 4 of a report's first byte, between the motor number above it and the sequence
// number below.
constexpr int kMotion = 0x00;
constexpr int kRange = 0x10;

// Numbers and sends motor i's report of the kind (the caller holds the
// lock).
int sendReport(KorvaneAdvancedServoDevice *s, int i, int kind) {
	// Without an echo to continue from, the first command is numbered 1; after 15 the count wraps
	// to 0.
	if (s->commandSequence[i] == kUnknownInt)
		s->commandSequence[i] = 0;
	s->commandSequence[i] = (s->commandSequence[i] + 1) % 16;
	// Any command to an engaged motor counts as a new move, even one that leaves the target alone,
	// so decode reports the target reached again once the board has caught up.
	if (s->engaged[i] == 1)
		s->isMoving[i] = 1;
	uint8_t report[USB_REPORT_BUFFER] = {};
	// For example, motor 2, a range report and sequence 5 give 0x40 | 0x10 | 0x05 = 0x55.
	report[0] = static_cast<uint8_t>((i << 5) | kind | (s->commandSequence[i] & 0x0F));
	// Both flags are inverted: a set bit means ramping off or motor not engaged. An idle motor
	// with ramping on sends 0x40.
	if (s->speedRampingState[i] == 0)
		report[1] |= 0x80;
	if (s->engaged[i] != 1)
		report[1] |= 0x40;
	if (kind == kMotion) {
		const double t = s->targetPosition[i], v = s->velocityLimit[i], a = s->acceleration[i];
		// Target 1500 becomes 18000, and a velocity or acceleration at its maximum becomes 16384.
		// Values not yet set go out as fixed codes, because each motion report carries all three.
		put16(report + 2, t == kUnknown ? 10800u : roundCode(12 * t));
		put16(report + 4, v == kUnknown ? 819u : roundCode(v / s->velocityMax * 16384));
		put16(report + 6, a == kUnknown ? 8192u : roundCode(a / s->accelerationMax * 16384));
	} else {
		const double mx = s->maxPulseWidth[i], mn = s->minPulseWidth[i];
		// An unknown limit goes out inverted, not as the full range.
		put16(report + 2, roundCode(12 * (mx == kUnknown ? s->minPulseWidthLimit : mx)));
		put16(report + 4, roundCode(12 * (mn == kUnknown ? s->maxPulseWidthLimit : mn)));
	}
	return usbSendReport(&s->korv, report);
}

// Resets the record, waits for a report to learn the board's sequence numbers, then adopts them.
// Commands sent afterwards therefore get numbers that differ from the echo of an older command.
KorvaneReturnCode advInitAfterOpen(KorvaneDevice *device) {
	const AdvancedServoModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvaneAdvancedServoDevice *s = servoOf(device);
	usbDriverLock(&s->lock);
	s->velocityMax = kVelocityMax;
	s->accelerationMax = kAccelerationMax;
	s->maxPulseWidthLimit = kMaxPulseWidthLimit;
	s->minPulseWidthLimit = kMinPulseWidthLimit;
	s->reportPeriod = kReportPeriod;
	for (int k = 0; k < kMax; k++) {
		s->position[k] = s->velocity[k] = s->current[k] = kUnknown;
		s->isMoving[k] = USB_UNKNOWN_BOOL;
		s->currentChangeTrigger[k] = 0.001;
		s->minPulseWidth[k] = s->maxPulseWidth[k] = s->targetPosition[k] = kUnknown;
		s->acceleration[k] = s->velocityLimit[k] = kUnknown;
		s->speedRampingState[k] = 1;
		s->engaged[k] = 0;
		s->commandSequence[k] = s->commandEcho[k] = kUnknownInt;
		// Unknown here makes the first valid reading count as a change, so it is sent whatever the
		// trigger.
		s->lastCurrent[k] = s->lastVelocity[k] = s->lastPosition[k] = kUnknown;
	}
	// The lock must be free during the wait, since advDataInput takes it to store the report being
	// waited for.
	usbDriverUnlock(&s->lock);
	// The first report tells which command the board processed last.
	waitForReads(device, 1, 100);
	usbDriverLock(&s->lock);
	// If no report came, the echo is still unknown and sendReport starts the numbering itself.
	for (int k = 0; k < kMax; k++)
		s->commandSequence[k] = s->commandEcho[k];
	usbDriverUnlock(&s->lock);
	return EKORVANE_OK;
}

// Stores the new value first, then sends; sendReport builds the whole report from the record, so
// the motor's other settings are repeated with it.
int motorRequest(KorvaneAdvancedServoDevice *s, int i, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_SETTARGETPOSITION:
		s->targetPosition[i] = getBridgePacketDouble(bp, 0);
		return sendReport(s, i, kMotion);
	case BP_SETVELOCITYLIMIT:
		s->velocityLimit[i] = getBridgePacketDouble(bp, 0);
		return sendReport(s, i, kMotion);
	case BP_SETACCELERATION:
		s->acceleration[i] = getBridgePacketDouble(bp, 0);
		return sendReport(s, i, kMotion);
	case BP_SETSPEEDRAMPINGSTATE:
		s->speedRampingState[i] = getBridgePacketInt32(bp, 0);
		return sendReport(s, i, kMotion);
	case BP_SETENGAGED: {
		const int32_t v = getBridgePacketInt32(bp, 0);
		// Refused before anything is stored or sent, so the motor's state and sequence number stay
		// as they were. Disengaging needs no configuration.
		if (v == 1 && !configured(s, i))
			return EKORVANE_NOTCONFIGURED;
		s->engaged[i] = v;
		return sendReport(s, i, kMotion);
	}
	case BP_SETMINPULSEWIDTH:
		s->minPulseWidth[i] = getBridgePacketDouble(bp, 0);
		return sendReport(s, i, kRange);
	case BP_SETMAXPULSEWIDTH:
		s->maxPulseWidth[i] = getBridgePacketDouble(bp, 0);
		return sendReport(s, i, kRange);
	case BP_SETDATAINTERVAL:
		s->motorDataInterval[i] = HANDLE_DATAINTERVAL_PKT(bp, s->reportPeriod);
		// Time 0 has always passed, so the new interval takes effect from the next report instead
		// of after the old one runs out.
		s->motorNextTime[i] = 0;
		return EKORVANE_OK;
	case BP_OPENRESET:
	case BP_CLOSERESET:
		// Cleared before the send, so that sendReport sets the not-engaged flag and does not mark
		// the motor as moving. With both pulse limits unknown, the range goes out as maximum 1 and
		// minimum 32768.
		s->engaged[i] = 0;
		s->speedRampingState[i] = 1;
		s->targetPosition[i] = s->velocityLimit[i] = s->acceleration[i] = kUnknown;
		s->maxPulseWidth[i] = s->minPulseWidth[i] = kUnknown;
		return sendReport(s, i, kRange);
	case BP_ENABLE:
		return EKORVANE_OK;
	default:
		return usbUnexpectedPacket();
	}
}

int currentRequest(KorvaneAdvancedServoDevice *s, int k, BridgePacket *bp) {
	return usbTriggeredInputRequest(
	    bp, &s->currentChangeTrigger[k], &s->currentDataInterval[k], &s->currentNextTime[k], s->reportPeriod);
}

// A request of one of the board's channels, under the driver's lock.
int advRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	const AdvancedServoModel *model = static_cast<const AdvancedServoModel *>(constants);
	KorvaneAdvancedServoDevice *s = servoOf(device);
	const int i = channel->index;
	switch (channel->class_) {
	case KORVCHCLASS_RCSERVO:
		// The index check comes first because motorRequest and sendReport use the index on the
		// arrays unchecked.
		return usbIndexWithin(channel, model->motors) ? motorRequest(s, i, bp) : EKORVANE_UNEXPECTED;
	case KORVCHCLASS_CURRENTINPUT:
		return usbIndexWithin(channel, model->motors) ? currentRequest(s, i, bp) : EKORVANE_UNEXPECTED;
	default:
		return usbUnexpectedChannelClass();
	}
}

KorvaneReturnCode advBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	// The shared helper finds this record's lock through the offset, then calls advRequest.
	return usbBridgeInput(channel, bp, offsetof(KorvaneAdvancedServoDevice, lock), advRequest);
}

// What one report has a motor's and a current input's channel told.
struct MotorEvents {
	// Filled by decode under the lock and sent after it is released. Reaching the target has its
	// own position because it is sent at once, while a position change waits for the data
	// interval.
	bool reached = false;
	double reachedAt = kUnknown;
	double position = kUnknown; // to send, or unknown
	double velocity = kUnknown;
	double current = kUnknown;
};

// High byte first, the counterpart of put16.
uint16_t get16(const uint8_t *b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }

// Decodes the report into the record and works out its events (the caller
// holds the lock).
void decode(
    KorvaneAdvancedServoDevice *s, const AdvancedServoModel *model, const uint8_t *buffer, MotorEvents *events) {
	const int n = model->motors;
	bool stopped[kMax], notEngaged[kMax];
	unsigned pulses[kMax];
	for (int k = 0; k < n; k++) {
		const uint8_t *b = buffer + kBlock * k;
		s->commandEcho[k] = b[0] & 0x0F;
		stopped[k] = (b[0] & 0x20) != 0;
		notEngaged[k] = (b[0] & 0x40) != 0;
		pulses[k] = get16(b + 1);
		const double p = pulses[k] / 12.0;
		// Codes 1 to 32768 are accepted; 0 or anything higher makes the position unknown.
		s->position[k] = (p > s->maxPulseWidthLimit || p < s->minPulseWidthLimit) ? kUnknown : p;
		// Signed, with 16384 standing for the maximum: 8192 gives 34133.33. A reading out of range
		// is logged and the previous velocity kept.
		const double v = round_double(static_cast<int16_t>(get16(b + 3)) / 16384.0 * s->velocityMax, 2);
		if (v > s->velocityMax || v < -s->velocityMax)
			logwarn("Korvane advanced servo received out of range velocity data: %lE", v);
		else
			s->velocity[k] = v;
		// On the one-motor model, raw 517 gives 517 / 2068 = 0.25 A.
		s->current[k] = round_double(get16(b + 5) / model->currentDivisor * model->currentMultiplier, 4);
		// Only the first report after opening gets here. A motor found at rest starts as not
		// moving, so no target-reached event is raised for it.
		if (s->isMoving[k] == USB_UNKNOWN_BOOL)
			s->isMoving[k] = (s->velocity[k] == 0 || notEngaged[k]) ? 0 : 1;
	}
	s->reportCount++;
	// Time is counted in reports, 32 per report: the tenth counted report is at 320.
	const uint64_t now = static_cast<uint64_t>(s->reportCount) * s->reportPeriod;
	for (int k = 0; k < n; k++) {
		MotorEvents &e = events[k];
		// Until the echo matches, the stopped flag may still describe the state before the latest
		// command.
		const bool caughtUp = s->commandSequence[k] == s->commandEcho[k];
		// Compared as codes, since the target is rounded on its way out: 1500.03 is sent as 18000
		// and reads back as 1500, which a direct comparison would miss.
		const bool atTarget = s->targetPosition[k] != kUnknown && pulses[k] == roundCode(12 * s->targetPosition[k]) &&
		                      s->velocity[k] == 0;
		if (caughtUp && stopped[k] && (atTarget || notEngaged[k])) {
			// Raised only on the change from moving to stopped, so once per move. A motor that is
			// stopped but neither at its target nor disengaged keeps its moving state.
			e.reached = s->isMoving[k] == 1;
			s->isMoving[k] = 0;
		} else if (!stopped[k]) {
			s->isMoving[k] = 1;
		}
		if (e.reached)
			e.reachedAt = s->position[k];
		if (now >= s->motorNextTime[k]) {
			bool sent = false;
			// Reaching the target sends the position even if unchanged, provided the interval has
			// passed. The board's own flag, not the commanded state, decides whether the motor is
			// engaged.
			if (s->position[k] != kUnknown && !notEngaged[k] && (s->position[k] != s->lastPosition[k] || e.reached)) {
				e.position = s->lastPosition[k] = s->position[k];
				sent = true;
			}
			if (s->velocity[k] != kUnknown && s->velocity[k] != s->lastVelocity[k]) {
				e.velocity = s->lastVelocity[k] = s->velocity[k];
				sent = true;
			}
			// Position and velocity share one interval, which restarts only when something was
			// sent; after a quiet spell a change goes out with the next report.
			if (sent)
				s->motorNextTime[k] = now + s->motorDataInterval[k];
		}
		// Measured against the last value sent, so slow drift adds up: with trigger 0.1 and 0.5
		// sent, 0.55 is held back and 0.61 goes out.
		if (now >= s->currentNextTime[k] && s->current[k] != kUnknown &&
		    (s->lastCurrent[k] == kUnknown || fabs(s->current[k] - s->lastCurrent[k]) >= s->currentChangeTrigger[k])) {
			e.current = s->lastCurrent[k] = s->current[k];
			s->currentNextTime[k] = now + s->currentDataInterval[k];
		}
	}
}

KorvaneReturnCode advDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const AdvancedServoModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	// 57 bytes with a supply bit, otherwise 7 per motor. A shorter report is dropped before
	// decode, so it does not advance the clock either.
	const size_t need = model->powerGoodBit ? kPowerByte + 1 : static_cast<size_t>(kBlock * model->motors);
	if (buffer == nullptr || length < need) {
		logwarn("Advanced servo report too short: %zu bytes", length);
		return EKORVANE_OK;
	}
	const int n = model->motors;
	// Each report with the bit clear raises the error on every servo channel, and its readings are
	// still decoded below.
	if (model->powerGoodBit && (buffer[kPowerByte] & 0x01) == 0)
		for (int k = 0; k < n; k++)
			usbSendErrorEvent(
			    device, k, EEKORVANE_BADPOWER, "Bad power supply detected - undervoltage or overcurrent.");
	KorvaneAdvancedServoDevice *s = servoOf(device);
	MotorEvents events[kMax];
	usbDriverLock(&s->lock);
	decode(s, model, buffer, events);
	usbDriverUnlock(&s->lock);
	// The record was updated in full above; a failing send ends the events
	// of this report.
	for (int k = 0; k < n; k++) {
		const MotorEvents &e = events[k];
		int res = 0;
		if (e.reached)
			res = usbSendToChannel(device, k, BP_TARGETPOSITIONREACHED, "%g", e.reachedAt);
		if (res == 0 && e.position != kUnknown)
			res = usbSendToChannel(device, k, BP_POSITIONCHANGE, "%g", e.position);
		if (res == 0 && e.velocity != kUnknown)
			res = usbSendToChannel(device, k, BP_VELOCITYCHANGE, "%g", e.velocity);
		// Skips the later motors and all current events too.
		if (res != 0)
			return static_cast<KorvaneReturnCode>(res);
	}
	// Current inputs follow the servos in the device's channel numbering: with eight motors, motor
	// 3's current is channel 11.
	for (int k = 0; k < n; k++)
		if (events[k].current != kUnknown)
			usbSendToChannel(device, n + k, BP_CURRENTCHANGE, "%g", events[k].current);
	return EKORVANE_OK;
}

double advReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	const AdvancedServoModel *model = modelOf(device);
	// The moving state has its own unknown value, also returned for a bad index or missing model.
	const double none = reading == KORVANE_READING_ISMOVING ? USB_UNKNOWN_BOOL : kUnknown;
	if (model == nullptr || index < 0 || index >= model->motors)
		return none;
	KorvaneAdvancedServoDevice *s = servoOf(device);
	double v = none;
	usbDriverLock(&s->lock);
	switch (reading) {
	case KORVANE_READING_POSITION:
		v = s->position[index];
		break;
	case KORVANE_READING_VELOCITY:
		v = s->velocity[index];
		break;
	case KORVANE_READING_ISMOVING:
		v = s->isMoving[index];
		break;
	case KORVANE_READING_CURRENT:
		v = s->current[index];
		break;
	default:
		break;
	}
	usbDriverUnlock(&s->lock);
	return v;
}

// Sets up the lock and the four fields advReading returns; advInitAfterOpen fills in the rest.
KorvaneReturnCode advInit(KorvaneDevice *device) {
	KorvaneAdvancedServoDevice *s = servoOf(device);
	usbDriverLockInit(&s->lock);
	// Unknown until the board reports, also before the first open.
	for (int k = 0; k < kMax; k++) {
		s->position[k] = s->velocity[k] = s->current[k] = kUnknown;
		s->isMoving[k] = USB_UNKNOWN_BOOL;
	}
	return EKORVANE_OK;
}

void advFini(KorvaneDevice *device) { usbDriverLockFini(&servoOf(device)->lock); }

} // namespace

extern "C" {

const DeviceDriver advancedServoDriver = {
    KORVANE_DRIVER_IDENTITY(advancedServoDriver),
    .recordSize = sizeof(KorvaneAdvancedServoDevice),
    .init = advInit,
    .initAfterOpen = advInitAfterOpen,
    .bridgeInput = advBridgeInput,
    .dataInput = advDataInput,
    .reading = advReading,
    .fini = advFini,
};

} // extern "C"
