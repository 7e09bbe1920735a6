// The simple RC servo controller boards, one or four servos, commanded by
// pulse width alone. The driver keeps each motor's commanded pulse width
// and engaged state as the output image, packs them into its model's
// report layout, and learns positions from the newest boards' reports; the
// older boards report nothing, so their channels see the target echoed as
// the position once it went out.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enums.h"
#include "util/log_internal.h"

// A model's report layout and limits.
struct ServoModel {
	enum Layout {
		kSingle8,  // one motor, 10-microsecond steps in byte 1
		kSingle16, // one motor, 16-bit microseconds
		kSelect8,  // four motors, one per report with a select code
		kPacked12, // four motors, 12 bits each, all in every report
	} layout;
	int motors;
	double maxPosition;
	int positionReports;
};

// The first generation's two rows differ only in their USB product id.
extern const ServoModel servoQZ501old = {ServoModel::kSingle8, 1, 2550, 0};
extern const ServoModel servoQZ501v200 = {ServoModel::kSingle8, 1, 2550, 0};
extern const ServoModel servoQZ501v300 = {ServoModel::kSingle16, 1, 4095, 0};
extern const ServoModel servoQZ501v313 = {ServoModel::kSingle16, 1, 4095, 1};
extern const ServoModel servoQZ502old = {ServoModel::kSelect8, 4, 2550, 0};
extern const ServoModel servoQZ502v200 = {ServoModel::kSelect8, 4, 2550, 0};
extern const ServoModel servoQZ502v300 = {ServoModel::kPacked12, 4, 4095, 0};
extern const ServoModel servoQZ502v313 = {ServoModel::kPacked12, 4, 4095, 1};

namespace {

constexpr int kMotors = 4;
constexpr double kUnknown = USB_UNKNOWN_DOUBLE;
constexpr double kMinPosition = 1;

struct KorvaneServoDevice {
	KorvaneDevice korv;
	double position[kMotors];       // microseconds; unknown 1e300
	double targetPosition[kMotors]; // output image; unknown 1e300
	int32_t engaged[kMotors];       // output image: 1, 0, or 2 unknown
	int32_t positionReports;
	double maxPosition;
	double minPosition;
	UsbDriverLock lock;
};

KorvaneServoDevice *servoOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneServoDevice *>(device); }

const ServoModel *modelOf(KorvaneDevice *device) { return static_cast<const ServoModel *>(usbModelConstants(device)); }

// The motor's code: 0 while disengaged or without a target, else the pulse
// width in units of step, rounded half away from zero and kept within max.
unsigned motorCode(const KorvaneServoDevice *s, int k, double step, unsigned max) {
	const double t = s->targetPosition[k];
	if (t == kUnknown || s->engaged[k] != 1)
		return 0;
	const double v = t / step;
	if (!(v > 0))
		return 0;
	const double r = floor(v + 0.5);
	return r >= max ? max : static_cast<unsigned>(r);
}

// Builds and sends the report for motor i (the caller holds the lock).
int sendReport(KorvaneServoDevice *s, const ServoModel *model, int i) {
	uint8_t report[USB_REPORT_BUFFER] = {};
	switch (model->layout) {
	case ServoModel::kSingle8:
		report[1] = static_cast<uint8_t>(motorCode(s, 0, 10, 0xFF));
		break;
	case ServoModel::kSingle16: {
		const unsigned c = motorCode(s, 0, 1, 0xFFFF);
		report[0] = static_cast<uint8_t>(c & 0xFF);
		report[1] = static_cast<uint8_t>(c >> 8);
		break;
	}
	case ServoModel::kSelect8: {
		static const uint8_t select[kMotors] = {2, 3, 0, 1};
		report[0] = select[i];
		report[1] = static_cast<uint8_t>(motorCode(s, i, 10, 0xFF));
		break;
	}
	case ServoModel::kPacked12: {
		unsigned c[kMotors];
		for (int k = 0; k < kMotors; k++)
			c[k] = motorCode(s, k, 1, 0xFFF);
		report[0] = static_cast<uint8_t>(c[0] & 0xFF);
		report[1] = static_cast<uint8_t>(((c[0] >> 8) & 0x0F) | (((c[1] >> 8) & 0x0F) << 4));
		report[2] = static_cast<uint8_t>(c[1] & 0xFF);
		report[3] = static_cast<uint8_t>(c[2] & 0xFF);
		report[4] = static_cast<uint8_t>(((c[2] >> 8) & 0x0F) | (((c[3] >> 8) & 0x0F) << 4));
		report[5] = static_cast<uint8_t>(c[3] & 0xFF);
		break;
	}
	}
	return usbSendReport(&s->korv, report);
}

KorvaneReturnCode servoInitAfterOpen(KorvaneDevice *device) {
	const ServoModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvaneServoDevice *s = servoOf(device);
	usbDriverLock(&s->lock);
	for (int k = 0; k < kMotors; k++) {
		s->position[k] = kUnknown;
		s->targetPosition[k] = kUnknown;
		s->engaged[k] = USB_UNKNOWN_BOOL;
	}
	s->positionReports = model->positionReports;
	s->maxPosition = model->maxPosition;
	s->minPosition = kMinPosition;
	usbDriverUnlock(&s->lock);
	return EKORVANE_OK;
}

