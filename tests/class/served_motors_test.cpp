// Motion channels served by this library's device server and opened
// remotely by a client of it: DC motor, RC servo and stepper, and a BLDC
// motor and a motor position controller on a hub port (the rows of
// served_rows.h). They take one network opener: a second client's open is
// refused while the first keeps its channel.
#include "served_rows.h"

#include "core/korvane.h"

namespace {

using served_test::Row;

const Row kRows[] = {
    {"DCMotor", 111, SERVED_GET(KorvaneDCMotor, DataInterval, uint32_t),
        SERVED_ON(KorvaneDCMotor, VelocityUpdate, double), SERVED_EVENT(BP_DUTYCYCLECHANGE, "%g", -0.5), -0.5,
        SERVED_GET(KorvaneDCMotor, Velocity, double), BP_SETACCELERATION,
        SERVED_SET(KorvaneDCMotor, Acceleration, double), SERVED_GET(KorvaneDCMotor, Acceleration, double), 2.5, 5.0},
    // A pulse width of 1500 us is 90 degrees on the 550-2450 us scale.
    {"RCServo", 4, SERVED_GET(KorvaneRCServo, MinPulseWidth, double), SERVED_ON(KorvaneRCServo, PositionChange, double),
        SERVED_EVENT(BP_POSITIONCHANGE, "%g", 1500.0), 90, SERVED_GET(KorvaneRCServo, Position, double), BP_SETENGAGED,
        SERVED_SET(KorvaneRCServo, Engaged, int), SERVED_GET(KorvaneRCServo, Engaged, int), 1, 0},
    {"Stepper", 119, SERVED_GET(KorvaneStepper, DataInterval, uint32_t),
        SERVED_ON(KorvaneStepper, VelocityChange, double), SERVED_EVENT(BP_VELOCITYCHANGE, "%g", 150.0), 150.0,
        SERVED_GET(KorvaneStepper, Velocity, double), BP_SETDATAINTERVAL,
        SERVED_SET(KorvaneStepper, DataInterval, uint32_t), SERVED_GET(KorvaneStepper, DataInterval, uint32_t), 500,
        600},
    // Hub-port motors.
    {"BLDCMotor", 190, SERVED_GET(KorvaneBLDCMotor, DataInterval, uint32_t),
        SERVED_ON(KorvaneBLDCMotor, BrakingStrengthChange, double), SERVED_EVENT(BP_BRAKINGSTRENGTHCHANGE, "%g", 0.25),
        0.25, SERVED_GET(KorvaneBLDCMotor, BrakingStrength, double), BP_SETACCELERATION,
        SERVED_SET(KorvaneBLDCMotor, Acceleration, double), SERVED_GET(KorvaneBLDCMotor, Acceleration, double), 2.5,
        5.0},
    {"MotorPositionController", 186, SERVED_GET(KorvaneMotorPositionController, DataInterval, uint32_t),
        SERVED_ON(KorvaneMotorPositionController, DutyCycleUpdate, double), SERVED_EVENT(BP_DUTYCYCLECHANGE, "%g", 0.3),
        0.3, SERVED_GET(KorvaneMotorPositionController, DutyCycle, double), BP_SETCURRENTLIMIT,
        SERVED_SET(KorvaneMotorPositionController, CurrentLimit, double),
        SERVED_GET(KorvaneMotorPositionController, CurrentLimit, double), 5, 10},
};

SERVED_ROWS_TEST(ServedMotorTest, kRows, 54000);

} // namespace
