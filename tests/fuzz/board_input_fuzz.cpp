// Fuzz target for what boards send: the input reports of the USB board
// drivers and the packets of the hub-port codecs, as a broken or hostile
// board would send them. Beyond no crash, no over-read and no leak, it
// checks what comes out: no value a channel reports is infinite, not a
// number or the unknown marker, no state or count is out of its range, and
// every event a codec raises is a well-formed bridge packet. A violation
// aborts, so that libFuzzer keeps the input.
//
// Input: the first byte chooses the path. A multiple of 4: a USB board
// (the slow path: its reports cross the board's read thread and the
// dispatcher, so the codecs get the other three quarters); the second
// byte chooses its definition row, and the rest are reports, each after a
// length byte. The boards run on the scripted platform layer with every
// channel of their row open, so the real read thread, driver, dispatcher
// and channel classes handle the reports. Otherwise: a hub-port codec; the
// second byte chooses the row, and the rest are packets (packet type
// first), each after a length byte, decoded by the row's codec for each of
// the row's channels as the hub-port shell would.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/bridgepacket.h"
#include "core/channel.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/enumutil.gen.h"
#include "device/driver.h"
#include "korvane22/accelerometer.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/capacitivetouch.h"
#include "korvane22/currentinput.h"
#include "korvane22/dcmotor.h"
#include "korvane22/devices.h"
#include "korvane22/digitalinput.h"
#include "korvane22/encoder.h"
#include "korvane22/frequencycounter.h"
#include "korvane22/gps.h"
#include "korvane22/gyroscope.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/magnetometer.h"
#include "korvane22/phsensor.h"
#include "korvane22/rcservo.h"
#include "korvane22/spatial.h"
#include "korvane22/stepper.h"
#include "korvane22/temperaturesensor.h"
#include "korvane22/voltageinput.h"
#include "korvane22/voltageratioinput.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/scripted_platform.h"
#include "transport/codecs/codec.h"
#include "transport/hub.h"
#include "zul/zul_base.h"

