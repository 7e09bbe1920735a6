// The channel-class engine, shown on the humidity sensor and digital output
// classes: create, the check order of the exported functions with their log
// lines, the class table, unknown channel definitions, the status copied
// from one channel to another, packets from a peer and property changes.
#include "class_fixture.h"

#include <string.h>

#include <atomic>

#include "bridge/channel_bridge.h"
#include "class/classengine.h"
#include "core/devices.h"

using class_test::Attached;
using class_test::ClassTest;
using class_test::LogFile;
using class_test::Waiter;

namespace {

// Exercises the channel-class engine in two ways. The first tests use the exported functions of
// real classes, on detached channels for the order of checks and on fake devices for statuses,
// peer packets and async results. Later ones hand the kc functions small class tables defined
// here, whose records hold arrays, 64-bit values, bytes and texts, on channels without a device.
// Those channels get the attached flag by hand, and a channel definition lent to one is taken away
// again before its release. Callback results that may come from another thread are gathered in
// structs guarded by a Waiter's mutex.
struct AsyncResult {
	Waiter w;
	int calls = 0;
	// Seeded with a value that is no real handle, so that a callback passing null is seen as a
	// change.
	KorvaneHandle handle = reinterpret_cast<KorvaneHandle>(1);
	KorvaneReturnCode code = EKORVANE_OK;
};

void onAsync(KorvaneHandle h, void *ctx, KorvaneReturnCode code) {
	auto *r = static_cast<AsyncResult *>(ctx);
	// The same mutex under which until evaluates its condition, so a waiting test never sees half
	// of an update.
	std::lock_guard<std::mutex> g(r->w.mu);
	r->calls++;
	r->handle = h;
	r->code = code;
	r->w.notify();
}

// Gives the handler setters a function to accept; neither use of it expects a call.
void onHumidity(KorvaneHumiditySensorHandle, void *, double) {}

TEST_F(ClassTest, ChecksComeInOrderWithTheirLogLines) {
	// Comes before the log file is opened, so it plays no part in the line counts below.
	EXPECT_EQ(KorvaneHumiditySensor_create(nullptr), EKORVANE_FAULT);
	KorvaneHumiditySensorHandle hum = nullptr;
	KorvaneDigitalOutputHandle out = nullptr;
	ASSERT_EQ(KorvaneHumiditySensor_create(&hum), EKORVANE_OK);
	ASSERT_EQ(KorvaneDigitalOutput_create(&out), EKORVANE_OK);
	LogFile log;

	struct Case {
		const char *what;
		// Lambdas without captures convert to this pointer type. Each row is handed both channels
		// and uses what it needs, which keeps the loop the same for getters, setters and handler
		// setters.
		KorvaneReturnCode (*call)(KorvaneHumiditySensorHandle hum, KorvaneDigitalOutputHandle out);
		KorvaneReturnCode code;
		const char *line; // the logged text and where it names
	} cases[] = {
	    {"null handle",
	        [](KorvaneHumiditySensorHandle, KorvaneDigitalOutputHandle) {
		        double v;
		        return KorvaneHumiditySensor_getHumidity(nullptr, &v);
	        },
	        EKORVANE_FAULT, "humiditysensor.gen.inc+"},
	    {"null result",
	        [](KorvaneHumiditySensorHandle h, KorvaneDigitalOutputHandle) {
		        return KorvaneHumiditySensor_getHumidity(h, nullptr);
	        },
	        EKORVANE_FAULT, "KorvaneHumiditySensor_getHumidity()]: NULL pointer detected"},
	    {"other class",
	        [](KorvaneHumiditySensorHandle, KorvaneDigitalOutputHandle o) {
		        double v;
		        // The logged numbers are the class of the channel passed, 6 for the digital
		        // output, and then the class the function belongs to, 15 for the humidity sensor.
		        // The setState row further down shows them the other way round.
		        return KorvaneHumiditySensor_getHumidity(o, &v);
	        },
	        EKORVANE_WRONGDEVICE, "KorvaneHumiditySensor_getHumidity()]: channel class 6 != 15"},
	    {"not attached",
	        [](KorvaneHumiditySensorHandle h, KorvaneDigitalOutputHandle) {
		        double v;
		        return KorvaneHumiditySensor_getHumidity(h, &v);
	        },
	        EKORVANE_NOTATTACHED, "KorvaneHumiditySensor_getHumidity()]: "},
	    {"setter not attached",
	        [](KorvaneHumiditySensorHandle h, KorvaneDigitalOutputHandle) {
		        return KorvaneHumiditySensor_setDataInterval(h, 500);
	        },
	        EKORVANE_NOTATTACHED, "KorvaneHumiditySensor_setDataInterval()]: "},
	    {"setter other class",
	        [](KorvaneHumiditySensorHandle h, KorvaneDigitalOutputHandle) {
		        return KorvaneDigitalOutput_setState(h, 1);
	        },
	        EKORVANE_WRONGDEVICE, "KorvaneDigitalOutput_setState()]: channel class 15 != 6"},
	    {"handler setter other class",
	        [](KorvaneHumiditySensorHandle, KorvaneDigitalOutputHandle o) {
		        return KorvaneHumiditySensor_setOnHumidityChangeHandler(o, onHumidity, nullptr);
	        },
	        EKORVANE_WRONGDEVICE, "KorvaneHumiditySensor_setOnHumidityChangeHandler()]: channel class 6 != 15"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Taken anew for each case, so one new line is demanded per refusal whatever the earlier
		// cases logged.
		const size_t before = log.count();
		EXPECT_EQ(c.call(hum, out), c.code);
		const auto lines = log.lines();
		ASSERT_EQ(lines.size(), before + 1) << "one line per failed check";
		EXPECT_NE(lines.back().find(c.line), std::string::npos) << lines.back();
		// With position 0, rfind can only match at the very start, so this is a test for the
		// prefix.
		EXPECT_EQ(lines.back().rfind("ERR [korvane22]", 0), 0u) << lines.back();
	}
	// LogFile::find gives the last matching line, or an empty text if there is none; the second
	// find then returns npos and the check fails.
	EXPECT_NE(log.find("is not attached").find("humiditysensor.gen.inc"), std::string::npos);

	// A handler may be set before the channel is attached.
	const size_t before = log.count();
	EXPECT_EQ(KorvaneHumiditySensor_setOnHumidityChangeHandler(hum, onHumidity, nullptr), EKORVANE_OK);

	// The _async forms report their checks to the callback, unlogged.
	AsyncResult r;
	// These refusals are reported before the call returns, which is why r is read without waiting.
	// A null handle yields EKORVANE_INVALIDARG here, where the plain getter above answered
	// EKORVANE_FAULT.
	KorvaneDigitalOutput_setState_async(nullptr, 1, onAsync, &r);
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.handle, nullptr);
	EXPECT_EQ(r.code, EKORVANE_INVALIDARG);
	KorvaneDigitalOutput_setState_async(hum, 1, onAsync, &r);
	EXPECT_EQ(r.code, EKORVANE_WRONGDEVICE);
	KorvaneDigitalOutput_setDutyCycle_async(out, 0.5, onAsync, &r);
	EXPECT_EQ(r.code, EKORVANE_NOTATTACHED);
	EXPECT_EQ(r.handle, &out->header);
	EXPECT_EQ(r.calls, 3);
	KorvaneDigitalOutput_setState_async(out, 1, nullptr, nullptr); // no callback: nothing reported
	// The count dates from before the handler setter, so the accepted setter and the four async
	// calls together must add no line.
	EXPECT_EQ(log.count(), before);

	EXPECT_EQ(KorvaneHumiditySensor_delete(&hum), EKORVANE_OK);
	EXPECT_EQ(hum, nullptr);
	EXPECT_EQ(KorvaneDigitalOutput_delete(&out), EKORVANE_OK);
}

TEST_F(ClassTest, EveryClassNumberHasItsDefinition) {
	// The class numbers run from 1 to 37 without a gap; the checks after the loop hold the
	// neighbours 0 and 38 to null.
	for (uint32_t c = 1; c <= 37; c++) {
		SCOPED_TRACE(c);
		const KorvaneClassDef *def = korvaneClassDef(c);
		ASSERT_NE(def, nullptr);
		EXPECT_EQ(def->cls, c);
		EXPECT_STREQ(def->name, Korv_ChannelClassName[c]);
		// A class record begins with its KorvaneChannel, as the test records further down do, so
		// none may be smaller than that.
		EXPECT_GE(def->recordSize, sizeof(KorvaneChannel));
		// A class may have no description; the version is compared only where there is one.
		if (def->desc != nullptr) {
			const KorvaneChannelAttributeDef *a =
			    getKorvaneChannelAttributesByClass(static_cast<Korvane_ChannelClass>(c));
			ASSERT_NE(a, nullptr);
			// The status version is kept in two tables. A status with a different version is
			// refused, so the two must not drift apart.
			EXPECT_EQ(def->statusVersion, a->version);
		}
		KorvaneChannelHandle ch = nullptr;
		ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, static_cast<Korvane_ChannelClass>(c)), EKORVANE_OK);
		EXPECT_EQ(ch->class_, c);
		EXPECT_EQ(ch->bridgeInput, def->bridgeInput);
		EXPECT_EQ(ch->errorHandler, def->errorHandler);
		KorvaneRelease(&ch);
	}
	EXPECT_EQ(korvaneClassDef(0), nullptr);
	EXPECT_EQ(korvaneClassDef(38), nullptr);
}

