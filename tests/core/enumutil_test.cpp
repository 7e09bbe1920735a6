// Enumeration name tables, Korvane_enumString / Korvane_enumFromString and
// the supported-value checks.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/enumutil.gen.h"
#include "core/object.h"
#include "korvane22/devices.h"
#include "korvane22/enumutil.h"

using korvane::enums::CheckRule;
using korvane::enums::EnumType;
using korvane::enums::EnumValue;
using korvane::enums::SupportedCheck;

namespace {

// Folds the bytes 'A' to 'Z' only, without the locale, so UTF-8 bytes pass through as they are.
// The tests use it to find names that differ in case alone and to build the lowercase spellings
// given to the lookups. The argument must not be null.
std::string lower(const char *s) {
	std::string out(s);
	for (char &c : out)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return out;
}

// Looks the check up by its exact, case-sensitive name. An unknown name records a failure but does
// not stop the test: the first check is handed back, so failures that follow a "no check" message
// say nothing about the check that was meant.
const SupportedCheck &checkNamed(const char *name) {
	for (const SupportedCheck &c : korvane::enums::supportedChecks())
		if (std::strcmp(c.name, name) == 0)
			return c;
	ADD_FAILURE() << "no check " << name;
	return korvane::enums::supportedChecks()[0];
}

// Values worth probing: every value of every enumeration and its neighbours,
// and the extremes of a 32-bit integer.
std::set<int32_t> probeValues() {
	// Using a set lets neighbouring constants overlap freely: values 1 and 2 together add only 0,
	// 1, 2 and 3.
	std::set<int32_t> out{-1, INT32_MIN, INT32_MAX};
	for (const EnumType &t : korvane::enums::enumTypes())
		for (const EnumValue &v : t.values) {
			out.insert(v.value);
			// The neighbours expose a check that reaches one too far: for values 1 to 5 they add 0
			// and 6. The plain subtraction and addition rely on no enumeration holding an extreme
			// of the 32-bit range, where they would overflow.
			out.insert(v.value - 1);
			out.insert(v.value + 1);
		}
	return out;
}

// Asks the check about every probe value and returns the ones it accepts, so that a test can
// compare whole sets instead of single answers. A value accepted outside the probe set goes
// unnoticed.
std::set<int32_t> acceptedByUid(const SupportedCheck &c, uint32_t uid) {
	// Built on the first call and shared by all later ones, because the tests call this for every
	// check with each uid.
	static const std::set<int32_t> probes = probeValues();
	std::set<int32_t> out;
	for (int32_t v : probes)
		if (c.byUid(uid, v))
			out.insert(v);
	return out;
}

// The device row and channel definition of a uid, straight from the table.
bool findDef(uint32_t uid, const KorvaneUniqueDeviceDef **row, const KorvaneUniqueChannelDef **def) {
	// The device rows end with a row whose type is KORVANE_DEF_END; that row is not searched.
	for (const KorvaneUniqueDeviceDef *r = Korvane_Unique_Device_Def; r->type != KORVANE_DEF_END; r++)
		for (const KorvaneUniqueChannelDef &d : r->channels) {
			// A channel list may end before its array does. The break leaves the inner loop only,
			// so the search goes on with the next row. As it comes before the comparison, a search
			// for KORVANE_DEF_END itself finds nothing.
			if (d.uid == KORVANE_DEF_END)
				break;
			if (d.uid == uid) {
				*row = r;
				*def = &d;
				return true;
			}
		}
	// On failure neither output variable is written, so a caller must check the result before
	// using them.
	return false;
}

} // namespace

// The rules that hold over all tables; a typo in the data breaks one of them.
TEST(EnumTables, TableWideRules) {
	auto types = korvane::enums::enumTypes();
	// The sizes are fixed numbers on purpose: an added or dropped enumeration has to be matched
	// here and, if it has a check, in OnePerEnumerationInOrder. The name count at the end does the
	// same for single values.
	ASSERT_EQ(types.size(), 34u);
	size_t names = 0;
	// Names are collected over all enumerations, because Korvane_enumFromString gets no type and
	// must find one answer for a name. Values are collected per enumeration, since several of them
	// use the same numbers, such as 0.
	std::set<std::string> seenNames, seenTypes;
	for (const EnumType &t : types) {
		EXPECT_TRUE(seenTypes.insert(lower(t.typeName)).second) << t.typeName;
		ASSERT_FALSE(t.values.empty()) << t.typeName;
		std::set<int32_t> values;
		for (const EnumValue &v : t.values) {
			names++;
			// Korvane_enumFromString answers -1 for an unknown name, so a negative constant could
			// be mistaken for a failed lookup.
			EXPECT_GE(v.value, 0) << v.name;
			// With two names for one value, Korvane_enumString could return only one of them and
			// the other would not survive the round trip.
			EXPECT_TRUE(values.insert(v.value).second) << t.typeName << " value " << v.value << " named twice";
			EXPECT_TRUE(seenNames.insert(lower(v.name)).second) << v.name << " appears twice ignoring case";
		}
	}
	EXPECT_EQ(names, 471u);
}

