// The 64-LED driver boards: a duty cycle or on/off state per LED and, on
// the two newer models, a current limit and a forward voltage. The driver
// keeps the duty cycle last sent per LED, sends only changes, packed into
// its model's duty report, and turns the newer models' power and thermal
// flags into error events on every LED channel, with counters that
// debounce repeated flags.

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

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

// The report family of a model.
struct LedModel {
	enum Family { kQZ517, kQZ518, kQZ519 } family;
};

extern const LedModel ledQZ517 = {LedModel::kQZ517};
extern const LedModel ledQZ518 = {LedModel::kQZ518};
extern const LedModel ledQZ519 = {LedModel::kQZ519};

namespace {

constexpr int kLeds = 64;
constexpr int kBoard = 64; // the element of the board-wide setting
constexpr int kBank = 32;
constexpr int kChips = 4;
constexpr double kUnknown = USB_UNKNOWN_DOUBLE;
constexpr int32_t kUnknownVoltage = USB_UNKNOWN_INT32;

// Flag debouncing: a flagged report holds the count for this many clear
// reports, and the events start at this count.
constexpr uint8_t kThermalHold = 30;
constexpr uint8_t kThermalEvents = 3;
constexpr uint8_t kChipHold = 20;
constexpr uint8_t kChipEvents = 10;

// A current limit of 6 bits, full scale at 80 mA; unset limits are sent as
// 20 mA.
constexpr double kFullCurrent = 0.08;
constexpr double kDefaultCurrent = 0.02;

struct KorvaneLEDDevice {
	KorvaneDevice korv;
	double ledCurrentLimit[kLeds + 1];    // amperes; unknown 1e300
	int32_t ledForwardVoltage[kLeds + 1]; // Korvane_LEDForwardVoltage; unknown 0x7FFFFFFF
	double dutyCycleSent[kLeds];          // 0 with the record, kept over re-opens
	double dutyCyclePending[kLeds];       // 1e300 when nothing waits
	double brightnessSent[kLeds];         // the last non-zero level of a brightness report
	uint8_t dutyCycleChanged[kLeds];
	uint8_t tempErrorCount[kChips], tempErrorHold[kChips];
	uint8_t tempWarningCount[kChips], tempWarningHold[kChips];
	uint8_t lastBankLow;
	UsbDriverLock lock;
};

KorvaneLEDDevice *ledOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneLEDDevice *>(device); }

const LedModel *modelOf(KorvaneDevice *device) { return static_cast<const LedModel *>(usbModelConstants(device)); }

int roundHalfAway(double x) { return static_cast<int>(x >= 0 ? x + 0.5 : x - 0.5); }

// ---------------------------------------------------------------------------
// Duty reports (the caller holds the driver lock)

// Moves LED i's pending value to sent.
void markSent(KorvaneLEDDevice *led, int i) {
	led->dutyCycleSent[i] = led->dutyCyclePending[i];
	led->dutyCycleChanged[i] = 0;
	led->dutyCyclePending[i] = kUnknown;
}

// Fills the pairs of LED number and level from pair `used` on with the
// last pair, so that the report always holds four.
void repeatLastPair(uint8_t *report, int used) {
	for (int j = used; j < 4; j++) {
		report[2 * j] = report[2 * (used - 1)];
		report[2 * j + 1] = report[2 * (used - 1) + 1];
	}
}

// Up to four changed LEDs at 63 levels.
void buildQZ517(KorvaneLEDDevice *led, uint8_t *report) {
	int used = 0;
	for (int i = 0; i < kLeds && used < 4; i++) {
		if (!led->dutyCycleChanged[i])
			continue;
		markSent(led, i);
		report[2 * used] = static_cast<uint8_t>(i);
		report[2 * used + 1] = static_cast<uint8_t>(roundHalfAway(63 * led->dutyCycleSent[i]));
		used++;
	}
	repeatLastPair(report, used);
}

