// What an interface kit does with its 12-bit analog samples: per-report
// averages as a voltage and a voltage ratio, value events by latest value
// or by data interval, each input's data interval within the board's
// sample budget, the minimum interval while voltage and ratio channels are
// both attached, and the switching of the whole board between ratiometric
// and non-ratiometric measurement.

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/devicereg.h"
#include "core/errors.h"
#include "core/object.h"
#include "device/interfacekit.h"
#include "korvane22/bridgepacket_types.h"

namespace {

// Turns the samples of each report into stored averages and queued events, and fits the reference
// mode and data intervals to the attached channels. For one report, ifkitAnalogValues must run
// before ifkitAnalogEvents, which reads the averages and the settling count it leaves.
// ifkitSwitchReference waits on the sensorFresh marks those averages set. A Kind points at the
// voltage or the ratio arrays of the record, so both share one event path.
constexpr uint32_t kBothKindsMinInterval = 32; // ms, while both kinds are attached

// Full scale, 4095, is 5 V or a ratio of 1; a sample of 2048 gives 2.5006 V and 0.5001.
double toVolts(double sample) { return round_double(sample * 5.0 / 4095.0, 4); }
double toRatio(double sample) { return round_double(sample / 4095.0, 4); }

// One kind of value (voltages or ratios) of the record.
struct Kind {
	double *value;
	double *last;
	double *trigger;
	double *sum;
	int32_t *sumCount;
	int32_t *reportCount;
	double (*convert)(double);
	uint32_t event;
	int base; // unique index of the kind's first channel
	int count;
};

Kind voltageKind(KorvaneInterfaceKitDevice *dev, const IfkitCounts &c) {
	return {dev->voltage, dev->lastVoltage, dev->voltageChangeTrigger, dev->voltageSum, dev->voltageSumCount,
	    dev->voltageReportCount, toVolts, BP_VOLTAGECHANGE, 0, c.voltage};
}

Kind ratioKind(KorvaneInterfaceKitDevice *dev, const IfkitCounts &c) {
	return {dev->voltageRatio, dev->lastVoltageRatio, dev->voltageRatioChangeTrigger, dev->voltageRatioSum,
	    dev->voltageRatioSumCount, dev->voltageRatioReportCount, toRatio, BP_VOLTAGERATIOCHANGE, c.ratioBase(),
	    c.sensors};
}

// Queues v for input s when it moved by the trigger or none was sent yet.
void sendValue(const Kind &k, int s, double v, IfkitEvents *events) {
	// last is the value last sent, not last seen, so slow drift adds up: with 2.5 sent and a
	// trigger of 0.01, 2.505 is held back and 2.511 goes out. A trigger of 0 passes even unchanged
	// values.
	if (k.last[s] != USB_UNKNOWN_DOUBLE && fabs(k.last[s] - v) < k.trigger[s])
		return;
	k.last[s] = v;
	events->push_back({k.base + s, k.event, v, 0, nullptr, 0});
}

void kindEvents(KorvaneInterfaceKitDevice *dev, const Kind &k, const IfkitSamples &samples,
    KorvaneChannel *const *attached, IfkitEvents *events) {
	for (int s = 0; s < k.count && s < kIfkitSensors; s++) {
		if (attached[k.base + s] == nullptr || samples.count[s] == 0)
			continue;
		if (dev->sensorMode[s] == 2) {
			if (k.value[s] != USB_UNKNOWN_DOUBLE)
				sendValue(k, s, k.value[s], events);
		} else if (dev->dataInterval[s] <= dev->reportPeriod) {
			for (int i = 0; i < samples.count[s]; i++)
				sendValue(k, s, k.convert(samples.values[s][i]), events);
		} else {
			const int32_t n = static_cast<int32_t>(dev->dataInterval[s] / dev->reportPeriod);
			k.sum[s] += k.value[s];
			k.sumCount[s]++;
			// Subtracting n instead of clearing the count carries surplus reports into the next
			// interval. The divisor is sumCount, not n, because reports without a sample for this
			// sensor add nothing to the sum.
			if (k.reportCount[s] >= n) {
				sendValue(k, s, round_double(k.sum[s] / k.sumCount[s], 4), events);
				k.sum[s] = 0;
				k.sumCount[s] = 0;
				k.reportCount[s] -= n;
			}
		}
	}
}

// Attached voltage and voltage-ratio channels.
void countAttached(const IfkitCounts &c, KorvaneChannel *const *attached, int *voltage, int *ratio) {
	*voltage = 0;
	*ratio = 0;
	for (int s = 0; s < c.voltage; s++)
		*voltage += attached[s] != nullptr;
	for (int s = 0; s < c.sensors; s++)
		*ratio += attached[c.ratioBase() + s] != nullptr;
}

// The channels of the device's slots, retained, for a request's look.
struct Attached {
	KorvaneChannel *channels[KORVANE_DEVICE_MAXCHANNELS] = {nullptr};
	int slots = 0;
	Attached(KorvaneDevice *device, int slotCount) : slots(slotCount) {
		for (int i = 0; i < slots; i++)
			channels[i] = getChannel(device, i);
	}
	~Attached() {
		for (int i = 0; i < slots; i++)
			KorvaneRelease(&channels[i]);
	}
	// A copy would release the same channels a second time.
	Attached(const Attached &) = delete;
	Attached &operator=(const Attached &) = delete;
};

} // namespace

