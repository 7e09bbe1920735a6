// The stepper controller boards: a unipolar four-motor board and two
// generations of a bipolar one-motor board (the first with four digital
// inputs and a current sensor). The driver keeps each motor's target,
// velocity limit, acceleration and current limit as the output image,
// numbers its commands so that it can tell when the board caught up, and
// turns the board's reports into position, velocity and stopped events on
// the channels' data intervals, input state changes and currents.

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

// The limits are symmetric and serve twice: they scale the commands sent and bound what apply
// accepts from reports. currentMax is unknown for the unipolar kind, which takes no current limit.
struct StepperModel {
	enum Kind { kUnipolar, kBipolar, kBipolarNew } kind;
	int motors, inputs, currents;
	uint32_t reportPeriod;
	double velocityMax, accelerationMax;
	int64_t positionMax;
	double currentMax;
};

// The position limit 549755813887 is 2^39 - 1, so it still fits the signed 48-bit field after the
// scaling by 64.
extern const StepperModel stepperQZ542 = {
    StepperModel::kUnipolar, 4, 0, 0, 16, 383.25, 8859.375, 549755813887LL, USB_UNKNOWN_DOUBLE};
extern const StepperModel stepperQZ543 = {StepperModel::kBipolar, 1, 4, 1, 8, 32768, 1020000, 549755813887LL, 2.492};
// Positions up to 10^15 lie below 2^53, so stepperReading can return them as a double without
// loss.
extern const StepperModel stepperQZ547 = {
    StepperModel::kBipolarNew, 1, 0, 0, 8, 250000, 10000000, 1000000000000000LL, 4};

namespace {

// The arrays have room for 8 entries, more than these models use; loops over motors and inputs
// must stop at the model's own counts.
constexpr int kMax = 8;
constexpr double kUnknown = USB_UNKNOWN_DOUBLE;
constexpr int32_t kUnknownInt = USB_UNKNOWN_INT32;
// This lies outside each model's positionMax, so no accepted position can be mistaken for it.
constexpr int64_t kUnknownPosition = INT64_MAX;

// The kinds use bits 4 and 5 of the first report byte, leaving the low four for the command number
// and the top two for the motor.
constexpr int kTarget = 0x00;
constexpr int kSettings = 0x10;
constexpr int kReset = 0x20;

struct KorvaneStepperDevice {
	// This must stay the first field, because stepperOf casts the KorvaneDevice pointer straight
	// to the whole record.
	KorvaneDevice korv;
	double current[kMax];
	uint8_t inputState[kMax];
	int64_t position[kMax];
	double velocity[kMax];
	uint8_t isMoving[kMax];
	double currentChangeTrigger[kMax];
	uint8_t reportedEngaged[kMax];
	int64_t targetPosition[kMax];
	double velocityLimit[kMax];
	double acceleration[kMax];
	double currentLimit[kMax];
	// The low four bits of the flag byte in the latest report: the number of the command the board
	// has reached.
	int32_t commandEcho[kMax];
	int64_t resetPosition[kMax];
	// What the driver asks for; reportedEngaged is what the board says.
	uint8_t engaged[kMax];
	// The number of the last command, 0 to 15. The board has caught up when commandEcho equals it.
	int32_t commandSequence[kMax];
	double lastCurrent[kMax];
	int32_t controlMode[kMax];
	// The last position sent to the channel, while position follows the reports; lastVelocity and
	// lastCurrent work the same way.
	int64_t lastPosition[kMax];
	double lastVelocity[kMax];
	int32_t singleStepMove[kMax];
	uint32_t motorDataInterval[kMax];
	// The earliest time for the next event, on the clock that apply derives from reportCount; 0
	// makes it due at once.
	uint64_t motorNextTime[kMax];
	uint32_t currentDataInterval[kMax];
	uint64_t currentNextTime[kMax];
	uint64_t reportCount;
	UsbDriverLock lock;
};

KorvaneStepperDevice *stepperOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneStepperDevice *>(device); }

const StepperModel *modelOf(KorvaneDevice *device) {
	return static_cast<const StepperModel *>(usbModelConstants(device));
}