bool anyChanged(const KorvaneLEDDevice *led, int from, int to) {
	for (int i = from; i < to; i++)
		if (led->dutyCycleChanged[i])
			return true;
	return false;
}

// The bank of 32 LEDs the next report covers: the banks alternate while
// both have changes.
bool lowBankNext(const KorvaneLEDDevice *led) {
	if (led->lastBankLow == 0)
		return anyChanged(led, 0, kBank);
	return !anyChanged(led, kBank, kLeds);
}

// Takes the bank's changes as sent; answers the bank's first LED.
int takeBank(KorvaneLEDDevice *led) {
	const bool low = lowBankNext(led);
	led->lastBankLow = low ? 1 : 0;
	const int start = low ? 0 : kBank;
	for (int i = start; i < start + kBank; i++) {
		if (led->dutyCycleChanged[i])
			markSent(led, i);
		if (led->dutyCycleSent[i] == kUnknown)
			led->dutyCycleSent[i] = 0;
	}
	return start;
}

bool wantsBrightness(const KorvaneLEDDevice *led) {
	for (int i = 0; i < kLeds; i++) {
		const double p = led->dutyCyclePending[i];
		if (led->dutyCycleChanged[i] && p != 0 && p != led->brightnessSent[i])
			return true;
	}
	return false;
}

