// What the hub-port motion-family end-to-end tests share: a recorder of a
// channel's events as lines of text, the channel classes those tests open
// (each created with handlers that record into a recorder), and the shape
// of a report row and a setter row.
#ifndef KORVANE_TESTS_TRANSPORT_HUBPORT_MOTION_PROBES_H
#define KORVANE_TESTS_TRANSPORT_HUBPORT_MOTION_PROBES_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "korvane22/accelerometer.h"
#include "korvane22/bldcmotor.h"
#include "korvane22/capacitivetouch.h"
#include "korvane22/currentinput.h"
#include "korvane22/dcmotor.h"
#include "korvane22/digitalinput.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/distancesensor.h"
#include "korvane22/encoder.h"
#include "korvane22/gyroscope.h"
#include "korvane22/handle.h"
#include "korvane22/lcd.h"
#include "korvane22/magnetometer.h"
#include "korvane22/motorpositioncontroller.h"
#include "korvane22/rcservo.h"
#include "korvane22/spatial.h"
#include "korvane22/stepper.h"
#include "korvane22/temperaturesensor.h"
#include "korvane22/voltageratioinput.h"

namespace hubport_motion {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// The events a channel raised, each as one line of text: the event's name,
// its values (%.10g) and, for an error event, its description.

class Events {
  public:
	// Takes the line by value and moves it in, so a temporary is not copied. The lock lets a
	// handler append while a test reads the list through size() or since().
	void add(std::string line) {
		std::lock_guard<std::mutex> lock(mu_);
		lines_.push_back(std::move(line));
	}
	// Also serves as a mark: take it before an action and pass it to since() afterwards to get
	// just the lines added in between.
	size_t size() {
		std::lock_guard<std::mutex> lock(mu_);
		return lines_.size();
	}
	// Returns a copy made under the lock, so the caller can compare it while handlers go on
	// appending. With three lines held, since(1) gives the second and third; since(5) is clamped
	// to the end and gives an empty list instead of an iterator past it.
	std::vector<std::string> since(size_t from) {
		std::lock_guard<std::mutex> lock(mu_);
		return std::vector<std::string>(
		    lines_.begin() + static_cast<long>(std::min(from, lines_.size())), lines_.end());
	}

