// A channel of a local device served by this library's own device server
// and opened over 127.0.0.1 by a client of the same library: the client
// mirrors the announced device, opens its channel remotely, gets the
// channel's status, the server's events and its setters' results, and
// sees the channel detach when the device goes away. A humidity sensor on
// a hub port is served through the hub's mirror.
#include <netinet/in.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/digitaloutput.h"
#include "korvane22/enums.h"
#include "korvane22/handle.h"
#include "korvane22/humiditysensor.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "netpeer.h"
#include "support/eventually.h"
#include "support/fake_device.h"
#include "support/served_pair.h"
#include "transport/transport.h"

namespace {

using korvane_test::eventually;
using korvane_test::FakeDevice;

constexpr int kSerial = 43210;

int attachedIndex(FakeDevice &dev) {
	for (int i = 0; i < KORVANE_DEVICE_MAXCHANNELS; i++) {
		KorvaneChannel *ch = dev.attachedChannel(i);
		if (ch != nullptr) {
			KorvaneRelease(&ch);
			return i;
		}
	}
	return -1;
}

bool isAttached(KorvaneHandle h) {
	int attached = 0;
	return Korvane_getAttached(h, &attached) == EKORVANE_OK && attached != 0;
}

void countError(KorvaneHandle, void *ctx, Korvane_ErrorEventCode code, const char *) {
	if (code == EEKORVANE_OVERTEMP)
		static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
}

class ServedChannelTest : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }
	void TearDown() override {
		if (server_ != nullptr) {
			EXPECT_EQ(KorvaneNet_stopServer(&server_), 0);
		}
	}
	KorvaneServer *server_ = nullptr;
};

TEST_F(ServedChannelTest, AClientOpensADigitalOutputOfTheServerRemotely) {
	const uint32_t uid = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT);
	ASSERT_NE(uid, 0u);
	FakeDevice dev(uid, kSerial);
	// The fake device stands for a USB device while it is announced: the
	// client mirrors it from its USB definition row. It opens as the local
	// virtual device it is.
	korvane_test::setDeviceConnType(dev, KORVCONN_USB);
	ASSERT_EQ(dev.attach(), 0);

	const int port = korvane_test::freePort();
	ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port, "pw", &server_), 0);
	ASSERT_EQ(KorvaneNet_addServer("near", "127.0.0.1", port, "pw", 0), 0);
	ASSERT_TRUE(eventually([] { return korvane_test::networkMirrorCount(kSerial) == 1; }))
	    << "the device was never mirrored";
	korvane_test::setDeviceConnType(dev, KORVCONN_VIRTUAL);

	KorvaneDigitalOutputHandle out = nullptr;
	ASSERT_EQ(KorvaneDigitalOutput_create(&out), 0);
	KorvaneHandle ch = &out->header;
	std::atomic<int> errors{0};
	ASSERT_EQ(Korvane_setOnErrorHandler(ch, countError, &errors), 0);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kSerial), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 10000), 0);
	EXPECT_TRUE(isAttached(ch));

	// The server opened the channel on its device for the client.
	const int index = attachedIndex(dev);
	ASSERT_GE(index, 0);
	// The status came across: the client knows the output's state.
	int state = -1;
	EXPECT_EQ(KorvaneDigitalOutput_getState(out, &state), 0);
	EXPECT_EQ(state, 0);

	// A setter reaches the device and comes back with the device's result.
	EXPECT_EQ(KorvaneDigitalOutput_setState(out, 1), 0);
	EXPECT_TRUE(dev.waitForPackets(BP_SETSTATE, 1, 5000));
	EXPECT_EQ(KorvaneDigitalOutput_getState(out, &state), 0);
	EXPECT_EQ(state, 1);
	dev.setResult(BP_SETSTATE, EKORVANE_INVALIDARG);
	EXPECT_EQ(KorvaneDigitalOutput_setState(out, 0), EKORVANE_INVALIDARG);

	// An event of the device travels to the client.
	EXPECT_EQ(dev.injectEvent(index, BP_ERROREVENT, "%d%s", static_cast<int>(EEKORVANE_OVERTEMP), "hot"), 0);
	EXPECT_TRUE(eventually([&] { return errors.load() == 1; })) << "the event never reached the client";

	// Closing the client's channel closes the served one; opening it again
	// serves it again.
	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_TRUE(eventually([&] { return attachedIndex(dev) < 0; })) << "the served channel stayed open";
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 10000), 0);
	EXPECT_EQ(attachedIndex(dev), index);

	// The device goes away: the mirror and the client's channel detach.
	dev.detach();
	EXPECT_TRUE(eventually([] { return korvane_test::networkMirrorCount(kSerial) == 0; }));
	EXPECT_TRUE(eventually([&] { return !isAttached(ch); }));

	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneDigitalOutput_delete(&out), 0);
	EXPECT_EQ(KorvaneNet_removeServer("near"), 0);
}

// The fake devices of the tests below stand for a USB device and a
// hub-port device of the server for good: they open through the virtual
// transport they are.
class VirtualTransports {
  public:
	VirtualTransports() {
		(void)setTransportOpsForTest(KORVCONN_USB, transportOps(KORVCONN_VIRTUAL));
		(void)setTransportOpsForTest(KORVCONN_TARN, transportOps(KORVCONN_VIRTUAL));
	}
	~VirtualTransports() {
		(void)setTransportOpsForTest(KORVCONN_USB, nullptr);
		(void)setTransportOpsForTest(KORVCONN_TARN, nullptr);
	}
};