// Adds or takes half before cutting, so 2.5 gives 3 and -2.5 gives -3.
int64_t roundHalfAway(double v) { return static_cast<int64_t>(v >= 0 ? floor(v + 0.5) : ceil(v - 0.5)); }

// Writes the low bytes of v, big-endian.
void putBig(uint8_t *out, int bytes, uint64_t v) {
	// Filling from the last byte puts the low byte at the end: 0x1234 in two bytes gives 12 34.
	// Negative values arrive as two's complement and keep their sign as long as they fit the
	// width.
	for (int b = bytes - 1; b >= 0; b--, v >>= 8)
		out[b] = static_cast<uint8_t>(v & 0xFF);
}

// Reads a signed big-endian field of the given width.
int64_t getBig(const uint8_t *in, int bytes) {
	uint64_t v = 0;
	for (int b = 0; b < bytes; b++)
		v = (v << 8) | in[b];
	const int bits = 8 * bytes;
	// Fills the bits above the field with the sign: FF FE in two bytes reads as -2. An eight-byte
	// field already fills v, and shifting by 64 would be undefined.
	if (bits < 64 && (v >> (bits - 1)) & 1u)
		v |= ~uint64_t{0} << bits;
	return static_cast<int64_t>(v);
}

// The unipolar board has no current limit to set, so it is not asked for there.
bool configured(const KorvaneStepperDevice *s, const StepperModel *model, int i) {
	if (s->velocityLimit[i] == kUnknown || s->acceleration[i] == kUnknown)
		return false;
	return model->kind == StepperModel::kUnipolar || s->currentLimit[i] != kUnknown;
}

// Numbers and sends motor i's report of the kind (the caller holds the
// lock).
int sendReport(KorvaneStepperDevice *s, const StepperModel *model, int i, int kind) {
	if (i < 0 || i >= kMax || (kind != kTarget && kind != kSettings && kind != kReset))
		return EKORVANE_UNEXPECTED;
	// Without a report since the open there is no number to go on from, so the first command
	// becomes 1. After 15 the numbers start again at 0.
	if (s->commandSequence[i] == kUnknownInt)
		s->commandSequence[i] = 0;
	s->commandSequence[i] = (s->commandSequence[i] + 1) % 16;
	// Each command, even one that just changes settings, marks the motor as moving. That arms the
	// stopped event, which apply raises once the board has echoed this number and reports a stop.
	s->isMoving[i] = 1;
	// A reset renumbers the motor's position, so the target must follow or apply would not see the
	// motor as settled.
	if (kind == kReset)
		s->targetPosition[i] = s->resetPosition[i];
	// Limits not set yet go out as half the model's maximum, while the record keeps them unknown
	// so that engaging is still refused.
	const double v = s->velocityLimit[i] == kUnknown ? model->velocityMax / 2 : s->velocityLimit[i];
	const double a = s->acceleration[i] == kUnknown ? model->accelerationMax / 2 : s->acceleration[i];
	uint8_t report[USB_REPORT_BUFFER] = {};
	// Motor 2 with a target command numbered 5 gives 0x85; its settings command would give 0x95.
	report[0] = static_cast<uint8_t>(((i & 0x03) << 6) | kind | (s->commandSequence[i] & 0x0F));
	// An engaged state still unknown is sent as disengaged, so the motor isn't powered by
	// accident.
	report[1] = s->engaged[i] != 1 ? 0x20 : 0x00;
	if (kind != kSettings) {
		const int64_t p = kind == kTarget ? s->targetPosition[i] : s->resetPosition[i];
		switch (model->kind) {
		case StepperModel::kUnipolar:
			// The field has six fraction bits, and 32 is half a step. decodeReport takes it off
			// again: -1 goes out as -32, and (-32 - 32) >> 6 is -1. Multiplying unsigned keeps
			// negative positions well defined.
			putBig(report + 2, 6, static_cast<uint64_t>(p) * 64 + 32);
			break;
		case StepperModel::kBipolar:
			// The same with three fraction bits: 10 goes out as 84 and reads back as (84 - 4) >> 3
			// = 10.
			putBig(report + 2, 6, static_cast<uint64_t>(p) * 8 + 4);
			break;
		case StepperModel::kBipolarNew:
			putBig(report + 2, 8, static_cast<uint64_t>(p));
			break;
		}
	} else {
		switch (model->kind) {
		case StepperModel::kUnipolar:
			// Acceleration fills six bits and velocity nine, so the model's maximum gives 63 and
			// 511, and half of it gives 32 and 256.
			report[2] = static_cast<uint8_t>(roundHalfAway(a / model->accelerationMax * 63));
			putBig(report + 3, 2, static_cast<uint64_t>(roundHalfAway(v / model->velocityMax * 511)));
			break;
		case StepperModel::kBipolar: {
			report[2] = static_cast<uint8_t>(roundHalfAway(a / model->accelerationMax * 255));
			putBig(report + 3, 2, static_cast<uint64_t>(roundHalfAway(v / model->velocityMax * 4095)));
			// The limit is multiplied by 1.2 first, so the fallback 0.6 matches a limit of 0.5 and
			// gives the byte 8. The highest limit, 2.492, gives 45.
			const double c = s->currentLimit[i] == kUnknown ? 0.6 : s->currentLimit[i] * 8 * 0.15;
			report[5] = static_cast<uint8_t>(roundHalfAway((c - 2.08) / 2.08 * 32 + 31));
			break;
		}
		case StepperModel::kBipolarNew: {
			// This board takes whole units in three bytes each; its largest acceleration,
			// 10000000, is below 2^24. Fractions are cut off, not rounded.
			putBig(report + 2, 3, static_cast<uint64_t>(static_cast<int64_t>(trunc(a))));
			putBig(report + 5, 3, static_cast<uint64_t>(static_cast<int64_t>(trunc(v))));
			const double c = s->currentLimit[i] == kUnknown ? 0.5 : s->currentLimit[i];
			report[8] = static_cast<uint8_t>(roundHalfAway(c / model->currentMax * 255));
			break;
		}
		}
	}
	return usbSendReport(&s->korv, report);
}

