// The DC motor controller boards: two two-motor boards, one with four
// digital inputs and an over-current flag per motor, one with a current
// sensor and a fault flag per motor that reports one motor per report; and
// the one-motor board of motorcontrol_qz545.cpp. The driver keeps each
// motor's target duty cycle, acceleration and braking as the output image
// and turns the boards' reports into duty cycle, state, current and fault
// events on the channels' data intervals.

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
#include "device/motorcontrol.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "transport/deviceio.h"
#include "util/log_internal.h"

// The values are positional: the family, the six channel counts in unique-index order, then report
// period, clock step, top acceleration, and the reports and milliseconds to wait at open. The
// counts add up to 6, 4 and 10 slots, and the last fills kMcSlots exactly, so a larger model needs
// a larger kMcSlots. The extern gives these const objects external linkage.
extern const MotorControlModel motorControlQZ540 = {MotorControlModel::kQZ540, 2, 4, 0, 0, 0, 0, 64, 64, 1245, 1, 100};
extern const MotorControlModel motorControlQZ544 = {MotorControlModel::kQZ544, 2, 0, 0, 0, 0, 2, 64, 32, 1940, 4, 250};
extern const MotorControlModel motorControlQZ545 = {MotorControlModel::kQZ545, 1, 2, 1, 3, 2, 1, 8, 8, 6250, 1, 100};

// Rounds halves away from zero so that forward and reverse stay symmetrical: 63.5 gives 64 and
// -63.5 gives -64.
int64_t mcRoundHalfAway(double v) { return static_cast<int64_t>(v >= 0 ? floor(v + 0.5) : ceil(v - 0.5)); }

// The reference is taken only for the test and released at once, so the answer is a snapshot: the
// channel may detach right after.
bool mcChannelAttached(KorvaneDevice *device, int uniqueIndex) {
	KorvaneChannel *ch = getChannel(device, uniqueIndex);
	if (ch == nullptr)
		return false;
	KorvaneRelease(&ch);
	return true;
}