// A brightness report of up to four LEDs at 127 levels, or an on/off map of
// one bank.
void buildQZ518(KorvaneLEDDevice *led, uint8_t *report) {
	if (wantsBrightness(led)) {
		int used = 0;
		for (int i = 0; i < kLeds && used < 4; i++) {
			if (!led->dutyCycleChanged[i] || led->dutyCyclePending[i] == 0)
				continue;
			markSent(led, i);
			led->brightnessSent[i] = led->dutyCycleSent[i];
			const int level = roundHalfAway(127 * led->dutyCycleSent[i]);
			report[2 * used] = static_cast<uint8_t>(i);
			report[2 * used + 1] = static_cast<uint8_t>(level | (level != 0 ? 0x80 : 0));
			used++;
		}
		repeatLastPair(report, used);
		return;
	}
	const int start = takeBank(led);
	report[0] = start == 0 ? 0x80 : 0xC0;
	for (int k = 0; k < kBank; k++)
		if (led->dutyCycleSent[start + k] > 0)
			report[1 + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
}

// Writes value (bits wide) at bit position bit of the little-endian bit
// string at out.
void putBits(uint8_t *out, int bit, int bits, unsigned value) {
	for (int b = 0; b < bits; b++, bit++)
		if ((value >> b) & 1u)
			out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}

// One bank of 12-bit duty cycles.
void buildQZ519(KorvaneLEDDevice *led, uint8_t *report) {
	const int start = takeBank(led);
	report[0] = start == 0 ? 0x00 : 0x20;
	for (int k = 0; k < kBank; k++)
		putBits(report + 1, 12 * k, 12, static_cast<unsigned>(roundHalfAway(4095 * led->dutyCycleSent[start + k])));
}

int sendDutyReport(KorvaneLEDDevice *led, const LedModel *model) {
	uint8_t report[USB_REPORT_BUFFER] = {};
	switch (model->family) {
	case LedModel::kQZ517:
		buildQZ517(led, report);
		break;
	case LedModel::kQZ518:
		buildQZ518(led, report);
		break;
	case LedModel::kQZ519:
		buildQZ519(led, report);
		break;
	}
	return usbSendReport(&led->korv, report);
}

// Sends duty reports until every change went out; answers the first
// failure. Each report takes at least one change, so this ends.
int flushDutyCycles(KorvaneLEDDevice *led, const LedModel *model) {
	int res = EKORVANE_OK;
	while (anyChanged(led, 0, kLeds)) {
		const int r = sendDutyReport(led, model);
		if (res == EKORVANE_OK)
			res = r;
	}
	return res;
}

// ---------------------------------------------------------------------------
// Configuration reports (the caller holds the driver lock)

// The forward voltage's bits, or -1 for a value the report cannot carry.
int forwardVoltageCode(int32_t voltage) {
	switch (voltage) {
	case LED_FORWARD_VOLTAGE_1_7V:
	case kUnknownVoltage:
		return 0x00;
	case LED_FORWARD_VOLTAGE_2_75V:
		return 0x08;
	case LED_FORWARD_VOLTAGE_3_9V:
		return 0x10;
	case LED_FORWARD_VOLTAGE_5_0V:
		return 0x18;
	default:
		return -1;
	}
}

int currentCode(double limit) {
	if (limit >= 0.08)
		return 6;
	if (limit >= 0.06)
		return 4;
	if (limit >= 0.04)
		return 2;
	return 0;
}

int sendConfiguration(KorvaneLEDDevice *led, const LedModel *model) {
	const int fv = forwardVoltageCode(led->ledForwardVoltage[kBoard]);
	if (fv < 0)
		return EKORVANE_UNEXPECTED;
	uint8_t report[USB_REPORT_BUFFER] = {};
	if (model->family == LedModel::kQZ518) {
		report[0] = 0x40;
		// An unknown limit (1e300) is above every step: the highest code.
		report[1] = static_cast<uint8_t>(currentCode(led->ledCurrentLimit[kBoard]) | fv);
	} else {
		report[0] = static_cast<uint8_t>(0x40 | fv);
		for (int i = 0; i < kLeds; i++) {
			if (led->ledCurrentLimit[i] == kUnknown)
				led->ledCurrentLimit[i] = kDefaultCurrent;
			const int code = roundHalfAway(led->ledCurrentLimit[i] / kFullCurrent * 63);
			putBits(report + 1, 6 * i, 6, static_cast<unsigned>(code) & 0x3Fu);
		}
	}
	return usbSendReport(&led->korv, report);
}

bool configured(const KorvaneLEDDevice *led, const LedModel *model, int k) {
	if (model->family == LedModel::kQZ517)
		return true;
	return led->ledForwardVoltage[k] != kUnknownVoltage && led->ledCurrentLimit[k] != kUnknown;
}

// ---------------------------------------------------------------------------
// Slots

KorvaneReturnCode ledInitAfterOpen(KorvaneDevice *device) {
	const LedModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvaneLEDDevice *led = ledOf(device);
	usbDriverLock(&led->lock);
	for (int i = 0; i < kLeds; i++) {
		led->dutyCycleChanged[i] = 0;
		led->dutyCyclePending[i] = kUnknown;
	}
	if (model->family != LedModel::kQZ517) {
		for (int i = 0; i <= kLeds; i++) {
			led->ledCurrentLimit[i] = kUnknown;
			led->ledForwardVoltage[i] = kUnknownVoltage;
		}
		for (int i = 0; i < kLeds; i++)
			led->brightnessSent[i] = kUnknown;
		memset(led->tempErrorCount, 0, sizeof led->tempErrorCount);
		memset(led->tempErrorHold, 0, sizeof led->tempErrorHold);
		memset(led->tempWarningCount, 0, sizeof led->tempWarningCount);
		memset(led->tempWarningHold, 0, sizeof led->tempWarningHold);
		led->lastBankLow = 0;
	}
	usbDriverUnlock(&led->lock);
	return EKORVANE_OK;
}

// A new duty cycle for LED k: sent when it differs from the one last sent.
int setDutyCycle(KorvaneLEDDevice *led, const LedModel *model, int k, double duty) {
	if (!configured(led, model, k))
		return EKORVANE_NOTCONFIGURED;
	if (duty == led->dutyCycleSent[k])
		return EKORVANE_OK;
	led->dutyCyclePending[k] = duty;
	led->dutyCycleChanged[k] = 1;
	return flushDutyCycles(led, model);
}

// An LED goes dark and, on the newer models, forgets its configuration.
int resetLed(KorvaneLEDDevice *led, const LedModel *model, int k) {
	int res = EKORVANE_OK;
	if (led->dutyCycleSent[k] != 0) {
		led->dutyCyclePending[k] = 0;
		led->dutyCycleChanged[k] = 1;
		res = flushDutyCycles(led, model);
		if (res != EKORVANE_OK)
			return res;
	}
	if (model->family == LedModel::kQZ517)
		return EKORVANE_OK;
	led->ledCurrentLimit[k] = kUnknown;
	led->ledForwardVoltage[k] = kUnknownVoltage;
	return sendConfiguration(led, model);
}

int ledRequest(KorvaneLEDDevice *led, const LedModel *model, int k, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_SETDUTYCYCLE:
		return setDutyCycle(led, model, k, getBridgePacketDouble(bp, 0));
	case BP_SETSTATE:
		return setDutyCycle(led, model, k, getBridgePacketInt32(bp, 0) != 0 ? 1.0 : 0.0);
	case BP_SETLEDCURRENTLIMIT:
		if (model->family == LedModel::kQZ517)
			return EKORVANE_UNSUPPORTED;
		led->ledCurrentLimit[k] = getBridgePacketDouble(bp, 0);
		if (model->family == LedModel::kQZ518)
			led->ledCurrentLimit[kBoard] = led->ledCurrentLimit[k];
		return sendConfiguration(led, model);
	case BP_SETLEDFORWARDVOLTAGE:
		if (model->family == LedModel::kQZ517)
			return EKORVANE_UNSUPPORTED;
		led->ledForwardVoltage[k] = getBridgePacketInt32(bp, 0);
		led->ledForwardVoltage[kBoard] = led->ledForwardVoltage[k];
		return sendConfiguration(led, model);
	case BP_OPENRESET:
	case BP_CLOSERESET:
		return resetLed(led, model, k);
	case BP_ENABLE:
		return EKORVANE_OK;
	default:
		return usbUnexpectedPacket();
	}
}