TEST_F(ClassTest, UnknownChannelDefinitionEndsTheAttachWithUnsupported) {
	KorvaneDigitalOutputHandle out = nullptr;
	ASSERT_EQ(KorvaneDigitalOutput_create(&out), EKORVANE_OK);
	const KorvaneUniqueChannelDef *humidityDef = nullptr;
	ASSERT_NE(class_test::rowOfChannelUid(203, &humidityDef), nullptr);
	out->UCD = humidityDef; // a definition the class does not list
	// This message is expected on stderr, hence the capture instead of a LogFile.
	testing::internal::CaptureStderr();
	EXPECT_EQ(out->initAfterOpen(out), EKORVANE_UNSUPPORTED);
	EXPECT_EQ(out->setDefaults(out), EKORVANE_UNSUPPORTED);
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Unsupported Channel"), std::string::npos) << err;
	// Takes the borrowed definition away, so that the delete finds the channel as it was created.
	out->UCD = nullptr;
	KorvaneDigitalOutput_delete(&out);
}

// Collects handler calls in the order they come. Both vectors are guarded by the mutex of w, also
// when a test reads them while handlers may still run.
struct Seen {
	Waiter w;
	std::vector<double> values;
	std::vector<std::string> properties;
};

void recordHumidity(KorvaneHumiditySensorHandle, void *ctx, double v) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	s->values.push_back(v);
	s->w.notify();
}

void recordProperty(KorvaneHandle, void *ctx, const char *name) {
	auto *s = static_cast<Seen *>(ctx);
	std::lock_guard<std::mutex> g(s->w.mu);
	// Stored as a std::string, so the test does not depend on how long the passed pointer stays
	// valid.
	s->properties.push_back(name);
	s->w.notify();
}

