/*
 * The usable temperature range of each thermocouple type, shared by the
 * thermocouple boards' driver and the temperature sensor class.
 */
#ifndef KORVANE_DEVICE_THERMOCOUPLE_H
#define KORVANE_DEVICE_THERMOCOUPLE_H

#include <stdint.h>

/* Number of rows: one per Korvane_ThermocoupleType value 0 to 5. */
#define KORVANE_THERMOCOUPLE_RANGES 6

/* {minimum, maximum} in degrees Celsius, indexed by the thermocouple type
 * value; the rows of values that name no type hold {0, 0}. */
extern const int32_t thermocouple_useful_range[KORVANE_THERMOCOUPLE_RANGES][2];

#endif /* KORVANE_DEVICE_THERMOCOUPLE_H */
