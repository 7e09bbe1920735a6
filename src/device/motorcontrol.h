/*
 * The DC motor controller driver's record and model constants, shared by
 * its two files: motorcontrol.cpp (models, start-up, requests, the
 * two-motor boards' reports) and motorcontrol_qz545.cpp (the one-motor
 * board with encoder, sensor inputs and supply monitoring: its report, its
 * output report and the switching of its sensor reference).
 *
 * Every field is guarded by the record's driver lock (device/usbdriver.h).
 */
#ifndef KORVANE_DEVICE_MOTORCONTROL_H
#define KORVANE_DEVICE_MOTORCONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/device.h"
#include "device/usbdriver.h"

struct MotorControlModel {
	enum Family { kQZ540, kQZ544, kQZ545 } family;
	// Channels in unique-index order: motors, digital inputs, encoders,
	// voltage inputs, voltage-ratio inputs, current inputs.
	int motors, inputs, encoders, voltages, ratios, currents;
	uint32_t reportPeriod; // the data-interval step
	uint32_t clockStep;    // milliseconds per report
	double accelerationMax;
	int waitReports;
	uint32_t waitMs;

	int inputBase() const { return motors; }
	int encoderBase() const { return motors + inputs; }
	int voltageBase() const { return encoderBase() + encoders; }
	int ratioBase() const { return voltageBase() + voltages; }
	int currentBase() const { return ratioBase() + ratios; }
	int slots() const { return currentBase() + currents; }
};

// The largest counts over the models: each model uses the first entries.
constexpr int kMcMotors = 2;
constexpr int kMcInputs = 4;
constexpr int kMcVoltages = 3;
constexpr int kMcRatios = 2;
constexpr int kMcCurrents = 2;
constexpr int kMcSlots = 10;
constexpr double kMcUnknown = USB_UNKNOWN_DOUBLE;

struct KorvaneMotorControlDevice {
	KorvaneDevice korv;
	double current[kMcCurrents];
	double currentChangeTrigger[kMcCurrents];
	double velocity[kMcMotors]; // the reported duty cycle, -1..1
	double backEMF[kMcMotors];
	double reportedAcceleration[kMcMotors];
	double reportedBraking[kMcMotors];
	double voltage[kMcVoltages];
	double voltageChangeTrigger[kMcVoltages];
	double voltageRatio[kMcRatios];
	double voltageRatioChangeTrigger[kMcRatios];
	uint8_t inputState[kMcInputs];
	uint8_t reportedBackEMFSensing[kMcMotors];
	double reportedTargetVelocity[kMcMotors];
	int32_t encoderPosition;
	uint32_t encoderTimeStamp;
	uint32_t positionChangeTrigger;
	int32_t positionChangeAccumulated;
	uint32_t timeChangeAccumulated; // in thirds of a millisecond
	uint8_t reportedRatiometric;
	double lastVoltage[kMcVoltages];
	double lastVoltageRatio[kMcRatios];
	double targetVelocity[kMcMotors]; // output image, percent
	double acceleration[kMcMotors];   // output image, percent per second
	uint8_t backEMFSensingState[kMcMotors];
	double braking[kMcMotors];
	uint8_t ratiometric;          // output image: the sensor reference
	uint8_t ratiometricSwitching; // reports still to discard after a switch
	double lastCurrent[kMcCurrents];
	uint32_t motorDataInterval[kMcMotors];
	uint64_t motorNextTime[kMcMotors];
	uint32_t currentDataInterval[kMcCurrents];
	uint64_t currentNextTime[kMcCurrents];
	uint32_t encoderDataInterval;
	uint64_t encoderNextTime;
	uint32_t voltageDataInterval[kMcVoltages];
	uint64_t voltageNextTime[kMcVoltages];
	uint32_t voltageRatioDataInterval[kMcRatios];
	uint64_t voltageRatioNextTime[kMcRatios];
	uint64_t reportCount;
	UsbDriverLock lock;
};

inline KorvaneMotorControlDevice *mcOf(KorvaneDevice *device) {
	return reinterpret_cast<KorvaneMotorControlDevice *>(device);
}

int64_t mcRoundHalfAway(double v);
// Whether a channel is attached in the device's slot.
bool mcChannelAttached(KorvaneDevice *device, int uniqueIndex);

// The one-motor board (motorcontrol_qz545.cpp). The lock is held by the
// callers of the request and report functions, not by the caller of the
// report decoder.
int qz545SendReport(KorvaneMotorControlDevice *s, const MotorControlModel *model);
void qz545StartValues(KorvaneMotorControlDevice *s);
int qz545EncoderRequest(KorvaneMotorControlDevice *s, const MotorControlModel *model, BridgePacket *bp);
// A voltage input's request, or with ratio a voltage-ratio input's.
int qz545AnalogRequest(KorvaneMotorControlDevice *s, const MotorControlModel *model, KorvaneChannel *channel, int i,
    bool ratio, BridgePacket *bp);
KorvaneReturnCode qz545DataInput(
    KorvaneDevice *device, const MotorControlModel *model, const uint8_t *buffer, size_t length);

#endif /* KORVANE_DEVICE_MOTORCONTROL_H */