TEST_F(ClassTest, StatusCopiesEveryFieldAndRefusesAnotherVersionOrShape) {
	// Two devices with the same channel definition: only a is changed below, so whatever b shows
	// beyond its defaults came with the status.
	Attached a(203, 501);
	Attached b(203, 502);
	ASSERT_NE(a.ch, nullptr);
	ASSERT_NE(b.ch, nullptr);
	Seen seen;
	ASSERT_EQ(KorvaneHumiditySensor_setOnHumidityChangeHandler(a.ch, recordHumidity, &seen), EKORVANE_OK);
	ASSERT_EQ(a.dev->injectEvent(a.uniqueIndex, BP_HUMIDITYCHANGE, "%g", 42.5), EKORVANE_OK);
	// The trigger and interval are set only after the event has been handled, so the humidity is
	// already stored when the status is taken.
	ASSERT_TRUE(seen.w.until([&] { return seen.values.size() == 1; }));
	ASSERT_EQ(KorvaneHumiditySensor_setHumidityChangeTrigger(a.ch, 5), EKORVANE_OK);
	ASSERT_EQ(KorvaneHumiditySensor_setDataInterval(a.ch, 1000), EKORVANE_OK);

	BridgePacket *status = nullptr;
	ASSERT_EQ(a.ch->getStatus(a.ch, &status), EKORVANE_OK);
	ASSERT_NE(status, nullptr);
	EXPECT_EQ(status->packetType, static_cast<uint32_t>(BP_SETSTATUS));
	EXPECT_EQ(validateBridgePacket(status,
	              "_class_version_=%u,dataInterval=%u,minDataInterval=%u,maxDataInterval=%u,humidity=%g,"
	              "minHumidity=%g,maxHumidity=%g,humidityChangeTrigger=%g,minHumidityChangeTrigger=%g,"
	              "maxHumidityChangeTrigger=%g"),
	    EKORVANE_OK);
	// The format above names ten keys, the version and nine fields; the count shows that nothing
	// else travels along.
	EXPECT_EQ(status->entrycnt, 10);
	EXPECT_EQ(getBridgePacketEntryOffsetByName(status, "_class_version_"), 0);
	EXPECT_EQ(b.ch->setStatus(b.ch, status), EKORVANE_OK);
	destroyBridgePacket(&status);

	double v = 0;
	uint32_t u = 0;
	EXPECT_EQ(KorvaneHumiditySensor_getHumidity(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 42.5);
	EXPECT_EQ(KorvaneHumiditySensor_getHumidityChangeTrigger(b.ch, &v), EKORVANE_OK);
	EXPECT_EQ(v, 5);
	EXPECT_EQ(KorvaneHumiditySensor_getDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 1000u);
	EXPECT_EQ(KorvaneHumiditySensor_getMaxDataInterval(b.ch, &u), EKORVANE_OK);
	EXPECT_EQ(u, 60000u);

	LogFile log;
	struct Bad {
		const char *what;
		const char *fmt;
		KorvaneReturnCode code;
	} bad[] = {
	    {"another version",
	        "_class_version_=%u,dataInterval=%u,minDataInterval=%u,maxDataInterval=%u,humidity=%g,minHumidity=%g,"
	        "maxHumidity=%g,humidityChangeTrigger=%g,minHumidityChangeTrigger=%g,maxHumidityChangeTrigger=%g",
	        EKORVANE_BADVERSION},
	    {"a key of another type",
	        "_class_version_=%u,dataInterval=%u,minDataInterval=%u,maxDataInterval=%u,humidity=%s,minHumidity=%g,"
	        "maxHumidity=%g,humidityChangeTrigger=%g,minHumidityChangeTrigger=%g,maxHumidityChangeTrigger=%g",
	        EKORVANE_INVALIDPACKET},
	    {"a key missing", "_class_version_=%u,dataInterval=%u", EKORVANE_INVALIDPACKET},
	    {"no version", "dataInterval=%u", EKORVANE_INVALIDPACKET},
	};
	for (const Bad &c : bad) {
		SCOPED_TRACE(c.what);
		BridgePacket *bp = nullptr;
		// This class has status version 0, so 1 is sent only in the version case. The other rows
		// carry a matching version or none at all, and their refusal must come from the shape.
		const uint32_t version = c.code == EKORVANE_BADVERSION ? 1 : 0;
		// The arguments must match the format, so the call is picked by its shape. The test for a
		// leading d has to come before the one for a missing humidity key: the format with only
		// dataInterval lacks that key too, and would otherwise be given the version as its one
		// value. The search is case-sensitive, so minHumidity and maxHumidity do not match.
		if (strstr(c.fmt, "humidity=%s") != nullptr)
			ASSERT_EQ(
			    createBridgePacket(&bp, BP_SETSTATUS, c.fmt, version, 7u, 7u, 7u, "x", 7.0, 7.0, 7.0, 7.0, 7.0), 0);
		else if (c.fmt[0] == 'd')
			ASSERT_EQ(createBridgePacket(&bp, BP_SETSTATUS, c.fmt, 7u), 0);
		else if (strstr(c.fmt, "humidity=") == nullptr)
			ASSERT_EQ(createBridgePacket(&bp, BP_SETSTATUS, c.fmt, version, 7u), 0);
		else
			ASSERT_EQ(
			    createBridgePacket(&bp, BP_SETSTATUS, c.fmt, version, 7u, 7u, 7u, 7.0, 7.0, 7.0, 7.0, 7.0, 7.0), 0);
		EXPECT_EQ(b.ch->setStatus(b.ch, bp), c.code);
		destroyBridgePacket(&bp);
		// The numbers sent were all 7 apart from the version. In the text case dataInterval=7
		// stands ahead of the bad key, so an interval still at 1000 shows that the whole packet is
		// checked before a field is stored.
		EXPECT_EQ(KorvaneHumiditySensor_getHumidity(b.ch, &v), EKORVANE_OK);
		EXPECT_EQ(v, 42.5) << "nothing changed";
		EXPECT_EQ(KorvaneHumiditySensor_getDataInterval(b.ch, &u), EKORVANE_OK);
		EXPECT_EQ(u, 1000u);
	}
	EXPECT_NE(log.find(": bad version 1 != 0"), "");
}

TEST_F(ClassTest, PacketsFromThePeerAreCheckedAndRaiseThePropertyChange) {
	Attached a(221, 601);
	ASSERT_NE(a.ch, nullptr);
	Seen seen;
	ASSERT_EQ(Korvane_setOnPropertyChangeHandler(&a.ch->header, recordProperty, &seen), EKORVANE_OK);

	// The application's own setter raises no property change.
	ASSERT_EQ(KorvaneDigitalOutput_setDutyCycle(a.ch, 0.25), EKORVANE_OK);

	// A null property means that no property change may be raised; this holds for each refused
	// row.
	struct Case {
		const char *what;
		uint32_t type;
		const char *fmt;
		double value;
		KorvaneReturnCode code;
		const char *property;
	} cases[] = {
	    {"duty cycle", BP_SETDUTYCYCLE, "%g", 0.75, EKORVANE_OK, "DutyCycle"},
	    {"state", BP_SETSTATE, "%d", 0, EKORVANE_OK, "State"},
	    {"out of range", BP_SETDUTYCYCLE, "%g", 2.0, EKORVANE_INVALIDARG, nullptr},
	    {"a text for a number", BP_SETDUTYCYCLE, "%s", 0, EKORVANE_INVALIDPACKET, nullptr},
	    {"no entry", BP_SETSTATE, nullptr, 0, EKORVANE_INVALIDPACKET, nullptr},
	    {"an integer for a double", BP_SETDUTYCYCLE, "%d", 1, EKORVANE_INVALIDPACKET, nullptr},
	    {"not for this definition", BP_SETLEDCURRENTLIMIT, "%g", 0.01, EKORVANE_UNSUPPORTED, nullptr},
	};
	size_t expected = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		BridgePacket *bp = nullptr;
		// The argument must have the type the format reads: double for %g, a pointer for %s,
		// otherwise int, which is why the value is cast. The text is 0.5, so even a text that
		// spells a valid number has to be refused.
		if (c.fmt == nullptr)
			ASSERT_EQ(createBridgePacket(&bp, c.type, nullptr), 0);
		else if (strcmp(c.fmt, "%g") == 0)
			ASSERT_EQ(createBridgePacket(&bp, c.type, c.fmt, c.value), 0);
		else if (strcmp(c.fmt, "%s") == 0)
			ASSERT_EQ(createBridgePacket(&bp, c.type, c.fmt, "0.5"), 0);
		else
			ASSERT_EQ(createBridgePacket(&bp, c.type, c.fmt, static_cast<int>(c.value)), 0);
		// Marks the packet as one from a peer; this has to happen before it is handed in.
		bridgePacketSetIsFromNet(bp, nullptr);
		EXPECT_EQ(KorvaneChannel_bridgeInput(a.ch, bp), c.code);
		destroyBridgePacket(&bp);
		if (c.property != nullptr)
			expected++;
		std::lock_guard<std::mutex> g(seen.w.mu);
		// The handler has run by the time the bridge call returns, so there is no wait. The count
		// grows to 2 over the first two rows and stays there through the refusals.
		ASSERT_EQ(seen.properties.size(), expected);
		if (c.property != nullptr) {
			EXPECT_EQ(seen.properties.back(), c.property);
		}
	}
	// Traced through: the setter stored 0.25, the peer's packet 0.75, and the accepted state 0
	// then brought the duty cycle to 0.
	double duty = -1;
	int state = -1;
	EXPECT_EQ(KorvaneDigitalOutput_getDutyCycle(a.ch, &duty), EKORVANE_OK);
	EXPECT_EQ(duty, 0.0) << "the accepted state 0 set the duty cycle; refusals changed nothing";
	EXPECT_EQ(KorvaneDigitalOutput_getState(a.ch, &state), EKORVANE_OK);
	EXPECT_EQ(state, 0);

	// A packet type the class does not handle, past the front door.
	LogFile log;
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_HUMIDITYCHANGE, "%g", 1.0), 0);
	// Goes through the channel's own function pointer instead of KorvaneChannel_bridgeInput, so
	// the class code itself has to turn the humidity packet away.
	EXPECT_EQ(a.ch->bridgeInput(a.ch, bp), EKORVANE_UNSUPPORTED);
	destroyBridgePacket(&bp);
	EXPECT_NE(log.find(": unsupported bridge packet:0x16"), "");
	EXPECT_NE(log.find("digitaloutput.gen.inc"), "");
}