void ifkitAnalogValues(KorvaneInterfaceKitDevice *dev, const IfkitCounts &c, const IfkitSamples &s) {
	if (s.mode >= 0) {
		if (dev->ratiometric == USB_UNKNOWN_BOOL)
			dev->ratiometric = static_cast<uint8_t>(s.mode);
		// Only reports taken in the wanted mode count down, and the one that reaches 0 is itself
		// used: from 2, the first is dropped and the second stored.
		if (dev->settleCount > 0 && s.mode == dev->ratiometric)
			dev->settleCount--;
	} else {
		// Without a mode to match, the countdown would never end.
		dev->settleCount = 0;
	}
	if (dev->settleCount != 0)
		return;
	for (int i = 0; i < c.sensors; i++) {
		if (s.count[i] == 0)
			continue;
		double sum = 0;
		for (int k = 0; k < s.count[i]; k++)
			sum += s.values[i][k];
		// Both kinds come from the unrounded mean, whatever the mode: samples 2047 and 2048
		// average 2047.5, which gives 2.5 V and 0.5.
		const double mean = sum / s.count[i];
		dev->voltage[i] = toVolts(mean);
		dev->voltageRatio[i] = toRatio(mean);
		dev->sensorFresh[i] = 1;
	}
}

void ifkitAnalogEvents(KorvaneInterfaceKitDevice *dev, const IfkitCounts &c, const IfkitSamples &s,
    KorvaneChannel *const *attached, IfkitEvents *events) {
	if (dev->settleCount != 0)
		return;
	if (dev->ratiometric == 0)
		kindEvents(dev, voltageKind(dev, c), s, attached, events);
	else if (dev->ratiometric == 1)
		kindEvents(dev, ratioKind(dev, c), s, attached, events);
}

KorvaneReturnCode ifkitSwitchReference(
    KorvaneInterfaceKitDevice *dev, const IfkitModel *model, const IfkitCounts &c, KorvaneChannel *const *attached) {
	// Each sensor must have been stored since the last switch, or turning about could pass one
	// over.
	for (int i = 0; i < c.sensors; i++)
		if (dev->sensorFresh[i] != 1)
			return EKORVANE_OK;
	if (dev->settleCount > 0)
		return EKORVANE_OK;
	int voltage, ratio;
	countAttached(c, attached, &voltage, &ratio);
	uint8_t wanted;
	if (voltage > 0 && ratio > 0)
		// Turns about; a mode not known yet counts as ratiometric, as the
		// output report sends it.
		wanted = dev->ratiometric == 0 ? 1 : 0;
	else if (voltage > 0)
		wanted = 0;
	else
		wanted = 1;
	if (wanted == dev->ratiometric)
		return EKORVANE_OK;
	// The send is given only the record, so the new mode has to be in it first. Clearing
	// sensorFresh after a successful send makes the next switch wait for new samples.
	dev->settleCount = model->settleReports;
	dev->ratiometric = wanted;
	const KorvaneReturnCode res = ifkitSendReportLocked(dev, 0);
	if (res != EKORVANE_OK)
		return res;
	for (int i = 0; i < kIfkitSensors; i++)
		dev->sensorFresh[i] = 0;
	return EKORVANE_OK;
}