namespace {

constexpr int kMotors = kMcMotors;
constexpr int kInputs = kMcInputs;
constexpr double kUnknown = kMcUnknown;

const MotorControlModel *modelOf(KorvaneDevice *device) {
	return static_cast<const MotorControlModel *>(usbModelConstants(device));
}

// Sends the whole output image of motor i, not just the changed setting, so each request first
// edits the image and then calls this. The caller holds the driver's lock.
int sendReport(KorvaneMotorControlDevice *s, const MotorControlModel *model, int i) {
	if (model->family == MotorControlModel::kQZ545)
		return qz545SendReport(s, model);
	// The unknown marker must not be scaled into a speed, so a motor without a target is sent, and
	// from then on remembered, as standing still.
	if (s->targetVelocity[i] == kUnknown)
		s->targetVelocity[i] = 0;
	// Scales percent per second to 0..1023, with 512 standing in while no acceleration is set. On
	// the QZ540 board, 622.5 of 1245 gives 511.5, which rounds to 512.
	const int64_t accel =
	    s->acceleration[i] == kUnknown ? 512 : mcRoundHalfAway(s->acceleration[i] / model->accelerationMax * 1023);
	uint8_t report[USB_REPORT_BUFFER] = {};
	report[0] = static_cast<uint8_t>(i);
	// Percent becomes a signed byte in two's complement: 50 gives 63.5 and so 64, and -100 gives
	// -127, sent as 0x81.
	report[1] = static_cast<uint8_t>(mcRoundHalfAway(127 * s->targetVelocity[i] / 100) & 0xFF);
	// The acceleration goes high byte first: 1023 is sent as 0x03, 0xFF.
	report[2] = static_cast<uint8_t>((accel >> 8) & 0x0F);
	report[3] = static_cast<uint8_t>(accel & 0xFF);
	return usbSendReport(&s->korv, report);
}

// Works in three steps: mark the readings unknown, wait for the board's first reports, then start
// the output image from what they said. Without the first step, values from an earlier open would
// pass for fresh ones.
KorvaneReturnCode mcInitAfterOpen(KorvaneDevice *device) {
	const MotorControlModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvaneMotorControlDevice *s = mcOf(device);
	const bool qz545 = model->family == MotorControlModel::kQZ545;
	usbDriverLock(&s->lock);
	for (int k = 0; k < kMcCurrents; k++) {
		s->current[k] = s->lastCurrent[k] = kUnknown;
		s->currentChangeTrigger[k] = 0.001;
	}
	for (int k = 0; k < kMotors; k++) {
		s->velocity[k] = s->backEMF[k] = s->reportedAcceleration[k] = kUnknown;
		s->reportedTargetVelocity[k] = kUnknown;
		// The two-motor decoders never fill in braking or back-EMF sensing, so these start at 0
		// there. On the QZ545 board they start unknown.
		s->reportedBraking[k] = qz545 ? kUnknown : 0;
		s->reportedBackEMFSensing[k] = qz545 ? USB_UNKNOWN_BOOL : 0;
	}
	for (int k = 0; k < kInputs; k++)
		s->inputState[k] = USB_UNKNOWN_BOOL;
	for (int k = 0; k < kMcVoltages; k++)
		s->voltage[k] = s->lastVoltage[k] = kUnknown;
	for (int k = 0; k < kMcRatios; k++)
		s->voltageRatio[k] = s->lastVoltageRatio[k] = kUnknown;
	qz545StartValues(s);
	usbDriverUnlock(&s->lock);
	// The lock has to be free during the wait, because mcDataInput takes it to store the very
	// reports waited for.
	waitForReads(device, model->waitReports, model->waitMs);
	usbDriverLock(&s->lock);
	for (int k = 0; k < kMotors; k++) {
		// The two-motor boards report no target, so the image starts from the observed duty cycle,
		// turned from a fraction into percent: 0.25 becomes 25. If no report came for the motor,
		// the target stays unknown.
		if (s->reportedTargetVelocity[k] != kUnknown)
			s->targetVelocity[k] = s->reportedTargetVelocity[k];
		else
			s->targetVelocity[k] = s->velocity[k] == kUnknown ? kUnknown : 100 * s->velocity[k];
		// For the two-motor boards this is still unknown here, so motorRequest refuses a duty
		// cycle until an acceleration has been set.
		s->acceleration[k] = s->reportedAcceleration[k];
		s->braking[k] = s->reportedBraking[k];
		s->backEMFSensingState[k] = s->reportedBackEMFSensing[k];
	}
	s->ratiometric = s->reportedRatiometric;
	usbDriverUnlock(&s->lock);
	return EKORVANE_OK;
}

// Requests carry fractions while the image holds percent, hence the factor of 100. The image is
// changed before the send and is not rolled back if that fails, so the motor's next report carries
// the new value too.
int motorRequest(KorvaneMotorControlDevice *s, const MotorControlModel *model, int i, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_SETDUTYCYCLE:
		// An acceleration must be set first, and again after an open or close reset, which makes
		// it unknown. Only the duty cycle request insists on this; the others let sendReport use
		// its default.
		if (s->acceleration[i] == kUnknown)
			return EKORVANE_NOTCONFIGURED;
		s->targetVelocity[i] = getBridgePacketDouble(bp, 0) * 100;
		return sendReport(s, model, i);
	case BP_SETACCELERATION:
		s->acceleration[i] = getBridgePacketDouble(bp, 0) * 100;
		return sendReport(s, model, i);
	case BP_SETBRAKINGDUTYCYCLE:
		// Kept in the image; the two-motor boards take no braking setting.
		s->braking[i] = getBridgePacketDouble(bp, 0) * 100;
		return sendReport(s, model, i);
	case BP_SETBACKEMFSENSINGSTATE:
		s->backEMFSensingState[i] = static_cast<uint8_t>(getBridgePacketInt32(bp, 0) & 0xFF);
		return sendReport(s, model, i);
	case BP_SETDATAINTERVAL:
		s->motorDataInterval[i] = HANDLE_DATAINTERVAL_PKT(bp, model->reportPeriod);
		// Zero makes the motor's next report due at once, so a new interval does not wait for the
		// old one to run out.
		s->motorNextTime[i] = 0;
		return EKORVANE_OK;
	case BP_OPENRESET:
	case BP_CLOSERESET:
		// Stops the motor. With the acceleration unknown again, a two-motor board gets target 0
		// together with the default acceleration of 512.
		s->targetVelocity[i] = 0;
		s->backEMFSensingState[i] = 0;
		s->braking[i] = s->acceleration[i] = kUnknown;
		return sendReport(s, model, i);
	case BP_ENABLE:
		return EKORVANE_OK;
	default:
		return usbUnexpectedPacket();
	}
}

