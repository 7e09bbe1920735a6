// Input channels served by this library's device server and opened
// remotely by a client of it: digital, current, temperature, voltage and
// voltage-ratio inputs, encoder, frequency counter and capacitive touch,
// and a resistance input on a hub port (the rows of served_rows.h).
#include "served_rows.h"

#include "core/korvane.h"

namespace {

using served_test::Row;

const Row kRows[] = {
    // No setter of the USB digital inputs is served: every one is refused
    // there before anything is sent.
    {"DigitalInput", 2, nullptr, SERVED_ON(KorvaneDigitalInput, StateChange, int),
        SERVED_EVENT(BP_STATECHANGE, "%d", 1), 1, SERVED_GET(KorvaneDigitalInput, State, int), 0, nullptr, nullptr, 0,
        0},
    {"CurrentInput", 114, SERVED_GET(KorvaneCurrentInput, DataInterval, uint32_t),
        SERVED_ON(KorvaneCurrentInput, CurrentChange, double), SERVED_EVENT(BP_CURRENTCHANGE, "%g", 2.5), 2.5,
        SERVED_GET(KorvaneCurrentInput, Current, double), BP_SETCHANGETRIGGER,
        SERVED_SET(KorvaneCurrentInput, CurrentChangeTrigger, double),
        SERVED_GET(KorvaneCurrentInput, CurrentChangeTrigger, double), 0.5, 0.75},
    {"TemperatureSensor", 69, SERVED_GET(KorvaneTemperatureSensor, DataInterval, uint32_t),
        SERVED_ON(KorvaneTemperatureSensor, TemperatureChange, double), SERVED_EVENT(BP_TEMPERATURECHANGE, "%g", 55.0),
        55.0, SERVED_GET(KorvaneTemperatureSensor, Temperature, double), BP_SETCHANGETRIGGER,
        SERVED_SET(KorvaneTemperatureSensor, TemperatureChangeTrigger, double),
        SERVED_GET(KorvaneTemperatureSensor, TemperatureChangeTrigger, double), 2.5, 5.0},
    {"VoltageInput", 14, SERVED_GET(KorvaneVoltageInput, DataInterval, uint32_t),
        SERVED_ON(KorvaneVoltageInput, VoltageChange, double), SERVED_EVENT(BP_VOLTAGECHANGE, "%g", 1.25), 1.25,
        SERVED_GET(KorvaneVoltageInput, Voltage, double), BP_SETCHANGETRIGGER,
        SERVED_SET(KorvaneVoltageInput, VoltageChangeTrigger, double),
        SERVED_GET(KorvaneVoltageInput, VoltageChangeTrigger, double), 0.5, 1.0},
    {"VoltageRatioInput", 1, SERVED_GET(KorvaneVoltageRatioInput, DataInterval, uint32_t),
        SERVED_ON(KorvaneVoltageRatioInput, VoltageRatioChange, double), SERVED_EVENT(BP_VOLTAGERATIOCHANGE, "%g", 0.3),
        0.3, SERVED_GET(KorvaneVoltageRatioInput, VoltageRatio, double), BP_SETCHANGETRIGGER,
        SERVED_SET(KorvaneVoltageRatioInput, VoltageRatioChangeTrigger, double),
        SERVED_GET(KorvaneVoltageRatioInput, VoltageRatioChangeTrigger, double), 0.125, 0.25},
    // A position change of 5 counts over 8.5 ms with an index pulse.
    {"Encoder", 73, SERVED_GET(KorvaneEncoder, DataInterval, uint32_t),
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        return KorvaneEncoder_setOnPositionChangeHandler(
	            ch,
	            [](KorvaneEncoderHandle, void *c, int32_t change, double time, int32_t index) {
		            served_test::hear(c, change + 100 * time + 10000 * index);
	            },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) {
	        return dev.injectEvent(index, BP_POSITIONCHANGE, "%d,%g,%c,%d", 5, 8.5, 1, 2);
        },
        5 + 850 + 10000, nullptr, BP_SETCHANGETRIGGER, SERVED_SET(KorvaneEncoder, PositionChangeTrigger, uint32_t),
        SERVED_GET(KorvaneEncoder, PositionChangeTrigger, uint32_t), 3, 4},
    // The first 5 pulses since attach, the last 200 ms into a report of 256
    // ms: their count and the time since the last of them.
    {"FrequencyCounter", 97, SERVED_GET(KorvaneFrequencyCounter, DataInterval, uint32_t),
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        return KorvaneFrequencyCounter_setOnCountChangeHandler(
	            ch,
	            [](KorvaneFrequencyCounterHandle, void *c, uint64_t counts, double time) {
		            served_test::hear(c, static_cast<double>(counts) * 1000 + time);
	            },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) {
	        return dev.injectEvent(index, BP_FREQUENCYDATA, "%g,%u,%g", 256.0, 5u, 200.0);
        },
        5200, SERVED_GET(KorvaneFrequencyCounter, Count, uint64_t), BP_SETDATAINTERVAL,
        SERVED_SET(KorvaneFrequencyCounter, DataInterval, uint32_t),
        SERVED_GET(KorvaneFrequencyCounter, DataInterval, uint32_t), 500, 600, 5},
    {"CapacitiveTouch", 34, SERVED_GET(KorvaneCapacitiveTouch, DataInterval, uint32_t),
        SERVED_ON(KorvaneCapacitiveTouch, Touch, double), SERVED_EVENT(BP_TOUCHINPUTVALUECHANGE, "%g", 0.4), 0.4,
        SERVED_GET(KorvaneCapacitiveTouch, TouchValue, double), BP_SETDATAINTERVAL,
        SERVED_SET(KorvaneCapacitiveTouch, DataInterval, uint32_t),
        SERVED_GET(KorvaneCapacitiveTouch, DataInterval, uint32_t), 500, 600},
    {"ResistanceInput", 237, SERVED_GET(KorvaneResistanceInput, DataInterval, uint32_t),
        SERVED_ON(KorvaneResistanceInput, ResistanceChange, double), SERVED_EVENT(BP_RESISTANCECHANGE, "%g", 1000.5),
        1000.5, SERVED_GET(KorvaneResistanceInput, Resistance, double), BP_SETCHANGETRIGGER,
        SERVED_SET(KorvaneResistanceInput, ResistanceChangeTrigger, double),
        SERVED_GET(KorvaneResistanceInput, ResistanceChangeTrigger, double), 50, 100},
};

SERVED_ROWS_TEST(ServedInputTest, kRows, 53000);

} // namespace