// Sensor types: 0 is the plain reading; every other value is ten times the
// model number in the name plus a variant digit (0 for a model with one type,
// 1, 2, 3 in list order for a model with several).
TEST(EnumTables, SensorTypeNumbering) {
	for (const char *typeName : {"VoltageSensorType", "VoltageRatioSensorType"}) {
		const EnumType *type = nullptr;
		for (const EnumType &t : korvane::enums::enumTypes())
			if (std::strcmp(t.typeName, typeName) == 0)
				type = &t;
		ASSERT_NE(type, nullptr) << typeName;
		std::vector<std::pair<int, int32_t>> models; // (model, value) in list order
		int zeros = 0;
		for (const EnumValue &v : type->values) {
			// The plain reading has no model number to compare with, so it is only counted;
			// exactly one is expected per type.
			if (v.value == 0) {
				zeros++;
				continue;
			}
			// The model is the first run of digits in the name. For SENSOR_TYPE_QZ548_SHARP_2Y0A02
			// the conversion starts at 548 and stops at the underscore, so the later digits do not
			// matter.
			const char *digits = std::strpbrk(v.name, "0123456789");
			ASSERT_NE(digits, nullptr) << v.name;
			models.emplace_back(std::atoi(digits), v.value);
		}
		EXPECT_EQ(zeros, 1) << typeName;
		// Each turn handles one run of neighbouring entries with the same model, from i up to but
		// not including j. Entries of one model must therefore stand together in the list; a split
		// run would be numbered from the start again.
		for (size_t i = 0; i < models.size();) {
			size_t j = i;
			while (j < models.size() && models[j].first == models[i].first)
				j++;
			for (size_t k = i; k < j; k++) {
				// A run of one gets variant 0, a longer run counts from 1. The third entry of
				// model 548 has k - i = 2, so its variant is 3 and its value must be 548 * 10 + 3
				// = 5483.
				int variant = (j - i == 1) ? 0 : static_cast<int>(k - i + 1);
				EXPECT_EQ(models[k].second, models[k].first * 10 + variant) << typeName << " model " << models[k].first;
			}
			i = j;
		}
	}
}

// Every name maps to its value and back, whatever the case of the type name.
TEST(EnumString, RoundTripsEveryName) {
	for (const EnumType &t : korvane::enums::enumTypes()) {
		std::string lowType = lower(t.typeName);
		for (const EnumValue &v : t.values) {
			EXPECT_STREQ(Korvane_enumString(t.typeName, v.value), v.name);
			EXPECT_STREQ(Korvane_enumString(lowType.c_str(), v.value), v.name);
			EXPECT_EQ(Korvane_enumFromString(v.name), v.value) << v.name;
			EXPECT_EQ(Korvane_enumFromString(lower(v.name).c_str()), v.value) << v.name;
		}
	}
}

// Covers the direction from value to name, where a miss gives an empty string and not null.
TEST(EnumString, Lookups) {
	struct Case {
		const char *type;
		int32_t value;
		const char *expected;
	};
	// Unit 13 has a name, so the misspelled forms of "Unit" asked with 13 can fail only because of
	// the type name. The return-code and error-event rows pair a number without a name with one
	// that has one.
	const Case cases[] = {
	    {"voltagesensortype", 0, "SENSOR_TYPE_VOLTAGE"},
	    {"VOLTAGERATIOSENSORTYPE", 5483, "SENSOR_TYPE_QZ548_SHARP_2Y0A02"}, {"DeviceID", 107, ""},
	    {"DeviceID", 117, ""}, {"DeviceID", 47, "KORVID_QZ595__QZ598"}, {"ChannelSubclass", 0, ""},
	    {"ChannelClass", 0, "KORVCHCLASS_NOTHING"}, {"KorvaneReturnCode", 23, ""},
	    {"KorvaneReturnCode", 58, "EKORVANE_KEEPALIVE"}, {"Unit", 13, "KORVUNIT_DEGREE_CELCIUS"},
	    {"ErrorEventCode", 4097, ""}, {"ErrorEventCode", 4111, "EEKORVANE_MOTORSTALL"},
	    {"LogLevel", 6, "KORVANE_LOG_VERBOSE"}, {"LCDFont", 3, "FONT_6x10"}, {"PortMode", -1, ""},
	    {"PortMode", INT32_MIN, ""}, {"Unit ", 13, ""},              // trailing blank: no trimming
	    {" Unit", 13, ""}, {"Uni", 13, ""},                          // no prefix match
	    {"Korvane_Unit", 13, ""},                                    // the C type name is not a type name
	    {"", 0, ""}, {"NoSuchEnum", 1, ""}, {"Unit\xc3\x9f", 1, ""}, // only ASCII letters fold
	};
	for (const Case &c : cases) {
		const char *got = Korvane_enumString(c.type, c.value);
		ASSERT_NE(got, nullptr) << c.type;
		EXPECT_STREQ(got, c.expected) << "'" << c.type << "' " << c.value;
	}
	ASSERT_NE(Korvane_enumString(nullptr, 0), nullptr);
	EXPECT_STREQ(Korvane_enumString(nullptr, 0), "");
}