// Passes on the trigger, interval and next-event time of one current input, the three values
// decodeQZ544 tests before it sends an event.
int currentRequest(KorvaneMotorControlDevice *s, const MotorControlModel *model, int k, BridgePacket *bp) {
	return usbTriggeredInputRequest(
	    bp, &s->currentChangeTrigger[k], &s->currentDataInterval[k], &s->currentNextTime[k], model->reportPeriod);
}

// A request of one of the board's channels, under the driver's lock.
int mcRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	const MotorControlModel *model = static_cast<const MotorControlModel *>(constants);
	KorvaneMotorControlDevice *s = mcOf(device);
	// This index counts within the channel's class, unlike the unique index used for sending
	// events. It picks entries in the record's arrays, so each case checks it against the model's
	// count first. A count of 0 refuses the whole class, as for current inputs on the QZ540 board.
	const int i = channel->index;
	switch (channel->class_) {
	case KORVCHCLASS_DCMOTOR:
		return usbIndexWithin(channel, model->motors) ? motorRequest(s, model, i, bp) : EKORVANE_UNEXPECTED;
	case KORVCHCLASS_CURRENTINPUT:
		return usbIndexWithin(channel, model->currents) ? currentRequest(s, model, i, bp) : EKORVANE_UNEXPECTED;
	case KORVCHCLASS_DIGITALINPUT:
		return usbIndexWithin(channel, model->inputs) ? usbInputRequest(bp) : EKORVANE_UNEXPECTED;
	case KORVCHCLASS_ENCODER:
		return usbIndexWithin(channel, model->encoders) ? qz545EncoderRequest(s, model, bp) : EKORVANE_UNEXPECTED;
	case KORVCHCLASS_VOLTAGEINPUT:
		return usbIndexWithin(channel, model->voltages) ? qz545AnalogRequest(s, model, channel, i, false, bp)
		                                                : EKORVANE_UNEXPECTED;
	case KORVCHCLASS_VOLTAGERATIOINPUT:
		return usbIndexWithin(channel, model->ratios) ? qz545AnalogRequest(s, model, channel, i, true, bp)
		                                              : EKORVANE_UNEXPECTED;
	default:
		return usbUnexpectedChannelClass();
	}
}

KorvaneReturnCode mcBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	// The lock is named by its offset in the record, so KorvaneMotorControlDevice must be the
	// record type of the channel's device.
	return usbBridgeInput(channel, bp, offsetof(KorvaneMotorControlDevice, lock), mcRequest);
}

// The duty cycle of a signed velocity byte, 127 full forward and -127 full
// reverse; -128, beyond full reverse, reads as full reverse.
double velocityOf(uint8_t raw) {
	// Rounds to two decimals of a percent before returning a fraction: 64 gives 50.39 percent and
	// so 0.5039.
	const int v = static_cast<int8_t>(raw) < -127 ? -127 : static_cast<int8_t>(raw);
	return round_double(100.0 * v / 127, 2) / 100;
}

// The events of one report, worked out under the lock and sent after it.
struct Events {
	// The defaults mean that there is nothing to send. Unknown marks a missing duty cycle because
	// 0 is a real one. The list has one entry per motor: with a larger kMotors the entries left
	// out would be 0 and be sent as events.
	double duty[kMotors] = {kUnknown, kUnknown};
	bool overCurrent[kMotors] = {};
	bool fault[kMotors] = {};
	int inputChanged[kInputs] = {};
	uint8_t inputState[kInputs] = {};
	int currentInput = -1;
	double current = kUnknown;
};