KorvaneReturnCode stepperInitAfterOpen(KorvaneDevice *device) {
	const StepperModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvaneStepperDevice *s = stepperOf(device);
	// The old state must go before the wait below, or values left from an earlier open would pass
	// for the board's first report.
	usbDriverLock(&s->lock);
	for (int k = 0; k < kMax; k++) {
		s->inputState[k] = USB_UNKNOWN_BOOL;
		s->current[k] = s->lastCurrent[k] = kUnknown;
		s->currentChangeTrigger[k] = 0.001;
		s->position[k] = s->lastPosition[k] = kUnknownPosition;
		s->velocity[k] = s->lastVelocity[k] = kUnknown;
		s->isMoving[k] = USB_UNKNOWN_BOOL;
		s->reportedEngaged[k] = USB_UNKNOWN_BOOL;
		s->commandEcho[k] = s->commandSequence[k] = kUnknownInt;
		s->controlMode[k] = 0;
		s->singleStepMove[k] = 0;
	}
	// The lock is released for the wait because stepperDataInput takes it to store the very report
	// being waited for.
	usbDriverUnlock(&s->lock);
	// The first report tells where the motors are and which command the
	// board processed last.
	waitForReads(device, 1, 100);
	usbDriverLock(&s->lock);
	for (int k = 0; k < kMax; k++) {
		// Starting with the target at the present position lets a motor at rest count as settled
		// before a target is set.
		s->targetPosition[k] = s->position[k];
		s->engaged[k] = s->reportedEngaged[k];
		s->velocityLimit[k] = s->acceleration[k] = s->currentLimit[k] = kUnknown;
		// Going on from the board's own number makes the driver caught up from the start, without
		// sending a command.
		s->commandSequence[k] = s->commandEcho[k];
		// During the first report the command number was still unknown, so apply could not call
		// the motor stopped and left isMoving open if the stop flag was set. Velocity 0 or a
		// disengaged motor decides it here.
		if (s->isMoving[k] == USB_UNKNOWN_BOOL)
			s->isMoving[k] = (s->velocity[k] == 0 || s->reportedEngaged[k] == 0) ? 0 : 1;
	}
	usbDriverUnlock(&s->lock);
	return EKORVANE_OK;
}

