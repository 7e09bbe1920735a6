// Sensor channels served by this library's device server and opened
// remotely by a client of it: pH, magnetometer, spatial, accelerometer,
// gyroscope and GPS, and the light, pressure, distance and sound sensors on
// a hub port (the rows of served_rows.h).
#include "served_rows.h"

#include "core/korvane.h"

namespace {

using served_test::Row;

// A three-element value and a time stamp heard as one number.
double mix3(const double v[3], double timestamp) { return v[0] + 10 * v[1] + 100 * v[2] + 1000 * timestamp; }

// The three values are binary fractions, so mix3 is exact for them and needs no tolerance: with a
// stamp of 0 the sum is 0.5 - 2.5 + 100 = 98. They differ from one another, so exchanged axes
// show: with the first two swapped the sum is -0.25 + 5 + 100 = 104.75.
const double kSample[3] = {0.5, -0.25, 1.0};
// Weighted by 1000 in mix3, so kSample with this stamp is heard as 98 + 1234000 = 1234098; a lost
// stamp would leave 98.
constexpr double kStamp = 1234.0;
// Ten entries to match the %10G of the sound packet. The last has a fraction, which tells it from
// its neighbours, as it is the one octave the sound row checks.
const double kOctaves[10] = {40, 41, 42, 43, 44, 45, 46, 47, 48, 49.5};

template <KorvaneReturnCode (*Get)(KorvaneChannelHandle, double[3])>
served_test::Value firstElement(KorvaneChannel *ch) {
	double v[3] = {0, 0, 0};
	const KorvaneReturnCode res = Get(ch, v);
	return {res, v[0]};
}

// Fields are filled by position, so a column left out shifts those behind it. A row has the name
// and uid, the interval getter, the handler installer, the event to inject, the number the handler
// should hear, the getter of the reading, then a set packet with its setter, its getter and two
// values. Sensors whose reading is an array have nullptr as reading getter, and GPS has nullptr or
// 0 where it has no interval or setter.
const Row kRows[] = {
    {"PHSensor", 109, SERVED_GET(KorvanePHSensor, DataInterval, uint32_t), SERVED_ON(KorvanePHSensor, PHChange, double),
        SERVED_EVENT(BP_PHCHANGE, "%g", 6.75), 6.75, SERVED_GET(KorvanePHSensor, PH, double),
        BP_SETCORRECTIONTEMPERATURE, SERVED_SET(KorvanePHSensor, CorrectionTemperature, double),
        SERVED_GET(KorvanePHSensor, CorrectionTemperature, double), 40.5, 60.0},
    {"Magnetometer", 62, SERVED_GET(KorvaneMagnetometer, DataInterval, uint32_t),
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        // The handler takes an array and a stamp, not one number, so the row spells out its
	        // installer. Both lambdas capture nothing, as they must convert to plain function
	        // pointers; h reaches the inner one as its context c.
	        return KorvaneMagnetometer_setOnMagneticFieldChangeHandler(
	            ch,
	            [](KorvaneMagnetometerHandle, void *c, const double v[3], double t) {
		            served_test::hear(c, mix3(v, t));
	            },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) {
	        // The format decides how the variadic arguments are read: %3G takes a pointer to three
	        // doubles, %g one double. Nothing converts them, so an int stamp would be misread.
	        return dev.injectEvent(index, BP_FIELDSTRENGTHCHANGE, "%3G,%g", kSample, kStamp);
        },
        mix3(kSample, kStamp), nullptr, BP_SETDATAINTERVAL, SERVED_SET(KorvaneMagnetometer, DataInterval, uint32_t),
        SERVED_GET(KorvaneMagnetometer, DataInterval, uint32_t), 500, 600},
    {"Spatial", 63, SERVED_GET(KorvaneSpatial, DataInterval, uint32_t),
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        return KorvaneSpatial_setOnSpatialDataHandler(
	            ch,
	            [](KorvaneSpatialHandle, void *c, const double a[3], const double g[3], const double m[3], double t) {
		            // The weights keep the arrays apart. Each gives 98 for kSample, so the sum is
		            // 98 + 980000 + 1e8 * 1234098 = 123409800980098, which is below 2^53 and exact
		            // in a double. The stamp goes in with the magnetic field; the other two get 0
		            // so that it is not counted three times.
		            served_test::hear(c, mix3(a, 0) + 1e4 * mix3(g, 0) + 1e8 * mix3(m, t));
	            },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) {
	        return dev.injectEvent(index, BP_SPATIALDATA, "%3G,%3G,%3G,%g", kSample, kSample, kSample, kStamp);
        },
        mix3(kSample, 0) + 1e4 * mix3(kSample, 0) + 1e8 * mix3(kSample, kStamp), nullptr, BP_SETDATAINTERVAL,
        SERVED_SET(KorvaneSpatial, DataInterval, uint32_t), SERVED_GET(KorvaneSpatial, DataInterval, uint32_t), 500,
        600},
    {"Accelerometer", 13, SERVED_GET(KorvaneAccelerometer, DataInterval, uint32_t),
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        return KorvaneAccelerometer_setOnAccelerationChangeHandler(
	            ch,
	            [](KorvaneAccelerometerHandle, void *c, const double v[3], double t) {
		            served_test::hear(c, mix3(v, t));
	            },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) {
	        return dev.injectEvent(index, BP_ACCELERATIONCHANGE, "%3G,%g", kSample, kStamp);
        },
        mix3(kSample, kStamp), nullptr, BP_SETDATAINTERVAL, SERVED_SET(KorvaneAccelerometer, DataInterval, uint32_t),
        SERVED_GET(KorvaneAccelerometer, DataInterval, uint32_t), 500, 600},
    {"Gyroscope", 61, SERVED_GET(KorvaneGyroscope, DataInterval, uint32_t),
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        return KorvaneGyroscope_setOnAngularRateUpdateHandler(
	            ch,
	            [](KorvaneGyroscopeHandle, void *c, const double v[3], double t) { served_test::hear(c, mix3(v, t)); },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) {
	        return dev.injectEvent(index, BP_ANGULARRATEUPDATE, "%3G,%g", kSample, kStamp);
        },
        mix3(kSample, kStamp), nullptr, BP_SETDATAINTERVAL, SERVED_SET(KorvaneGyroscope, DataInterval, uint32_t),
        SERVED_GET(KorvaneGyroscope, DataInterval, uint32_t), 500, 600},
    {"GPS", 58, nullptr, SERVED_ON(KorvaneGPS, PositionFixStateChange, int),
        SERVED_EVENT(BP_POSITIONFIXSTATUSCHANGE, "%d", 1), 1, SERVED_GET(KorvaneGPS, PositionFixState, int), 0, nullptr,
        nullptr, 0, 0},
    // Hub-port sensors.
    {"LightSensor", 207, SERVED_GET(KorvaneLightSensor, DataInterval, uint32_t),
        SERVED_ON(KorvaneLightSensor, IlluminanceChange, double), SERVED_EVENT(BP_ILLUMINANCECHANGE, "%g", 812.5),
        812.5, SERVED_GET(KorvaneLightSensor, Illuminance, double), BP_SETCHANGETRIGGER,
        SERVED_SET(KorvaneLightSensor, IlluminanceChangeTrigger, double),
        SERVED_GET(KorvaneLightSensor, IlluminanceChangeTrigger, double), 10, 20},
    {"PressureSensor", 214, SERVED_GET(KorvanePressureSensor, DataInterval, uint32_t),
        SERVED_ON(KorvanePressureSensor, PressureChange, double), SERVED_EVENT(BP_PRESSURECHANGE, "%g", 101.25), 101.25,
        SERVED_GET(KorvanePressureSensor, Pressure, double), BP_SETCHANGETRIGGER,
        SERVED_SET(KorvanePressureSensor, PressureChangeTrigger, double),
        SERVED_GET(KorvanePressureSensor, PressureChangeTrigger, double), 1.5, 3},
    {"DistanceSensor", 193, SERVED_GET(KorvaneDistanceSensor, DataInterval, uint32_t),
        SERVED_ON(KorvaneDistanceSensor, DistanceChange, uint32_t), SERVED_EVENT(BP_DISTANCECHANGE, "%u", 123u), 123,
        SERVED_GET(KorvaneDistanceSensor, Distance, uint32_t), BP_SETDATAINTERVAL,
        SERVED_SET(KorvaneDistanceSensor, DataInterval, uint32_t),
        SERVED_GET(KorvaneDistanceSensor, DataInterval, uint32_t), 500, 600},
    {"SoundSensor", 226, SERVED_GET(KorvaneSoundSensor, DataInterval, uint32_t),
        [](KorvaneChannel *ch, served_test::Heard *h) {
	        return KorvaneSoundSensor_setOnSPLChangeHandler(
	            ch,
	            [](KorvaneSoundSensorHandle, void *c, double dB, double dBA, double dBC, const double octaves[10]) {
		            // Steps of 1000 keep the three levels apart, and the last octave stands for
		            // the array: 60.5 + 58000 + 61000000 + 49500000000 = 49561058060.5. Hearing
		            // 49.5 in it shows that the array arrived up to its tenth element.
		            served_test::hear(c, dB + 1e3 * dBA + 1e6 * dBC + 1e9 * octaves[9]);
	            },
	            h);
        },
        [](korvane_test::FakeDevice &dev, int index) {
	        // This row ends in one more value, 60.5: the handler hears the mix but getdB gives
	        // just the dB sent here, so the two expectations differ.
	        return dev.injectEvent(index, BP_DBCHANGE, "%g,%g,%g,%10G", 60.5, 58.0, 61.0, kOctaves);
        },
        60.5 + 58e3 + 61e6 + 1e9 * kOctaves[9], SERVED_GET(KorvaneSoundSensor, dB, double), BP_SETCHANGETRIGGER,
        SERVED_SET(KorvaneSoundSensor, SPLChangeTrigger, double),
        SERVED_GET(KorvaneSoundSensor, SPLChangeTrigger, double), 5, 10, 60.5},
};

// The table is used through this macro alone, so a sensor is added with a row and not with a test
// of its own.
SERVED_ROWS_TEST(ServedSensorTest, kRows, 52000);

} // namespace