KorvaneReturnCode ifkitSetDataRate(KorvaneInterfaceKitDevice *dev, int sensor, uint32_t requested) {
	const IfkitModel *model = ifkitModel(&dev->korv);
	if (model == nullptr || dev->reportPeriod == 0 || sensor < 0 || sensor >= kIfkitSensors)
		return EKORVANE_UNEXPECTED;
	const IfkitCounts c = ifkitCounts(&dev->korv);
	usbDriverLock(&dev->lock);
	const uint32_t period = dev->reportPeriod;
	uint32_t d;
	// Below one report period the interval becomes a power of two, otherwise the nearest multiple
	// of the period: 42 at a period of 16 becomes 48.
	if (requested < period)
		d = static_cast<uint32_t>(upper_power_of_two(requested));
	else
		d = static_cast<uint32_t>(round_double(static_cast<double>(requested) / period, 0)) * period;
	if (d == 0)
		d = 1;
	int64_t load = 0;
	for (int i = 0; i < c.sensors; i++) {
		const uint32_t di = i == sensor ? d : dev->dataInterval[i];
		// Samples per report, in whole division: at a period of 16, an interval of 4 costs 4, 16
		// costs 1 and 32 costs nothing.
		load += period / (di != 0 ? di : period);
	}
	if (load > dev->sampleBudget) {
		usbDriverUnlock(&dev->lock);
		return EKORVANE_UNSUPPORTED;
	}
	// This also ends the latest-value mode, 2. The partial sums of both kinds belong to the old
	// interval and are dropped.
	dev->sensorMode[sensor] = 1;
	dev->dataInterval[sensor] = d;
	dev->voltageSum[sensor] = 0;
	dev->voltageSumCount[sensor] = 0;
	dev->voltageReportCount[sensor] = 0;
	dev->voltageRatioSum[sensor] = 0;
	dev->voltageRatioSumCount[sensor] = 0;
	dev->voltageRatioReportCount[sensor] = 0;
	KorvaneReturnCode res = EKORVANE_OK;
	if (model->output == IfkitOutput::DataRate)
		res = ifkitSendReportLocked(dev, 0);
	usbDriverUnlock(&dev->lock);
	return res;
}

KorvaneReturnCode ifkitAdjustDataIntervals(KorvaneInterfaceKitDevice *dev) {
	const IfkitModel *model = ifkitModel(&dev->korv);
	if (model == nullptr)
		return EKORVANE_UNEXPECTED;
	const IfkitCounts c = ifkitCounts(&dev->korv);
	// A channel being closed is still in its slot, so it counts.
	const Attached attached(&dev->korv, c.slots());
	int voltage, ratio;
	countAttached(c, attached.channels, &voltage, &ratio);
	IfkitEvents events;
	usbDriverLock(&dev->lock);
	// Intervals are only raised here, so one lifted to 32 stays there after one kind has gone.
	const uint32_t min = voltage > 0 && ratio > 0 ? kBothKindsMinInterval : dev->minDataInterval;
	for (int k = 0; k < c.sensors; k++) {
		const bool raised = dev->dataInterval[k] < min;
		if (raised)
			dev->dataInterval[k] = min;
		// Both channels of a sensor share its interval, so each is told.
		for (const int slot : {k, c.ratioBase() + k}) {
			events.push_back({slot, BP_MINDATAINTERVALCHANGE, 0, min, nullptr, 0});
			if (raised)
				events.push_back({slot, BP_DATAINTERVALCHANGE, 0, min, nullptr, 0});
		}
	}
	KorvaneReturnCode res = EKORVANE_OK;
	if (model->output == IfkitOutput::DataRate)
		res = ifkitSendReportLocked(dev, 0);
	usbDriverUnlock(&dev->lock);
	ifkitSendEvents(&dev->korv, events);
	return res;
}