int motorRequest(KorvaneStepperDevice *s, const StepperModel *model, int i, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_SETTARGETPOSITION: {
		const int64_t value = getBridgePacketInt64(bp, 0);
		const int64_t old = s->targetPosition[i];
		// A move of one step, such as 100 to 101, gets special stop handling in apply. With the
		// old target unknown the distance is unknown too, so it counts as a normal move.
		s->singleStepMove[i] = old != kUnknownPosition && (value == old + 1 || value == old - 1);
		s->targetPosition[i] = value;
		return sendReport(s, model, i, kTarget);
	}
	case BP_SETVELOCITYLIMIT: {
		const double value = getBridgePacketDouble(bp, 0);
		if (s->controlMode[i] == 0) {
			s->velocityLimit[i] = value;
			return sendReport(s, model, i, kSettings);
		}
		if (s->controlMode[i] != 1) {
			logerr("Unexpected control mode");
			return EKORVANE_UNEXPECTED;
		}
		// Run mode: the velocity's sign picks the end of travel.
		s->velocityLimit[i] = value >= 0 ? value : -value;
		// In run mode -500 becomes a limit of 500 with the target at the negative end. The motor
		// then isn't settled in apply unless it gets there.
		s->targetPosition[i] = value >= 0 ? model->positionMax : -model->positionMax;
		const int res = sendReport(s, model, i, kTarget);
		if (res != EKORVANE_OK)
			return res;
		return sendReport(s, model, i, kSettings);
	}
	case BP_SETACCELERATION:
		s->acceleration[i] = getBridgePacketDouble(bp, 0);
		return sendReport(s, model, i, kSettings);
	case BP_SETCURRENTLIMIT:
		s->currentLimit[i] = getBridgePacketDouble(bp, 0);
		return sendReport(s, model, i, kSettings);
	case BP_SETENGAGED:
		// Engaging would otherwise run the motor on the fallback limits of sendReport. The check
		// applies to disengaging as well.
		if (!configured(s, model, i))
			return EKORVANE_NOTCONFIGURED;
		s->engaged[i] = static_cast<uint8_t>(getBridgePacketInt32(bp, 0) & 0xFF);
		return sendReport(s, model, i, kSettings);
	case BP_SETCONTROLMODE:
		// Clearing the limit keeps a speed chosen for one mode from carrying over into the other.
		// The 0 counts as a set limit in the configured check.
		s->velocityLimit[i] = 0;
		s->controlMode[i] = getBridgePacketInt32(bp, 0);
		return sendReport(s, model, i, kSettings);
	case BP_SETDATAINTERVAL:
		s->motorDataInterval[i] = HANDLE_DATAINTERVAL_PKT(bp, model->reportPeriod);
		s->motorNextTime[i] = 0;
		return EKORVANE_OK;
	case BP_OPENRESET:
	case BP_CLOSERESET: {
		s->resetPosition[i] = 0;
		s->targetPosition[i] = 0;
		s->engaged[i] = 0;
		s->velocityLimit[i] = s->acceleration[i] = s->currentLimit[i] = kUnknown;
		// The settings go first so that the motor is disengaged before its position is set to 0
		// and the target follows. A failed send ends the sequence with its error, and the limits
		// must be set again before the motor can be engaged.
		int res = sendReport(s, model, i, kSettings);
		if (res == EKORVANE_OK)
			res = sendReport(s, model, i, kReset);
		if (res == EKORVANE_OK)
			res = sendReport(s, model, i, kTarget);
		return res;
	}
	case BP_ENABLE:
		return EKORVANE_OK;
	default:
		return usbUnexpectedPacket();
	}
}

int currentRequest(KorvaneStepperDevice *s, const StepperModel *model, int k, BridgePacket *bp) {
	return usbTriggeredInputRequest(
	    bp, &s->currentChangeTrigger[k], &s->currentDataInterval[k], &s->currentNextTime[k], model->reportPeriod);
}

