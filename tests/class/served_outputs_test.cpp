// Output and bus channels served by this library's device server and
// opened remotely by a client of it: voltage output, hub, mesh dongle and
// a power guard on a hub port (the rows of served_rows.h). None of them has an event of its own; the
// hub's and the mesh dongle's status carry no value.
#include "served_rows.h"

#include "core/korvane.h"

namespace {

using served_test::Row;

const Row kRows[] = {
    {"VoltageOutput", 12, SERVED_GET(KorvaneVoltageOutput, MaxVoltage, double), nullptr, nullptr, 0, nullptr,
        BP_SETVOLTAGE, SERVED_SET(KorvaneVoltageOutput, Voltage, double),
        SERVED_GET(KorvaneVoltageOutput, Voltage, double), 2.5, -7.5},
    // Port power of port 0: the port count comes from the hub device, the
    // mirror on the client.
    {"Hub", 244, nullptr, nullptr, nullptr, 0, nullptr, BP_SETPORTPOWER,
        [](KorvaneChannel *ch, double v) { return KorvaneHub_setPortPower(ch, 0, static_cast<int32_t>(v)); }, nullptr,
        1, 0},
    {"MeshDongle", 246, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, 0, 0},
    {"PowerGuard", 223, SERVED_GET(KorvanePowerGuard, MaxOverVoltage, double), nullptr, nullptr, 0, nullptr,
        BP_SETOVERVOLTAGE, SERVED_SET(KorvanePowerGuard, OverVoltage, double),
        SERVED_GET(KorvanePowerGuard, OverVoltage, double), 24, 30},
};

SERVED_ROWS_TEST(ServedOutputTest, kRows, 55000);

} // namespace
