// The thermocouple types' ranges and the lookups in their reference tables.

#include "device/thermocouple.h"

#include <math.h>
#include <stddef.h>

#include <algorithm>

const int32_t thermocouple_useful_range[KORVANE_THERMOCOUPLE_RANGES][2] = {
    {0, 0},       // no type
    {0, 750},     // J
    {-200, 1250}, // K
    {-200, 900},  // E
    {-200, 350},  // T
    {0, 0},       // no type
};

const int32_t thermocouple_table_range[KORVANE_THERMOCOUPLE_RANGES][2] = {
    {0, 0},       // no type
    {-210, 1200}, // J
    {-270, 1372}, // K
    {-270, 1000}, // E
    {-270, 400},  // T
    {0, 0},       // no type
};

namespace {

constexpr double kUnknown = 1e300;

struct Table {
	const double *values;
	size_t count;
	int32_t lowest;
};

bool tableOf(int32_t type, Table *table) {
	switch (type) {
	case 1:
		*table = {thermocouple_table_j_type, KORVANE_THERMOCOUPLE_J_ENTRIES, thermocouple_table_range[1][0]};
		return true;
	case 2:
		*table = {thermocouple_table_k_type, KORVANE_THERMOCOUPLE_K_ENTRIES, thermocouple_table_range[2][0]};
		return true;
	case 3:
		*table = {thermocouple_table_e_type, KORVANE_THERMOCOUPLE_E_ENTRIES, thermocouple_table_range[3][0]};
		return true;
	case 4:
		*table = {thermocouple_table_t_type, KORVANE_THERMOCOUPLE_T_ENTRIES, thermocouple_table_range[4][0]};
		return true;
	default:
		return false;
	}
}

} // namespace

double lookup_voltage(int32_t type, double temperature) {
	Table table;
	if (!tableOf(type, &table))
		return 0.0;
	// The whole degree and its successor must both be in the table; the
	// comparisons also refuse a temperature that is not a number.
	const double whole = trunc(temperature);
	const double first = table.lowest;
	const double last = table.lowest + static_cast<double>(table.count) - 1;
	if (!(whole >= first) || !(whole + 1 <= last))
		return kUnknown;
	const size_t i = static_cast<size_t>(whole - first);
	const double mv = table.values[i] + (table.values[i + 1] - table.values[i]) * (temperature - whole);
	return mv / 1e3;
}

double lookup_temperature(int32_t type, double potential) {
	Table table;
	if (!tableOf(type, &table))
		return kUnknown;
	const double mv = potential * 1e3;
	if (!(table.values[0] <= mv))
		return kUnknown;
	// The tables rise with the temperature: the first entry above the value.
	const double *end = table.values + table.count;
	const double *above = std::upper_bound(table.values + 1, end, mv);
	if (above == end)
		return kUnknown;
	const size_t i = static_cast<size_t>(above - table.values);
	return static_cast<double>(i - 1) + table.lowest +
	       (mv - table.values[i - 1]) / (table.values[i] - table.values[i - 1]);
}
