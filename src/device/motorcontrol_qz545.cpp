// The one-motor DC motor controller board with an encoder, two digital
// inputs, two analog sensor inputs, a current sensor and supply
// monitoring. Each report carries the motor's actual and target duty
// cycle, acceleration, braking, current and back EMF, the encoder's
// position and time stamp, the supply voltage and the inputs. The board
// reads its two sensor inputs either against its supply (as voltage
// ratios) or as voltages, one at a time: the driver switches the reference
// to what the attached channels need, alternating when both kinds are
// attached, and discards the reports taken while a switch settles.

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "bridge/bridgepacket.h"
#include "bridge/channel_bridge.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/errors.h"
#include "device/motorcontrol.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "korvane22/enumutil.h"

namespace {

constexpr size_t kReportLength = 24;
constexpr int kSupply = 2;            // the voltage input of the supply voltage
constexpr uint32_t kMaxTicks = 60000; // a longer tick change is no interval
constexpr uint8_t kSwitchReports = 4; // a switch discards three reports

// Status bits of byte 1.
constexpr uint8_t kOverTemp = 0x01;
constexpr uint8_t kUnderVoltage = 0x02;
constexpr uint8_t kNewBackEMF = 0x04;
constexpr uint8_t kVelocityPositive = 0x08;
constexpr uint8_t kRatiometric = 0x10;
constexpr uint8_t kBackEMFSensing = 0x20;
constexpr uint8_t kTargetPositive = 0x40;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t *p) {
	return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
	       (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A magnitude byte as percent, negative without its sign bit (a zero is 0).
double signedPercent(uint8_t magnitude, bool positive) {
	const double percent = magnitude / 255.0 * 100;
	return positive || magnitude == 0 ? percent : -percent;
}

bool due(uint64_t now, uint64_t next) { return static_cast<int64_t>(now) >= static_cast<int64_t>(next); }

// A reported value with a change trigger: due, attached and changed enough
// (or none sent yet). When it is to be sent, the value counts as sent.
bool valueDue(
    double value, double *last, double trigger, uint64_t now, uint64_t *next, uint32_t interval, bool attached) {
	if (value == kMcUnknown || !attached || !due(now, *next))
		return false;
	if (*last != kMcUnknown && fabs(value - *last) < trigger)
		return false;
	*last = value;
	*next = now + interval;
	return true;
}

// The events of one report, worked out under the lock and sent after it.
struct Events {
	bool motorAttached = false;
	bool duty = false;
	double velocity = kMcUnknown;
	double backEMF = kMcUnknown;
	uint8_t status = 0;
	double supply = kMcUnknown;
	bool inputChanged[kMcInputs] = {};
	uint8_t inputState[kMcInputs] = {};
	bool position = false;
	int32_t positionChange = 0;
	double timeChange = 0;
	double voltage[kMcVoltages] = {kMcUnknown, kMcUnknown, kMcUnknown};
	double ratio[kMcRatios] = {kMcUnknown, kMcUnknown};
	double current = kMcUnknown;
};

void decodeMotor(KorvaneMotorControlDevice *s, const MotorControlModel *model, const uint8_t *b) {
	const uint8_t status = b[1];
	s->velocity[0] = signedPercent(b[20], (status & kVelocityPositive) != 0) / 100;
	s->current[0] = round_double(be16(b + 2) * 5.0 / 4096 / 150 / 0.0024, 3);
	s->reportedTargetVelocity[0] = signedPercent(b[21], (status & kTargetPositive) != 0);
	s->reportedAcceleration[0] = b[22] / 255.0 * model->accelerationMax;
	s->reportedBraking[0] = b[23] / 255.0 * 100;
	if ((status & kNewBackEMF) != 0)
		s->backEMF[0] = round_double((static_cast<int>(be16(b + 10)) - be16(b + 12)) * 80.0 / 4096, 3);
	if ((status & kBackEMFSensing) == 0)
		s->backEMF[0] = kMcUnknown;
	s->reportedBackEMFSensing[0] = (status & kBackEMFSensing) != 0 ? 1 : 0;
	s->voltage[kSupply] = round_double(80.0 * be16(b + 8) / 2048, 3);
}

// The encoder's position and time since the last report, added up while
// its channel is attached; the event when due and past the trigger.
void decodeEncoder(KorvaneMotorControlDevice *s, const uint8_t *b, uint64_t now, bool attached, Events *ev) {
	const uint32_t position = be32(b + 14);
	const int32_t change = static_cast<int32_t>(position - static_cast<uint32_t>(s->encoderPosition));
	s->encoderPosition = static_cast<int32_t>(position);
	const uint16_t stamp = be16(b + 18);
	const uint32_t ticks = (stamp - s->encoderTimeStamp) & 0xFFFF;
	s->encoderTimeStamp = stamp;
	if (!attached)
		return;
	// Sums a channel never takes saturate instead of wrapping.
	const int64_t sum = static_cast<int64_t>(s->positionChangeAccumulated) + change;
	s->positionChangeAccumulated = static_cast<int32_t>(sum > INT32_MAX    ? INT32_MAX
	                                                    : sum < -INT32_MAX ? -INT32_MAX
	                                                                       : sum);
	// A tick change this long is no usable interval (the stamps wrap
	// after about 21 s): the time of such a report is not counted, as the
	// other encoder boards do with a gap in their time stamps.
	if (ticks <= kMaxTicks) {
		const uint64_t t = static_cast<uint64_t>(s->timeChangeAccumulated) + ticks;
		s->timeChangeAccumulated = static_cast<uint32_t>(t > UINT32_MAX ? UINT32_MAX : t);
	}
	if (!due(now, s->encoderNextTime) || llabs(s->positionChangeAccumulated) < s->positionChangeTrigger)
		return;
	ev->position = true;
	ev->positionChange = s->positionChangeAccumulated;
	// Thirds of a millisecond to milliseconds, in integer nanoseconds first.
	ev->timeChange = static_cast<double>(static_cast<uint64_t>(s->timeChangeAccumulated) * 1000000 / 3) / 1000000;
	s->positionChangeAccumulated = 0;
	s->timeChangeAccumulated = 0;
	s->encoderNextTime = now + s->encoderDataInterval;
}

void decode(KorvaneMotorControlDevice *s, const MotorControlModel *model, const uint8_t *b, uint64_t now,
    const bool *attached, Events *ev) {
	const uint8_t status = b[1];
	for (int i = 0; i < model->inputs; i++) {
		const uint8_t state = (b[0] >> i) & 1;
		ev->inputChanged[i] = state != s->inputState[i];
		s->inputState[i] = ev->inputState[i] = state;
	}
	decodeMotor(s, model, b);
	decodeEncoder(s, b, now, attached[model->encoderBase()], ev);

	const uint8_t reference = (status & kRatiometric) != 0 ? 1 : 0;
	if (s->ratiometric == USB_UNKNOWN_BOOL)
		s->ratiometric = reference;
	if (s->ratiometricSwitching > 0)
		s->ratiometricSwitching--;
	const bool settled = s->ratiometricSwitching == 0;
	if (settled) {
		s->reportedRatiometric = reference;
		for (int i = 0; i < model->ratios; i++) {
			const int64_t code = mcRoundHalfAway(be16(b + 4 + 2 * i) * 1.001);
			const double c = static_cast<double>(code > 4095 ? 4095 : code);
			s->voltage[i] = round_double(c * 5 / 4095, 4);
			s->voltageRatio[i] = round_double(c / 4095, 4);
		}
	}

	ev->motorAttached = attached[0];
	ev->status = status;
	ev->supply = s->voltage[kSupply];
	if (attached[0] && due(now, s->motorNextTime[0])) {
		ev->duty = true;
		ev->velocity = s->velocity[0];
		ev->backEMF = s->backEMF[0];
		s->motorNextTime[0] = now + s->motorDataInterval[0];
	}
	if (settled && s->ratiometric == 0)
		for (int i = 0; i < model->voltages; i++)
			if (valueDue(s->voltage[i], &s->lastVoltage[i], s->voltageChangeTrigger[i], now, &s->voltageNextTime[i],
			        s->voltageDataInterval[i], attached[model->voltageBase() + i]))
				ev->voltage[i] = s->voltage[i];
	if (settled && s->ratiometric == 1)
		for (int i = 0; i < model->ratios; i++)
			if (valueDue(s->voltageRatio[i], &s->lastVoltageRatio[i], s->voltageRatioChangeTrigger[i], now,
			        &s->voltageRatioNextTime[i], s->voltageRatioDataInterval[i], attached[model->ratioBase() + i]))
				ev->ratio[i] = s->voltageRatio[i];
	if (valueDue(s->current[0], &s->lastCurrent[0], s->currentChangeTrigger[0], now, &s->currentNextTime[0],
	        s->currentDataInterval[0], attached[model->currentBase()]))
		ev->current = s->current[0];
}

// The power and fault events, on every report while the condition holds.
void sendPowerEvents(KorvaneDevice *device, uint8_t status, double v) {
	if ((status & kOverTemp) != 0)
		usbSendErrorEvent(device, 0, EEKORVANE_OVERTEMP, "Over-temperature / Short-circuit condition detected.");
	if ((status & kUnderVoltage) != 0 && v < 5)
		usbSendErrorEvent(
		    device, 0, EEKORVANE_BADPOWER, "Under-voltage Lockout condition detected. Supply voltage is %0.2lf V", v);
	if (v < 1)
		usbSendErrorEvent(device, 0, EEKORVANE_BADPOWER,
		    "Power supply is unplugged or non-functional. Supply voltage is %0.2lf V", v);
	else if (v <= 7)
		usbSendErrorEvent(
		    device, 0, EEKORVANE_BADPOWER, "Power supply voltage is too low. Supply voltage is %0.2lf V", v);
	if (v >= 40)
		usbSendErrorEvent(device, 0, EEKORVANE_BADPOWER,
		    "DANGER: Over-voltage condition, braking motor. Supply voltage is %0.2lf V", v);
	else if (v >= 34)
		usbSendErrorEvent(
		    device, 0, EEKORVANE_BADPOWER, "Power supply voltage is too high. Supply voltage is %0.2lf V", v);
}

void sendEvents(KorvaneDevice *device, const MotorControlModel *model, const Events &ev) {
	if (ev.motorAttached) {
		if (ev.duty) {
			usbSendToChannel(device, 0, BP_DUTYCYCLECHANGE, "%g", ev.velocity);
			if (ev.backEMF != kMcUnknown)
				usbSendToChannel(device, 0, BP_BACKEMFCHANGE, "%g", ev.backEMF);
		}
		sendPowerEvents(device, ev.status, ev.supply);
	}
	for (int i = 0; i < model->inputs; i++)
		if (ev.inputChanged[i])
			usbSendToChannel(device, model->inputBase() + i, BP_STATECHANGE, "%d", static_cast<int>(ev.inputState[i]));
	if (ev.position)
		usbSendToChannel(
		    device, model->encoderBase(), BP_POSITIONCHANGE, "%d%g%c%d", ev.positionChange, ev.timeChange, 0, 0);
	for (int i = 0; i < model->voltages; i++)
		if (ev.voltage[i] != kMcUnknown)
			usbSendToChannel(device, model->voltageBase() + i, BP_VOLTAGECHANGE, "%g", ev.voltage[i]);
	for (int i = 0; i < model->ratios; i++)
		if (ev.ratio[i] != kMcUnknown)
			usbSendToChannel(device, model->ratioBase() + i, BP_VOLTAGERATIOCHANGE, "%g", ev.ratio[i]);
	if (ev.current != kMcUnknown)
		usbSendToChannel(device, model->currentBase(), BP_CURRENTCHANGE, "%g", ev.current);
}

// Chooses the sensor reference the attached channels need and, when it
// differs, switches the board to it; the lock is held.
int switchReference(KorvaneMotorControlDevice *s, const MotorControlModel *model, const bool *attached) {
	if (s->ratiometricSwitching != 0)
		return EKORVANE_OK;
	int voltages = 0, ratios = 0;
	for (int i = 0; i < model->voltages; i++)
		voltages += attached[model->voltageBase() + i] ? 1 : 0;
	for (int i = 0; i < model->ratios; i++)
		ratios += attached[model->ratioBase() + i] ? 1 : 0;
	uint8_t wanted;
	if (voltages > 0 && ratios > 0)
		wanted = s->ratiometric == 1 ? 0 : 1; // both kinds: take turns
	else if (voltages > 0)
		wanted = 0;
	else
		wanted = 1;
	if (wanted == s->ratiometric)
		return EKORVANE_OK;
	s->ratiometricSwitching = kSwitchReports;
	s->ratiometric = wanted;
	return qz545SendReport(s, model);
}

} // namespace

void qz545StartValues(KorvaneMotorControlDevice *s) {
	s->encoderPosition = 0;
	s->encoderTimeStamp = 0;
	s->positionChangeTrigger = 1;
	s->positionChangeAccumulated = 0;
	s->timeChangeAccumulated = 0;
	s->reportedRatiometric = USB_UNKNOWN_BOOL;
	s->ratiometric = USB_UNKNOWN_BOOL;
	s->ratiometricSwitching = 0;
}

int qz545SendReport(KorvaneMotorControlDevice *s, const MotorControlModel *model) {
	if (s->targetVelocity[0] == kMcUnknown)
		s->targetVelocity[0] = 0;
	if (s->braking[0] == kMcUnknown)
		s->braking[0] = 0;
	if (s->ratiometric == USB_UNKNOWN_BOOL)
		s->ratiometric = 1;
	if (s->backEMFSensingState[0] == USB_UNKNOWN_BOOL)
		s->backEMFSensingState[0] = 0;
	uint8_t report[USB_REPORT_BUFFER] = {};
	report[0] = static_cast<uint8_t>((s->targetVelocity[0] >= 0 ? 0x01 : 0) |
	                                 (s->backEMFSensingState[0] == 1 ? 0x02 : 0) | (s->ratiometric == 1 ? 0x04 : 0));
	report[1] = static_cast<uint8_t>(mcRoundHalfAway(255 * fabs(s->targetVelocity[0]) / 100) & 0xFF);
	report[2] = s->acceleration[0] == kMcUnknown
	                ? 128
	                : static_cast<uint8_t>(mcRoundHalfAway(s->acceleration[0] / model->accelerationMax * 255) & 0xFF);
	report[3] = static_cast<uint8_t>(mcRoundHalfAway(255 * s->braking[0] / 100) & 0xFF);
	return usbSendReport(&s->korv, report);
}

int qz545EncoderRequest(KorvaneMotorControlDevice *s, const MotorControlModel *model, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_SETCHANGETRIGGER:
		s->positionChangeTrigger = getBridgePacketUInt32(bp, 0);
		return EKORVANE_OK;
	case BP_SETDATAINTERVAL:
		s->encoderDataInterval = HANDLE_DATAINTERVAL_PKT(bp, model->reportPeriod);
		s->encoderNextTime = 0;
		return EKORVANE_OK;
	default:
		return usbInputRequest(bp);
	}
}

