// The driver records: the generated driver table serves every definition
// row from the driver of its class, a device gets its model's row when it
// is created, a driver's reading hook is what the classes read at attach,
// and which requests a driver answers in process is a table of the driver
// record, not a test of its hooks.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <set>

#include "class/classengine.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/generic.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/devices.h"
#include "korvane22/dictionary.h"

namespace {

class DriverTest : public ::testing::Test {
  protected:
	void SetUp() override { before_ = KorvaneObjectCount(); }
	void TearDown() override { EXPECT_EQ(KorvaneObjectCount(), before_) << "objects leaked"; }
	uint32_t before_ = 0;
};

const KorvaneUniqueDeviceDef *rowOfUid(uint32_t uid) {
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++)
		if (d->uid == uid)
			return d;
	return nullptr;
}

TEST(DriverTable, EveryClassHasItsDriverNamedAfterIt) {
	EXPECT_EQ(deviceDriverOfClass(KORVCLASS_NOTHING), nullptr);
	EXPECT_EQ(deviceDriverOfClass(KORVCLASS_DICTIONARY + 1), nullptr);
	EXPECT_EQ(deviceDriverOfClass(UINT32_MAX), nullptr);
	for (uint32_t c = KORVCLASS_ACCELEROMETER; c <= KORVCLASS_DICTIONARY; c++) {
		const DeviceDriver *d = deviceDriverOfClass(c);
		ASSERT_NE(d, nullptr) << c;
		EXPECT_EQ(d->deviceClass, static_cast<Korvane_DeviceClass>(c));
		ASSERT_NE(d->name, nullptr);
		EXPECT_STREQ(d->name, Korv_ClassName[c]);
		EXPECT_GE(d->recordSize, sizeof(KorvaneDevice));
		EXPECT_NE(d->bridgeInput, nullptr);
		EXPECT_NE(d->dataInput, nullptr);
		EXPECT_NE(d->initAfterOpen, nullptr);
	}
	EXPECT_STREQ(Korv_ClassName[0], "KorvaneNone");
	EXPECT_EQ(Korv_ClassName[KORVCLASS_DICTIONARY + 1], nullptr);
	EXPECT_EQ(deviceDriverOfClass(KORVCLASS_DICTIONARY), &dictionaryDriver);
	EXPECT_EQ(deviceDriverOfClass(KORVCLASS_TARN), &tarnDriver);
}

// Each row is served by exactly the driver of its class, once; no driver
// lists a row of another class.
TEST(DriverTable, ModelTablesHoldTheRowsOfTheirClass) {
	std::set<uint32_t> listed;
	for (uint32_t c = KORVCLASS_ACCELEROMETER; c <= KORVCLASS_DICTIONARY; c++) {
		const DeviceDriver *d = deviceDriverOfClass(c);
		ASSERT_NE(d, nullptr);
		EXPECT_GT(d->modelCount, 0u) << d->name;
		for (size_t i = 0; i < d->modelCount; i++) {
			const KorvaneUniqueDeviceDef *row = rowOfUid(d->models[i].uid);
			ASSERT_NE(row, nullptr) << d->name << " uid " << d->models[i].uid;
			EXPECT_EQ(row->class_, c) << "uid " << row->uid;
			EXPECT_TRUE(listed.insert(row->uid).second) << "uid " << row->uid << " listed twice";
		}
	}
	EXPECT_EQ(listed.size(), static_cast<size_t>(KORVANE_DEVICE_DEF_COUNT));
}

TEST(DriverTable, ModelLookup) {
	const DeviceDriver *spatial = deviceDriverOfClass(KORVCLASS_SPATIAL);
	ASSERT_NE(spatial, nullptr);
	const DriverModel *m = driverModel(spatial, spatial->models[spatial->modelCount - 1].uid);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m, &spatial->models[spatial->modelCount - 1]);
	// The dictionary row is not a spatial model; no row has uid 0.
	EXPECT_EQ(driverModel(spatial, 144), nullptr);
	EXPECT_EQ(driverModel(spatial, 0), nullptr);
	EXPECT_EQ(driverModel(nullptr, 144), nullptr);
}