// Several real constants are 0, so only -1 marks a miss. EEKORVANE_OK and EKORVANE_OK differ by
// one leading letter yet give 4096 and 0, which shows that the whole name is compared.
TEST(EnumFromString, Lookups) {
	struct Case {
		const char *name;
		int32_t expected;
	};
	const Case cases[] = {
	    {"EEKORVANE_OK", 4096},
	    {"eekorvane_ok", 4096},
	    {"EKORVANE_OK", 0},
	    {"SENSOR_TYPE_VOLTAGE", 0},
	    {"SENSOR_TYPE_VOLTAGERATIO", 0},
	    {"PORT_MODE_TARN_PORT", 0},
	    {"KORVID_NOTHING", 0},
	    {"SENSOR_TYPE_QZ577_ORP", 5772},
	    {"font_6X12", 5},
	    {"KORVID_QZ592_QZ593", 45},
	    {"EKORVANE_", -1},
	    {"EKORVANE_OK ", -1},
	    {" EKORVANE_OK", -1},
	    {"EKORVANE_O", -1},
	    {"", -1},
	    {"KorvaneReturnCode", -1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(Korvane_enumFromString(c.name), c.expected) << "'" << c.name << "'";
	EXPECT_EQ(Korvane_enumFromString(nullptr), -1);
}

// There is one check per enumeration except the four without, in order.
TEST(SupportedChecks, OnePerEnumerationInOrder) {
	auto checks = korvane::enums::supportedChecks();
	ASSERT_EQ(checks.size(), 30u);
	const std::set<std::string> without{"KorvaneReturnCode", "ErrorEventCode", "LogLevel", "KorvaneServerType"};
	// Advances only for enumerations that have a check, which keeps the two lists in step while
	// the four others are skipped.
	size_t i = 0;
	for (const EnumType &t : korvane::enums::enumTypes()) {
		if (without.count(t.typeName))
			continue;
		ASSERT_LT(i, checks.size());
		// Compares addresses, not contents: a check must point at the very entry that enumTypes()
		// lists.
		EXPECT_EQ(checks[i].type, &t);
		EXPECT_EQ(std::string(checks[i].name), std::string("supported") + t.typeName);
		i++;
	}
	EXPECT_EQ(i, checks.size());
}

// Whatever a check accepts, anywhere, is a value of its enumeration; -1 and
// INT32_MAX are refused everywhere, and uids outside 1..263 accept nothing.
TEST(SupportedChecks, AcceptOnlyNamedValues) {
	for (const SupportedCheck &c : korvane::enums::supportedChecks()) {
		for (uint32_t uid = 0; uid <= KORVUCD_MAXUID + 2; uid++) {
			for (int32_t v : acceptedByUid(c, uid)) {
				// An empty string means that the value has no name in this enumeration, so
				// accepting it is an error.
				EXPECT_STRNE(Korvane_enumString(c.type->typeName, v), "")
				    << c.name << " uid " << uid << " accepts " << v;
				EXPECT_TRUE(uid >= 1 && uid <= KORVUCD_MAXUID) << c.name << " uid " << uid;
			}
			EXPECT_EQ(c.byUid(uid, -1), 0) << c.name << " uid " << uid;
			EXPECT_EQ(c.byUid(uid, INT32_MAX), 0) << c.name << " uid " << uid;
		}
		// KORVANE_DEF_END is also the uid that ends a channel list, so a lookup that compared it
		// with the end mark would wrongly find a definition.
		for (uint32_t uid : {KORVANE_DEF_END, 0xffffffffu})
			EXPECT_TRUE(acceptedByUid(c, uid).empty()) << c.name << " uid " << uid;
	}
}

// Exact accepted sets: no range in disguise, nothing leaking to neighbours.
TEST(SupportedChecks, AcceptedSets) {
	struct Case {
		const char *check;
		uint32_t uid;
		std::set<int32_t> accepted;
	};
	const std::set<int32_t> none;
	std::set<int32_t> allVoltageSensorTypes, allVoltageRatioSensorTypes;
	for (const EnumType &t : korvane::enums::enumTypes())
		for (const EnumValue &v : t.values) {
			if (std::strcmp(t.typeName, "VoltageSensorType") == 0)
				allVoltageSensorTypes.insert(v.value);
			if (std::strcmp(t.typeName, "VoltageRatioSensorType") == 0)
				allVoltageRatioSensorTypes.insert(v.value);
		}
	// Both sets are gathered from the table by type name. Fixing their sizes makes sure that a
	// renamed type cannot leave an empty set to compare with.
	ASSERT_EQ(allVoltageSensorTypes.size(), 35u);
	ASSERT_EQ(allVoltageRatioSensorTypes.size(), 49u);
	// Gaps matter as much as members. For uid 57 the forward voltages are 1, 2, 4 and 7; a test
	// for the range 1 to 7 would also let 3, 5 and 6 through, and the set comparison would fail.
	const Case cases[] = {
	    {"supportedEncoderIOMode", 177, {1, 2, 3, 4, 5}},
	    {"supportedEncoderIOMode", 178, none},
	    {"supportedPowerSupply", 171, {1, 2, 3}},
	    {"supportedPowerSupply", 174, none},
	    {"supportedInputMode", 171, none},
	    {"supportedInputMode", 173, {1, 2}},
	    {"supportedFanMode", 223, {1, 2, 3}},
	    {"supportedLEDForwardVoltage", 55, {3}},
	    {"supportedLEDForwardVoltage", 57, {1, 2, 4, 7}},
	    {"supportedLEDForwardVoltage", 206, {3, 5, 6, 8}},
	    {"supportedFilterType", 97, {1, 2}},
	    {"supportedFilterType", 173, {2}},
	    {"supportedPortMode", 244, {0, 1, 2, 3, 4}},
	    {"supportedPortMode", 248, {0, 1, 2, 3, 4}},
	    {"supportedPortMode", 246, none},
	    {"supportedLCDFont", 149, {4}},
	    {"supportedLCDFont", 205, {1, 2, 3, 4, 5}},
	    {"supportedLCDScreenSize", 149, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
	    {"supportedLCDScreenSize", 151, {7}},
	    {"supportedLCDScreenSize", 205, {13}},
	    {"supportedLCDPixelState", 205, {0, 1, 2}},
	    {"supportedLCDPixelState", 149, none},
	    {"supportedRCServoVoltage", 4, {1}},
	    {"supportedRCServoVoltage", 132, {1}},
	    {"supportedRCServoVoltage", 215, {1, 2, 3}},
	    {"supportedRFIDProtocol", 47, {1}},
	    {"supportedRFIDProtocol", 51, {1, 2, 3}},
	    {"supportedSPLRange", 226, {1, 2}},
	    {"supportedControlMode", 228, {0, 1}},
	    {"supportedRTDType", 236, {1, 2, 3, 4}},
	    {"supportedRTDType", 237, none},
	    {"supportedRTDWireSetup", 237, {1, 2, 3}},
	    {"supportedThermocoupleType", 79, {2}},
	    {"supportedThermocoupleType", 81, {1, 2, 3, 4}},
	    {"supportedThermocoupleType", 87, {1, 2, 3, 4}},
	    {"supportedVoltageRange", 159, {5, 7}},
	    {"supportedVoltageRange", 241, {4, 10}},
	    {"supportedVoltageRange", 242, {8, 9, 10, 11}},
	    {"supportedVoltageRange", 243, {1, 2, 3, 6, 11}},
	    {"supportedVoltageSensorType", 159, {0}},
	    {"supportedVoltageSensorType", 156, allVoltageSensorTypes},
	    {"supportedVoltageSensorType", 157, none},
	    {"supportedVoltageOutputRange", 12, {1}},
	    {"supportedVoltageOutputRange", 165, {1, 2}},
	    {"supportedBridgeGain", 72, {1, 4, 5, 6, 7, 8}},
	    {"supportedBridgeGain", 174, {1, 2, 7, 8}},
	    {"supportedVoltageRatioSensorType", 201, {0}},
	    {"supportedVoltageRatioSensorType", 183, allVoltageRatioSensorTypes},
	    {"supportedVoltageRatioSensorType", 156, none},
	    {"supportedMeshMode", 246, none},
	    {"supportedUnit", 207, none},
	    {"supportedEncoding", 1, none},
	    {"supportedLength", 1, none},
	    // Identity rules on an RC servo channel of KORVID_QZ501.
	    {"supportedDeviceID", 4, {0, 2}},
	    {"supportedDeviceClass", 4, {0, 16}},
	    {"supportedChannelClass", 4, {0, 22}},
	    {"supportedChannelSubclass", 4, {1}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(acceptedByUid(checkNamed(c.check), c.uid), c.accepted) << c.check << " uid " << c.uid;
}

// The four identity checks on every definition of the table: the own value
// (and 0, except for the subclass) and nothing else.
TEST(SupportedChecks, IdentityRulesFollowTheTable) {
	const SupportedCheck &devId = checkNamed("supportedDeviceID");
	const SupportedCheck &devClass = checkNamed("supportedDeviceClass");
	const SupportedCheck &chClass = checkNamed("supportedChannelClass");
	const SupportedCheck &chSub = checkNamed("supportedChannelSubclass");
	for (uint32_t uid = 1; uid <= KORVUCD_MAXUID; uid++) {
		const KorvaneUniqueDeviceDef *row;
		const KorvaneUniqueChannelDef *def;
		// The two pointers are not initialized, so the test has to stop here when a uid has no
		// definition. This also shows that the uids from 1 to the maximum have no gaps.
		ASSERT_TRUE(findDef(uid, &row, &def)) << "uid " << uid;
		auto id = static_cast<int32_t>(row->id);
		auto dc = static_cast<int32_t>(row->class_);
		auto cc = static_cast<int32_t>(def->class_);
		auto sc = static_cast<int32_t>(def->subclass);
		// When the own value is itself 0, the expected set shrinks to {0}, so such rows need no
		// special case.
		EXPECT_EQ(acceptedByUid(devId, uid), (std::set<int32_t>{0, id})) << uid;
		EXPECT_EQ(acceptedByUid(devClass, uid), (std::set<int32_t>{0, dc})) << uid;
		EXPECT_EQ(acceptedByUid(chClass, uid), (std::set<int32_t>{0, cc})) << uid;
		EXPECT_EQ(acceptedByUid(chSub, uid), (std::set<int32_t>{sc})) << uid;
		// ChannelSubclass has no name for 0, so a definition with subclass 0 would make its check
		// accept an unnamed value.
		EXPECT_NE(sc, 0) << uid;
	}
}

// The exported checks read the uid through the channel's definition; a handle
// that is not a channel, or a channel without a definition, is refused.
TEST(SupportedChecks, ExportedChecksReadTheChannel) {
	const KorvaneUniqueDeviceDef *row;
	const KorvaneUniqueChannelDef *def;
	ASSERT_TRUE(findDef(177, &row, &def));

	// A channel on the stack with just the fields the checks need. It is not set up by
	// korvane_init or registered, so it must not be released.
	KorvaneChannel ch{};
	ch.header.type = KORVTYPE_CHANNEL;
	ch.header.ops = &core_korvane_ops;
	ch.UCD = def;
	KorvaneChannelHandle h = &ch;
	for (int32_t v = 1; v <= 5; v++)
		EXPECT_EQ(supportedEncoderIOMode(h, v), 1) << v;
	EXPECT_EQ(supportedEncoderIOMode(h, 0), 0);
	EXPECT_EQ(supportedEncoderIOMode(h, 6), 0);
	EXPECT_EQ(supportedPowerSupply(h, 1), 0);
	EXPECT_EQ(supportedChannelClass(h, KORVCHCLASS_ENCODER), 1);
	EXPECT_EQ(supportedDeviceID(h, KORVID_QZ642), 1);
	EXPECT_EQ(supportedMeshMode(h, MESHMODE_ROUTER), 0);

	// Every exported check agrees with its uid form.
	for (const SupportedCheck &c : korvane::enums::supportedChecks())
		for (int32_t v : {0, 1, 2, 3, 4, 5, 6})
			EXPECT_EQ(c.byChannel(h, v), c.byUid(177, v)) << c.name << " " << v;

	ch.UCD = nullptr;
	EXPECT_EQ(supportedEncoderIOMode(h, 1), 0);
	// The definition is put back first, so that the next refusal can come only from the handle's
	// type.
	ch.UCD = def;
	ch.header.type = KORVTYPE_DEVICE; // not a channel
	EXPECT_EQ(supportedEncoderIOMode(h, 1), 0);
	EXPECT_EQ(supportedEncoderIOMode(nullptr, 1), 0);
}
