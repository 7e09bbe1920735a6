/*
 * Device drivers: one const definition per driver, found by device class
 * from the device-class table (core/devicetable.cpp).
 *
 * A driver's record begins with the common device record (core/device.h)
 * and is recordSize bytes long; creation allocates it zero-filled, copies
 * the driver's hooks into the device's slots and runs the driver's init,
 * and the last release frees recordSize bytes again.
 */
#ifndef KORVANE_DEVICE_DRIVER_H
#define KORVANE_DEVICE_DRIVER_H

#include <stddef.h>

#include "core/device.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/types.h"

KORVANE_BEGIN_DECLS

typedef struct DeviceDriver {
	/* The device class the driver drives. */
	Korvane_DeviceClass deviceClass;
	/* Bytes of the driver's record; at least sizeof(KorvaneDevice). */
	size_t recordSize;
	/* Sets up the driver's own part of a fresh record; null: nothing to do. */
	KorvaneReturnCode (*init)(KorvaneDevice *device);
	/* The device's first step once its transport is open. */
	KorvaneDevice_initAfterOpen_t initAfterOpen;
	/* A request of one of the device's channels. */
	KorvaneDevice_bridgeInput_t bridgeInput;
	/* The device's last step before its transport closes; null: none. */
	KorvaneDevice_close_t close;
	/* One input packet of the device. */
	KorvaneDevice_dataInput_t dataInput;
	/* Releases what the driver's record owns, at the record's last release
	 * (before the record itself is freed); null: nothing. */
	void (*fini)(KorvaneDevice *device);
} DeviceDriver;

/* Creates a device record of the driver with one reference: zero-filled,
 * of the driver's record size, with the device class and the driver's
 * hooks in the device's slots. Answers the driver init's failure (nothing
 * is left allocated then). */
KorvaneReturnCode createDriverDevice(const DeviceDriver *driver, KorvaneDevice **device);

/* The drivers (src/device/). Until a class has a driver of its own, the
 * plain driver of generic.cpp serves it. */
extern const DeviceDriver accelerometerDriver;
extern const DeviceDriver advancedServoDriver;
extern const DeviceDriver analogDriver;
extern const DeviceDriver bridgeDriver;
extern const DeviceDriver encoderDriver;
extern const DeviceDriver frequencyCounterDriver;
extern const DeviceDriver gpsDriver;
extern const DeviceDriver hubDriver;
extern const DeviceDriver interfaceKitDriver;
extern const DeviceDriver irDriver;
extern const DeviceDriver ledDriver;
extern const DeviceDriver meshDongleDriver;
extern const DeviceDriver motorControlDriver;
extern const DeviceDriver phSensorDriver;
extern const DeviceDriver rfidDriver;
extern const DeviceDriver servoDriver;
extern const DeviceDriver spatialDriver;
extern const DeviceDriver stepperDriver;
extern const DeviceDriver temperatureSensorDriver;
extern const DeviceDriver textLCDDriver;
extern const DeviceDriver tarnDriver;
extern const DeviceDriver genericDriver;
extern const DeviceDriver firmwareUpgradeDriver;
extern const DeviceDriver dictionaryDriver;

/* Whether the device is answered by the dictionary driver itself, in
 * this process and without waiting on anything, with no application code
 * run on the way: true while no dictionary change callback is set (read
 * atomically; a callback set meanwhile is seen from the next request). */
int dictionaryAnswersInProcess(const KorvaneDevice *device);

KORVANE_END_DECLS

#endif /* KORVANE_DEVICE_DRIVER_H */