TEST_F(ClassTest, AsyncResultsComeThroughTheCallback) {
	// The setup function runs before the device attaches. Only duty cycle requests are answered
	// with an error; state requests still succeed.
	Attached a(221, 701, [](korvane_test::FakeDevice &d) { d.setResult(BP_SETDUTYCYCLE, EKORVANE_UNEXPECTED); });
	ASSERT_NE(a.ch, nullptr);
	LogFile log;
	AsyncResult r;
	KorvaneDigitalOutput_setState_async(a.ch, 1, onAsync, &r);
	// Each request is issued only after the callback of the one before was counted, so r is not
	// written while the test reads it.
	ASSERT_TRUE(r.w.until([&] { return r.calls == 1; }));
	EXPECT_EQ(r.code, EKORVANE_OK);
	EXPECT_EQ(r.handle, &a.ch->header);
	KorvaneDigitalOutput_setDutyCycle_async(a.ch, 0.5, onAsync, &r);
	ASSERT_TRUE(r.w.until([&] { return r.calls == 2; }));
	EXPECT_EQ(r.code, EKORVANE_UNEXPECTED) << "the device's answer";
	EXPECT_NE(log.find(": DEVBRIDGEINPUT() failed: 28"), "");
	KorvaneDigitalOutput_setDutyCycle_async(a.ch, 5.0, onAsync, &r);
	ASSERT_TRUE(r.w.until([&] { return r.calls == 3; }));
	// The device would have answered EKORVANE_UNEXPECTED; EKORVANE_INVALIDARG shows that the range
	// is checked before the device is asked.
	EXPECT_EQ(r.code, EKORVANE_INVALIDARG);

	// Without a callback the call waits for the request.
	KorvaneDigitalOutput_setState_async(a.ch, 0, nullptr, nullptr);
	const auto states = class_test::sent(BP_SETSTATE);
	// The 1 sent with a callback and the 0 just sent without one. The duty cycle requests have
	// another type and are not in this list.
	ASSERT_EQ(states.size(), 2u);
	EXPECT_EQ(states.back().number, 0);
	double duty = -1;
	EXPECT_EQ(KorvaneDigitalOutput_getDutyCycle(a.ch, &duty), EKORVANE_OK);
	EXPECT_EQ(duty, 0.0) << "the refused duty cycles changed nothing";
}

} // namespace