// A request of motor i's channel (the caller holds the lock). *echo is set
// to the position the channel is to be told, or left unknown.
int servoRequest(KorvaneServoDevice *s, const ServoModel *model, int i, BridgePacket *bp, double *echo) {
	switch (bp->packetType) {
	case BP_SETTARGETPOSITION: {
		const double value = getBridgePacketDouble(bp, 0);
		s->targetPosition[i] = value;
		if (s->engaged[i] == 0)
			return EKORVANE_OK;
		const int res = sendReport(s, model, i);
		if (res != EKORVANE_OK)
			return res;
		// The boards without position reports: the position is the target
		// just sent.
		if (!s->positionReports && value != s->position[i]) {
			s->position[i] = value;
			*echo = value;
		}
		return EKORVANE_OK;
	}
	case BP_SETENGAGED:
		if (s->targetPosition[i] == kUnknown)
			return EKORVANE_NOTCONFIGURED;
		s->engaged[i] = getBridgePacketInt32(bp, 0);
		return sendReport(s, model, i);
	case BP_OPENRESET:
	case BP_CLOSERESET:
		s->engaged[i] = 0;
		s->targetPosition[i] = kUnknown;
		return sendReport(s, model, i);
	case BP_SETMINPULSEWIDTH:
	case BP_SETMAXPULSEWIDTH:
	case BP_ENABLE:
		// These boards take no pulse range.
		return EKORVANE_OK;
	default:
		return usbUnexpectedPacket();
	}
}

// A request of one of the board's channels, under the driver's lock; note
// is the position its channel is to be told (left unknown for none).
int boardRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp, void *note) {
	if (channel->class_ != KORVCHCLASS_RCSERVO)
		return usbUnexpectedChannelClass();
	const ServoModel *model = static_cast<const ServoModel *>(constants);
	if (!usbIndexWithin(channel, model->motors))
		return EKORVANE_UNEXPECTED;
	return servoRequest(servoOf(device), model, channel->index, bp, static_cast<double *>(note));
}

// The position a request left to tell, sent once the lock is released.
void sendEcho(KorvaneDevice *device, const void *, KorvaneChannel *channel, const void *note) {
	const double echo = *static_cast<const double *>(note);
	if (echo != kUnknown)
		(void)usbSendToChannel(device, channel->index, BP_POSITIONCHANGE, "%g", echo);
}

KorvaneReturnCode servoBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	double echo = kUnknown;
	return usbBridgeInputThen(channel, bp, offsetof(KorvaneServoDevice, lock), boardRequest, sendEcho, &echo);
}

KorvaneReturnCode servoDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const ServoModel *model = modelOf(device);
	if (model == nullptr || !model->positionReports)
		return usbUnexpectedDevice();
	const size_t need = 2 * static_cast<size_t>(model->motors);
	if (buffer == nullptr || length < need) {
		logwarn("RC servo report too short: %zu bytes", length);
		return EKORVANE_OK;
	}
	KorvaneServoDevice *s = servoOf(device);
	double changed[kMotors];
	usbDriverLock(&s->lock);
	for (int k = 0; k < model->motors; k++) {
		const double previous = s->position[k];
		const double p = buffer[2 * k] * 32.0 + buffer[2 * k + 1];
		s->position[k] = (p >= s->minPosition && p <= s->maxPosition) ? p : kUnknown;
		changed[k] = (s->position[k] != kUnknown && s->position[k] != previous) ? s->position[k] : kUnknown;
	}
	usbDriverUnlock(&s->lock);
	for (int k = 0; k < model->motors; k++)
		if (changed[k] != kUnknown)
			usbSendToChannel(device, k, BP_POSITIONCHANGE, "%g", changed[k]);
	return EKORVANE_OK;
}

double servoReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	const ServoModel *model = modelOf(device);
	if (model == nullptr || reading != KORVANE_READING_POSITION || index < 0 || index >= model->motors)
		return kUnknown;
	KorvaneServoDevice *s = servoOf(device);
	usbDriverLock(&s->lock);
	const double p = s->position[index];
	usbDriverUnlock(&s->lock);
	return p;
}

KorvaneReturnCode servoInit(KorvaneDevice *device) {
	KorvaneServoDevice *s = servoOf(device);
	usbDriverLockInit(&s->lock);
	// Unknown until the board reports, also before the first open.
	for (int k = 0; k < kMotors; k++)
		s->position[k] = kUnknown;
	return EKORVANE_OK;
}

void servoFini(KorvaneDevice *device) { usbDriverLockFini(&servoOf(device)->lock); }

} // namespace

extern "C" {

const DeviceDriver servoDriver = {
    KORVANE_DRIVER_IDENTITY(servoDriver),
    .recordSize = sizeof(KorvaneServoDevice),
    .init = servoInit,
    .initAfterOpen = servoInitAfterOpen,
    .bridgeInput = servoBridgeInput,
    .dataInput = servoDataInput,
    .reading = servoReading,
    .fini = servoFini,
};

} // extern "C"
