// A plain channel record for every channel class whose own class code does
// not exist yet.
//
// Each class's create function below builds the common channel record with
// the class number and hooks that do the least a channel needs to be
// created, matched, attached, sent requests and released: requests go to the
// device, events are taken as they come, and there are no cached values.
// A class's own implementation replaces its create function here.

#include <stdint.h>

#include "core/channel.h"
#include "core/devices.h"
#include "core/object.h"
#include "zul/zul_base.h"
#include "zul/zul_lock.h"

namespace {

KorvaneReturnCode genericInitAfterOpen(KorvaneChannel *) {
	return EKORVANE_OK;
}

KorvaneReturnCode genericSetDefaults(KorvaneChannel *) {
	return EKORVANE_OK;
}

// Requests go to the device; events carry nothing this record keeps.
KorvaneReturnCode genericBridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (bp == nullptr)
		return EKORVANE_FAULT;
	if (bridgePacketIsEvent(bp))
		return EKORVANE_OK;
	return deviceBridgeInput(ch, bp, 1);
}

void genericErrorHandler(KorvaneChannel *, Korvane_ErrorEventCode) {}

// The status of a record without cached values is an empty status packet.
KorvaneReturnCode genericGetStatus(KorvaneChannel *, BridgePacket **bp) {
	if (bp == nullptr)
		return EKORVANE_FAULT;
	return static_cast<KorvaneReturnCode>(createBridgePacket(bp, BP_SETSTATUS, nullptr));
}

KorvaneReturnCode genericSetStatus(KorvaneChannel *, BridgePacket *) {
	return EKORVANE_OK;
}

void genericFireInitialEvents(KorvaneChannel *) {}

void genericFree(KorvaneObject **obj) {
	zul_free(*obj, sizeof(KorvaneChannel));
	*obj = nullptr;
}

KorvaneReturnCode genericCreate(KorvaneChannelHandle *out, Korvane_ChannelClass cls) {
	if (out == nullptr)
		return EKORVANE_FAULT;
	auto *ch = static_cast<KorvaneChannel *>(zul_alloc(sizeof(KorvaneChannel), ZULM_SLEEP | ZULM_ZERO));
	korvane_init(ch, KORVTYPE_CHANNEL, genericFree);
	ch->class_ = cls;
	ch->initAfterOpen = genericInitAfterOpen;
	ch->setDefaults = genericSetDefaults;
	ch->bridgeInput = genericBridgeInput;
	ch->errorHandler = genericErrorHandler;
	ch->getStatus = genericGetStatus;
	ch->setStatus = genericSetStatus;
	ch->fireInitialEvents = genericFireInitialEvents;
	ch->netconnsHead = nullptr;
	ch->netconnsTail = nullptr;
	ch->netconnscnt = 0;
	zul_mutex_init(&ch->netconnsLock);
	ch->openInfo = mallocKorvaneOpenInfo();
	*out = ch;
	return EKORVANE_OK;
}

} // namespace

#define GENERIC_CHANNEL_CLASS(fn, cls) \
	KorvaneReturnCode fn(KorvaneChannelHandle *ch) { return genericCreate(ch, cls); }

