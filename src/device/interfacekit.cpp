// The interface kits: boards with analog sensor inputs (served as voltage
// and voltage-ratio inputs), digital inputs, digital outputs (relay boards
// and a USB switch among them) and capacitive touch inputs. This file holds
// the models, the start-up, the report layouts, the digital and touch
// events and the requests; interfacekit_analog.cpp what the analog samples
// become.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/errors.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/interfacekit.h"
#include "device/usbdriver.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/enumutil.h"
#include "transport/deviceio.h"
#include "util/log_internal.h"
#include "zul/zul_time.h"

namespace {

// Turns input reports into channel events and channel requests into output reports, steered by the
// IfkitModel of the board. ifkitDataInput decodes a report into a Decoded, updates the device
// record and collects events under the lock, then sends them after unlocking. ifkitBridgeInput
// picks a handler by channel class and index; an output's handler changes the record and sends the
// whole output report. The record is shared by both paths and guarded by its lock. ifkitInit must
// run first, and ifkitInitAfterOpen resets the record before the start-up packets and the wait for
// reports.
const IfkitTouchPeriod kSliderPeriods[] = {{101, 59}, {102, 52}, {500, 51}};
const IfkitTouchPeriod kScrollPeriods[] = {{101, 50}, {102, 45}, {510, 59}};

} // namespace