void decodeQZ540(KorvaneMotorControlDevice *s, const uint8_t *b, uint64_t now, bool attached[], Events *ev) {
	for (int i = 0; i < kInputs; i++) {
		const uint8_t state = (b[0] >> i) & 1;
		// An input still marked unknown counts as changed, so the first report after opening
		// announces its state. With 0x05 in the first byte, inputs 0 and 2 are on.
		ev->inputChanged[i] = state != s->inputState[i];
		s->inputState[i] = ev->inputState[i] = state;
	}
	for (int m = 0; m < kMotors; m++) {
		// Stored even when no event is due, since mcInitAfterOpen takes its starting target from
		// here.
		s->velocity[m] = velocityOf(b[4 + m]);
		if (attached[m] && now >= s->motorNextTime[m]) {
			ev->duty[m] = s->velocity[m];
			// The flag is reported only with a duty cycle event.
			ev->overCurrent[m] = ((b[1] >> m) & 1) != 0;
			// With 64 ms per report and an interval of 256, an event at 64 is followed by the next
			// at 320, four reports later.
			s->motorNextTime[m] = now + s->motorDataInterval[m];
		}
	}
}

// A report covers only motor m, which the caller has checked against the model's count. The other
// motor's velocity and current keep their last values.
void decodeQZ544(KorvaneMotorControlDevice *s, const uint8_t *b, int m, uint64_t now, bool attached[], Events *ev) {
	s->velocity[m] = velocityOf(b[4]);
	const unsigned raw = (static_cast<unsigned>(b[6]) << 8) | b[7];
	// Readings up to 5 count as zero, and the test also keeps the unsigned subtraction from
	// wrapping. A raw 261 gives 256 / 51.2 * 7.58 = 37.9.
	s->current[m] = (raw > 5 ? raw - 5 : 0) / 51.2 * 7.58;
	if (attached[m] && now >= s->motorNextTime[m]) {
		ev->duty[m] = s->velocity[m];
		s->motorNextTime[m] = now + s->motorDataInterval[m];
	}
	// Active low: motor 0 on bits 4 and 6, motor 1 on bits 5 and 7.
	ev->fault[0] = (b[1] & 0x10) == 0 || (b[1] & 0x40) == 0;
	// Both motors' flags are read from every report, whichever motor it is about, and no interval
	// holds them back, so a fault is sent again with each report while its bit stays low. 0xEF,
	// with only bit 4 clear, is a fault of motor 0.
	ev->fault[1] = (b[1] & 0x20) == 0 || (b[1] & 0x80) == 0;
	// The current inputs directly follow the two motors in this model, hence the slot kMotors + m.
	// The change is measured from the last value sent, not the last one read, so slow drift adds
	// up: with a trigger of 0.5 and 1.0 sent, 1.3 stays quiet and 1.5 goes out.
	if (attached[kMotors + m] && now >= s->currentNextTime[m] &&
	    (s->lastCurrent[m] == kUnknown || fabs(s->current[m] - s->lastCurrent[m]) >= s->currentChangeTrigger[m])) {
		ev->currentInput = m;
		ev->current = s->lastCurrent[m] = s->current[m];
		s->currentNextTime[m] = now + s->currentDataInterval[m];
	}
}

