// A client's mirrors of a server's hub and the hub-port devices announced
// under it: the announcements are fed to the client's handlers as they
// come off a server connection. The devices take the hub's serial number
// and their slot and port; a slot announced again replaces its device; the
// server's values are range-checked; a hub that goes detaches its ports
// first; the connection's end detaches everything it mirrored.
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "core/object.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "support/fake_device.h"
#include "support/scripted_peer.h"
#include "zul/zul_notice.h"

namespace {

constexpr int kHubSerial = 52011;
constexpr uint64_t kHubId = 7000;

const KorvaneUniqueDeviceDef *usbHubRow() {
	const uint32_t uid = korvane_test::findRowOfClass(KORVCLASS_HUB, KORVCONN_USB);
	return uid != 0 ? &Korvane_Unique_Device_Def[uid - 1] : nullptr;
}

std::string attachJson(const char *type, uint64_t korv, uint64_t parent, const KorvaneUniqueDeviceDef *row, int version,
    int serial, int index, int tarnId, int hubPort) {
	return std::string("{\"type\":\"") + type + "\",\"korv\":" + std::to_string(korv) +
	       ",\"parent\":" + std::to_string(parent) + ",\"vendorID\":" + std::to_string(row ? row->vendorID : 0) +
	       ",\"productID\":" + std::to_string(row ? row->productID : 0) +
	       ",\"interfaceNum\":" + std::to_string(row ? row->interfaceNum : 0) +
	       ",\"version\":" + std::to_string(version) + ",\"serialNumber\":" + std::to_string(serial) +
	       ",\"label\":\"bench\",\"index\":" + std::to_string(index) +
	       ",\"deviceID\":0,\"tarnID\":" + std::to_string(tarnId) + ",\"hubPort\":" + std::to_string(hubPort) +
	       ",\"isHubPort\":0,\"name\":\"x\",\"desc\":\"d\",\"fwstr\":\"\"}";
}

std::string tarnJson(uint64_t korv, uint64_t parent, int index, int tarnId, int hubPort, int version = 100) {
	return attachJson("TARN", korv, parent, nullptr, version, 0, index, tarnId, hubPort);
}

class HubMirror : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }
	void SetUp() override {
		nc = peer.connectNetConn(NETCONNTYPE_CLIENT);
		nc->ppmajor = 2;
		nc->ppminor = 1;
		hubRow = usbHubRow();
		ASSERT_NE(hubRow, nullptr);
		ASSERT_EQ(deliver(SMSG_DEVICE_ATTACH,
		              attachJson("USB", kHubId, 0, hubRow, static_cast<int>(hubRow->versionLow), kHubSerial, 0, 0, 0)),
		    0);
		ASSERT_EQ(getNetworkDevice(nc, kHubId, &hub), 0);
	}
	void TearDown() override {
		if (hub != nullptr)
			KorvaneRelease(&hub);
		korvane_test::closeNetConn(&nc);
		EXPECT_EQ(mirrors(), 0) << "the connection's end left mirrors attached";
	}

	// Runs one device message through the client's handler; its code.
	int deliver(uint8_t subtype, const std::string &payload, std::string *notice = nullptr) {
		std::unique_ptr<NetRequest> m(new NetRequest());
		m->nr_magic = NR_MAGIC;
		m->nr_flags = NR_EVENT;
		m->nr_type = MSG_DEVICE;
		m->nr_stype = subtype;
		m->nr_len = static_cast<uint32_t>(payload.size());
		payload.copy(m->nr_data, payload.size());
		zul_iop *iop = zul_iop_alloc();
		const int res =
		    subtype == SMSG_DEVICE_ATTACH ? handleDeviceAttach(iop, nc, m.get()) : handleDeviceDetach(iop, nc, m.get());
		if (notice != nullptr) {
			notice->clear();
			zul_iop_walknotices(
			    iop,
			    [](zul_notice *n, void *ctx, int depth) {
				    auto *t = static_cast<std::string *>(ctx);
				    if (depth == 0 && t->empty())
					    *t = zul_notice_get_message(n);
			    },
			    notice, 0);
		}
		zul_iop_release(&iop);
		return res;
	}

	// Mirrors of this connection in the registry.
	int mirrors() {
		int count = 0;
		KorvaneLockDevices();
		KorvaneDevice *device;
		FOREACH_DEVICE(device) {
			if (isNetworkKorvane(device) && device->deviceInfo.serialNumber == kHubSerial)
				count++;
		}
		KorvaneUnlockDevices();
		return count;
	}

	KorvaneDevice *mirror(uint64_t korv) {
		KorvaneDevice *d = nullptr;
		return getNetworkDevice(nc, korv, &d) == 0 ? d : nullptr;
	}

	korvane_test::ScriptedPeer peer;
	KorvaneNetConn *nc = nullptr;
	const KorvaneUniqueDeviceDef *hubRow = nullptr;
	KorvaneDevice *hub = nullptr;
};

