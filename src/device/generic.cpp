// A plain device record for every device class whose own driver does not
// exist yet.
//
// Each driver's create function below builds the common device record with
// the device class and driver slots that do the least a device needs to be
// created, opened, attached to channels, closed and released: the packets
// every attach and close sends (reset on open, enable, reset on close) are
// accepted, every other request is refused as unsupported, and input
// packets are ignored.  A driver's own implementation replaces its create
// function here.

#include <stddef.h>
#include <stdint.h>

#include "bridge/bridgepacket.h"
#include "core/device.h"
#include "core/devices.h"
#include "core/object.h"
#include "zul/zul_base.h"

namespace {

KorvaneReturnCode genericInitAfterOpen(KorvaneDevice *) {
	return EKORVANE_OK;
}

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

KorvaneReturnCode genericDataInput(KorvaneDevice *, const uint8_t *, size_t) {
	return EKORVANE_OK;
}

void genericFree(KorvaneObject **obj) {
	zul_free(*obj, sizeof(KorvaneDevice));
	*obj = nullptr;
}

KorvaneReturnCode genericCreate(KorvaneDeviceHandle *out, Korvane_DeviceClass cls) {
	if (out == nullptr)
		return EKORVANE_FAULT;
	auto *dev = static_cast<KorvaneDevice *>(zul_alloc(sizeof(KorvaneDevice), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(dev, KORVTYPE_DEVICE, genericFree);
	dev->deviceInfo.class_ = cls;
	dev->initAfterOpen = genericInitAfterOpen;
	dev->bridgeInput = genericBridgeInput;
	dev->close = nullptr;
	dev->dataInput = genericDataInput;
	*out = dev;
	return EKORVANE_OK;
}

} // namespace

#define GENERIC_DRIVER(fn, cls) \
	KorvaneReturnCode fn(KorvaneDeviceHandle *dev) { return genericCreate(dev, cls); }

extern "C" {

GENERIC_DRIVER(KorvaneAccelerometerDevice_create, KORVCLASS_ACCELEROMETER)
GENERIC_DRIVER(KorvaneAdvancedServoDevice_create, KORVCLASS_ADVANCEDSERVO)
GENERIC_DRIVER(KorvaneAnalogDevice_create, KORVCLASS_ANALOG)
GENERIC_DRIVER(KorvaneBridgeDevice_create, KORVCLASS_BRIDGE)
GENERIC_DRIVER(KorvaneEncoderDevice_create, KORVCLASS_ENCODER)
GENERIC_DRIVER(KorvaneFrequencyCounterDevice_create, KORVCLASS_FREQUENCYCOUNTER)
GENERIC_DRIVER(KorvaneGPSDevice_create, KORVCLASS_GPS)
GENERIC_DRIVER(KorvaneHubDevice_create, KORVCLASS_HUB)
GENERIC_DRIVER(KorvaneInterfaceKitDevice_create, KORVCLASS_INTERFACEKIT)
GENERIC_DRIVER(KorvaneIRDevice_create, KORVCLASS_IR)
GENERIC_DRIVER(KorvaneLEDDevice_create, KORVCLASS_LED)
GENERIC_DRIVER(KorvaneMeshDongleDevice_create, KORVCLASS_MESHDONGLE)
GENERIC_DRIVER(KorvaneMotorControlDevice_create, KORVCLASS_MOTORCONTROL)
GENERIC_DRIVER(KorvanePHSensorDevice_create, KORVCLASS_PHSENSOR)
GENERIC_DRIVER(KorvaneRFIDDevice_create, KORVCLASS_RFID)
GENERIC_DRIVER(KorvaneServoDevice_create, KORVCLASS_SERVO)
GENERIC_DRIVER(KorvaneSpatialDevice_create, KORVCLASS_SPATIAL)
GENERIC_DRIVER(KorvaneStepperDevice_create, KORVCLASS_STEPPER)
GENERIC_DRIVER(KorvaneTemperatureSensorDevice_create, KORVCLASS_TEMPERATURESENSOR)
GENERIC_DRIVER(KorvaneTextLCDDevice_create, KORVCLASS_TEXTLCD)
GENERIC_DRIVER(KorvaneTARNDevice_create, KORVCLASS_TARN)
GENERIC_DRIVER(KorvaneGenericDevice_create, KORVCLASS_GENERIC)
GENERIC_DRIVER(KorvaneFirmwareUpgradeDevice_create, KORVCLASS_FIRMWAREUPGRADE)
GENERIC_DRIVER(KorvaneDictionaryDevice_create, KORVCLASS_DICTIONARY)

} // extern "C"