// The period list and its length for a board without touch input. The zero length keeps
// resetRecord from calling touchPeriod, which reads the first entry unconditionally.
#define IFKIT_NO_TOUCH nullptr, 0
// A const object at namespace scope is local to its file in C++; extern gives the models external
// linkage.
extern const IfkitModel ifkitQZ685 = {
    IfkitInput::FourSensors, IfkitOutput::Addressed, 16, 16, 4, IfkitStartup::Zero, 4, 500, 0, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ506 = {
    IfkitInput::DataRate, IfkitOutput::DataRate, 8, 1, 16, IfkitStartup::None, 4, 500, 2, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ507Early = {
    IfkitInput::Inputs16, IfkitOutput::Bits, 0, 0, 0, IfkitStartup::None, 0, 0, 0, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ507Rev = {
    IfkitInput::Inputs16Rev, IfkitOutput::Bits, 0, 0, 0, IfkitStartup::None, 1, 100, 0, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ507 = {
    IfkitInput::Inputs16Echo, IfkitOutput::Bits, 0, 0, 0, IfkitStartup::None, 1, 100, 0, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ508Early = {
    IfkitInput::HalfSensors, IfkitOutput::Ratio3, 16, 16, 8, IfkitStartup::None, 4, 500, 4, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ508 = {
    IfkitInput::HalfEcho, IfkitOutput::Ratio3, 16, 16, 8, IfkitStartup::None, 4, 500, 4, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ509Early = {
    IfkitInput::None, IfkitOutput::Bits, 0, 0, 0, IfkitStartup::None, 0, 0, 0, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ509 = {
    IfkitInput::Echo, IfkitOutput::Bits, 0, 0, 0, IfkitStartup::None, 1, 100, 0, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ510 = {IfkitInput::Touch, IfkitOutput::Zeros, 0, 0, 0, IfkitStartup::TouchSlider, 2, 100,
    0, kSliderPeriods, sizeof kSliderPeriods / sizeof kSliderPeriods[0]};
extern const IfkitModel ifkitQZ511 = {IfkitInput::Touch, IfkitOutput::Zeros, 0, 0, 0, IfkitStartup::TouchScroll, 2, 100,
    0, kScrollPeriods, sizeof kScrollPeriods / sizeof kScrollPeriods[0]};
extern const IfkitModel ifkitQZ512 = {
    IfkitInput::Echo, IfkitOutput::Bits, 0, 0, 0, IfkitStartup::None, 1, 100, 0, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ505 = {
    IfkitInput::DataRate, IfkitOutput::DataRate, 8, 1, 36, IfkitStartup::None, 4, 500, 2, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ592Early = {
    IfkitInput::HalfSensors, IfkitOutput::Ratio3, 16, 16, 8, IfkitStartup::None, 4, 500, 4, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ592Echo = {
    IfkitInput::HalfEcho, IfkitOutput::Ratio3, 16, 16, 8, IfkitStartup::None, 4, 500, 4, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ592 = {
    IfkitInput::DataRate, IfkitOutput::DataRate, 8, 1, 36, IfkitStartup::None, 4, 500, 2, IFKIT_NO_TOUCH};
extern const IfkitModel ifkitQZ692 = {
    IfkitInput::Echo, IfkitOutput::Bits, 0, 0, 0, IfkitStartup::None, 1, 100, 0, IFKIT_NO_TOUCH};
#undef IFKIT_NO_TOUCH

namespace {

// The addressed layout's address of each output.
const uint8_t kOutputAddress[8] = {0, 1, 2, 3, 7, 6, 5, 4};

// Compares as unsigned, so a count above INT32_MAX gives max and not a negative number.
int clampCount(uint32_t n, int max) { return n < static_cast<uint32_t>(max) ? static_cast<int>(n) : max; }

// A touch board's period: that of the latest listed firmware version not
// above the board's, or of the first one for older firmware.
uint32_t touchPeriod(const IfkitModel *model, int32_t version) {
	// The last match wins, so the list must be in ascending version order. With kSliderPeriods,
	// version 100 gives 59, version 300 gives 52 and version 500 gives 51.
	uint32_t period = model->touchPeriods[0].period;
	for (size_t i = 0; i < model->touchPeriodCount; i++)
		if (model->touchPeriods[i].version <= version)
			period = model->touchPeriods[i].period;
	return period;
}

// One input report, decoded.
struct Decoded {
	int inputs[kIfkitDigital]; // -1: not in the report
	int echo[kIfkitDigital];   // -1: not echoed
	IfkitSamples samples;
	// Set only by decodeDataRate.
	bool dataRate;
	// 0 to 3. The other layouts leave it unset, so it may be read only when dataRate is true.
	int sequence;
	bool overcurrent;
	int overrun[kIfkitSensors];
	int touch; // -1: no touch input; 0 not touched, 1 touched
	double touchValue;
};

// Handles one byte, at most eight states, lowest bit first. A count of zero or less does nothing,
// which lets callers pass a total minus 8 for the second byte. Byte 0x05 with count 4 gives 1, 0,
// 1, 0, or 0, 1, 0, 1 when inverted.
void setBits(int *states, int first, int count, uint8_t byte, bool inverted) {
	for (int k = 0; k < count && k < 8; k++) {
		const int bit = (byte >> k) & 1;
		states[first + k] = inverted ? !bit : bit;
	}
}

// Builds a 12-bit sample; the upper half of nibble is masked off, so callers can pass a byte
// shared by two samples. 0x34 with 0xA2 gives 0x234.
uint16_t sampleOf(uint8_t low, uint8_t nibble) { return static_cast<uint16_t>(low + (nibble & 0x0F) * 256); }

// The data-rate layout; false when the report is shorter than its own
// flags and counts say.
bool decodeDataRate(const uint8_t *b, size_t length, const IfkitCounts &c, Decoded *d) {
	if (length < 3)
		return false;
	d->dataRate = true;
	// Byte 0 packs the sequence (bits 6 and 7), overcurrent (bit 5), the mode (bit 4) and a flag
	// for each overrun byte that follows (bits 0 to 3). 0x96 means sequence 2, no overcurrent,
	// mode 1, and overrun bytes for sensors 2 to 5.
	d->sequence = b[0] >> 6;
	d->overcurrent = (b[0] & 0x20) != 0;
	d->samples.mode = (b[0] >> 4) & 1;
	setBits(d->inputs, 0, c.inputs, b[1], true);
	setBits(d->echo, 0, c.outputs, b[2], false);
	// From here the layout has no fixed offsets: the overrun bytes present, one count byte for
	// each pair of sensors, then the packed samples.
	size_t at = 3;
	for (int g = 0; g < 4; g++) {
		if ((b[0] & (1u << g)) == 0)
			continue;
		if (at >= length)
			return false;
		if (2 * g < kIfkitSensors)
			d->overrun[2 * g] = b[at] >> 4;
		if (2 * g + 1 < kIfkitSensors)
			d->overrun[2 * g + 1] = b[at] & 0x0F;
		at++;
	}
	int total = 0;
	// The even sensor's count is the high nibble, its neighbour's the low one. With an odd number
	// of sensors the last low nibble is ignored and must stay out of total.
	for (int s = 0; s < c.sensors; s += 2) {
		if (at >= length)
			return false;
		d->samples.count[s] = b[at] >> 4;
		if (s + 1 < c.sensors)
			d->samples.count[s + 1] = b[at] & 0x0F;
		total += d->samples.count[s] + (s + 1 < c.sensors ? d->samples.count[s + 1] : 0);
		at++;
	}
	// The counts are outside input: the samples they announce must be in
	// the report (a pair takes three bytes, a last single sample two).
	const size_t needed = at + 3 * static_cast<size_t>(total / 2) + (total % 2 != 0 ? 2 : 0);
	// Five samples starting at byte 7 need 7 + 6 + 2 = 15 bytes.
	if (needed > length)
		return false;
	int n = 0;
	int filled[kIfkitSensors] = {0};
	// Samples are interleaved: the first of each sensor that has one, then the second, and so on.
	// Counts of 2 and 1 arrive as sensor 0, sensor 1, sensor 0. The loop ends because total is the
	// sum of the same counts.
	for (int slot = 0; n < total; slot++) {
		for (int s = 0; s < c.sensors; s++) {
			if (d->samples.count[s] <= slot)
				continue;
			const uint8_t *p = b + at + 3 * (n / 2);
			// Two samples share three bytes, the middle one holding the top four bits of both.
			// 0x34, 0x12, 0x56 gives 0x134, then 0x256.
			const uint16_t raw = n % 2 == 0 ? sampleOf(p[0], p[1] >> 4) : sampleOf(p[2], p[1]);
			const double scaled = round_double(raw * 1.001, 0);
			// The scaling can pass the 12-bit range: a raw 4095 becomes about 4099 and is held at
			// 4095.
			d->samples.values[s][filled[s]++] = static_cast<uint16_t>(scaled > 4095 ? 4095 : scaled);
			n++;
		}
	}
	return true;
}

// Decodes the report by the model's layout; false when it is too short.
bool decode(const IfkitModel *model, const uint8_t *b, size_t length, const IfkitCounts &c, Decoded *d) {
	// Defaults come first because a layout fills in only what it carries; ifkitDataInput leaves
	// the recorded state alone where it finds -1.
	for (int k = 0; k < kIfkitDigital; k++) {
		d->inputs[k] = -1;
		d->echo[k] = -1;
	}
	d->samples = {};
	d->samples.mode = -1;
	d->dataRate = false;
	d->overcurrent = false;
	for (int &o : d->overrun)
		o = 0;
	d->touch = -1;
	d->touchValue = USB_UNKNOWN_DOUBLE;
	switch (model->input) {
	case IfkitInput::None:
		return true;
	case IfkitInput::FourSensors: {
		if (length < 7)
			return false;
		static const uint8_t kInputBit[8] = {7, 6, 5, 4, 0, 1, 2, 3};
		// A clear bit reads as 1, and the first four inputs are in reverse bit order: 0x7F sets
		// input 0 and clears the others.
		for (int k = 0; k < c.inputs && k < 8; k++)
			d->inputs[k] = !((b[0] >> kInputBit[k]) & 1);
		// Bytes 2 and 5 each hold the top bits of two samples, the low nibble for the even sensor
		// and the high one for the odd.
		const uint16_t s[4] = {
		    sampleOf(b[3], b[2]), sampleOf(b[1], b[2] >> 4), sampleOf(b[6], b[5]), sampleOf(b[4], b[5] >> 4)};
		for (int i = 0; i < 4 && i < c.sensors; i++) {
			d->samples.count[i] = 1;
			d->samples.values[i][0] = s[i];
		}
		return true;
	}
	case IfkitInput::Inputs16:
	case IfkitInput::Inputs16Rev:
	case IfkitInput::Inputs16Echo: {
		// The plain layout is two input bytes; the other two append two bytes of output echo.
		const size_t needed = model->input == IfkitInput::Inputs16 ? 2 : 4;
		if (length < needed)
			return false;
		setBits(d->inputs, 0, c.inputs, b[0], false);
		setBits(d->inputs, 8, c.inputs - 8, b[1], false);
		if (model->input == IfkitInput::Inputs16Echo) {
			setBits(d->echo, 0, c.outputs, b[2], false);
			setBits(d->echo, 8, c.outputs - 8, b[3], false);
		} else if (model->input == IfkitInput::Inputs16Rev) {
			setBits(d->echo, 0, c.outputs, b[2], false);
			// This layout's second echo byte runs backwards: output 8 is bit 7 and output 15 is
			// bit 0, so 0x80 means output 8 is on.
			for (int k = 0; k < 8 && 8 + k < c.outputs; k++)
				d->echo[8 + k] = (b[3] >> (7 - k)) & 1;
		}
		return true;
	}
	case IfkitInput::HalfSensors:
	case IfkitInput::HalfEcho: {
		if (length < 8)
			return false;
		// A report covers one half of the sensors, named by bit 0, and the high nibble echoes the
		// same half of the outputs. 0x21 in the echo layout means sensors 4 to 7, with output 5 on
		// and 4, 6 and 7 off. The other half keeps a sample count of 0 and an echo of -1.
		const int base = (b[0] & 0x01) != 0 ? 4 : 0;
		if (model->input == IfkitInput::HalfEcho)
			setBits(d->echo, base, c.outputs - base < 4 ? c.outputs - base : 4, b[0] >> 4, false);
		setBits(d->inputs, 0, c.inputs, b[1], true);
		const uint16_t s[4] = {
		    sampleOf(b[2], b[3]), sampleOf(b[4], b[3] >> 4), sampleOf(b[5], b[6]), sampleOf(b[7], b[6] >> 4)};
		for (int i = 0; i < 4 && base + i < c.sensors; i++) {
			d->samples.count[base + i] = 1;
			d->samples.values[base + i][0] = s[i];
		}
		return true;
	}
	case IfkitInput::DataRate:
		return decodeDataRate(b, length, c, d);
	case IfkitInput::Echo: {
		// One byte for each eight outputs, rounded up: 8 outputs need one byte, 9 need two.
		const size_t needed = static_cast<size_t>((c.outputs + 7) / 8);
		if (length < needed)
			return false;
		for (int j = 0; 8 * j < c.outputs; j++)
			setBits(d->echo, 8 * j, c.outputs - 8 * j, b[j], false);
		return true;
	}
	case IfkitInput::Touch:
		if (length < 1)
			return false;
		// The top bit says touched and the other seven are the position: 0xC0 gives 64 / 127,
		// about 0.504. Without a touch the value stays unknown.
		if ((b[0] & 0x80) != 0) {
			d->touch = 1;
			d->touchValue = (b[0] & 0x7F) / 127.0;
		} else {
			d->touch = 0;
		}
		return true;
	}
	return false;
}

// A report count that no channel takes from (none attached, or one that
// sends every sample) stops at the largest count instead of overflowing.
void advanceCount(int32_t *count) {
	if (*count < INT32_MAX)
		(*count)++;
}

// Which sensors' report counts a layout advances: voltage and ratio, or
// ratio only.
void advanceReportCounts(
    KorvaneInterfaceKitDevice *dev, const IfkitModel *model, const IfkitCounts &c, const Decoded &d) {
	for (int s = 0; s < c.sensors; s++) {
		// A data-rate report counts for every sensor, even one with no sample in it. In the other
		// layouts only sensors with a sample count, so a half report advances just its own half.
		const bool carried = model->input == IfkitInput::DataRate || d.samples.count[s] > 0;
		if (!carried)
			continue;
		if (model->input != IfkitInput::FourSensors)
			advanceCount(&dev->voltageReportCount[s]);
		advanceCount(&dev->voltageRatioReportCount[s]);
	}
}

void dataRateErrors(KorvaneInterfaceKitDevice *dev, const IfkitCounts &c, const Decoded &d, IfkitEvents *events) {
	// Overruns in the first nine reports after an open are not passed on. The caller has already
	// counted the present report. The two passes raise the error on the voltage slots, then on the
	// ratio slots.
	if (dev->reportsSinceOpen >= 10) {
		for (int pass = 0; pass < 2; pass++)
			for (int s = 0; s < c.sensors; s++)
				if (d.overrun[s] != 0)
					events->push_back({pass == 0 ? s : c.ratioBase() + s, BP_ERROREVENT, 0, EEKORVANE_OVERRUN,
					    "%d sample overrun detected.", d.overrun[s]});
	}
	// The sequence wraps after 3: 3 then 0 is in order, 1 then 3 is a loss. After an open
	// lastSequence is -1, so the first report has nothing to be compared with.
	if (dev->lastSequence >= 0 && d.sequence != (dev->lastSequence + 1) % 4)
		for (int slot = 0; slot < c.touchBase(); slot++)
			events->push_back({slot, BP_ERROREVENT, 0, EEKORVANE_PACKETLOST, "One or more data packets were lost", 0});
	if (d.overcurrent)
		for (int slot = 0; slot < c.inputBase(); slot++)
			events->push_back({slot, BP_ERROREVENT, 0, EEKORVANE_OVERCURRENT, "overcurrent detected.", 0});
	// Stored after a gap too, so that one loss is reported once.
	dev->lastSequence = d.sequence;
}

void touchEvents(KorvaneInterfaceKitDevice *dev, const IfkitCounts &c, int before, KorvaneChannel *const *attached,
    IfkitEvents *events) {
	// Without an attached channel lastTouchValue must not move: it is the value last queued for a
	// channel.
	if (c.touch == 0 || attached[c.touchBase()] == nullptr)
		return;
	const int slot = c.touchBase();
	if (dev->touchState != USB_UNKNOWN_BOOL && dev->touchState != before) {
		// A new touch sends its value even when it differs from the last one by less than the
		// change trigger.
		if (dev->touchState == 1 && dev->touchValue != dev->lastTouchValue) {
			events->push_back({slot, BP_TOUCHINPUTVALUECHANGE, dev->touchValue, 0, nullptr, 0});
			dev->lastTouchValue = dev->touchValue;
		} else if (dev->touchState == 0) {
			events->push_back({slot, BP_TOUCHINPUTEND, 0, 0, nullptr, 0});
		}
	}
	// lastTouchValue moves only with an event, so small steps add up. One step of the board is
	// 1/127, about 0.0079: with a trigger of 0.02, two steps send nothing and the third, at about
	// 0.024, does. The default of 0.005 lets a single step through.
	if (dev->touchState == 1 && (dev->lastTouchValue == USB_UNKNOWN_DOUBLE ||
	                                fabs(dev->touchValue - dev->lastTouchValue) >= dev->touchChangeTrigger)) {
		events->push_back({slot, BP_TOUCHINPUTVALUECHANGE, dev->touchValue, 0, nullptr, 0});
		dev->lastTouchValue = dev->touchValue;
	}
}

KorvaneReturnCode ifkitDataInput(KorvaneDevice *device, const uint8_t *buffer, size_t length) {
	const IfkitModel *model = ifkitModel(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	const IfkitCounts c = ifkitCounts(device);
	Decoded d;
	if (!decode(model, buffer, length, c, &d)) {
		logwarn("%P: input report of %d bytes dropped: shorter than its layout or its sample counts", device,
		    static_cast<int>(length));
		// A malformed report is dropped without an error, before the record is touched.
		return EKORVANE_OK;
	}
	KorvaneInterfaceKitDevice *dev = ifkitOf(device);
	KorvaneChannel *attached[KORVANE_DEVICE_MAXCHANNELS] = {nullptr};
	// Channel references are taken before the lock and released after it, so neither call runs
	// with the lock held.
	for (int i = 0; i < c.slots(); i++)
		attached[i] = getChannel(device, i);
	IfkitEvents events;

	usbDriverLock(&dev->lock);
	// Stops at 100, which keeps the counter from overflowing.
	if (dev->reportsSinceOpen < 100)
		dev->reportsSinceOpen++;
	// Kept from before the update, as an input event is sent only for a change.
	uint8_t inputsBefore[kIfkitDigital];
	for (int k = 0; k < kIfkitDigital; k++)
		inputsBefore[k] = dev->inputState[k];
	const int touchBefore = dev->touchState;
	// The counts must include this report before ifkitAnalogEvents runs.
	advanceReportCounts(dev, model, c, d);
	if (d.dataRate)
		dataRateErrors(dev, c, d, &events);
	ifkitAnalogValues(dev, c, d.samples);
	for (int k = 0; k < c.inputs; k++)
		if (d.inputs[k] >= 0)
			dev->inputState[k] = static_cast<uint8_t>(d.inputs[k]);
	for (int k = 0; k < c.outputs; k++) {
		if (d.echo[k] < 0)
			continue;
		dev->outputEcho[k] = static_cast<uint8_t>(d.echo[k]);
		// The echo fills in a state nobody has set yet. Once one is known it is left alone, so an
		// echo from before a request cannot undo the requested state.
		if (dev->outputState[k] == USB_UNKNOWN_BOOL)
			dev->outputState[k] = static_cast<uint8_t>(d.echo[k]);
	}
	if (d.touch >= 0) {
		dev->touchState = d.touch;
		dev->touchValue = d.touchValue;
	}
	ifkitAnalogEvents(dev, c, d.samples, attached, &events);
	// The first known state after an open differs from unknown and is sent as a change as well.
	for (int k = 0; k < c.inputs; k++)
		if (attached[c.inputBase() + k] != nullptr && dev->inputState[k] != USB_UNKNOWN_BOOL &&
		    dev->inputState[k] != inputsBefore[k])
			events.push_back({c.inputBase() + k, BP_STATECHANGE, 0, dev->inputState[k], nullptr, 0});
	touchEvents(dev, c, touchBefore, attached, &events);
	if (model->settleReports != 0)
		(void)ifkitSwitchReference(dev, model, c, attached);
	usbDriverUnlock(&dev->lock);

	for (int i = 0; i < c.slots(); i++)
		KorvaneRelease(&attached[i]);
	// Events were only collected under the lock; sending waits until it is free.
	ifkitSendEvents(device, events);
	return EKORVANE_OK;
}

// Sets up the lock and the values ifkitReading returns; resetRecord fills in the rest of the
// working state on open.
KorvaneReturnCode ifkitInit(KorvaneDevice *device) {
	KorvaneInterfaceKitDevice *dev = ifkitOf(device);
	usbDriverLockInit(&dev->lock);
	// What a class reads is unknown until the board reports it.
	for (uint8_t &state : dev->inputState)
		state = USB_UNKNOWN_BOOL;
	for (int i = 0; i < kIfkitSensors; i++)
		dev->voltage[i] = dev->voltageRatio[i] = USB_UNKNOWN_DOUBLE;
	dev->touchValue = USB_UNKNOWN_DOUBLE;
	dev->touchState = USB_UNKNOWN_BOOL;
	return EKORVANE_OK;
}

void ifkitFini(KorvaneDevice *device) { usbDriverLockFini(&ifkitOf(device)->lock); }

// Puts the record in its state for a new open. The caller holds the lock, as reports may already
// be coming in.
void resetRecord(KorvaneInterfaceKitDevice *dev, const IfkitModel *model) {
	dev->reportsSinceOpen = 0;
	dev->settleCount = 0;
	dev->lastSequence = -1;
	// A touch board's period depends on its firmware version, and its minimum data interval is the
	// same number; the others take both from the model.
	dev->reportPeriod =
	    model->touchPeriodCount != 0 ? touchPeriod(model, dev->korv.deviceInfo.version) : model->reportPeriod;
	dev->minDataInterval = model->touchPeriodCount != 0 ? dev->reportPeriod : model->minDataInterval;
	dev->sampleBudget = model->sampleBudget;
	dev->ratiometric = USB_UNKNOWN_BOOL;
	for (int k = 0; k < kIfkitDigital; k++) {
		dev->outputEcho[k] = USB_UNKNOWN_BOOL;
		dev->inputState[k] = USB_UNKNOWN_BOOL;
		dev->outputState[k] = USB_UNKNOWN_BOOL;
	}
	for (int s = 0; s < kIfkitSensors; s++) {
		dev->dataInterval[s] = dev->reportPeriod;
		dev->voltageChangeTrigger[s] = 0.005;
		dev->voltageRatioChangeTrigger[s] = 0.001;
		dev->voltage[s] = USB_UNKNOWN_DOUBLE;
		dev->voltageRatio[s] = USB_UNKNOWN_DOUBLE;
		dev->lastVoltage[s] = USB_UNKNOWN_DOUBLE;
		dev->lastVoltageRatio[s] = USB_UNKNOWN_DOUBLE;
		dev->voltageSum[s] = 0;
		dev->voltageSumCount[s] = 0;
		dev->voltageReportCount[s] = 0;
		dev->voltageRatioSum[s] = 0;
		dev->voltageRatioSumCount[s] = 0;
		dev->voltageRatioReportCount[s] = 0;
		dev->sensorFresh[s] = 0;
		dev->sensorMode[s] = model->output == IfkitOutput::DataRate ? 1 : 2;
	}
	dev->touchChangeTrigger = 0.005;
	dev->touchValue = USB_UNKNOWN_DOUBLE;
	dev->touchState = USB_UNKNOWN_BOOL;
	// Unknown here lets touchEvents send the first touch value whatever the trigger is.
	dev->lastTouchValue = USB_UNKNOWN_DOUBLE;
}

KorvaneReturnCode sendByte(KorvaneDevice *device, uint8_t byte) {
	return static_cast<KorvaneReturnCode>(KorvaneDevice_sendpacket(device, &byte, 1));
}

KorvaneReturnCode ifkitInitAfterOpen(KorvaneDevice *device) {
	const IfkitModel *model = ifkitModel(device);
	if (model == nullptr)
		return usbUnexpectedDevice();
	KorvaneInterfaceKitDevice *dev = ifkitOf(device);
	usbDriverLock(&dev->lock);
	resetRecord(dev, model);
	// This board's input layout carries no mode, so the reference is set here instead of being
	// learned from a report.
	if (model->startup == IfkitStartup::Zero)
		dev->ratiometric = 1;
	// The lock has to be free during the sends and the wait, because ifkitDataInput takes it for
	// the reports being waited for.
	usbDriverUnlock(&dev->lock);
	KorvaneReturnCode res = EKORVANE_OK;
	switch (model->startup) {
	case IfkitStartup::None:
		break;
	case IfkitStartup::Zero:
		loginfo("Sending workaround startup packet");
		res = sendByte(device, 0x00);
		break;
	case IfkitStartup::TouchSlider:
		res = sendByte(device, 0x01);
		// The second byte follows 100 ms later, and only if the first one was sent.
		if (res == EKORVANE_OK) {
			zul_usleep(100000);
			res = sendByte(device, 0x02);
		}
		break;
	case IfkitStartup::TouchScroll:
		res = sendByte(device, 0x01);
		break;
	}
	if (res != EKORVANE_OK)
		return res;
	// The result is ignored: a board that sends nothing in time still opens, with its states
	// unknown.
	if (model->waitReports > 0)
		(void)waitForReads(device, model->waitReports, model->waitMs);
	usbDriverLock(&dev->lock);
	// Outputs start from what the board echoed during the wait. One without an echo stays unknown
	// until ifkitSendReportLocked makes it 0.
	for (int k = 0; k < kIfkitDigital; k++)
		dev->outputState[k] = dev->outputEcho[k];
	usbDriverUnlock(&dev->lock);
	return EKORVANE_OK;
}

KorvaneReturnCode outputRequest(KorvaneInterfaceKitDevice *dev, int k, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_SETSTATE: {
		usbDriverLock(&dev->lock);
		// Opening and closing a channel turn the output off; in a set request a nonzero value
		// means on.
		dev->outputState[k] =
		    bp->packetType == BP_SETSTATE ? static_cast<uint8_t>(getBridgePacketInt32(bp, 0) != 0) : 0;
		// The lock is held from the change through the send, so another request cannot alter the
		// states between them.
		const KorvaneReturnCode res = ifkitSendReportLocked(dev, k);
		usbDriverUnlock(&dev->lock);
		return res;
	}
	default:
		return usbUnexpectedPacket();
	}
}

// A voltage or voltage-ratio input's request.
KorvaneReturnCode analogRequest(
    KorvaneChannel *channel, KorvaneInterfaceKitDevice *dev, int s, bool ratio, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
		// The shared intervals are worked out again when a channel opens or closes.
		return ifkitAdjustDataIntervals(dev);
	case BP_SETCHANGETRIGGER: {
		const double trigger = getBridgePacketDouble(bp, 0);
		usbDriverLock(&dev->lock);
		(ratio ? dev->voltageRatioChangeTrigger : dev->voltageChangeTrigger)[s] = trigger;
		usbDriverUnlock(&dev->lock);
		return EKORVANE_OK;
	}
	case BP_SETDATAINTERVAL:
		return ifkitSetDataRate(dev, s, getBridgePacketUInt32(bp, 0));
	// The type is only checked here and not stored; an unsupported one is refused.
	case BP_SETSENSORTYPE: {
		const int32_t type = getBridgePacketInt32(bp, 0);
		const int ok =
		    ratio ? supportedVoltageRatioSensorType(channel, type) : supportedVoltageSensorType(channel, type);
		return ok ? EKORVANE_OK : EKORVANE_INVALIDARG;
	}
	// Accepted without any change to the record or the board.
	case BP_SETSENSORVALUECHANGETRIGGER:
	case BP_ENABLE:
		return EKORVANE_OK;
	default:
		return usbUnexpectedPacket();
	}
}

KorvaneReturnCode touchRequest(KorvaneInterfaceKitDevice *dev, BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_SETCHANGETRIGGER: {
		const double trigger = getBridgePacketDouble(bp, 0);
		usbDriverLock(&dev->lock);
		dev->touchChangeTrigger = trigger;
		usbDriverUnlock(&dev->lock);
		return EKORVANE_OK;
	}
	case BP_SETDATAINTERVAL:
		// Kept for analog input 0; touch events come with every report.
		return ifkitSetDataRate(dev, 0, getBridgePacketUInt32(bp, 0));
	default:
		return usbUnexpectedPacket();
	}
}

KorvaneReturnCode ifkitBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	// getParent's reference is released at the end, so the branches below only set res.
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	KorvaneReturnCode res;
	KorvaneInterfaceKitDevice *dev = ifkitOf(device);
	const IfkitCounts c = ifkitCounts(device);
	const int i = channel->index;
	// Indexes count within a channel class. The check against that class's count comes before the
	// handlers use the index on the record's arrays.
	auto within = [i](int count) { return i >= 0 && i < count; };
	if (ifkitModel(device) == nullptr) {
		res = usbUnexpectedDevice();
	} else if (channel->class_ == KORVCHCLASS_DIGITALOUTPUT && within(c.outputs)) {
		res = outputRequest(dev, i, bp);
	} else if (channel->class_ == KORVCHCLASS_VOLTAGEINPUT && within(c.voltage)) {
		res = analogRequest(channel, dev, i, false, bp);
	} else if (channel->class_ == KORVCHCLASS_VOLTAGERATIOINPUT && within(c.sensors)) {
		res = analogRequest(channel, dev, i, true, bp);
	} else if (channel->class_ == KORVCHCLASS_CAPACITIVETOUCH && within(c.touch)) {
		res = touchRequest(dev, bp);
	} else if (channel->class_ == KORVCHCLASS_DIGITALINPUT && within(c.inputs)) {
		const uint32_t type = bp->packetType;
		// Digital inputs have no settings, so only the open, close and enable packets are
		// accepted.
		res = type == BP_OPENRESET || type == BP_CLOSERESET || type == BP_ENABLE ? EKORVANE_OK : usbUnexpectedPacket();
	} else {
		res = usbUnexpectedChannelClass();
	}
	KorvaneRelease(&device);
	return res;
}

// The reference a sensor's held sample was measured against: the board's
// present one, unless the board switched since the sample (which is then
// of the other); 2 on a board that does not say.
uint8_t sampleReference(const KorvaneInterfaceKitDevice *dev, int sensor) {
	if (dev->ratiometric > 1)
		return USB_UNKNOWN_BOOL;
	// With ratiometric 1, a fresh sample gives 1 and an older one gives 0.
	return dev->sensorFresh[sensor] == 1 ? dev->ratiometric : static_cast<uint8_t>(1 - dev->ratiometric);
}

// What the board's channels start from when they attach: the digital
// inputs' states, the sensors' last voltages and ratios, the touch input's
// value and state. A sample measured against the supply is a ratio and
// not a voltage, and one measured against the board's reference the
// other way round.
double ifkitReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	const bool flag = reading == KORVANE_READING_INPUTSTATE || reading == KORVANE_READING_ISTOUCHED;
	double v = flag ? USB_UNKNOWN_BOOL : USB_UNKNOWN_DOUBLE;
	// A negative index gets the unknown value; the upper bounds are checked in each case.
	if (index < 0)
		return v;
	KorvaneInterfaceKitDevice *dev = ifkitOf(device);
	usbDriverLock(&dev->lock);
	switch (reading) {
	case KORVANE_READING_INPUTSTATE:
		if (index < kIfkitDigital)
			v = dev->inputState[index];
		break;
	case KORVANE_READING_VOLTAGE:
		// An unknown reference passes this test and the one for ratios, so such a board can give
		// both readings.
		if (index < kIfkitSensors && sampleReference(dev, index) != 1)
			v = dev->voltage[index];
		break;
	case KORVANE_READING_VOLTAGERATIO:
		if (index < kIfkitSensors && sampleReference(dev, index) != 0)
			v = dev->voltageRatio[index];
		break;
	case KORVANE_READING_TOUCHVALUE:
		if (index == 0)
			v = dev->touchValue;
		break;
	case KORVANE_READING_ISTOUCHED:
		if (index == 0)
			v = dev->touchState;
		break;
	default:
		break;
	}
	usbDriverUnlock(&dev->lock);
	return v;
}

} // namespace

// Clamped to the sizes of the record's arrays, which keeps the loops over these counts within
// bounds whatever the device table says.
IfkitCounts ifkitCounts(const KorvaneDevice *device) {
	const uint32_t *n = device->deviceInfo.UDD->devChannelCnts.counts;
	return {clampCount(n[0], kIfkitSensors), clampCount(n[1], kIfkitSensors), clampCount(n[2], kIfkitDigital),
	    clampCount(n[3], kIfkitDigital), clampCount(n[4], 1)};
}

// Builds and sends a full output report from the record. The caller must hold the lock, since the
// states are read and unknown ones replaced. outputIndex matters only to the addressed layout.
KorvaneReturnCode ifkitSendReportLocked(KorvaneInterfaceKitDevice *dev, int outputIndex) {
	const IfkitModel *model = ifkitModel(&dev->korv);
	if (model == nullptr)
		return usbUnexpectedDevice();
	const IfkitCounts c = ifkitCounts(&dev->korv);
	uint8_t report[USB_REPORT_BUFFER] = {0};
	// A report has no way to say unknown, so such outputs are recorded as off before anything is
	// sent.
	for (int k = 0; k < c.outputs; k++)
		if (dev->outputState[k] == USB_UNKNOWN_BOOL)
			dev->outputState[k] = 0;
	if (model->output == IfkitOutput::Addressed) {
		// This layout sets one output at a time: the address plus 0x08 for on. Output 4 has
		// address 7, so on is 0x0F and off is 0x07.
		if (outputIndex >= 0 && outputIndex < 8 && outputIndex < c.outputs)
			report[0] = static_cast<uint8_t>(kOutputAddress[outputIndex] | (dev->outputState[outputIndex] ? 0x08 : 0));
	} else if (model->output != IfkitOutput::Zeros) {
		// One bit for each output: output 9 is bit 1 of byte 1.
		for (int k = 0; k < c.outputs; k++)
			if (dev->outputState[k] != 0)
				report[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
	}
	if (model->output == IfkitOutput::Ratio3 || model->output == IfkitOutput::DataRate) {
		// The reference goes out with these reports, so an unknown one is settled as 1 and
		// remembered.
		if (dev->ratiometric == USB_UNKNOWN_BOOL)
			dev->ratiometric = 1;
	}
	if (model->output == IfkitOutput::Ratio3) {
		report[3] = dev->ratiometric;
	} else if (model->output == IfkitOutput::DataRate) {
		for (int s = 0; s < c.sensors; s++) {
			// The board is told at most its report period, less one to fit a nibble. With a period
			// of 8, an interval of 20 is sent as 7 and an interval of 1 as 0.
			const uint32_t interval =
			    dev->dataInterval[s] < dev->reportPeriod ? dev->dataInterval[s] : dev->reportPeriod;
			const uint8_t nibble = static_cast<uint8_t>((interval > 0 ? interval - 1 : 0) & 0x0F);
			// The even sensor takes the low nibble, the reverse of the counts in the input report.
			report[1 + s / 2] |= static_cast<uint8_t>(s % 2 == 0 ? nibble : nibble << 4);
		}
		// Follows the interval bytes: with 8 sensors those are bytes 1 to 4 and the reference is
		// byte 5.
		report[1 + c.sensors / 2] = dev->ratiometric;
	}
	return static_cast<KorvaneReturnCode>(usbSendReport(&dev->korv, report));
}

// Sends events in the order they were collected. The type decides which field counts: value for
// measurements, code for states, intervals and errors, and count for the number in an error's
// text.
void ifkitSendEvents(KorvaneDevice *device, const IfkitEvents &events) {
	for (const IfkitEvent &e : events) {
		switch (e.type) {
		case BP_ERROREVENT:
			usbSendErrorEvent(device, e.slot, static_cast<int>(e.code), e.text, e.count);
			break;
		case BP_VOLTAGECHANGE:
		case BP_VOLTAGERATIOCHANGE:
		case BP_TOUCHINPUTVALUECHANGE:
			(void)usbSendToChannel(device, e.slot, e.type, "%g", e.value);
			break;
		case BP_STATECHANGE:
			(void)usbSendToChannel(device, e.slot, e.type, "%d", static_cast<int>(e.code));
			break;
		case BP_MINDATAINTERVALCHANGE:
		case BP_DATAINTERVALCHANGE:
			(void)usbSendToChannel(device, e.slot, e.type, "%u", e.code);
			break;
		case BP_TOUCHINPUTEND:
			(void)usbSendToChannel(device, e.slot, e.type, nullptr);
			break;
		default:
			break;
		}
	}
}

extern "C" {

// init and fini pair up for the lock, while initAfterOpen resets the record on open.
const DeviceDriver interfaceKitDriver = {
    KORVANE_DRIVER_IDENTITY(interfaceKitDriver),
    .recordSize = sizeof(KorvaneInterfaceKitDevice),
    .init = ifkitInit,
    .initAfterOpen = ifkitInitAfterOpen,
    .bridgeInput = ifkitBridgeInput,
    .dataInput = ifkitDataInput,
    .reading = ifkitReading,
    .fini = ifkitFini,
};

} // extern "C"