TEST_F(DriverTest, CreationGivesTheDeviceItsModelRow) {
	const KorvaneUniqueDeviceDef *row = rowOfUid(144);
	ASSERT_NE(row, nullptr);
	ASSERT_EQ(row->class_, static_cast<uint32_t>(KORVCLASS_DICTIONARY));
	KorvaneDevice *dev = nullptr;
	ASSERT_EQ(createKorvaneVirtualDevice(row, 100, nullptr, 1000, &dev), EKORVANE_OK);
	EXPECT_EQ(dev->driver, &dictionaryDriver);
	ASSERT_NE(dev->model, nullptr);
	EXPECT_EQ(dev->model->uid, 144u);
	EXPECT_EQ(dev->model, driverModel(&dictionaryDriver, 144));
	KorvaneRelease(&dev);

	// A row of every class gets its row of its class's driver.
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++) {
		dev = nullptr;
		ASSERT_EQ(createKorvaneVirtualDevice(d, 100, nullptr, 1, &dev), EKORVANE_OK) << d->uid;
		ASSERT_NE(dev->model, nullptr) << d->uid;
		EXPECT_EQ(dev->model->uid, d->uid);
		EXPECT_EQ(dev->driver, deviceDriverOfClass(d->class_));
		KorvaneRelease(&dev);
	}
}

// ---------------------------------------------------------------------------
// A driver of the tests' own: its record is all a new driver writes besides
// its line in tools/data/devices.txt.

struct FixtureModel {
	double scale;
};
constexpr FixtureModel kFixtureModel = {0.25};
const DriverModel kFixtureModels[] = {{9001, &kFixtureModel}};

double fixtureReading(KorvaneDevice *device, KorvaneDeviceReading reading, int32_t index) {
	const auto *model =
	    static_cast<const FixtureModel *>(device->model != nullptr ? device->model->constants : nullptr);
	const double scale = model != nullptr ? model->scale : 1.0;
	return reading == KORVANE_READING_CURRENT ? scale * (index + 1) : 1e300;
}

constexpr uint32_t kFixtureInProcess[] = {BP_DICTIONARYGET};
int gFixtureAnswers = 1;
int fixtureAnswers(const KorvaneDevice *) { return gFixtureAnswers; }

const DeviceDriver kFixtureDriver = {
    .deviceClass = KORVCLASS_LED,
    .name = "FixtureLED",
    .models = kFixtureModels,
    .modelCount = 1,
    .recordSize = sizeof(KorvaneDevice),
    .initAfterOpen = plainInitAfterOpen,
    .bridgeInput = plainBridgeInput,
    .dataInput = plainDataInput,
    .reading = fixtureReading,
    .inProcessRequests = kFixtureInProcess,
    .inProcessRequestCount = 1,
    .answersInProcess = fixtureAnswers,
};

// What a class reads at attach (kcDeviceReading) is the driver's reading
// hook, with the model's constants the device was given.
TEST_F(DriverTest, ClassesReadTheDriversReadingHook) {
	KorvaneDevice *dev = nullptr;
	ASSERT_EQ(createDriverDevice(&kFixtureDriver, &dev), EKORVANE_OK);
	EXPECT_EQ(dev->reading, fixtureReading);
	dev->model = driverModel(&kFixtureDriver, 9001);
	ASSERT_NE(dev->model, nullptr);

	KorvaneChannel *ch = nullptr;
	ASSERT_EQ(createTypedKorvaneChannelHandle(&ch, KORVCHCLASS_CURRENTINPUT), EKORVANE_OK);
	ch->index = 3;
	ch->header.parent = dev;
	EXPECT_DOUBLE_EQ(kcDeviceReading(ch, KORVANE_READING_CURRENT), 1.0);
	EXPECT_EQ(kcDeviceReading(ch, KORVANE_READING_TEMPERATURE), 1e300);

	// A plain driver keeps no readings: the classes see their unknowns.
	KorvaneDevice *plain = nullptr;
	ASSERT_EQ(createDriverDevice(deviceDriverOfClass(KORVCLASS_LED), &plain), EKORVANE_OK);
	EXPECT_EQ(plain->reading, nullptr);
	ch->header.parent = plain;
	EXPECT_EQ(kcDeviceReading(ch, KORVANE_READING_CURRENT), 1e300);
	EXPECT_EQ(kcDeviceReading(ch, KORVANE_READING_INPUTSTATE), 2.0);
	ch->header.parent = nullptr;

	KorvaneRelease(&ch);
	KorvaneRelease(&plain);
	KorvaneRelease(&dev);
}