extern "C" {

GENERIC_CHANNEL_CLASS(KorvaneAccelerometer_create, KORVCHCLASS_ACCELEROMETER)
GENERIC_CHANNEL_CLASS(KorvaneCurrentInput_create, KORVCHCLASS_CURRENTINPUT)
GENERIC_CHANNEL_CLASS(KorvaneDataAdapter_create, KORVCHCLASS_DATAADAPTER)
GENERIC_CHANNEL_CLASS(KorvaneDCMotor_create, KORVCHCLASS_DCMOTOR)
GENERIC_CHANNEL_CLASS(KorvaneDigitalInput_create, KORVCHCLASS_DIGITALINPUT)
GENERIC_CHANNEL_CLASS(KorvaneDigitalOutput_create, KORVCHCLASS_DIGITALOUTPUT)
GENERIC_CHANNEL_CLASS(KorvaneDistanceSensor_create, KORVCHCLASS_DISTANCESENSOR)
GENERIC_CHANNEL_CLASS(KorvaneEncoder_create, KORVCHCLASS_ENCODER)
GENERIC_CHANNEL_CLASS(KorvaneFrequencyCounter_create, KORVCHCLASS_FREQUENCYCOUNTER)
GENERIC_CHANNEL_CLASS(KorvaneGPS_create, KORVCHCLASS_GPS)
GENERIC_CHANNEL_CLASS(KorvaneLCD_create, KORVCHCLASS_LCD)
GENERIC_CHANNEL_CLASS(KorvaneGyroscope_create, KORVCHCLASS_GYROSCOPE)
GENERIC_CHANNEL_CLASS(KorvaneHub_create, KORVCHCLASS_HUB)
GENERIC_CHANNEL_CLASS(KorvaneCapacitiveTouch_create, KORVCHCLASS_CAPACITIVETOUCH)
GENERIC_CHANNEL_CLASS(KorvaneHumiditySensor_create, KORVCHCLASS_HUMIDITYSENSOR)
GENERIC_CHANNEL_CLASS(KorvaneIR_create, KORVCHCLASS_IR)
GENERIC_CHANNEL_CLASS(KorvaneLightSensor_create, KORVCHCLASS_LIGHTSENSOR)
GENERIC_CHANNEL_CLASS(KorvaneMagnetometer_create, KORVCHCLASS_MAGNETOMETER)
GENERIC_CHANNEL_CLASS(KorvaneMeshDongle_create, KORVCHCLASS_MESHDONGLE)
GENERIC_CHANNEL_CLASS(KorvanePowerGuard_create, KORVCHCLASS_POWERGUARD)
GENERIC_CHANNEL_CLASS(KorvanePressureSensor_create, KORVCHCLASS_PRESSURESENSOR)
GENERIC_CHANNEL_CLASS(KorvaneRCServo_create, KORVCHCLASS_RCSERVO)
GENERIC_CHANNEL_CLASS(KorvaneResistanceInput_create, KORVCHCLASS_RESISTANCEINPUT)
GENERIC_CHANNEL_CLASS(KorvaneRFID_create, KORVCHCLASS_RFID)
GENERIC_CHANNEL_CLASS(KorvaneSoundSensor_create, KORVCHCLASS_SOUNDSENSOR)
GENERIC_CHANNEL_CLASS(KorvaneSpatial_create, KORVCHCLASS_SPATIAL)
GENERIC_CHANNEL_CLASS(KorvaneStepper_create, KORVCHCLASS_STEPPER)
GENERIC_CHANNEL_CLASS(KorvaneTemperatureSensor_create, KORVCHCLASS_TEMPERATURESENSOR)
GENERIC_CHANNEL_CLASS(KorvaneVoltageInput_create, KORVCHCLASS_VOLTAGEINPUT)
GENERIC_CHANNEL_CLASS(KorvaneVoltageOutput_create, KORVCHCLASS_VOLTAGEOUTPUT)
GENERIC_CHANNEL_CLASS(KorvaneVoltageRatioInput_create, KORVCHCLASS_VOLTAGERATIOINPUT)
GENERIC_CHANNEL_CLASS(KorvaneFirmwareUpgrade_create, KORVCHCLASS_FIRMWAREUPGRADE)
GENERIC_CHANNEL_CLASS(KorvaneGeneric_create, KORVCHCLASS_GENERIC)
GENERIC_CHANNEL_CLASS(KorvaneMotorPositionController_create, KORVCHCLASS_MOTORPOSITIONCONTROLLER)
GENERIC_CHANNEL_CLASS(KorvaneBLDCMotor_create, KORVCHCLASS_BLDCMOTOR)
GENERIC_CHANNEL_CLASS(KorvaneDictionary_create, KORVCHCLASS_DICTIONARY)
GENERIC_CHANNEL_CLASS(KorvanePHSensor_create, KORVCHCLASS_PHSENSOR)

} // extern "C"