int qz545AnalogRequest(KorvaneMotorControlDevice *s, const MotorControlModel *model, KorvaneChannel *channel, int i,
    bool ratio, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_SETSENSORTYPE: {
		const int32_t type = getBridgePacketInt32(bp, 0);
		const int ok =
		    ratio ? supportedVoltageRatioSensorType(channel, type) : supportedVoltageSensorType(channel, type);
		return ok ? EKORVANE_OK : EKORVANE_INVALIDARG;
	}
	case BP_SETSENSORVALUECHANGETRIGGER:
		return EKORVANE_OK;
	default:
		if (ratio)
			return usbTriggeredInputRequest(bp, &s->voltageRatioChangeTrigger[i], &s->voltageRatioDataInterval[i],
			    &s->voltageRatioNextTime[i], model->reportPeriod);
		return usbTriggeredInputRequest(
		    bp, &s->voltageChangeTrigger[i], &s->voltageDataInterval[i], &s->voltageNextTime[i], model->reportPeriod);
	}
}

KorvaneReturnCode qz545DataInput(
    KorvaneDevice *device, const MotorControlModel *model, const uint8_t *buffer, size_t length) {
	if (buffer == nullptr || length < kReportLength)
		return usbShortReport(device, buffer == nullptr ? 0 : length, kReportLength);
	bool attached[kMcSlots] = {};
	for (int u = 0; u < model->slots() && u < kMcSlots; u++)
		attached[u] = mcChannelAttached(device, u);
	KorvaneMotorControlDevice *s = mcOf(device);
	Events ev;
	usbDriverLock(&s->lock);
	s->reportCount++;
	const uint64_t now = static_cast<uint64_t>(s->reportCount) * model->clockStep;
	decode(s, model, buffer, now, attached, &ev);
	usbDriverUnlock(&s->lock);
	sendEvents(device, model, ev);
	usbDriverLock(&s->lock);
	const int res = switchReference(s, model, attached);
	usbDriverUnlock(&s->lock);
	return static_cast<KorvaneReturnCode>(res);
}