TEST_F(DriverTest, InProcessRequestsAreATableOfTheDriver) {
	KorvaneDevice *dev = nullptr;
	ASSERT_EQ(createDriverDevice(&kFixtureDriver, &dev), EKORVANE_OK);
	EXPECT_EQ(driverAnswersInProcess(dev, BP_DICTIONARYGET), 1);
	EXPECT_EQ(driverAnswersInProcess(dev, BP_DICTIONARYSET), 0);
	gFixtureAnswers = 0;
	EXPECT_EQ(driverAnswersInProcess(dev, BP_DICTIONARYGET), 0);
	gFixtureAnswers = 1;
	EXPECT_EQ(driverAnswersInProcess(nullptr, BP_DICTIONARYGET), 0);
	KorvaneRelease(&dev);
}

// The dictionary driver answers its seven requests itself while no change
// callback is set, and nothing else; the plain drivers answer none. The
// record decides, not its hooks: a copy of the dictionary record with the
// same hooks but no table answers none.
TEST_F(DriverTest, DictionaryDriverAnswersItsRequestsInProcess) {
	const uint32_t requests[] = {BP_DICTIONARYADD, BP_DICTIONARYUPDATE, BP_DICTIONARYSET, BP_DICTIONARYREMOVE,
	    BP_DICTIONARYREMOVEALL, BP_DICTIONARYGET, BP_DICTIONARYSCAN};
	KorvaneDevice *dict = nullptr;
	ASSERT_EQ(createKorvaneVirtualDevice(rowOfUid(144), 100, nullptr, 1000, &dict), EKORVANE_OK);
	KorvaneDevice *led = nullptr;
	ASSERT_EQ(createDriverDevice(deviceDriverOfClass(KORVCLASS_LED), &led), EKORVANE_OK);
	DeviceDriver noTable = dictionaryDriver;
	noTable.inProcessRequests = nullptr;
	noTable.inProcessRequestCount = 0;
	KorvaneDevice *copy = nullptr;
	ASSERT_EQ(createDriverDevice(&noTable, &copy), EKORVANE_OK);

	for (uint32_t t : requests) {
		EXPECT_EQ(driverAnswersInProcess(dict, t), 1) << t;
		EXPECT_EQ(driverAnswersInProcess(led, t), 0) << t;
		EXPECT_EQ(driverAnswersInProcess(copy, t), 0) << t;
	}
	for (uint32_t t : {BP_OPENRESET, BP_CLOSERESET, BP_ENABLE, BP_DICTIONARYADDED, BP_DICTIONARYUPDATED})
		EXPECT_EQ(driverAnswersInProcess(dict, t), 0) << t;
	// The lock-free pre-check over the whole driver table agrees.
	for (uint32_t t : requests)
		EXPECT_EQ(anyDriverAnswersInProcess(t), 1) << t;
	const uint32_t others[] = {BP_OPENRESET, BP_SETSTATE, BP_DICTIONARYADDED, 0};
	for (uint32_t t : others)
		EXPECT_EQ(anyDriverAnswersInProcess(t), 0) << t;

	auto callback = [](int, const char *, void *, int, const char *, const char *) {};
	ASSERT_EQ(KorvaneDictionary_setOnChangeCallbackHandler(callback, nullptr), EKORVANE_OK);
	EXPECT_EQ(driverAnswersInProcess(dict, BP_DICTIONARYGET), 0);
	ASSERT_EQ(KorvaneDictionary_setOnChangeCallbackHandler(nullptr, nullptr), EKORVANE_OK);
	EXPECT_EQ(driverAnswersInProcess(dict, BP_DICTIONARYGET), 1);

	KorvaneRelease(&copy);
	KorvaneRelease(&led);
	KorvaneRelease(&dict);
}

} // namespace