TEST_F(HubMirror, HubPortDevicesTakeTheHubsSerialTheirSlotAndPort) {
	// A smart device on port 2 and a voltage-input port mode of port 1.
	ASSERT_EQ(deliver(SMSG_DEVICE_ATTACH, tarnJson(7001, kHubId, 2, 0x01d, 2)), 0);
	const int modeSlot = 6 + 2 * 6 + 1;
	ASSERT_EQ(deliver(SMSG_DEVICE_ATTACH, tarnJson(7002, kHubId, modeSlot, 3, 1)), 0);

	KorvaneDevice *dev = mirror(7001);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->deviceInfo.serialNumber, kHubSerial);
	EXPECT_EQ(dev->deviceInfo.uniqueIndex, 2);
	EXPECT_EQ(dev->deviceInfo.hubPort, 2);
	EXPECT_EQ(dev->deviceInfo.isHubPort, 0);
	EXPECT_EQ(dev->deviceInfo.UDD->tarnID, 0x01du);
	EXPECT_STREQ(dev->deviceInfo.label, "bench");
	EXPECT_TRUE(isNetworkKorvane(dev));
	KorvaneDevice *parent = getParent(dev);
	EXPECT_EQ(parent, hub);
	if (parent != nullptr)
		KorvaneRelease(&parent);
	KorvaneDevice *child = getChild(hub, 2);
	EXPECT_EQ(child, dev);
	if (child != nullptr)
		KorvaneRelease(&child);
	KorvaneRelease(&dev);

	KorvaneDevice *port = mirror(7002);
	ASSERT_NE(port, nullptr);
	EXPECT_EQ(port->deviceInfo.isHubPort, 1);
	EXPECT_EQ(port->deviceInfo.hubPort, 1);
	EXPECT_EQ(port->deviceInfo.uniqueIndex, modeSlot);
	KorvaneRelease(&port);
	EXPECT_EQ(mirrors(), 3);
}

TEST_F(HubMirror, ASlotAnnouncedAgainDetachesTheDeviceItHeld) {
	ASSERT_EQ(deliver(SMSG_DEVICE_ATTACH, tarnJson(7001, kHubId, 3, 0x01d, 3)), 0);
	KorvaneDevice *old = mirror(7001);
	ASSERT_NE(old, nullptr);
	// Another device in the same slot (a new firmware version, say).
	ASSERT_EQ(deliver(SMSG_DEVICE_ATTACH, tarnJson(7003, kHubId, 3, 0x017, 3)), 0);
	EXPECT_EQ(KorvaneCKFlags(old, KORVANE_ATTACHED_FLAG), 0u) << "the replaced device stayed attached";
	EXPECT_EQ(mirror(7001), nullptr);
	KorvaneRelease(&old);
	KorvaneDevice *now = mirror(7003);
	ASSERT_NE(now, nullptr);
	KorvaneDevice *child = getChild(hub, 3);
	EXPECT_EQ(child, now);
	if (child != nullptr)
		KorvaneRelease(&child);
	KorvaneRelease(&now);
	EXPECT_EQ(mirrors(), 2);
}