// A request of one of the board's outputs, under the driver's lock.
int ledChannelRequest(KorvaneDevice *device, const void *constants, KorvaneChannel *channel, BridgePacket *bp) {
	if (channel->class_ != KORVCHCLASS_DIGITALOUTPUT)
		return usbUnexpectedChannelClass();
	if (!usbIndexWithin(channel, kLeds))
		return EKORVANE_UNEXPECTED;
	return ledRequest(ledOf(device), static_cast<const LedModel *>(constants), channel->index, bp);
}

KorvaneReturnCode ledBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	return usbBridgeInput(channel, bp, offsetof(KorvaneLEDDevice, lock), ledChannelRequest);
}

// ---------------------------------------------------------------------------
// Fault reports

struct Fault {
	Korvane_ErrorEventCode code;
	char text[64];
};

struct Faults {
	int count = 0;
	Fault fault[1 + 2 * kChips];

	void add(Korvane_ErrorEventCode code, const char *text) {
		Fault &f = fault[count++];
		f.code = code;
		snprintf(f.text, sizeof f.text, "%s", text);
	}
	void addChip(Korvane_ErrorEventCode code, const char *what, int chip) {
		char text[64];
		snprintf(text, sizeof text, "Temperature %s detected on chip %d.", what, chip);
		add(code, text);
	}
};

// A flag of one chip, debounced: the events start once the count reaches
// kChipEvents and repeat on each further flagged report; kChipHold clear
// reports in a row clear the count.
bool chipFlag(bool set, uint8_t *count, uint8_t *hold) {
	if (!set) {
		if (*hold > 0)
			(*hold)--;
		else
			*count = 0;
		return false;
	}
	(*count)++;
	*hold = kChipHold;
	if (*count < kChipEvents)
		return false;
	(*count)--;
	return true;
}

