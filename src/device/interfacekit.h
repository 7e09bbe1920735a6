/*
 * The interface kit driver's record and model constants, shared by its two
 * files: interfacekit.cpp (models, start-up, report layouts, digital and
 * touch events, requests) and interfacekit_analog.cpp (what the board's
 * analog samples become: averages, voltages and ratios, data intervals and
 * the switching between ratiometric and non-ratiometric measurement).
 */
#ifndef KORVANE_DEVICE_INTERFACEKIT_H
#define KORVANE_DEVICE_INTERFACEKIT_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "core/device.h"
#include "device/usbdriver.h"

// How a model's input reports are laid out.
enum class IfkitInput : uint8_t {
	None,         // the board sends no input reports
	FourSensors,  // inputs, four sensor samples (QZ685)
	Inputs16,     // 16 inputs
	Inputs16Rev,  // 16 inputs, outputs 8-15 echoed in reversed bit order
	Inputs16Echo, // 16 inputs, outputs 0-15 echoed
	HalfSensors,  // half the sensors per report, inputs
	HalfEcho,     // the same with half the outputs echoed
	DataRate,     // several samples per sensor, sequence, overruns, mode
	Echo,         // outputs echoed from byte 0
	Touch,        // one touch position
};

// How a model's output report is laid out.
enum class IfkitOutput : uint8_t {
	Addressed, // one output per report, by its address
	Bits,      // one bit per output from byte 0
	Ratio3,    // outputs in byte 0, the reference mode in byte 3
	DataRate,  // outputs, one data-rate nibble per sensor, the mode
	Zeros,     // all zeros
};

enum class IfkitStartup : uint8_t { None, Zero, TouchSlider, TouchScroll };

// A touch board's report period by firmware version.
struct IfkitTouchPeriod {
	int32_t version;
	uint32_t period;
};

// A model's constants.
struct IfkitModel {
	IfkitInput input;
	IfkitOutput output;
	uint32_t reportPeriod;    // ms; 0: no analog inputs (touch: by version)
	uint32_t minDataInterval; // ms
	int32_t sampleBudget;     // samples per report the data rates may ask for
	IfkitStartup startup;
	int waitReports; // reports to wait for at open, in waitMs
	uint32_t waitMs;
	uint8_t settleReports; // reports to discard after a reference switch; 0: no switching
	const IfkitTouchPeriod *touchPeriods;
	size_t touchPeriodCount;
};

constexpr int kIfkitSensors = 8;
constexpr int kIfkitDigital = 32;

struct KorvaneInterfaceKitDevice {
	KorvaneDevice korv;
	uint8_t outputEcho[kIfkitDigital];
	uint8_t inputState[kIfkitDigital];
	uint32_t dataInterval[kIfkitSensors];
	double voltageChangeTrigger[kIfkitSensors];
	double voltageRatioChangeTrigger[kIfkitSensors];
	double voltage[kIfkitSensors];
	double voltageRatio[kIfkitSensors];
	double touchChangeTrigger;
	double touchValue;
	int32_t touchState;
	uint8_t ratiometric;
	uint8_t settleCount;
	uint8_t outputState[kIfkitDigital];
	double lastVoltage[kIfkitSensors];
	double voltageSum[kIfkitSensors];
	int32_t voltageSumCount[kIfkitSensors];
	int32_t voltageReportCount[kIfkitSensors];
	double lastVoltageRatio[kIfkitSensors];
	double voltageRatioSum[kIfkitSensors];
	int32_t voltageRatioSumCount[kIfkitSensors];
	int32_t voltageRatioReportCount[kIfkitSensors];
	double lastTouchValue;
	int32_t sensorFresh[kIfkitSensors];
	int32_t sensorMode[kIfkitSensors];
	uint32_t reportPeriod;
	uint32_t minDataInterval;
	int32_t lastSequence;
	int32_t sampleBudget;
	int32_t reportsSinceOpen;
	UsbDriverLock lock; // guards everything above
};

// The channel counts of a board, clamped to the record's arrays, and the
// first unique index of each kind.
struct IfkitCounts {
	int voltage, sensors, inputs, outputs, touch;
	int ratioBase() const { return voltage; }
	int inputBase() const { return voltage + sensors; }
	int outputBase() const { return voltage + sensors + inputs; }
	int touchBase() const { return voltage + sensors + inputs + outputs; }
	int slots() const { return touchBase() + touch; }
};

// An event found while the lock was held, sent once it is let go.
struct IfkitEvent {
	int slot;
	uint32_t type; // BP_ERROREVENT, BP_VOLTAGECHANGE, ...
	double value;  // value events
	uint32_t code; // error events' code, interval events' value
	const char *text;
	int count; // the overrun count of an overrun error event
};
using IfkitEvents = std::vector<IfkitEvent>;

// The samples one report carries, by sensor.
struct IfkitSamples {
	int count[kIfkitSensors];
	uint16_t values[kIfkitSensors][15];
	int mode; // the reference mode the samples were taken in; -1: not told
};

inline KorvaneInterfaceKitDevice *ifkitOf(KorvaneDevice *device) {
	return reinterpret_cast<KorvaneInterfaceKitDevice *>(device);
}
inline const IfkitModel *ifkitModel(const KorvaneDevice *device) {
	return static_cast<const IfkitModel *>(usbModelConstants(device));
}
IfkitCounts ifkitCounts(const KorvaneDevice *device);

// Builds and sends the output report (the output index matters for the
// addressed layout only); the lock is held.
KorvaneReturnCode ifkitSendReportLocked(KorvaneInterfaceKitDevice *dev, int outputIndex);

// The analog part, with the lock held. attached: the channels by slot,
// taken for this report.
void ifkitAnalogValues(KorvaneInterfaceKitDevice *dev, const IfkitCounts &c, const IfkitSamples &s);
void ifkitAnalogEvents(KorvaneInterfaceKitDevice *dev, const IfkitCounts &c, const IfkitSamples &s,
    KorvaneChannel *const *attached, IfkitEvents *events);
KorvaneReturnCode ifkitSwitchReference(
    KorvaneInterfaceKitDevice *dev, const IfkitModel *model, const IfkitCounts &c, KorvaneChannel *const *attached);
// The requests: they take the lock themselves and send what they found
// after letting it go.
KorvaneReturnCode ifkitSetDataRate(KorvaneInterfaceKitDevice *dev, int sensor, uint32_t requested);
KorvaneReturnCode ifkitAdjustDataIntervals(KorvaneInterfaceKitDevice *dev);
// Sends the events to the channels of the device's slots.
void ifkitSendEvents(KorvaneDevice *device, const IfkitEvents &events);

#endif /* KORVANE_DEVICE_INTERFACEKIT_H */
