// A plain device record for every device class whose own driver does not
// exist yet.
//
// Each driver definition below gives the common device record and the
// hooks that do the least a device needs to be created, opened, attached to
// channels, closed and released: the packets every attach and close sends
// (reset on open, enable, reset on close) are accepted, every other request
// is refused as unsupported, and input packets are ignored.  A driver's own
// file replaces its definition here.

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/device.h"
#include "core/devices.h"
#include "core/object.h"
#include "device/driver.h"
#include "zul/zul_base.h"

namespace {

KorvaneReturnCode genericInitAfterOpen(KorvaneDevice *) { return EKORVANE_OK; }

KorvaneReturnCode genericBridgeInput(KorvaneChannel *, BridgePacket *bp) {
	if (bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_ENABLE:
		return EKORVANE_OK;
	default:
		return EKORVANE_UNSUPPORTED;
	}
}

KorvaneReturnCode genericDataInput(KorvaneDevice *, const uint8_t *, size_t) { return EKORVANE_OK; }

} // namespace

// The plain driver of one device class: the common record and the hooks.
#define GENERIC_DRIVER(name, cls)                                                                                      \
	const DeviceDriver name = {cls, sizeof(KorvaneDevice), nullptr, genericInitAfterOpen, genericBridgeInput, nullptr, \
	    genericDataInput, nullptr};

extern "C" {

GENERIC_DRIVER(accelerometerDriver, KORVCLASS_ACCELEROMETER)
GENERIC_DRIVER(advancedServoDriver, KORVCLASS_ADVANCEDSERVO)
GENERIC_DRIVER(analogDriver, KORVCLASS_ANALOG)
GENERIC_DRIVER(bridgeDriver, KORVCLASS_BRIDGE)
GENERIC_DRIVER(encoderDriver, KORVCLASS_ENCODER)
GENERIC_DRIVER(frequencyCounterDriver, KORVCLASS_FREQUENCYCOUNTER)
GENERIC_DRIVER(gpsDriver, KORVCLASS_GPS)
GENERIC_DRIVER(hubDriver, KORVCLASS_HUB)
GENERIC_DRIVER(interfaceKitDriver, KORVCLASS_INTERFACEKIT)
GENERIC_DRIVER(irDriver, KORVCLASS_IR)
GENERIC_DRIVER(ledDriver, KORVCLASS_LED)
GENERIC_DRIVER(meshDongleDriver, KORVCLASS_MESHDONGLE)
GENERIC_DRIVER(motorControlDriver, KORVCLASS_MOTORCONTROL)
GENERIC_DRIVER(phSensorDriver, KORVCLASS_PHSENSOR)
GENERIC_DRIVER(rfidDriver, KORVCLASS_RFID)
GENERIC_DRIVER(servoDriver, KORVCLASS_SERVO)
GENERIC_DRIVER(spatialDriver, KORVCLASS_SPATIAL)
GENERIC_DRIVER(stepperDriver, KORVCLASS_STEPPER)
GENERIC_DRIVER(temperatureSensorDriver, KORVCLASS_TEMPERATURESENSOR)
GENERIC_DRIVER(textLCDDriver, KORVCLASS_TEXTLCD)
GENERIC_DRIVER(tarnDriver, KORVCLASS_TARN)

} // extern "C"