void faultsQZ518(KorvaneLEDDevice *led, const uint8_t *r, Faults *faults) {
	const bool powerGood = (r[0] & 0x01) != 0;
	const bool thermal = (r[0] & 0x20) != 0;
	const bool qualified = (r[0] & 0x40) != 0;
	if (thermal) {
		led->tempErrorCount[0]++;
		led->tempErrorHold[0] = kThermalHold;
		bool anyLed = false;
		for (int i = 9; i <= 16; i++)
			anyLed = anyLed || r[i] != 0;
		if (anyLed)
			led->tempErrorCount[0] = 0;
		if (led->tempErrorCount[0] >= kThermalEvents || !qualified) {
			led->tempErrorCount[0] = kThermalEvents;
			faults->add(EEKORVANE_OVERTEMP, "Thermal Shutdown detected.");
		}
	} else if (led->tempErrorHold[0] > 0) {
		led->tempErrorHold[0]--;
	} else {
		led->tempErrorCount[0] = 0;
	}
	if (!powerGood)
		faults->add(EEKORVANE_BADPOWER, "Bad power supply detected.");
}

void faultsQZ519(KorvaneLEDDevice *led, const uint8_t *r, Faults *faults) {
	if ((r[0] & 0x01) == 0)
		faults->add(EEKORVANE_BADPOWER, "Bad power supply detected.");
	for (int c = 0; c < kChips; c++)
		if (chipFlag((r[1] >> c) & 1, &led->tempWarningCount[c], &led->tempWarningHold[c]))
			faults->addChip(EEKORVANE_OVERTEMP, "Warning", c);
	for (int c = 0; c < kChips; c++)
		if (chipFlag((r[1] >> (4 + c)) & 1, &led->tempErrorCount[c], &led->tempErrorHold[c]))
			faults->addChip(EEKORVANE_OVERTEMP, "Error", c);
}

KorvaneReturnCode ledDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const LedModel *model = modelOf(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvaneLEDDevice *led = ledOf(device);
	Faults faults;
	if (model->family == LedModel::kQZ518) {
		// The flags, then the LED map in bytes 9 to 16.
		if (length < 17) {
			logwarn("LED report too short: %zu bytes", length);
			return EKORVANE_OK;
		}
		if ((buffer[0] & 0x80) != 0)
			return EKORVANE_OK;
		usbDriverLock(&led->lock);
		faultsQZ518(led, buffer, &faults);
		usbDriverUnlock(&led->lock);
	} else if (model->family == LedModel::kQZ519) {
		if (length < 2) {
			logwarn("LED report too short: %zu bytes", length);
			return EKORVANE_OK;
		}
		if ((buffer[0] & 0x60) != 0x40)
			return EKORVANE_OK;
		usbDriverLock(&led->lock);
		faultsQZ519(led, buffer, &faults);
		usbDriverUnlock(&led->lock);
	}
	// Every fault goes to every LED channel that is attached.
	for (int f = 0; f < faults.count; f++)
		for (int i = 0; i < kLeds; i++)
			usbSendErrorEvent(device, i, faults.fault[f].code, "%s", faults.fault[f].text);
	return EKORVANE_OK;
}

KorvaneReturnCode ledInit(KorvaneDevice *device) {
	usbDriverLockInit(&ledOf(device)->lock);
	return EKORVANE_OK;
}

void ledFini(KorvaneDevice *device) { usbDriverLockFini(&ledOf(device)->lock); }

} // namespace

extern "C" {

const DeviceDriver ledDriver = {
    KORVANE_DRIVER_IDENTITY(ledDriver),
    .recordSize = sizeof(KorvaneLEDDevice),
    .init = ledInit,
    .initAfterOpen = ledInitAfterOpen,
    .bridgeInput = ledBridgeInput,
    .dataInput = ledDataInput,
    .fini = ledFini,
};

} // extern "C"