namespace {

[[noreturn]] void fail(const char *what, double value) {
	fprintf(stderr, "board input fault: %s (%g)\n", what, value);
	abort();
}

// A reading: a finite number, and not the marker of an unknown value.
void reading(const char *what, double v) {
	if (!isfinite(v) || fabs(v) >= 1e299)
		fail(what, v);
}

void readings(const char *what, const double v[3]) {
	for (int j = 0; j < 3; j++)
		reading(what, v[j]);
}

void within(const char *what, double v, double low, double high) {
	reading(what, v);
	if (v < low || v > high)
		fail(what, v);
}

bool knownErrorCode(int64_t code) {
	for (const korvane::enums::EnumType &t : korvane::enums::enumTypes())
		if (std::string_view(t.cName) == "Korvane_ErrorEventCode") {
			for (const korvane::enums::EnumValue &v : t.values)
				if (v.value == code)
					return true;
			return false;
		}
	return false;
}

void onError(KorvaneHandle, void *, Korvane_ErrorEventCode code, const char *text) {
	if (!knownErrorCode(code))
		fail("an error event of an unknown code", code);
	if (text == nullptr)
		fail("an error event without a text", code);
}

// The value handlers of a channel's class, each checking its values.
void installHandlers(KorvaneChannel *ch) {
	void *const h = ch;
	switch (ch->class_) {
	case KORVCHCLASS_ACCELEROMETER:
		KorvaneAccelerometer_setOnAccelerationChangeHandler(
		    static_cast<KorvaneAccelerometerHandle>(h),
		    [](KorvaneAccelerometerHandle, void *, const double a[3], double t) {
			    readings("acceleration", a);
			    reading("acceleration timestamp", t);
		    },
		    nullptr);
		break;
	case KORVCHCLASS_CURRENTINPUT:
		KorvaneCurrentInput_setOnCurrentChangeHandler(
		    static_cast<KorvaneCurrentInputHandle>(h),
		    [](KorvaneCurrentInputHandle, void *, double v) { reading("current", v); }, nullptr);
		break;
	case KORVCHCLASS_DCMOTOR:
		KorvaneDCMotor_setOnVelocityUpdateHandler(
		    static_cast<KorvaneDCMotorHandle>(h),
		    [](KorvaneDCMotorHandle, void *, double v) { within("motor velocity", v, -1, 1); }, nullptr);
		KorvaneDCMotor_setOnBackEMFChangeHandler(
		    static_cast<KorvaneDCMotorHandle>(h),
		    [](KorvaneDCMotorHandle, void *, double v) { reading("back EMF", v); }, nullptr);
		break;
	case KORVCHCLASS_DIGITALINPUT:
		KorvaneDigitalInput_setOnStateChangeHandler(
		    static_cast<KorvaneDigitalInputHandle>(h),
		    [](KorvaneDigitalInputHandle, void *, int s) { within("input state", s, 0, 1); }, nullptr);
		break;
	case KORVCHCLASS_ENCODER:
		KorvaneEncoder_setOnPositionChangeHandler(
		    static_cast<KorvaneEncoderHandle>(h),
		    [](KorvaneEncoderHandle, void *, int32_t change, double t, int32_t) {
			    within("position change", change, -INT32_MAX, INT32_MAX);
			    within("position time change", t, 0, 1e12);
		    },
		    nullptr);
		break;
	case KORVCHCLASS_FREQUENCYCOUNTER:
		KorvaneFrequencyCounter_setOnCountChangeHandler(
		    static_cast<KorvaneFrequencyCounterHandle>(h),
		    [](KorvaneFrequencyCounterHandle, void *, uint64_t, double t) { within("count time change", t, 0, 1e12); },
		    nullptr);
		KorvaneFrequencyCounter_setOnFrequencyChangeHandler(
		    static_cast<KorvaneFrequencyCounterHandle>(h),
		    [](KorvaneFrequencyCounterHandle, void *, double f) { within("frequency", f, 0, 1e12); }, nullptr);
		break;
	case KORVCHCLASS_GPS:
		KorvaneGPS_setOnPositionChangeHandler(
		    static_cast<KorvaneGPSHandle>(h),
		    [](KorvaneGPSHandle, void *, double lat, double lon, double alt) {
			    reading("latitude", lat);
			    reading("longitude", lon);
			    reading("altitude", alt);
		    },
		    nullptr);
		KorvaneGPS_setOnHeadingChangeHandler(
		    static_cast<KorvaneGPSHandle>(h),
		    [](KorvaneGPSHandle, void *, double heading, double velocity) {
			    reading("heading", heading);
			    reading("velocity", velocity);
		    },
		    nullptr);
		KorvaneGPS_setOnPositionFixStateChangeHandler(
		    static_cast<KorvaneGPSHandle>(h),
		    [](KorvaneGPSHandle, void *, int state) { within("fix state", state, 0, 1); }, nullptr);
		break;
	case KORVCHCLASS_GYROSCOPE:
		KorvaneGyroscope_setOnAngularRateUpdateHandler(
		    static_cast<KorvaneGyroscopeHandle>(h),
		    [](KorvaneGyroscopeHandle, void *, const double g[3], double t) {
			    readings("angular rate", g);
			    reading("angular rate timestamp", t);
		    },
		    nullptr);
		break;
	case KORVCHCLASS_CAPACITIVETOUCH:
		KorvaneCapacitiveTouch_setOnTouchHandler(
		    static_cast<KorvaneCapacitiveTouchHandle>(h),
		    [](KorvaneCapacitiveTouchHandle, void *, double v) { within("touch value", v, 0, 1); }, nullptr);
		break;
	case KORVCHCLASS_MAGNETOMETER:
		KorvaneMagnetometer_setOnMagneticFieldChangeHandler(
		    static_cast<KorvaneMagnetometerHandle>(h),
		    [](KorvaneMagnetometerHandle, void *, const double m[3], double t) {
			    readings("magnetic field", m);
			    reading("magnetic field timestamp", t);
		    },
		    nullptr);
		break;
	case KORVCHCLASS_RCSERVO:
		KorvaneRCServo_setOnPositionChangeHandler(
		    static_cast<KorvaneRCServoHandle>(h),
		    [](KorvaneRCServoHandle, void *, double v) { reading("servo position", v); }, nullptr);
		KorvaneRCServo_setOnVelocityChangeHandler(
		    static_cast<KorvaneRCServoHandle>(h),
		    [](KorvaneRCServoHandle, void *, double v) { reading("servo velocity", v); }, nullptr);
		KorvaneRCServo_setOnTargetPositionReachedHandler(
		    static_cast<KorvaneRCServoHandle>(h),
		    [](KorvaneRCServoHandle, void *, double v) { reading("servo position reached", v); }, nullptr);
		break;
	case KORVCHCLASS_SPATIAL:
		KorvaneSpatial_setOnSpatialDataHandler(
		    static_cast<KorvaneSpatialHandle>(h),
		    [](KorvaneSpatialHandle, void *, const double a[3], const double g[3], const double m[3], double t) {
			    // An axis the board does not measure reads the unknown marker.
			    for (const double *v : {a, g, m})
				    for (int j = 0; j < 3; j++)
					    if (v[j] != 1e300)
						    reading("spatial data", v[j]);
			    reading("spatial timestamp", t);
		    },
		    nullptr);
		break;
	case KORVCHCLASS_STEPPER:
		KorvaneStepper_setOnPositionChangeHandler(
		    static_cast<KorvaneStepperHandle>(h),
		    [](KorvaneStepperHandle, void *, double v) { reading("stepper position", v); }, nullptr);
		KorvaneStepper_setOnVelocityChangeHandler(
		    static_cast<KorvaneStepperHandle>(h),
		    [](KorvaneStepperHandle, void *, double v) { reading("stepper velocity", v); }, nullptr);
		break;
	case KORVCHCLASS_TEMPERATURESENSOR:
		KorvaneTemperatureSensor_setOnTemperatureChangeHandler(
		    static_cast<KorvaneTemperatureSensorHandle>(h),
		    [](KorvaneTemperatureSensorHandle, void *, double v) { reading("temperature", v); }, nullptr);
		break;
	case KORVCHCLASS_VOLTAGEINPUT:
		KorvaneVoltageInput_setOnVoltageChangeHandler(
		    static_cast<KorvaneVoltageInputHandle>(h),
		    [](KorvaneVoltageInputHandle, void *, double v) { reading("voltage", v); }, nullptr);
		break;
	case KORVCHCLASS_VOLTAGERATIOINPUT:
		KorvaneVoltageRatioInput_setOnVoltageRatioChangeHandler(
		    static_cast<KorvaneVoltageRatioInputHandle>(h),
		    [](KorvaneVoltageRatioInputHandle, void *, double v) { within("voltage ratio", v, -1, 1); }, nullptr);
		break;
	case KORVCHCLASS_PHSENSOR:
		KorvanePHSensor_setOnPHChangeHandler(
		    static_cast<KorvanePHSensorHandle>(h),
		    [](KorvanePHSensorHandle, void *, double v) { within("pH", v, 0, 14); }, nullptr);
		break;
	default:
		break;
	}
}

// The rows of a kind, in table order.
std::vector<const KorvaneUniqueDeviceDef *> rowsOf(bool hubPort) {
	std::vector<const KorvaneUniqueDeviceDef *> rows;
	for (int i = 0; i < KORVANE_DEVICE_DEF_COUNT; i++) {
		const KorvaneUniqueDeviceDef *row = &Korvane_Unique_Device_Def[i];
		if (hubPort ? row->type != KORVCONN_TARN : row->type != KORVCONN_USB)
			continue;
		// USB boards that carry other devices, or whose reports no driver of
		// its own reads, are fuzzed elsewhere (the hub and mesh simulators,
		// the raw-packet tests).
		if (!hubPort && (row->class_ == KORVCLASS_HUB || row->class_ == KORVCLASS_MESHDONGLE ||
		                    row->class_ == KORVCLASS_GENERIC || row->class_ == KORVCLASS_FIRMWAREUPGRADE))
			continue;
		rows.push_back(row);
	}
	return rows;
}

// The channels of a row by unique index: definition and channel index.
struct ChannelSlot {
	const KorvaneUniqueChannelDef *def;
	int index;
};

std::vector<ChannelSlot> slotsOf(const KorvaneUniqueDeviceDef *row) {
	std::vector<ChannelSlot> slots;
	for (int u = 0;; u++) {
		int index = 0;
		const KorvaneUniqueChannelDef *ucd = nullptr;
		if (getUniqueChannelDef(row, KORVCHCLASS_NOTHING, u, &index, &ucd) != EKORVANE_OK)
			break;
		slots.push_back({ucd, index});
	}
	return slots;
}

// --- USB boards

korvane_test::ScriptedPlatform *platform;
std::vector<const KorvaneUniqueDeviceDef *> usbRows;

// The board of each row, with its channels that opened.
struct Board {
	korvane_test::ScriptedId id;
	std::vector<KorvaneChannel *> channels;
};
std::map<uint32_t, Board> boards;

// The factory calibration a spatial board sends when the open asks for it
// (its first byte names it for every family that has one).
std::vector<uint8_t> spatialCalibration() {
	std::vector<uint8_t> b(64, 0);
	b[0] = 0x80;
	for (int g = 0; g < 6; g++) {
		uint8_t *p = &b[7 * g + 1];
		p[0] = 0x80;
		p[1] = 0x08;
		p[5] = 0x80;
		p[6] = 0x80;
	}
	for (int k = 0; k < 3; k++)
		b[51 + 4 * k] = 0x0F;
	return b;
}

int serialOf(const KorvaneUniqueDeviceDef *row) { return 70000 + static_cast<int>(row->uid); }

bool attached(KorvaneChannel *ch) {
	int yes = 0;
	return Korvane_getAttached(&ch->header, &yes) == EKORVANE_OK && yes != 0;
}

// Plugs a board of every row and opens all their channels at once (an
// open waits for its board's first reports); the rows of boards with no
// channel open, whose reports nothing would read, are left out.
void openBoards() {
	for (const KorvaneUniqueDeviceDef *row : usbRows) {
		korvane_test::ScriptedDeviceSpec spec = korvane_test::ScriptedDeviceSpec::fromRow(row->uid, serialOf(row));
		spec.inputReportLength = 64;
		spec.outputReportLength = 64;
		Board &board = boards[row->uid];
		board.id = platform->plug(spec, false);
		if (row->class_ == KORVCLASS_SPATIAL)
			platform->setResponder(board.id, [](korvane_test::ScriptedId who, const std::vector<uint8_t> &r) {
				if (!r.empty() && r[0] == 0x01)
					platform->pushReport(who, spatialCalibration());
			});
	}
	platform->scan();
	std::vector<KorvaneChannel *> opening;
	for (const KorvaneUniqueDeviceDef *row : usbRows)
		for (const ChannelSlot &slot : slotsOf(row)) {
			KorvaneChannel *ch = nullptr;
			if (createTypedKorvaneChannelHandle(&ch, static_cast<Korvane_ChannelClass>(slot.def->class_)) !=
			    EKORVANE_OK)
				continue;
			ch->openInfo->serialNumber = serialOf(row);
			ch->openInfo->channel = slot.index;
			Korvane_setOnErrorHandler(&ch->header, onError, nullptr);
			installHandlers(ch);
			if (Korvane_open(&ch->header) == EKORVANE_OK) {
				opening.push_back(ch);
			} else {
				KorvaneHandle handle = &ch->header;
				Korvane_delete(&handle);
			}
		}
	// Channels that did not attach in time are left out below.
	(void)korvane_test::eventually(
	    [&] {
		    for (KorvaneChannel *ch : opening)
			    if (!attached(ch))
				    return false;
		    return true;
	    },
	    std::chrono::seconds(90));
	size_t channels = 0;
	for (KorvaneChannel *ch : opening) {
		if (!attached(ch)) {
			KorvaneHandle handle = &ch->header;
			Korvane_delete(&handle);
			continue;
		}
		boards[static_cast<uint32_t>(ch->openInfo->serialNumber - 70000)].channels.push_back(ch);
		channels++;
	}
	std::vector<const KorvaneUniqueDeviceDef *> open;
	for (const KorvaneUniqueDeviceDef *row : usbRows) {
		const Board &board = boards[row->uid];
		if (board.channels.empty())
			fprintf(stderr, "board input: no channel of row %u opens\n", row->uid);
		else if (!platform->waitIdle(board.id, 1000))
			fprintf(stderr, "board input: the boards of row %u send no reports\n", row->uid);
		else
			open.push_back(row);
	}
	fprintf(stderr, "board input: %zu of %zu USB rows open, %zu channels\n", open.size(), usbRows.size(), channels);
	usbRows = open;
}

// At exit, before the statics of the layer and the library go: the
// channels close and the boards are unplugged, so that no thread of the
// library still reads from them.
void closeBoards() {
	for (auto &entry : boards)
		for (KorvaneChannel *ch : entry.second.channels) {
			KorvaneHandle handle = &ch->header;
			Korvane_delete(&handle);
		}
	boards.clear();
	delete platform;
	platform = nullptr;
}

void fuzzBoard(const uint8_t *data, size_t size) {
	if (size < 1 || usbRows.empty())
		return;
	const KorvaneUniqueDeviceDef *row = usbRows[data[0] % usbRows.size()];
	Board &board = boards[row->uid];
	for (size_t at = 1; at < size;) {
		const size_t length = data[at] % 65;
		at++;
		const size_t n = length < size - at ? length : size - at;
		platform->pushReport(board.id, std::vector<uint8_t>(data + at, data + at + n));
		at += n;
	}
	if (!platform->waitIdle(board.id, 10000)) {
		fprintf(stderr, "board input: row %u open %d attached %d\n", row->uid, platform->isOpen(board.id),
		    platform->attached(board.id));
		fail("the board's reports were not handled in 10 s: its read thread stopped", row->uid);
	}
	// The events of these reports reach their handlers before the next
	// input's reports, so that a violation stays with its input.
	// The dispatchers usually take them within microseconds, so the queues
	// are polled without sleeping, for at most a second.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
	for (KorvaneChannel *ch : board.channels)
		while ((dispatchQueueCount(ch, 0) != 0 || dispatchQueueCount(ch, 1) != 0) &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::yield();
}

// --- Hub-port codecs

std::vector<const KorvaneUniqueDeviceDef *> hubPortRows;

// A bridge packet a codec raised: an event type, entries of known types
// whose arrays and texts are there, no number that is infinite or not a
// number, and for an error event a known code and a text.
void checkEvent(const BridgePacket *bp) {
	if (bp == nullptr)
		fail("a null event", 0);
	if (bp->packetType == 0 || bp->packetType >= BRIDGEPACKET_TYPE_COUNT)
		fail("an event of an unknown packet type", bp->packetType);
	if (bp->entrycnt > BRIDGEPACKET_MAXENTRIES)
		fail("an event of too many entries", bp->entrycnt);
	for (int i = 0; i < bp->entrycnt; i++) {
		const BridgePacketEntry &e = bp->entry[i];
		if (e.type == BPE_NONE || e.type > BPE_MAXTYPE)
			fail("an entry of an unknown type", e.type);
		if (e.type == BPE_FLT || e.type == BPE_DBL) {
			if (!isfinite(e.value.dbl))
				fail("an event value that is not finite", e.value.dbl);
		} else if (e.type == BPE_STR || e.type == BPE_JSON) {
			if (e.value.str == nullptr)
				fail("an entry without its text", i);
		} else if (bridgePacketArrayElementSize(e.type) != 0) {
			if (static_cast<size_t>(e.cnt) * bridgePacketArrayElementSize(e.type) != e.len ||
			    (e.len != 0 && e.value.arr == nullptr))
				fail("an array entry whose count and length differ", i);
			if (e.type == BPE_DBLARRAY)
				for (int k = 0; k < e.cnt; k++)
					if (!isfinite(e.value.dbla[k]))
						fail("an event array value that is not finite", e.value.dbla[k]);
		}
	}
	if (bp->packetType == BP_ERROREVENT) {
		if (bp->entrycnt < 2 || bp->entry[0].type != BPE_I32 || bp->entry[1].type != BPE_STR)
			fail("an error event not of a code and a text", bp->entrycnt);
		if (!knownErrorCode(bp->entry[0].value.i64))
			fail("an error event of an unknown code", static_cast<double>(bp->entry[0].value.i64));
	}
}

// What the codec sees of the row's channel in a slot.
HubPortCodecChannel codecChannel(const KorvaneUniqueDeviceDef *row, const ChannelSlot &slot, int unique) {
	const DriverModel *model = driverModel(deviceDriverOfClass(row->class_), row->uid);
	HubPortCodecChannel channel;
	memset(&channel, 0, sizeof channel);
	channel.channelUid = slot.def->uid;
	channel.index = slot.index;
	channel.uniqueIndex = unique;
	channel.deviceUid = row->uid;
	channel.version = static_cast<int32_t>(row->versionLow);
	channel.model = model != nullptr ? model->constants : nullptr;
	channel.sound.lastDB = 1e300;
	channel.last.brakingStrength = 1e300;
	channel.last.isMoving = 2;
	return channel;
}

// Each packet goes to the codec for every channel of the row in turn.
void fuzzCodec(const uint8_t *data, size_t size) {
	if (size < 1 || hubPortRows.empty())
		return;
	const KorvaneUniqueDeviceDef *row = hubPortRows[data[0] % hubPortRows.size()];
	const std::vector<ChannelSlot> slots = slotsOf(row);
	const HubPortCodec *codec = getTARNIO(row->uid);
	for (size_t at = 1; at < size;) {
		const size_t length = data[at] % 50;
		at++;
		const size_t n = length < size - at ? length : size - at;
		for (size_t u = 0; u < slots.size() && n > 0; u++) {
			const HubPortCodecChannel channel = codecChannel(row, slots[u], static_cast<int>(u));
			HubPortEvents events;
			memset(&events, 0, sizeof events);
			(void)codec->decode(&channel, data + at, n, &events);
			if (events.count > HUBPORT_MAX_EVENTS)
				fail("more events than the record holds", static_cast<double>(events.count));
			for (size_t i = 0; i < events.count; i++)
				checkEvent(events.packet[i]);
			hubPortEventsClear(&events);
		}
		at += n;
	}
}

} // namespace

// The scripted platform finds a row by its uid through the fakes' lookup,
// which reports through GoogleTest; this program has the row's position
// instead (a row's uid is its position plus one).
const KorvaneUniqueDeviceDef *korvane_test::findRowByUid(uint32_t uid) {
	return uid >= 1 && uid <= KORVANE_DEVICE_DEF_COUNT ? &Korvane_Unique_Device_Def[uid - 1] : nullptr;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	if (zul_global_iop_id_lock == nullptr)
		zul_init();
	usbRows = rowsOf(false);
	hubPortRows = rowsOf(true);
	platform = new korvane_test::ScriptedPlatform();
	openBoards();
	atexit(closeBoards);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size < 1)
		return 0;
	if (data[0] % 4 == 0)
		fuzzBoard(data + 1, size - 1);
	else
		fuzzCodec(data + 1, size - 1);
	return 0;
}