// A request of one of the board's channels, under the driver's lock.
int stepperRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	const StepperModel *model = static_cast<const StepperModel *>(constants);
	KorvaneStepperDevice *s = stepperOf(device);
	const int i = channel->index;
	switch (channel->class_) {
	case KORVCHCLASS_STEPPER:
		// The index is checked against the model's count, not the array size, so a request can't
		// reach an entry the board doesn't have.
		return usbIndexWithin(channel, model->motors) ? motorRequest(s, model, i, bp) : EKORVANE_UNEXPECTED;
	case KORVCHCLASS_CURRENTINPUT:
		return usbIndexWithin(channel, model->currents) ? currentRequest(s, model, i, bp) : EKORVANE_UNEXPECTED;
	case KORVCHCLASS_DIGITALINPUT:
		return usbIndexWithin(channel, model->inputs) ? usbInputRequest(bp) : EKORVANE_UNEXPECTED;
	default:
		return usbUnexpectedChannelClass();
	}
}

KorvaneReturnCode stepperBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	// The lock's offset within the record lets the shared helper take it around stepperRequest.
	return usbBridgeInput(channel, bp, offsetof(KorvaneStepperDevice, lock), stepperRequest);
}

// What one report tells one motor's channel.
struct MotorEvents {
	// These events are gathered under the lock and sent after it is released. An unknown velocity
	// means there is no velocity event; positions have a flag of their own.
	bool stopped = false;
	bool sendPosition = false;
	int64_t position = 0;
	double velocity = kUnknown;
};

struct Decoded {
	// decodeReport fills these arrays for the model's motors alone; the entries beyond are
	// uninitialised and must not be read.
	int flags[kMax];
	double velocity[kMax];
	int64_t position[kMax];
	double current = kUnknown;
	uint8_t inputs = 0xFF;
};

// The report's length for the model, and its fields.
size_t reportLength(const StepperModel *model) {
	switch (model->kind) {
	case StepperModel::kUnipolar:
		// Nine bytes a motor: one of flags, two of velocity and six of position, 36 for four
		// motors.
		return 9 * static_cast<size_t>(model->motors);
	case StepperModel::kBipolar:
		return 11;
	case StepperModel::kBipolarNew:
		return 13;
	}
	return 0;
}

// The caller must have checked the length against reportLength, as the buffer is read here without
// bounds.
void decodeReport(const StepperModel *model, const uint8_t *b, Decoded *d) {
	switch (model->kind) {
	case StepperModel::kUnipolar:
		for (int k = 0; k < model->motors; k++) {
			const uint8_t *m = b + 9 * k;
			d->flags[k] = m[0];
			d->velocity[k] = static_cast<double>(getBig(m + 1, 2)) / 511 * model->velocityMax;
			// Shifting rounds down on both sides of zero: raw -160 gives -192 >> 6 = -3, where a
			// division would drop fractions towards zero.
			d->position[k] = (getBig(m + 3, 6) - 32) >> 6;
		}
		break;
	case StepperModel::kBipolar:
		d->flags[0] = b[0];
		d->velocity[0] = static_cast<double>(getBig(b + 1, 2)) / 4096 * model->velocityMax;
		d->position[0] = (getBig(b + 3, 6) - 4) >> 3;
		d->inputs = b[9];
		// The full byte 255 gives 4.16 / 1.275, which rounds to 3.263.
		d->current = round_double(b[10] * 4.16 / 255 / 1.275, 3);
		break;
	case StepperModel::kBipolarNew:
		d->flags[0] = b[0];
		// The low eight bits are the fraction: raw 2560 is a velocity of 10.
		d->velocity[0] = static_cast<double>(getBig(b + 1, 4)) / 256;
		d->position[0] = getBig(b + 5, 8);
		break;
	}
}

struct ReportEvents {
	MotorEvents motor[kMax];
	int inputChanged[kMax] = {};
	double current = kUnknown;
};