// Looks up the attached channels, decodes under the lock into a local Events, and sends only after
// unlocking, so channel lookups and event delivery never run with the driver's lock held. A
// malformed report is logged and dropped with an OK result.
KorvaneReturnCode mcDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const MotorControlModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	if (model->family == MotorControlModel::kQZ545)
		return qz545DataInput(device, model, buffer, length);
	// The decoders read up to byte 7, so eight bytes are the least they can work on.
	if (buffer == nullptr || length < 8) {
		logwarn("DC motor report too short: %zu bytes", length);
		return EKORVANE_OK;
	}
	int m = 0;
	if (model->family == MotorControlModel::kQZ544) {
		// The motor of the report indexes the driver's arrays: a board's
		// index out of range drops the report.
		m = buffer[3];
		if (m >= model->motors) {
			logwarn("DC motor report for motor %d dropped", m);
			return EKORVANE_OK;
		}
	}
	// Only the model's own slots are filled in, and the rest stay uninitialised, so a decoder may
	// look only at slots its model has.
	bool attached[kMcSlots];
	for (int u = 0; u < model->slots(); u++)
		attached[u] = mcChannelAttached(device, u);
	KorvaneMotorControlDevice *s = mcOf(device);
	Events ev;
	usbDriverLock(&s->lock);
	s->reportCount++;
	// Time is counted in reports, not read from a clock: on the QZ544 board the first report is at
	// 32 and the second at 64. All the next-event times are on this scale.
	const uint64_t now = static_cast<uint64_t>(s->reportCount) * model->clockStep;
	if (model->family == MotorControlModel::kQZ540)
		decodeQZ540(s, buffer, now, attached, &ev);
	else
		decodeQZ544(s, buffer, m, now, attached, &ev);
	usbDriverUnlock(&s->lock);
	for (int k = 0; k < model->motors; k++) {
		if (ev.duty[k] != kUnknown)
			usbSendToChannel(device, k, BP_DUTYCYCLECHANGE, "%g", ev.duty[k]);
		if (ev.overCurrent[k])
			usbSendErrorEvent(device, k, EEKORVANE_OVERCURRENT, "Motor exceeded 1.5 Amp current limit.");
	}
	for (int k = 0; k < model->motors; k++)
		if (ev.fault[k])
			usbSendErrorEvent(device, k, EEKORVANE_OVERTEMP, "Motor overtemperature or short detected.");
	// Events go out by unique index, so current input 1 of the QZ544 board is channel 3. Adding
	// only the motor count works because that model has no channels in between.
	if (ev.currentInput >= 0)
		usbSendToChannel(device, model->motors + ev.currentInput, BP_CURRENTCHANGE, "%g", ev.current);
	for (int i = 0; i < model->inputs; i++)
		if (ev.inputChanged[i])
			usbSendToChannel(device, model->motors + i, BP_STATECHANGE, "%d", static_cast<int>(ev.inputState[i]));
	return EKORVANE_OK;
}

// Returns the last stored value without asking the board. A negative index, one past the model's
// count, or a kind of reading not handled here gives the unknown value.
double mcReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	const MotorControlModel *model = modelOf(device);
	double v = reading == KORVANE_READING_INPUTSTATE ? USB_UNKNOWN_BOOL : kUnknown;
	if (model == nullptr || index < 0)
		return v;
	KorvaneMotorControlDevice *s = mcOf(device);
	usbDriverLock(&s->lock);
	if (reading == KORVANE_READING_INPUTSTATE && index < model->inputs)
		v = s->inputState[index];
	else if (reading == KORVANE_READING_CURRENT && index < model->currents)
		v = s->current[index];
	else if (reading == KORVANE_READING_VOLTAGE && index < model->voltages)
		v = s->voltage[index];
	else if (reading == KORVANE_READING_VOLTAGERATIO && index < model->ratios)
		v = s->voltageRatio[index];
	else if (reading == KORVANE_READING_BACKEMF && index < model->motors)
		v = s->backEMF[index];
	usbDriverUnlock(&s->lock);
	return v;
}

KorvaneReturnCode mcInit(KorvaneDevice *device) {
	KorvaneMotorControlDevice *s = mcOf(device);
	// The lock has to exist before a request, report or reading can take it; mcFini is its
	// counterpart.
	usbDriverLockInit(&s->lock);
	// Unknown until the board reports, also before the first open.
	for (int k = 0; k < kMcCurrents; k++)
		s->current[k] = kUnknown;
	for (int k = 0; k < kMotors; k++)
		s->backEMF[k] = kUnknown;
	for (int k = 0; k < kInputs; k++)
		s->inputState[k] = USB_UNKNOWN_BOOL;
	for (int k = 0; k < kMcVoltages; k++)
		s->voltage[k] = kUnknown;
	for (int k = 0; k < kMcRatios; k++)
		s->voltageRatio[k] = kUnknown;
	return EKORVANE_OK;
}

void mcFini(KorvaneDevice *device) { usbDriverLockFini(&mcOf(device)->lock); }

} // namespace

extern "C" {

// mcOf casts the device pointer straight to the larger record, so recordSize must be the size of
// that type and its KorvaneDevice must stay the first member.
const DeviceDriver motorControlDriver = {
    KORVANE_DRIVER_IDENTITY(motorControlDriver),
    .recordSize = sizeof(KorvaneMotorControlDevice),
    .init = mcInit,
    .initAfterOpen = mcInitAfterOpen,
    .bridgeInput = mcBridgeInput,
    .dataInput = mcDataInput,
    .reading = mcReading,
    .fini = mcFini,
};

} // extern "C"
