/*
 * What the GPS receiver's driver tells the GPS channel class: the state the
 * receiver has reported so far, which a local channel starts from when it
 * attaches.
 */
#ifndef KORVANE_DEVICE_GPS_H
#define KORVANE_DEVICE_GPS_H

#include <stdint.h>

#include "core/device.h"
#include "device/nmea.h"

/* Copies, under the driver's lock, what the receiver has reported for the
 * GPS channel of the index into *out: 1 for a device of the GPS driver and
 * index 0, its one channel; 0 (and *out untouched) otherwise. */
int gpsDeviceState(KorvaneDevice *device, int32_t index, NmeaState *out);

#endif /* KORVANE_DEVICE_GPS_H */