// Updates the record from the decoded report and works out its events
// (the caller holds the lock).
void apply(KorvaneStepperDevice *s, const StepperModel *model, const Decoded &d, ReportEvents *ev) {
	const int n = model->motors;
	for (int k = 0; k < n; k++)
		s->commandEcho[k] = d.flags[k] & 0x0F;
	s->reportCount++;
	// Time is counted in reports, not read from a clock: with a period of 8 the tenth report is at
	// 80. Data intervals are measured on this scale.
	const uint64_t now = static_cast<uint64_t>(s->reportCount) * model->reportPeriod;
	for (int k = 0; k < n; k++) {
		const int64_t p = d.position[k];
		// An out-of-range position becomes unknown, which holds back its event and keeps the motor
		// from counting as settled. An out-of-range velocity is dropped instead and the previous
		// one stays.
		s->position[k] = (p > model->positionMax || p < -model->positionMax) ? kUnknownPosition : p;
		const double v = d.velocity[k];
		if (v > model->velocityMax || v < -model->velocityMax)
			logwarn("Korvane stepper received out of range speed data: %lE", v);
		else
			s->velocity[k] = v;
		s->reportedEngaged[k] = (d.flags[k] & 0x20) == 0 ? 1 : 0;
	}
	if (model->currents > 0)
		s->current[0] = d.current;
	uint8_t previous[kMax];
	for (int k = 0; k < model->inputs; k++) {
		previous[k] = s->inputState[k];
		// The inputs are active low: a 0 bit reads as state 1. The state before the first report
		// is unknown, so that report counts as a change and delivers the initial state.
		s->inputState[k] = ((d.inputs >> k) & 1) == 0 ? 1 : 0;
		ev->inputChanged[k] = s->inputState[k] != previous[k];
	}
	for (int k = 0; k < n; k++) {
		MotorEvents &e = ev->motor[k];
		bool stoppedFlag = (d.flags[k] & 0x10) != 0;
		const bool settled =
		    s->position[k] != kUnknownPosition && s->position[k] == s->targetPosition[k] && s->velocity[k] == 0;
		// A stop flag counts only once the board has echoed the latest command; before that it may
		// belong to an earlier move.
		const bool caughtUp = s->commandSequence[k] == s->commandEcho[k];
		// After a one-step move, standing at the target with velocity 0 counts as stopped even
		// while the board's flag is off. Once the board raises the flag itself, the special
		// handling ends.
		if (s->singleStepMove[k] && caughtUp && settled) {
			if (!stoppedFlag)
				stoppedFlag = true;
			else
				s->singleStepMove[k] = 0;
		}
		// A disengaged motor may stop short of its target, so it needn't be settled. isMoving
		// drops to 0 here, so later reports of the same stop raise no second event.
		if (caughtUp && stoppedFlag && (settled || s->reportedEngaged[k] == 0)) {
			e.stopped = s->isMoving[k] == 1;
			s->isMoving[k] = 0;
		} else if (!stoppedFlag) {
			s->isMoving[k] = 1;
		}
		// A stop doesn't wait for the data interval, so the final position still goes out with it,
		// even if unchanged.
		if (now >= s->motorNextTime[k] || e.stopped) {
			bool sent = false;
			if (s->position[k] != kUnknownPosition && s->reportedEngaged[k] == 1 &&
			    (s->position[k] != s->lastPosition[k] || e.stopped)) {
				e.sendPosition = true;
				e.position = s->lastPosition[k] = s->position[k];
				sent = true;
			}
			if (s->velocity[k] != kUnknown && s->velocity[k] != s->lastVelocity[k]) {
				e.velocity = s->lastVelocity[k] = s->velocity[k];
				sent = true;
			}
			// The interval starts again only when something was sent, so a change after a quiet
			// spell goes out at once.
			if (sent)
				s->motorNextTime[k] = now + s->motorDataInterval[k];
		}
	}
	// The first known current goes out whatever the trigger. Later ones are compared with the last
	// value sent, so a slow drift adds up: from 1.0 with trigger 0.1, 1.05 is held back and 1.2 is
	// sent.
	if (model->currents > 0 && s->current[0] != kUnknown && now >= s->currentNextTime[0] &&
	    (s->lastCurrent[0] == kUnknown || fabs(s->current[0] - s->lastCurrent[0]) >= s->currentChangeTrigger[0])) {
		ev->current = s->lastCurrent[0] = s->current[0];
		s->currentNextTime[0] = now + s->currentDataInterval[0];
	}
}