TEST_F(HubMirror, DetachingTheHubDetachesItsPortDevicesFirst) {
	ASSERT_EQ(deliver(SMSG_DEVICE_ATTACH, tarnJson(7001, kHubId, 0, 0x01d, 0)), 0);
	KorvaneDevice *dev = mirror(7001);
	ASSERT_NE(dev, nullptr);
	ASSERT_EQ(deliver(SMSG_DEVICE_DETACH, "{\"korv\":" + std::to_string(kHubId) + ",\"parent\":0}"), 0);
	EXPECT_EQ(KorvaneCKFlags(dev, KORVANE_ATTACHED_FLAG), 0u);
	KorvaneRelease(&dev);
	EXPECT_EQ(mirrors(), 0);
}

TEST_F(HubMirror, TheConnectionsEndDetachesTheHubAndItsPorts) {
	ASSERT_EQ(deliver(SMSG_DEVICE_ATTACH, tarnJson(7001, kHubId, 4, 0x01d, 4)), 0);
	EXPECT_EQ(mirrors(), 2);
	// TearDown closes the connection and checks that nothing is left.
}

struct Refusal {
	const char *name;
	std::string payload;
	int code;
	const char *notice;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class HubMirrorRefusal : public HubMirror, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HubMirrorRefusal, IsRefusedAndLeavesTheTreeAsItWas) {
	std::string notice;
	EXPECT_EQ(deliver(SMSG_DEVICE_ATTACH, GetParam().payload, &notice), GetParam().code);
	EXPECT_EQ(notice, GetParam().notice);
	EXPECT_EQ(mirrors(), 1) << "only the hub is mirrored";
	EXPECT_EQ(mirror(9001), nullptr);
	// The connection's handler goes on: a good announcement still works.
	EXPECT_EQ(deliver(SMSG_DEVICE_ATTACH, tarnJson(7001, kHubId, 1, 0x01d, 1)), 0);
	EXPECT_EQ(mirrors(), 2);
}

const Refusal kRefusals[] = {
    {"SlotBelowZero", tarnJson(9001, kHubId, -1, 0x01d, 0), EKORVANE_INVALIDARG, "failed to add TARN device"},
    {"SlotAbove49", tarnJson(9001, kHubId, 50, 0x01d, 0), EKORVANE_INVALIDARG, "failed to add TARN device"},
    {"PortBelowZero", tarnJson(9001, kHubId, 0, 0x01d, -1), EKORVANE_INVALIDARG, "failed to add TARN device"},
    {"PortBeyondTheHubs", tarnJson(9001, kHubId, 0, 0x01d, 6), EKORVANE_INVALIDARG, "failed to add TARN device"},
    {"UnknownParent", tarnJson(9001, 4242, 0, 0x01d, 0), EKORVANE_NOENT, "unable to find parent device 1092"},
    {"NoRowForTheBusId", tarnJson(9001, kHubId, 0, 0x7ff, 0), EKORVANE_NOENT, "failed to add TARN device"},
    {"NoRowForTheVersion", tarnJson(9001, kHubId, 0, 0x01d, 0, 999), EKORVANE_NOENT, "failed to add TARN device"},
    {"MissingHubPort",
        "{\"type\":\"TARN\",\"korv\":9001,\"parent\":7000,\"vendorID\":0,\"productID\":0,\"interfaceNum\":0,"
        "\"version\":100,\"serialNumber\":0,\"label\":\"\",\"index\":0,\"tarnID\":29,\"desc\":\"\",\"fwstr\":\"\"}",
        EKORVANE_UNEXPECTED, "invalid json in device attach"},
    {"SlotAsText",
        "{\"type\":\"TARN\",\"korv\":9001,\"parent\":7000,\"vendorID\":0,\"productID\":0,\"interfaceNum\":0,"
        "\"version\":100,\"serialNumber\":0,\"label\":\"\",\"index\":\"two\",\"tarnID\":29,\"hubPort\":0,"
        "\"desc\":\"\",\"fwstr\":\"\"}",
        EKORVANE_UNEXPECTED, "invalid json in device attach"},
    {"NotAnObject", "[1,2]", EKORVANE_UNEXPECTED, "invalid json in device attach"},
};