struct Humidity {
	std::atomic<int> changes{0};
	std::atomic<double> last{0};
};

void onHumidity(KorvaneHumiditySensorHandle, void *ctx, double humidity) {
	auto *h = static_cast<Humidity *>(ctx);
	h->last = humidity;
	h->changes++;
}

TEST_F(ServedChannelTest, AHumiditySensorOnAHubPortIsServedThroughTheHubsMirror) {
	constexpr int kHubSerial = 43212;
	constexpr int kPort = 2;
	VirtualTransports transports;
	FakeDevice hub(korvane_test::findRowOfClass(KORVCLASS_HUB, KORVCONN_USB), kHubSerial);
	FakeDevice sensor(korvane_test::findRowWithChannel(KORVCONN_TARN, KORVCHCLASS_HUMIDITYSENSOR), kHubSerial);
	ASSERT_NE(hub.device(), nullptr);
	ASSERT_NE(sensor.device(), nullptr);
	korvane_test::setDeviceConnType(hub, KORVCONN_USB);
	ASSERT_EQ(hub.attach(), 0);
	// The sensor sits on port 2 of the hub, in the port's slot.
	KorvaneLockDevices();
	sensor.device()->connType = KORVCONN_TARN;
	sensor.device()->deviceInfo.hubPort = kPort;
	sensor.device()->deviceInfo.uniqueIndex = kPort;
	KorvaneUnlockDevices();
	setParent(sensor.device(), hub.device());
	setChild(hub.device(), kPort, sensor.device());
	ASSERT_EQ(sensor.attach(), 0);

	const int port = korvane_test::freePort();
	ASSERT_EQ(KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port, "pw", &server_), 0);
	ASSERT_EQ(KorvaneNet_addServer("near", "127.0.0.1", port, "pw", 0), 0);
	// The hub and the port device under it.
	ASSERT_TRUE(eventually([] { return korvane_test::networkMirrorCount(kHubSerial) == 2; }))
	    << "the hub-port device was not mirrored";

	KorvaneHumiditySensorHandle hum = nullptr;
	ASSERT_EQ(KorvaneHumiditySensor_create(&hum), 0);
	KorvaneHandle ch = &hum->header;
	Humidity seen;
	ASSERT_EQ(KorvaneHumiditySensor_setOnHumidityChangeHandler(hum, onHumidity, &seen), 0);
	ASSERT_EQ(Korvane_setDeviceSerialNumber(ch, kHubSerial), 0);
	ASSERT_EQ(Korvane_setHubPort(ch, kPort), 0);
	ASSERT_EQ(Korvane_setIsRemote(ch, 1), 0);
	ASSERT_EQ(Korvane_openWaitForAttachment(ch, 10000), 0);
	const int index = attachedIndex(sensor);
	ASSERT_GE(index, 0);

	// The status came across: the limits are known on the client.
	uint32_t minInterval = 0;
	uint32_t maxInterval = 0;
	EXPECT_EQ(KorvaneHumiditySensor_getMinDataInterval(hum, &minInterval), 0);
	EXPECT_EQ(KorvaneHumiditySensor_getMaxDataInterval(hum, &maxInterval), 0);
	EXPECT_GT(maxInterval, 0u);
	EXPECT_LE(minInterval, maxInterval);
	// The channel sits on the mirror of the port device.
	KorvaneDevice *mirror = getParent(ch);
	ASSERT_NE(mirror, nullptr);
	EXPECT_TRUE(isNetworkKorvane(mirror));
	EXPECT_EQ(mirror->deviceInfo.hubPort, kPort);
	EXPECT_EQ(mirror->deviceInfo.UDD, sensor.row());
	KorvaneRelease(&mirror);

	// A setting reaches the sensor; one out of range is refused first.
	const int intervalsBefore = sensor.packetCount(BP_SETDATAINTERVAL);
	EXPECT_EQ(KorvaneHumiditySensor_setDataInterval(hum, maxInterval), 0);
	EXPECT_TRUE(sensor.waitForPackets(BP_SETDATAINTERVAL, intervalsBefore + 1, 5000));
	uint32_t interval = 0;
	EXPECT_EQ(KorvaneHumiditySensor_getDataInterval(hum, &interval), 0);
	EXPECT_EQ(interval, maxInterval);
	EXPECT_EQ(KorvaneHumiditySensor_setDataInterval(hum, maxInterval + 1), EKORVANE_INVALIDARG);

	// The sensor's reading travels to the client.
	EXPECT_EQ(sensor.injectEvent(index, BP_HUMIDITYCHANGE, "%g", 41.5), 0);
	EXPECT_TRUE(eventually([&] { return seen.changes.load() >= 1; })) << "the reading never reached the client";
	EXPECT_DOUBLE_EQ(seen.last.load(), 41.5);
	double humidity = 0;
	EXPECT_EQ(KorvaneHumiditySensor_getHumidity(hum, &humidity), 0);
	EXPECT_DOUBLE_EQ(humidity, 41.5);

	// The hub goes: its port device and the client's channel detach.
	hub.detach();
	EXPECT_TRUE(eventually([] { return korvane_test::networkMirrorCount(kHubSerial) == 0; }));
	EXPECT_TRUE(eventually([&] { return !isAttached(ch); }));
	EXPECT_EQ(Korvane_close(ch), 0);
	EXPECT_EQ(KorvaneHumiditySensor_delete(&hum), 0);
	EXPECT_EQ(KorvaneNet_removeServer("near"), 0);
}

} // namespace
