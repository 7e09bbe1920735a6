/*
 * The thermocouple types J, K, E and T: the usable temperature range of
 * each (shared by the thermocouple boards' driver and the temperature
 * sensor class), the range and reference table of each, and the lookups
 * between a temperature and the potential a thermocouple gives at it
 * against a reference junction at 0 degrees Celsius.
 */
#ifndef KORVANE_DEVICE_THERMOCOUPLE_H
#define KORVANE_DEVICE_THERMOCOUPLE_H

#include <stdint.h>

/* Number of rows: one per Korvane_ThermocoupleType value 0 to 5. */
#define KORVANE_THERMOCOUPLE_RANGES 6

/* {minimum, maximum} in degrees Celsius, indexed by the thermocouple type
 * value; the rows of values that name no type hold {0, 0}. */
extern const int32_t thermocouple_useful_range[KORVANE_THERMOCOUPLE_RANGES][2];

/* {lowest, highest} whole degree of each type's reference table, indexed as
 * above. */
extern const int32_t thermocouple_table_range[KORVANE_THERMOCOUPLE_RANGES][2];

/* The reference tables (thermocouple_tables.gen.cpp): the potential in mV
 * at every whole degree of the type's table range, lowest first. */
#define KORVANE_THERMOCOUPLE_J_ENTRIES 1411
#define KORVANE_THERMOCOUPLE_K_ENTRIES 1643
#define KORVANE_THERMOCOUPLE_E_ENTRIES 1271
#define KORVANE_THERMOCOUPLE_T_ENTRIES 671
extern const double thermocouple_table_j_type[KORVANE_THERMOCOUPLE_J_ENTRIES];
extern const double thermocouple_table_k_type[KORVANE_THERMOCOUPLE_K_ENTRIES];
extern const double thermocouple_table_e_type[KORVANE_THERMOCOUPLE_E_ENTRIES];
extern const double thermocouple_table_t_type[KORVANE_THERMOCOUPLE_T_ENTRIES];

/* The potential in volts of a thermocouple of the type (1 J, 2 K, 3 E,
 * 4 T) at the temperature in degrees Celsius, interpolated between the
 * table's whole degrees (below a negative temperature's whole degree with
 * the slope of the degree above it); 0.0 for another type; 1e300 where the
 * table has no degree and its successor for the temperature. */
double lookup_voltage(int32_t type, double temperature);

/* The temperature in degrees Celsius at which a thermocouple of the type
 * gives the potential in volts, interpolated in the table; 1e300 for
 * another type, below the table's first value and at or above its last. */
double lookup_temperature(int32_t type, double potential);

#endif /* KORVANE_DEVICE_THERMOCOUPLE_H */