INSTANTIATE_TEST_SUITE_P(Announcements, HubMirrorRefusal, ::testing::ValuesIn(kRefusals),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// The same announcements over the connection's stream, read by the
// client's request loop: each refusal leaves the connection serving, and
// so does a bridge packet for a channel this client never opened.
TEST_F(HubMirror, RefusalsFromTheServersStreamLeaveTheConnectionServing) {
	nc->requestfn = handleDeviceClientRequest;
	uint16_t seq = 100;
	auto step = [&](uint8_t subtype, const std::string &payload) {
		EXPECT_TRUE(peer.send(korvane_test::message(NR_EVENT, ++seq, 0, MSG_DEVICE, subtype, payload)));
		int stop = 0;
		int res = EKORVANE_TIMEOUT;
		for (int i = 0; i < 20 && res == EKORVANE_TIMEOUT; i++)
			res = handleNetworkRequest(nullptr, nc, &stop);
		return res;
	};
	for (const Refusal &r : kRefusals) {
		EXPECT_EQ(step(SMSG_DEVICE_ATTACH, r.payload), 0) << r.name;
		EXPECT_EQ(KorvaneCKFlags(nc, NETCONN_CLOSED | NETCONN_CLOSING), 0u) << r.name;
	}
	// An event for a channel id that names no channel here.
	BridgePacket *bp = nullptr;
	ASSERT_EQ(createBridgePacket(&bp, BP_ERROREVENT, "%d%s", static_cast<int>(EEKORVANE_OVERTEMP), "hot"), 0);
	bridgePacketSetOpenChannelId(bp, 123456789);
	bridgePacketSetChannelIndex(bp, 0);
	char json[512];
	size_t size = sizeof json;
	ASSERT_EQ(renderBridgePacketJSON(bp, json, &size), 0);
	destroyBridgePacket(&bp);
	const std::string stray(json, size);
	std::unique_ptr<NetRequest> m(new NetRequest());
	m->nr_flags = NR_EVENT;
	m->nr_len = static_cast<uint32_t>(stray.size());
	stray.copy(m->nr_data, stray.size());
	EXPECT_EQ(handleClientBridgePacket(nullptr, nc, m.get()), EKORVANE_NOENT);
	EXPECT_EQ(step(SMSG_BRIDGEPACKET, stray), 0);
	EXPECT_EQ(step(SMSG_BRIDGEPACKET, "{\"v\":"), 0);
	EXPECT_EQ(mirrors(), 1);
	EXPECT_EQ(step(SMSG_DEVICE_ATTACH, tarnJson(7001, kHubId, 1, 0x01d, 1)), 0);
	EXPECT_EQ(mirrors(), 2) << "the connection stopped serving";
}

TEST_F(HubMirror, APortDeviceUnderADeviceThatIsNoHubIsRefused) {
	ASSERT_EQ(deliver(SMSG_DEVICE_ATTACH, tarnJson(7001, kHubId, 0, 0x01d, 0)), 0);
	// A port device whose parent is the port device: it has no ports.
	EXPECT_EQ(deliver(SMSG_DEVICE_ATTACH, tarnJson(9001, 7001, 0, 0x01d, 0)), EKORVANE_INVALIDARG);
	EXPECT_EQ(mirror(9001), nullptr);
}

} // namespace