  private:
	// Guards lines_. Each method holds it for its whole body, and the mutex is not recursive, so
	// these methods must not call one another.
	std::mutex mu_;
	// Lines are appended and not removed, so an index taken from size() stays valid as a mark.
	std::vector<std::string> lines_;
};

// Puts one space before each value and none after, so line("velocity", {0.5}) is "velocity 0.5".
// An empty list leaves the bare name, and an empty name gives a piece such as " 100" that
// sonarLine can append directly.
inline std::string line(const char *name, std::initializer_list<double> values) {
	std::string out = name;
	for (double v : values) {
		// Room for the longest result: a space, a sign, ten digits, the point and an exponent such
		// as e-308 make 18 characters, plus the terminator.
		char buf[32];
		// Ten significant digits hide the noise of the last bits (0.1 + 0.2 prints as 0.3) and
		// still print every uint32_t in full, up to 4294967295.
		snprintf(buf, sizeof buf, " %.10g", v);
		out += buf;
	}
	return out;
}

// The handlers' common path into the recorder. ctx must be the Events pointer that was registered
// with the handler: the cast from void pointer is unchecked. That recorder has to outlive the
// channel's events.
inline void record(void *ctx, const char *name, std::initializer_list<double> values) {
	static_cast<Events *>(ctx)->add(line(name, values));
}

// Reads exactly three elements of v and puts the timestamp last: {0, 0, 1} at 16 under
// "acceleration" becomes "acceleration 0 0 1 16".
inline void recordTriple(void *ctx, const char *name, const double v[3], double timestamp) {
	record(ctx, name, {v[0], v[1], v[2], timestamp});
}

// Hands back the handle it was given, so a creation function can end with it in its return
// statement. The lambda captures nothing, which lets it convert to the C function pointer; the
// recorder travels as the context argument instead.
inline KorvaneHandle watchErrors(KorvaneHandle h, Events *events) {
	EXPECT_EQ(Korvane_setOnErrorHandler(
	              h,
	              [](KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *text) {
		              // The code is written as its number and the description follows after a
		              // space: code 7 with the text "Too hot" is recorded as "error 7 Too hot".
		              static_cast<Events *>(ctx)->add(line("error", {static_cast<double>(code)}) + " " + text);
	              },
	              events),
	    EKORVANE_OK);
	return h;
}

// The line of a sonar update: the 8 distances, the 8 amplitudes and the
// count; entries past the given ones are unknown (0xFFFFFFFF).
inline std::string sonarLine(std::vector<double> distances, std::vector<double> amplitudes, double count) {
	// The vectors are parameters by value, so the padding below changes local copies and leaves
	// the caller's lists alone.
	std::string out = "sonar";
	// Pads a short list to eight entries and would cut a longer one. Distances {100}, amplitudes
	// {50} and count 1 give "sonar 100", seven times 4294967295, then 50, seven times 4294967295,
	// and 1.
	distances.resize(8, 4294967295.0);
	amplitudes.resize(8, 4294967295.0);
	for (double v : distances)
		out += line("", {v});
	// Amplitudes follow all the distances rather than alternating with them; an expected line
	// written by hand must keep that order.
	for (double v : amplitudes)
		out += line("", {v});
	// The count is printed as given and is not derived from the lengths of the lists, so a row has
	// to state it itself.
	return out + line("", {count});
}

// ---------------------------------------------------------------------------
// The channel classes: each creates its channel with handlers recording
// into the events, and deletes it.

struct Probe {
	// Creates the channel and registers its handlers but does not open it. The recorder is passed
	// to the library as the handlers' context, so it must live until the channel is destroyed.
	KorvaneHandle (*create)(Events *);
	// Takes the handle that create of the same Probe returned. The handle's static type no longer
	// tells the class, so pairing it with another Probe's destroy would still compile.
	void (*destroy)(KorvaneHandle);
};

// The delete function is a template argument, so each instantiation is an ordinary function with
// the signature Probe::destroy needs and no state to carry.
template <typename H, KorvaneReturnCode (*Delete)(H *)>
inline void destroyAs(KorvaneHandle h) {
	// Reverses the &h->header conversion of the creation functions. It relies on the header being
	// at the start of the channel structure, so that both pointers have the same address.
	H ch = reinterpret_cast<H>(h);
	// Delete is given the address of this local copy. The caller's own handle variable is not
	// changed and must not be used afterwards.
	EXPECT_EQ(Delete(&ch), EKORVANE_OK);
}

// Velocity and braking events share one recorder, so their lines show the order in which the
// handlers ran. The same holds for the other classes with several handlers.
inline KorvaneHandle createDCMotor(Events *e) {
	KorvaneDCMotorHandle h = nullptr;
	EXPECT_EQ(KorvaneDCMotor_create(&h), EKORVANE_OK);
	KorvaneDCMotor_setOnVelocityUpdateHandler(
	    h, [](KorvaneDCMotorHandle, void *c, double v) { record(c, "velocity", {v}); }, e);
	KorvaneDCMotor_setOnBrakingStrengthChangeHandler(
	    h, [](KorvaneDCMotorHandle, void *c, double v) { record(c, "braking", {v}); }, e);
	return watchErrors(&h->header, e);
}

// Uses the same words as the DC motor for velocity and braking, so equal events of the two classes
// give equal lines; position is recorded in addition.
inline KorvaneHandle createBLDCMotor(Events *e) {
	KorvaneBLDCMotorHandle h = nullptr;
	EXPECT_EQ(KorvaneBLDCMotor_create(&h), EKORVANE_OK);
	KorvaneBLDCMotor_setOnVelocityUpdateHandler(
	    h, [](KorvaneBLDCMotorHandle, void *c, double v) { record(c, "velocity", {v}); }, e);
	KorvaneBLDCMotor_setOnBrakingStrengthChangeHandler(
	    h, [](KorvaneBLDCMotorHandle, void *c, double v) { record(c, "braking", {v}); }, e);
	KorvaneBLDCMotor_setOnPositionChangeHandler(
	    h, [](KorvaneBLDCMotorHandle, void *c, double v) { record(c, "position", {v}); }, e);
	return watchErrors(&h->header, e);
}

// The duty cycle is recorded as "duty", so an expected line reads "duty 0.25" and not the full
// name of the event.
inline KorvaneHandle createPositionController(Events *e) {
	KorvaneMotorPositionControllerHandle h = nullptr;
	EXPECT_EQ(KorvaneMotorPositionController_create(&h), EKORVANE_OK);
	KorvaneMotorPositionController_setOnDutyCycleUpdateHandler(
	    h, [](KorvaneMotorPositionControllerHandle, void *c, double v) { record(c, "duty", {v}); }, e);
	KorvaneMotorPositionController_setOnPositionChangeHandler(
	    h, [](KorvaneMotorPositionControllerHandle, void *c, double v) { record(c, "position", {v}); }, e);
	return watchErrors(&h->header, e);
}

// Unlike the motors' position line, which has one value, an encoder's "position" line carries
// three.
inline KorvaneHandle createEncoder(Events *e) {
	KorvaneEncoderHandle h = nullptr;
	EXPECT_EQ(KorvaneEncoder_create(&h), EKORVANE_OK);
	KorvaneEncoder_setOnPositionChangeHandler(
	    h,
	    [](KorvaneEncoderHandle, void *c, int32_t change, double ms, int32_t indexed) {
		    // The order is change, time, index value. A change of -4 over 8 ms with index 1 is
		    // recorded as "position -4 8 1"; a double holds each int32_t exactly.
		    record(c, "position", {static_cast<double>(change), ms, static_cast<double>(indexed)});
	    },
	    e);
	return watchErrors(&h->header, e);
}

// Records the plain ratio only. No sensor change handler is registered, so such an event would
// leave no line in the recorder.
inline KorvaneHandle createVoltageRatio(Events *e) {
	KorvaneVoltageRatioInputHandle h = nullptr;
	EXPECT_EQ(KorvaneVoltageRatioInput_create(&h), EKORVANE_OK);
	KorvaneVoltageRatioInput_setOnVoltageRatioChangeHandler(
	    h, [](KorvaneVoltageRatioInputHandle, void *c, double v) { record(c, "ratio", {v}); }, e);
	return watchErrors(&h->header, e);
}

inline KorvaneHandle createTemperature(Events *e) {
	KorvaneTemperatureSensorHandle h = nullptr;
	EXPECT_EQ(KorvaneTemperatureSensor_create(&h), EKORVANE_OK);
	KorvaneTemperatureSensor_setOnTemperatureChangeHandler(
	    h, [](KorvaneTemperatureSensorHandle, void *c, double v) { record(c, "temperature", {v}); }, e);
	return watchErrors(&h->header, e);
}

inline KorvaneHandle createCurrent(Events *e) {
	KorvaneCurrentInputHandle h = nullptr;
	EXPECT_EQ(KorvaneCurrentInput_create(&h), EKORVANE_OK);
	KorvaneCurrentInput_setOnCurrentChangeHandler(
	    h, [](KorvaneCurrentInputHandle, void *c, double v) { record(c, "current", {v}); }, e);
	return watchErrors(&h->header, e);
}

// Listens for both plain distances and sonar reflections; the first word of the line, "distance"
// or "sonar", tells them apart.
inline KorvaneHandle createDistance(Events *e) {
	KorvaneDistanceSensorHandle h = nullptr;
	EXPECT_EQ(KorvaneDistanceSensor_create(&h), EKORVANE_OK);
	// The uint32_t is widened to double because the line builder takes doubles. The conversion is
	// exact for the whole range.
	KorvaneDistanceSensor_setOnDistanceChangeHandler(
	    h, [](KorvaneDistanceSensorHandle, void *c, uint32_t v) { record(c, "distance", {static_cast<double>(v)}); },
	    e);
	KorvaneDistanceSensor_setOnSonarReflectionsUpdateHandler(
	    h,
	    [](KorvaneDistanceSensorHandle, void *c, const uint32_t d[8], const uint32_t a[8], uint32_t n) {
		    // Copies the eight entries of each array during the callback. Using sonarLine here
		    // means a row that builds its expected text with the same function gets an identical
		    // format.
		    static_cast<Events *>(c)->add(
		        sonarLine(std::vector<double>(d, d + 8), std::vector<double>(a, a + 8), static_cast<double>(n)));
	    },
	    e);
	return watchErrors(&h->header, e);
}

// The state is printed as the integer the handler received, so a state of 1 reads "state 1".
inline KorvaneHandle createDigitalInput(Events *e) {
	KorvaneDigitalInputHandle h = nullptr;
	EXPECT_EQ(KorvaneDigitalInput_create(&h), EKORVANE_OK);
	KorvaneDigitalInput_setOnStateChangeHandler(
	    h, [](KorvaneDigitalInputHandle, void *c, int s) { record(c, "state", {static_cast<double>(s)}); }, e);
	return watchErrors(&h->header, e);
}

// The end of a touch has no value, so its line is just "touch end", while a touch reads like
// "touch 0.5".
inline KorvaneHandle createTouch(Events *e) {
	KorvaneCapacitiveTouchHandle h = nullptr;
	EXPECT_EQ(KorvaneCapacitiveTouch_create(&h), EKORVANE_OK);
	KorvaneCapacitiveTouch_setOnTouchHandler(
	    h, [](KorvaneCapacitiveTouchHandle, void *c, double v) { record(c, "touch", {v}); }, e);
	KorvaneCapacitiveTouch_setOnTouchEndHandler(
	    h, [](KorvaneCapacitiveTouchHandle, void *c) { record(c, "touch end", {}); }, e);
	return watchErrors(&h->header, e);
}

inline KorvaneHandle createAccelerometer(Events *e) {
	KorvaneAccelerometerHandle h = nullptr;
	EXPECT_EQ(KorvaneAccelerometer_create(&h), EKORVANE_OK);
	KorvaneAccelerometer_setOnAccelerationChangeHandler(
	    h,
	    [](KorvaneAccelerometerHandle, void *c, const double v[3], double t) { recordTriple(c, "acceleration", v, t); },
	    e);
	return watchErrors(&h->header, e);
}

inline KorvaneHandle createGyroscope(Events *e) {
	KorvaneGyroscopeHandle h = nullptr;
	EXPECT_EQ(KorvaneGyroscope_create(&h), EKORVANE_OK);
	KorvaneGyroscope_setOnAngularRateUpdateHandler(
	    h, [](KorvaneGyroscopeHandle, void *c, const double v[3], double t) { recordTriple(c, "rate", v, t); }, e);
	return watchErrors(&h->header, e);
}

inline KorvaneHandle createMagnetometer(Events *e) {
	KorvaneMagnetometerHandle h = nullptr;
	EXPECT_EQ(KorvaneMagnetometer_create(&h), EKORVANE_OK);
	KorvaneMagnetometer_setOnMagneticFieldChangeHandler(
	    h, [](KorvaneMagnetometerHandle, void *c, const double v[3], double t) { recordTriple(c, "field", v, t); }, e);
	return watchErrors(&h->header, e);
}

// One event delivers all three sensors together and becomes a single line, not one line per
// sensor.
inline KorvaneHandle createSpatial(Events *e) {
	KorvaneSpatialHandle h = nullptr;
	EXPECT_EQ(KorvaneSpatial_create(&h), EKORVANE_OK);
	KorvaneSpatial_setOnSpatialDataHandler(
	    h,
	    [](KorvaneSpatialHandle, void *c, const double a[3], const double g[3], const double m[3], double t) {
		    // Ten numbers in a fixed order: three of a, three of g, three of m, then the
		    // timestamp. An expected line must list them all.
		    record(c, "spatial", {a[0], a[1], a[2], g[0], g[1], g[2], m[0], m[1], m[2], t});
	    },
	    e);
	return watchErrors(&h->header, e);
}

// Registers no handler besides the error one, so any line recorded for this class is an error.
inline KorvaneHandle createLCD(Events *e) {
	KorvaneLCDHandle h = nullptr;
	EXPECT_EQ(KorvaneLCD_create(&h), EKORVANE_OK);
	return watchErrors(&h->header, e);
}

inline KorvaneHandle createDigitalOutput(Events *e) {
	KorvaneDigitalOutputHandle h = nullptr;
	EXPECT_EQ(KorvaneDigitalOutput_create(&h), EKORVANE_OK);
	return watchErrors(&h->header, e);
}

// Both events carry one number, so the words "position" and "reached" are what separates passing a
// position from arriving at the target.
inline KorvaneHandle createRCServo(Events *e) {
	KorvaneRCServoHandle h = nullptr;
	EXPECT_EQ(KorvaneRCServo_create(&h), EKORVANE_OK);
	KorvaneRCServo_setOnPositionChangeHandler(
	    h, [](KorvaneRCServoHandle, void *c, double v) { record(c, "position", {v}); }, e);
	KorvaneRCServo_setOnTargetPositionReachedHandler(
	    h, [](KorvaneRCServoHandle, void *c, double v) { record(c, "reached", {v}); }, e);
	return watchErrors(&h->header, e);
}

// "stopped" has no value; its place among the position and velocity lines shows when the motion
// ended relative to them.
inline KorvaneHandle createStepper(Events *e) {
	KorvaneStepperHandle h = nullptr;
	EXPECT_EQ(KorvaneStepper_create(&h), EKORVANE_OK);
	KorvaneStepper_setOnPositionChangeHandler(
	    h, [](KorvaneStepperHandle, void *c, double v) { record(c, "position", {v}); }, e);
	KorvaneStepper_setOnVelocityChangeHandler(
	    h, [](KorvaneStepperHandle, void *c, double v) { record(c, "velocity", {v}); }, e);
	KorvaneStepper_setOnStoppedHandler(
	    h, [](KorvaneStepperHandle, void *c) { record(c, "stopped", {}); }, e);
	return watchErrors(&h->header, e);
}

// The compiler checks that the handle type and the delete function of destroyAs agree, but not
// that create belongs to the same class, since both sides use the generic handle. Keep the three
// names of an entry in step when adding one.
inline const Probe kDCMotor{createDCMotor, destroyAs<KorvaneDCMotorHandle, KorvaneDCMotor_delete>};
inline const Probe kBLDCMotor{createBLDCMotor, destroyAs<KorvaneBLDCMotorHandle, KorvaneBLDCMotor_delete>};
inline const Probe kPositionController{
    createPositionController, destroyAs<KorvaneMotorPositionControllerHandle, KorvaneMotorPositionController_delete>};
inline const Probe kEncoder{createEncoder, destroyAs<KorvaneEncoderHandle, KorvaneEncoder_delete>};
inline const Probe kVoltageRatio{
    createVoltageRatio, destroyAs<KorvaneVoltageRatioInputHandle, KorvaneVoltageRatioInput_delete>};
inline const Probe kTemperature{
    createTemperature, destroyAs<KorvaneTemperatureSensorHandle, KorvaneTemperatureSensor_delete>};
inline const Probe kCurrent{createCurrent, destroyAs<KorvaneCurrentInputHandle, KorvaneCurrentInput_delete>};
inline const Probe kDistance{createDistance, destroyAs<KorvaneDistanceSensorHandle, KorvaneDistanceSensor_delete>};
inline const Probe kDigitalInput{createDigitalInput, destroyAs<KorvaneDigitalInputHandle, KorvaneDigitalInput_delete>};
inline const Probe kTouch{createTouch, destroyAs<KorvaneCapacitiveTouchHandle, KorvaneCapacitiveTouch_delete>};
inline const Probe kAccelerometer{
    createAccelerometer, destroyAs<KorvaneAccelerometerHandle, KorvaneAccelerometer_delete>};
inline const Probe kGyroscope{createGyroscope, destroyAs<KorvaneGyroscopeHandle, KorvaneGyroscope_delete>};
inline const Probe kMagnetometer{createMagnetometer, destroyAs<KorvaneMagnetometerHandle, KorvaneMagnetometer_delete>};
inline const Probe kSpatial{createSpatial, destroyAs<KorvaneSpatialHandle, KorvaneSpatial_delete>};
inline const Probe kLCD{createLCD, destroyAs<KorvaneLCDHandle, KorvaneLCD_delete>};
inline const Probe kDigitalOutput{
    createDigitalOutput, destroyAs<KorvaneDigitalOutputHandle, KorvaneDigitalOutput_delete>};
inline const Probe kRCServo{createRCServo, destroyAs<KorvaneRCServoHandle, KorvaneRCServo_delete>};
inline const Probe kStepper{createStepper, destroyAs<KorvaneStepperHandle, KorvaneStepper_delete>};

// A setter of a row: the call on the channel (named `ch`, of the class's
// handle type).
#define SET(Handle, call)                                                                                              \
	[](KorvaneHandle any) {                                                                                            \
		const auto ch = reinterpret_cast<Handle>(any);                                                                 \
		return call;                                                                                                   \
	}

// ---------------------------------------------------------------------------
// The rows

// A packet from the device (type byte first) and the events it raises, in
// order. A report that raises nothing is followed in its table by one that
// does: a stray event would show before the next report's.
struct Report {
	const char *name;
	// Without the length and slot header; hubport_e2e::framed puts that in front for a given slot.
	Bytes packet;
	// Compared as text, so each entry must be spelled as line() or sonarLine() would print it, for
	// example "velocity 0.5" and not "velocity 0.50".
	std::vector<std::string> events;
};

// A setter and the packets it puts on the bus (type byte first, in order);
// a refused setter answers its code and sends nothing, and so does one
// that stays on the host (no packets).
struct Setter {
	const char *name;
	// Receives the generic handle; the SET macro wraps the cast to the class's handle around the
	// call.
	std::function<KorvaneReturnCode(KorvaneHandle)> set;
	// The same type as HubPortE2E::sentSince returns, one element for each packet, so order and
	// number of packets both count in a comparison.
	std::vector<Bytes> packets;
	// The default lets the row of an accepted setter leave this out; a refused one gives its code
	// as the fourth value.
	KorvaneReturnCode result = EKORVANE_OK;
};

} // namespace hubport_motion

#endif