namespace {

// A record with the field kinds no class built so far has: an array, a
// 64-bit value, a text kept in the record, and a command.
struct TestRecord {
	// Has to come first: the engine works on KorvaneChannel pointers, and the test casts them back
	// to the whole record.
	KorvaneChannel phid;
	double xyz[3];
	int64_t position;
	char label[8];
	uint32_t counts[2];
	char name[6];
};

// Indexes into kTestFields, which must keep the same order; otherwise a value would be read at
// another field's offset and with its type.
enum : uint16_t { kXyz, kPosition, kLabel, kCounts, kName };

// Name, place, kind and size of each field. The size counts elements for an array and bytes for a
// text buffer, and is 0 for a single value. The two text kinds travel differently: label as eight
// raw bytes, name as a string.
const KcField kTestFields[] = {
    {"xyz", offsetof(TestRecord, xyz), KC_DBL, 3},
    {"position", offsetof(TestRecord, position), KC_I64, 0},
    {"label", offsetof(TestRecord, label), KC_CHARS, 8},
    {"counts", offsetof(TestRecord, counts), KC_U32, 2},
    {"name", offsetof(TestRecord, name), KC_TEXT, 6},
};
// Lists the field that an event's entry is stored in, here the one three-element entry into xyz.
const uint16_t kXyzEvent[] = {kXyz};
// A global, because the event's handler is a plain function that gets only the channel.
int gFired = 0;
const KcSet kTestSets[] = {{BP_SETTARGETPOSITION, kPosition, KC_CHECK_NONE, 0, 0, nullptr, "TargetPosition", "%l"}};
const KcEvent kTestEvents[] = {{BP_ACCELERATIONCHANGE, kXyzEvent, 1, "%3G", [](KorvaneChannel *) { gFired++; }, true}};
// BP_ZERO has no format, while BP_WRITETEXT is held to an integer followed by a text.
const KcCommand kTestCommands[] = {{BP_ZERO, nullptr}, {BP_WRITETEXT, "%d,%s"}};
const uint16_t kTestUids[] = {60};
// Both constants are the unknown value of their kind, so after the init these two fields read as
// unknown until something is stored. The other three fields are not listed and are filled by the
// test.
const KcInit kTestInit[] = {{kXyz, {.d = 1e300}}, {kPosition, {.l = INT64_MAX}}};
const KcUidGroup kTestGroups[] = {{kTestUids, 1, kTestInit, 2, nullptr, 0}};
// The counts beside the tables are written by hand, so a row added to a table needs its number
// raised here. The format names the version and then the five fields in table order.
const KcDesc kTestDesc = {kTestFields, 5, kTestSets, 1, kTestEvents, 1, kTestCommands, 2, kTestGroups, 1,
    "_class_version_=%u,xyz=%3G,position=%l,label=%8R,counts=%2U,name=%s"};
// The class number of a class the engine does not otherwise know of here.
const KorvaneClassDef kTestDef = {KORVCHCLASS_SPATIAL, "KorvaneSpatial", sizeof(TestRecord), 3, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, &kTestDesc};

TEST_F(ClassTest, EngineCarriesArraysTextsAnd64BitValues) {
	KorvaneChannel *a = nullptr;
	KorvaneChannel *b = nullptr;
	ASSERT_EQ(kcCreate(&kTestDef, &a), EKORVANE_OK);
	ASSERT_EQ(kcCreate(&kTestDef, &b), EKORVANE_OK);
	const KorvaneUniqueChannelDef *ucd = nullptr;
	ASSERT_NE(class_test::rowOfChannelUid(60, &ucd), nullptr);
	// The definition selects the group for uid 60, whose constants the init stores. Channel b gets
	// neither, since it only receives statuses.
	a->UCD = ucd;
	ASSERT_EQ(kcInitAfterOpen(&kTestDef, KC_SITE, a), EKORVANE_OK);
	// Set by hand because no device is behind these channels. Getters pass the attached check this
	// way, while requests to a device still answer EKORVANE_NOTATTACHED.
	KorvaneSetFlags(a, KORVANE_ATTACHED_FLAG);
	KorvaneSetFlags(b, KORVANE_ATTACHED_FLAG);

	// Unknown array: 51 at the first element, later elements left alone.
	double xyz[3] = {-1, -1, -1};
	EXPECT_EQ(kcGet(&kTestDef, KC_SITE, a, xyz, kXyz, nullptr), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(xyz[0], 1e300);
	EXPECT_EQ(xyz[1], -1);
	int64_t pos = 0;
	EXPECT_EQ(kcGet(&kTestDef, KC_SITE, a, &pos, kPosition, nullptr), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(pos, INT64_MAX);
	// Both xyz and position are unknown at this point, so the one event in the table has nothing
	// to report.
	kcFireInitialEvents(&kTestDef, a);
	EXPECT_EQ(gFired, 0) << "nothing fired for unknown values";

	// An event with too few elements is refused without harm.
	BridgePacket *bp = nullptr;
	const double two[2] = {1, 2};
	ASSERT_EQ(createBridgePacket(&bp, BP_ACCELERATIONCHANGE, "%2G", two), 0);
	EXPECT_EQ(kcBridgeInput(&kTestDef, KC_SITE, a, bp), EKORVANE_INVALIDPACKET);
	destroyBridgePacket(&bp);
	const double three[3] = {0.5, 1e300, -2};
	ASSERT_EQ(createBridgePacket(&bp, BP_ACCELERATIONCHANGE, "%3G", three), 0);
	// One unknown element does not make the packet invalid: it is stored and the event fires. The
	// count of 1 also shows that the short packet before did not fire.
	EXPECT_EQ(kcBridgeInput(&kTestDef, KC_SITE, a, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	EXPECT_EQ(gFired, 1);
	// The copy takes 0.5, then 1e300, and ends there, so the third element keeps the -1 it was
	// seeded with although the record holds -2.
	EXPECT_EQ(kcGet(&kTestDef, KC_SITE, a, xyz, kXyz, nullptr), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(xyz[0], 0.5);
	EXPECT_EQ(xyz[1], 1e300);
	EXPECT_EQ(xyz[2], -1) << "the copy stops at the first unknown element";

	// Commands are checked against their entries; a channel without a device
	// then answers that it is not attached.
	ASSERT_EQ(createBridgePacket(&bp, BP_WRITETEXT, "%s", "x"), 0);
	EXPECT_EQ(kcBridgeInput(&kTestDef, KC_SITE, a, bp), EKORVANE_INVALIDPACKET);
	destroyBridgePacket(&bp);
	ASSERT_EQ(createBridgePacket(&bp, BP_WRITETEXT, "%d,%s", 1, "x"), 0);
	EXPECT_EQ(kcBridgeInput(&kTestDef, KC_SITE, a, bp), EKORVANE_NOTATTACHED);
	destroyBridgePacket(&bp);

	// A 64-bit set value, then the status of every kind copied over.
	ASSERT_EQ(createBridgePacket(&bp, BP_SETTARGETPOSITION, "%l", static_cast<int64_t>(-5)), 0);
	EXPECT_EQ(kcBridgeInput(&kTestDef, KC_SITE, a, bp), EKORVANE_NOTATTACHED) << "the device is asked first";
	destroyBridgePacket(&bp);
	auto *ra = reinterpret_cast<TestRecord *>(a);
	// Needs more than 32 bits: cut down on the way, it would arrive as 3.
	ra->position = (int64_t(1) << 40) + 3;
	// Four bytes, so the terminator is copied too; the same goes for the three bytes of the name.
	memcpy(ra->label, "abc", 4);
	ra->counts[0] = 7;
	// The unknown value of a 32-bit field. It crosses like any other number and makes the getter
	// on b answer EKORVANE_UNKNOWNVAL after handing out the 7.
	ra->counts[1] = 0xFFFFFFFFu;
	memcpy(ra->name, "xy", 3);
	ASSERT_EQ(kcGetStatus(&kTestDef, KC_SITE, a, &bp), EKORVANE_OK);
	EXPECT_EQ(getBridgePacketUInt32ByName(bp, "_class_version_"), 3u);
	EXPECT_EQ(kcSetStatus(&kTestDef, KC_SITE, b, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	auto *rb = reinterpret_cast<TestRecord *>(b);
	EXPECT_EQ(rb->position, (int64_t(1) << 40) + 3);
	EXPECT_STREQ(rb->label, "abc");
	EXPECT_STREQ(rb->name, "xy");
	EXPECT_EQ(rb->xyz[0], 0.5);
	EXPECT_EQ(rb->xyz[1], 1e300);
	uint32_t counts[2] = {0, 0};
	EXPECT_EQ(kcGet(&kTestDef, KC_SITE, b, counts, kCounts, nullptr), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(counts[0], 7u);

	// A text from a peer that fills its buffer is cut and terminated.
	const uint8_t full[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
	ASSERT_EQ(
	    createBridgePacket(&bp, BP_SETSTATUS, "_class_version_=%u,xyz=%3G,position=%l,label=%8R,counts=%2U,name=%s", 3u,
	        three, static_cast<int64_t>(1), full, ra->counts, "longer than six"),
	    0);
	EXPECT_EQ(kcSetStatus(&kTestDef, KC_SITE, b, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	// Seven characters and the terminator fill the eight bytes of label. In the same way name
	// keeps five characters in its six bytes, which gives longe.
	EXPECT_STREQ(rb->label, "ABCDEFG");
	EXPECT_STREQ(rb->name, "longe");

	// Hand-written class code stores a checked entry into an array field.
	const uint32_t two32[2] = {4, 0xFFFFFFFFu};
	ASSERT_EQ(createBridgePacket(&bp, BP_SONARUPDATE, "%d,%2U", 9, two32), 0);
	// The last argument is the packet entry to read: entry 0 holds the 9, entry 1 the array.
	kcStoreEntry(b, &kTestDef, kCounts, bp, 1);
	destroyBridgePacket(&bp);
	// Cleared so that the values checked next must come from this getter call and not from the one
	// before.
	counts[0] = counts[1] = 0;
	EXPECT_EQ(kcGet(&kTestDef, KC_SITE, b, counts, kCounts, nullptr), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(counts[0], 4u);
	EXPECT_EQ(counts[1], 0xFFFFFFFFu);

	// The definition was only lent to the channel; it is taken away before the release, as in the
	// digital output test.
	a->UCD = nullptr;
	KorvaneRelease(&a);
	KorvaneRelease(&b);
}

// A driver that keeps readings: the reading's kind times 10 plus the index.
double tenfoldReading(KorvaneDevice *, KorvaneDeviceReading reading, int32_t index) {
	// Kind and index both go into the result, so a request for another reading or another channel
	// index gives another number.
	return static_cast<double>(reading) * 10 + index;
}

TEST_F(ClassTest, DeviceReadingsComeFromTheDriverOrAreUnknown) {
	{
		// The reading function goes in during setup, before the device attaches. The block ends
		// this device's life before the second one is made.
		Attached a(203, 5201, [](korvane_test::FakeDevice &d) { d.device()->reading = tenfoldReading; });
		ASSERT_NE(a.ch, nullptr);
		// Nothing is added to the tenfold kind, so the driver must have been asked with index 0.
		EXPECT_EQ(kcDeviceReading(a.ch, KORVANE_READING_CURRENT), KORVANE_READING_CURRENT * 10);
		EXPECT_EQ(kcDeviceReading(a.ch, KORVANE_READING_INPUTSTATE), KORVANE_READING_INPUTSTATE * 10);
	}
	// A driver that keeps none: unknown, in the form of the reading.
	Attached b(203, 5202);
	ASSERT_NE(b.ch, nullptr);
	// The unknown value depends on the reading: 2 for a state and 1e300 for a measured quantity.
	struct Case {
		KorvaneDeviceReading reading;
		double value;
	} cases[] = {
	    {KORVANE_READING_INPUTSTATE, 2},
	    {KORVANE_READING_CURRENT, 1e300},
	    {KORVANE_READING_TEMPERATURE, 1e300},
	    {KORVANE_READING_MINTEMPERATURE, 1e300},
	    {KORVANE_READING_MAXTEMPERATURE, 1e300},
	};
	for (const Case &c : cases)
		EXPECT_EQ(kcDeviceReading(b.ch, c.reading), c.value) << c.reading;
	// A channel that never attached has no device.
	KorvaneChannel *lone = nullptr;
	// Created but never opened, so it must be answered without any driver to ask.
	ASSERT_EQ(kcCreate(korvaneClassDef(KORVCHCLASS_HUMIDITYSENSOR), &lone), EKORVANE_OK);
	EXPECT_EQ(kcDeviceReading(lone, KORVANE_READING_TEMPERATURE), 1e300);
	KorvaneRelease(&lone);
}

// A caller's byte count becomes a packet's array count only when a packet
// can carry it; anything longer is refused by the packet builder, never cut
// down to a smaller count.
TEST(ClassEngine, ByteCountsAPacketCannotCarryAreRefused) {
	// The large counts are chosen for what a cut to 32 bits would make of them: 1 << 32 would
	// become 0 and (1 << 32) + 4 would become 4, both acceptable. They have to turn into -1, which
	// the packet builder refuses.
	struct Case {
		size_t count;
		int expected;
		int built;
	} cases[] = {
	    {0, 0, 0},
	    {1, 1, 0},
	    {BRIDGEPACKET_MAXDATALEN, BRIDGEPACKET_MAXDATALEN, 0},
	    {BRIDGEPACKET_MAXDATALEN + 1, -1, EKORVANE_INVALIDARG},
	    {static_cast<size_t>(1) << 32, -1, EKORVANE_INVALIDARG},
	    {(static_cast<size_t>(1) << 32) + 4, -1, EKORVANE_INVALIDARG},
	    {SIZE_MAX, -1, EKORVANE_INVALIDARG},
	};
	// As long as the largest accepted count, so a packet that gets built never reads beyond it.
	static const uint8_t bytes[BRIDGEPACKET_MAXDATALEN] = {};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "count " << c.count);
		EXPECT_EQ(kcByteCount(c.count), c.expected);
		BridgePacket *bp = nullptr;
		// The star in %*R takes the count from the argument list, which is why kcByteCount has to
		// return an int.
		EXPECT_EQ(createBridgePacket(&bp, BP_SENDPACKET, "%*R", kcByteCount(c.count), bytes), c.built);
		destroyBridgePacket(&bp);
	}
}

// The unlogged checks of hand-written operations, in their order.
TEST_F(ClassTest, QuietChecksLogNothing) {
	// A real attached digital output, needed for the one row that passes all the checks.
	Attached a(3, 7950);
	ASSERT_NE(a.ch, nullptr);
	const KorvaneClassDef *dout = korvaneClassDef(KORVCHCLASS_DIGITALOUTPUT);
	const KorvaneClassDef *gps = korvaneClassDef(KORVCHCLASS_GPS);
	KorvaneChannelHandle detached = nullptr;
	ASSERT_EQ(KorvaneDigitalOutput_create(&detached), EKORVANE_OK);
	LogFile log;
	// Counted after the log is open, so a line written by the opening itself would not matter.
	const size_t lines = log.count();
	struct Case {
		const KorvaneClassDef *def;
		KorvaneChannel *ch;
		KorvaneReturnCode code;
	} cases[] = {
	    {dout, nullptr, EKORVANE_FAULT},
	    {gps, a.ch, EKORVANE_WRONGDEVICE},
	    {dout, detached, EKORVANE_NOTATTACHED},
	    {dout, a.ch, EKORVANE_OK},
	};
	for (const Case &c : cases)
		EXPECT_EQ(kcCheckQuiet(c.def, c.ch), c.code);
	EXPECT_EQ(log.count(), lines);
	EXPECT_EQ(KorvaneDigitalOutput_delete(&detached), EKORVANE_OK);
}

} // namespace

namespace {

// A record with 64-bit fields that hand-written class code writes itself.
struct WideRecord {
	// First member again, for the same reason as in TestRecord.
	KorvaneChannel phid;
	int64_t position;
	uint64_t total;
};

// Indexes into kWideFields, in its order.
enum : uint16_t { kWidePosition, kWideTotal };

const KcField kWideFields[] = {
    {"position", offsetof(WideRecord, position), KC_I64, 0},
    {"total", offsetof(WideRecord, total), KC_U64, 0},
};
// A global for the same reason as gFired. The test sets it to 0 just before its packets are sent.
int gEnds = 0;
// An event without entries: it stores nothing and calls its handler.
const KcEvent kWideEvents[] = {{BP_TOUCHINPUTEND, nullptr, 0, nullptr, [](KorvaneChannel *) { gEnds++; }, false}};
// No settings, commands or uid groups: those tables are null with a count of 0. What remains to be
// used is the field table, the one event and the status format.
const KcDesc kWideDesc = {
    kWideFields, 2, nullptr, 0, kWideEvents, 1, nullptr, 0, nullptr, 0, "_class_version_=%u,position=%l,total=%ul"};
const KorvaneClassDef kWideDef = {KORVCHCLASS_SPATIAL, "KorvaneSpatial", sizeof(WideRecord), 1, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, &kWideDesc};

TEST_F(ClassTest, HandWrittenCodeWrites64BitFieldsAndChecksQuietly) {
	KorvaneChannel *ch = nullptr;
	KorvaneChannel *other = nullptr;
	ASSERT_EQ(kcCreate(&kWideDef, &ch), EKORVANE_OK);
	ASSERT_EQ(KorvaneHumiditySensor_create(&other), EKORVANE_OK);
	{
		LogFile log;
		const size_t before = log.count();
		EXPECT_EQ(kcCheckQuiet(&kWideDef, nullptr), EKORVANE_FAULT);
		// This channel is neither of the right class nor attached; EKORVANE_WRONGDEVICE shows that
		// the class is checked first.
		EXPECT_EQ(kcCheckQuiet(&kWideDef, other), EKORVANE_WRONGDEVICE);
		EXPECT_EQ(kcCheckQuiet(&kWideDef, ch), EKORVANE_NOTATTACHED);
		// Only the flag changes between the two checks around it, so the flag alone decides
		// between refusal and EKORVANE_OK.
		KorvaneSetFlags(ch, KORVANE_ATTACHED_FLAG);
		EXPECT_EQ(kcCheckQuiet(&kWideDef, ch), EKORVANE_OK);
		EXPECT_EQ(log.count(), before) << "no check is logged";
	}

	// Values beyond 32 bits and of either sign survive the store and load.
	const int64_t positions[] = {-(int64_t(1) << 40) - 7, INT64_MIN, INT64_MAX - 1};
	// The first value needs its sign and more than 32 bits, the second is the lowest there is.
	// INT64_MAX - 1 is the highest that still counts as known, since INT64_MAX itself means
	// unknown, as a later check shows.
	for (int64_t p : positions) {
		kcSetInt64(ch, &kWideDef, kWidePosition, p);
		EXPECT_EQ(kcGetInt64(ch, &kWideDef, kWidePosition), p);
	}
	// Above the signed range, and with low bits that a detour through double would lose: near 1 <<
	// 63 doubles lie far more than 5 apart.
	kcSetUInt64(ch, &kWideDef, kWideTotal, (uint64_t(1) << 63) + 5);
	EXPECT_EQ(kcGetUInt64(ch, &kWideDef, kWideTotal), (uint64_t(1) << 63) + 5);
	kcSetUnknown(ch, &kWideDef, kWideTotal);
	EXPECT_TRUE(kcIsUnknown(ch, &kWideDef, kWideTotal, 0));
	// Storing the largest value by hand is the same as making the field unknown: the getter
	// refuses it below.
	kcSetInt64(ch, &kWideDef, kWidePosition, INT64_MAX);
	int64_t out = 0;
	EXPECT_EQ(kcGet(&kWideDef, KC_SITE, ch, &out, kWidePosition, nullptr), EKORVANE_UNKNOWNVAL);

	// The event without entries fires whatever entries the packet carries,
	// and only for its own packet type.
	gEnds = 0;
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_TOUCHINPUTEND, nullptr), 0);
	EXPECT_EQ(kcBridgeInput(&kWideDef, KC_SITE, ch, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	ASSERT_EQ(createBridgePacket(&bp, BP_TOUCHINPUTEND, "%d", 3), 0);
	EXPECT_EQ(kcBridgeInput(&kWideDef, KC_SITE, ch, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	ASSERT_EQ(createBridgePacket(&bp, BP_TOUCHINPUTVALUECHANGE, "%g", 0.5), 0);
	// The class table lists only BP_TOUCHINPUTEND, so the touch value is unsupported here and must
	// not reach the handler.
	EXPECT_EQ(kcBridgeInput(&kWideDef, KC_SITE, ch, bp), EKORVANE_UNSUPPORTED);
	destroyBridgePacket(&bp);
	// Two of the three packets fired: the one without entries and the one with an integer nobody
	// reads.
	EXPECT_EQ(gEnds, 2);
	EXPECT_EQ(kcGetInt64(ch, &kWideDef, kWidePosition), INT64_MAX) << "no field was written";
	KorvaneRelease(&ch);
	EXPECT_EQ(KorvaneHumiditySensor_delete(&other), EKORVANE_OK);
}

// The writes a thread records are put back newest first, except a value
// written since by someone else; other threads' writes are not recorded.
TEST_F(ClassTest, RecordedWritesAreUndoneUnlessWrittenSince) {
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(kcCreate(&kWideDef, &ch), EKORVANE_OK);
	// Written before the recording starts; the undo can go back to these values, but not beyond
	// them.
	kcSetInt64(ch, &kWideDef, kWidePosition, 1);
	kcSetUInt64(ch, &kWideDef, kWideTotal, 2);

	KcWriteLog log;
	// Recording is switched on for the calling thread, not for the channel, and lasts until the
	// call with null.
	kcRecordWrites(&log);
	kcSetInt64(ch, &kWideDef, kWidePosition, 10);
	// A second write to the same field gets its own record, so the undo has to step back through
	// 10 to reach 1.
	kcSetInt64(ch, &kWideDef, kWidePosition, 11);
	kcSetUInt64(ch, &kWideDef, kWideTotal, 20);
	// Joined at once, so this write is finished while the recording is still on; it must stay out
	// of the log all the same.
	std::thread([ch] { kcSetUInt64(ch, &kWideDef, kWideTotal, 30); }).join();
	kcRecordWrites(nullptr);
	EXPECT_EQ(log.writes.size(), 3u) << "only this thread's writes are recorded";
	kcSetInt64(ch, &kWideDef, kWidePosition, 12);
	EXPECT_EQ(log.writes.size(), 3u) << "nothing is recorded once stopped";
	// Back to the last recorded value. The undo can only compare what a field holds, so the 12 in
	// between does not count as a later write.
	kcSetInt64(ch, &kWideDef, kWidePosition, 11);

	// Position holds 11 as recorded and goes to 10, then to 1. Total holds 30 where the record
	// says 20, so it is left alone.
	kcUndoWrites(&log);
	EXPECT_EQ(kcGetInt64(ch, &kWideDef, kWidePosition), 1);
	EXPECT_EQ(kcGetUInt64(ch, &kWideDef, kWideTotal), 30u) << "a value written since stays";
	EXPECT_TRUE(log.writes.empty());
	KorvaneRelease(&ch);
}

} // namespace

namespace {

// A record with bytes and texts handed out by pointer.
struct ByteTextRecord {
	KorvaneChannel phid;
	uint8_t sizes[3];
	// These two hold a pointer that getters hand out, unlike the text buffers inside TestRecord.
	KcPText name;
	KcPText sku;
};

// Indexes into kBtFields, in its order.
enum : uint16_t { kBtSizes, kBtName, kBtSku };

const KcField kBtFields[] = {
    {"sizes", offsetof(ByteTextRecord, sizes), KC_U8, 3},
    {"name", offsetof(ByteTextRecord, name), KC_PTEXT, 0},
    {"sku", offsetof(ByteTextRecord, sku), KC_PTEXT, 0},
};
const uint16_t kBtUids[] = {60};
// A zero for name means a null pointer, which reads as unknown. The single zero for sizes is
// stored in each of its three bytes.
const KcInit kBtInit[] = {{kBtSizes, {.u = 0}}, {kBtName, {.u = 0}}};
const KcUidGroup kBtGroups[] = {{kBtUids, 1, kBtInit, 2, nullptr, 0}};
// The format asks for three bytes and two texts after the version; as above, the counts must
// follow the tables.
const KcDesc kBtDesc = {
    kBtFields, 3, nullptr, 0, nullptr, 0, nullptr, 0, kBtGroups, 1, "_class_version_=%u,sizes=%3R,name=%s,sku=%s"};
const KorvaneClassDef kBtDef = {KORVCHCLASS_SPATIAL, "KorvaneSpatial", sizeof(ByteTextRecord), 1, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, &kBtDesc};

// Passing the number of bytes separately lets a test send more or fewer than the three the class
// asks for. The caller has to destroy the packet.
BridgePacket *byteTextStatus(const uint8_t *sizes, int nsizes, const char *name, const char *sku) {
	BridgePacket *bp = nullptr;
	EXPECT_EQ(createBridgePacket(
	              &bp, BP_SETSTATUS, "_class_version_=%u,sizes=%*R,name=%s,sku=%s", 1u, nsizes, sizes, name, sku),
	    0);
	return bp;
}

// Bytes travel whole (no byte is taken for a terminator) and have no
// unknown value; a text from a status is the channel's own copy, which a
// later status does not free while the channel lives.
TEST_F(ClassTest, BytesAndTextsHandedOutByPointerCrossTheStatus) {
	KorvaneChannel *a = nullptr;
	KorvaneChannel *b = nullptr;
	ASSERT_EQ(kcCreate(&kBtDef, &a), EKORVANE_OK);
	ASSERT_EQ(kcCreate(&kBtDef, &b), EKORVANE_OK);
	const KorvaneUniqueChannelDef *ucd = nullptr;
	ASSERT_NE(class_test::rowOfChannelUid(60, &ucd), nullptr);
	a->UCD = ucd;
	KorvaneSetFlags(a, KORVANE_ATTACHED_FLAG);
	KorvaneSetFlags(b, KORVANE_ATTACHED_FLAG);
	// Set before the init, so that the init visibly replaces them: the text must become null and
	// the 200 must become 0.
	kcSetTextPointer(a, &kBtDef, kBtName, "constant");
	kcSetUInt8(a, &kBtDef, kBtSizes, 2, 200);
	ASSERT_EQ(kcInitAfterOpen(&kBtDef, KC_SITE, a), EKORVANE_OK);
	EXPECT_EQ(kcGetUInt8(a, &kBtDef, kBtSizes, 2), 0) << "the constant reaches every byte";
	// Seeded with a real text, so a null afterwards can only have been written by the getter.
	const char *text = "x";
	EXPECT_EQ(kcGet(&kBtDef, KC_SITE, a, &text, kBtName, nullptr), EKORVANE_UNKNOWNVAL);
	EXPECT_EQ(text, nullptr);
	EXPECT_TRUE(kcIsUnknown(a, &kBtDef, kBtName, 0));

	// Every byte crosses, the last one included; a constant text crosses
	// as a copy, a null one as unknown.
	kcSetUInt8(a, &kBtDef, kBtSizes, 0, 7);
	// The bytes are now 7, 0 and 255. The zero in the middle must not end the array, and 255 must
	// stay a plain value although its bits are all set.
	kcSetUInt8(a, &kBtDef, kBtSizes, 2, 255);
	static const char kName[] = "loader";
	kcSetTextPointer(a, &kBtDef, kBtName, kName);
	// The pointers are compared, not the texts: setting a text pointer stores the pointer itself,
	// so the text has to outlive its use by the channel. The array is static for that reason.
	EXPECT_EQ(kcGetTextPointer(a, &kBtDef, kBtName), kName);
	BridgePacket *bp = nullptr;
	ASSERT_EQ(kcGetStatus(&kBtDef, KC_SITE, a, &bp), EKORVANE_OK);
	EXPECT_EQ(kcSetStatus(&kBtDef, KC_SITE, b, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	uint8_t sizes[3] = {1, 1, 1};
	EXPECT_EQ(kcGet(&kBtDef, KC_SITE, b, sizes, kBtSizes, nullptr), EKORVANE_OK) << "bytes are never unknown";
	EXPECT_EQ(sizes[0], 7);
	EXPECT_EQ(sizes[1], 0);
	EXPECT_EQ(sizes[2], 255);
	const char *first = nullptr;
	ASSERT_EQ(kcGet(&kBtDef, KC_SITE, b, &first, kBtName, nullptr), EKORVANE_OK);
	EXPECT_STREQ(first, "loader");
	EXPECT_NE(first, kName) << "the channel's own copy";
	// The sku of a was never set, so its null pointer crossed the status and reads as unknown on
	// b.
	EXPECT_EQ(kcGet(&kBtDef, KC_SITE, b, &text, kBtSku, nullptr), EKORVANE_UNKNOWNVAL);

	// A later status hands out another text; the pointer handed out before
	// still reads its text, and an equal text reuses its copy.
	const uint8_t more[4] = {1, 2, 3, 4};
	// Four bytes for a field of three are accepted, and the fourth is dropped. The empty sku is a
	// known text, unlike the null one before.
	bp = byteTextStatus(more, 4, "another", "");
	EXPECT_EQ(kcSetStatus(&kBtDef, KC_SITE, b, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	EXPECT_STREQ(kcGetTextPointer(b, &kBtDef, kBtName), "another");
	EXPECT_STREQ(kcGetTextPointer(b, &kBtDef, kBtSku), "");
	EXPECT_STREQ(first, "loader");
	EXPECT_EQ(kcGetUInt8(b, &kBtDef, kBtSizes, 2), 3) << "three bytes of a longer array";
	bp = byteTextStatus(more, 3, "loader", "");
	EXPECT_EQ(kcSetStatus(&kBtDef, KC_SITE, b, bp), EKORVANE_OK);
	destroyBridgePacket(&bp);
	// Compares pointers: the copy made for the first status was kept and is used again, so going
	// back to an earlier text needs no new one.
	EXPECT_EQ(kcGetTextPointer(b, &kBtDef, kBtName), first);

	// Too few bytes or a number for a text: refused, nothing changed.
	bp = byteTextStatus(more, 2, "short", "");
	// Here a count of two is too small for the field. The name in the same packet must not be
	// stored either, which the pointer check below shows.
	EXPECT_EQ(kcSetStatus(&kBtDef, KC_SITE, b, bp), EKORVANE_INVALIDPACKET);
	destroyBridgePacket(&bp);
	ASSERT_EQ(
	    createBridgePacket(&bp, BP_SETSTATUS, "_class_version_=%u,sizes=%3R,name=%d,sku=%s", 1u, more, 5, "y"), 0);
	EXPECT_EQ(kcSetStatus(&kBtDef, KC_SITE, b, bp), EKORVANE_INVALIDPACKET);
	destroyBridgePacket(&bp);
	EXPECT_EQ(kcGetTextPointer(b, &kBtDef, kBtName), first);
	EXPECT_STREQ(kcGetTextPointer(b, &kBtDef, kBtSku), "");

	// Unknown again; the copies go with the record (the leak check: this
	// record's class is not the class table's, so the test frees them).
	kcSetUnknown(b, &kBtDef, kBtName);
	EXPECT_EQ(kcGet(&kBtDef, KC_SITE, b, &text, kBtName, nullptr), EKORVANE_UNKNOWNVAL);
	kcFreeTexts(a, &kBtDef);
	kcFreeTexts(b, &kBtDef);
	// Freeing also resets the fields to null. From here on the pointers handed out earlier must
	// not be read.
	EXPECT_EQ(kcGetTextPointer(b, &kBtDef, kBtSku), nullptr);
	a->UCD = nullptr;
	KorvaneRelease(&a);
	KorvaneRelease(&b);
}

// Texts taken from statuses on one thread while another reads the handed
// out pointers: every pointer read is a whole text.
TEST_F(ClassTest, TextsHandedOutByPointerReadWhileStatusesArrive) {
	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(kcCreate(&kBtDef, &ch), EKORVANE_OK);
	// Set before the writer starts, so the getter on this thread is not refused for want of the
	// flag.
	KorvaneSetFlags(ch, KORVANE_ATTACHED_FLAG);
	const uint8_t sizes[3] = {1, 2, 3};
	// Atomic, because the writer sets it while this thread polls it without a lock.
	std::atomic<bool> done{false};
	std::thread writer([&] {
		char name[16];
		for (int i = 0; i < 200; i++) {
			// The texts run from name0 to name6, all five characters long, so the reader can judge
			// any of them by prefix and length. With seven texts over 200 rounds most statuses
			// bring back a text seen before.
			snprintf(name, sizeof name, "name%d", i % 7);
			BridgePacket *bp = byteTextStatus(sizes, 3, name, "sku");
			EXPECT_EQ(kcSetStatus(&kBtDef, KC_SITE, ch, bp), EKORVANE_OK);
			destroyBridgePacket(&bp);
		}
		done = true;
	});
	// Counted without a demand on the number: the writer may be done before this thread gets to
	// read a single text.
	int seen = 0;
	while (!done) {
		const char *t = nullptr;
		// Until the first status is stored the name is unknown and the getter refuses; the loop
		// then simply tries again.
		if (kcGet(&kBtDef, KC_SITE, ch, &t, kBtName, nullptr) == EKORVANE_OK) {
			EXPECT_EQ(strncmp(t, "name", 4), 0);
			EXPECT_EQ(strlen(t), 5u);
			seen++;
		}
	}
	writer.join();
	// The last round has i = 199, and 199 % 7 is 3.
	EXPECT_STREQ(kcGetTextPointer(ch, &kBtDef, kBtName), "name3");
	(void)seen;
	// Only after the join: freed any earlier, the texts could vanish while the writer still stores
	// statuses.
	kcFreeTexts(ch, &kBtDef);
	KorvaneRelease(&ch);
}

} // namespace