KorvaneReturnCode stepperDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const StepperModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	if (buffer == nullptr || length < reportLength(model)) {
		// A short report is dropped before it touches the record, and EKORVANE_OK keeps it from
		// counting as a failure of the device.
		logwarn("Stepper report too short: %zu bytes", length);
		return EKORVANE_OK;
	}
	Decoded d;
	decodeReport(model, buffer, &d);
	KorvaneStepperDevice *s = stepperOf(device);
	ReportEvents ev;
	usbDriverLock(&s->lock);
	apply(s, model, d, &ev);
	// The input states are copied under the lock because sending happens after it is released,
	// when the next report may already change the record.
	uint8_t states[kMax];
	for (int k = 0; k < model->inputs; k++)
		states[k] = s->inputState[k];
	usbDriverUnlock(&s->lock);
	const int n = model->motors;
	for (int k = 0; k < n; k++) {
		const MotorEvents &e = ev.motor[k];
		// The order matters to a listener: position and velocity are up to date by the time the
		// stopped event arrives.
		if (e.sendPosition)
			usbSendToChannel(device, k, BP_POSITIONCHANGE, "%l", e.position);
		if (e.velocity != kUnknown)
			usbSendToChannel(device, k, BP_VELOCITYCHANGE, "%g", e.velocity);
		if (e.stopped)
			usbSendToChannel(device, k, BP_STOPPED, "");
	}
	// Channels are numbered motors first, then inputs, then the current sensor: on the bipolar
	// board the motor is 0, the inputs 1 to 4 and the current 5.
	for (int k = 0; k < model->inputs; k++)
		if (ev.inputChanged[k] && states[k] != USB_UNKNOWN_BOOL)
			usbSendToChannel(device, n + k, BP_STATECHANGE, "%d", static_cast<int>(states[k]));
	if (ev.current != kUnknown)
		usbSendToChannel(device, n + model->inputs, BP_CURRENTCHANGE, "%g", ev.current);
	return EKORVANE_OK;
}

double stepperReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	const StepperModel *model = modelOf(device);
	const bool flag = reading == KORVANE_READING_ISMOVING || reading == KORVANE_READING_INPUTSTATE;
	// The answer starts as unknown in the reading's own kind, so a bad index, a missing sensor or
	// an unhandled reading falls through to it.
	double v = flag ? USB_UNKNOWN_BOOL : kUnknown;
	if (model == nullptr || index < 0 || index >= kMax)
		return v;
	KorvaneStepperDevice *s = stepperOf(device);
	usbDriverLock(&s->lock);
	switch (reading) {
	case KORVANE_READING_POSITION:
		if (index < model->motors && s->position[index] != kUnknownPosition)
			v = static_cast<double>(s->position[index]);
		break;
	case KORVANE_READING_VELOCITY:
		if (index < model->motors)
			v = s->velocity[index];
		break;
	case KORVANE_READING_ISMOVING:
		if (index < model->motors)
			v = s->isMoving[index];
		break;
	case KORVANE_READING_INPUTSTATE:
		if (index < model->inputs)
			v = s->inputState[index];
		break;
	case KORVANE_READING_CURRENT:
		if (index < model->currents)
			v = s->current[index];
		break;
	default:
		break;
	}
	usbDriverUnlock(&s->lock);
	return v;
}

KorvaneReturnCode stepperInit(KorvaneDevice *device) {
	KorvaneStepperDevice *s = stepperOf(device);
	// The lock must exist before requests, reports or readings arrive, since they all take it.
	usbDriverLockInit(&s->lock);
	// Unknown until the board reports, also before the first open.
	for (int k = 0; k < kMax; k++) {
		s->position[k] = kUnknownPosition;
		s->velocity[k] = s->current[k] = kUnknown;
		s->isMoving[k] = s->inputState[k] = USB_UNKNOWN_BOOL;
	}
	return EKORVANE_OK;
}

void stepperFini(KorvaneDevice *device) { usbDriverLockFini(&stepperOf(device)->lock); }

} // namespace

extern "C" {

// recordSize covers the whole KorvaneStepperDevice, so that the KorvaneDevice handed to these
// functions has the driver's fields behind it.
const DeviceDriver stepperDriver = {
    KORVANE_DRIVER_IDENTITY(stepperDriver),
    .recordSize = sizeof(KorvaneStepperDevice),
    .init = stepperInit,
    .initAfterOpen = stepperInitAfterOpen,
    .bridgeInput = stepperBridgeInput,
    .dataInput = stepperDataInput,
    .reading = stepperReading,
    .fini = stepperFini,
};

} // extern "C"
