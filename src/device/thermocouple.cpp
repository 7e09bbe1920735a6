// The usable temperature range of each thermocouple type.

#include "device/thermocouple.h"

const int32_t thermocouple_useful_range[KORVANE_THERMOCOUPLE_RANGES][2] = {
    {0, 0},       // no type
    {0, 750},     // J
    {-200, 1250}, // K
    {-200, 900},  // E
    {-200, 350},  // T
    {0, 0},       // no type
};
