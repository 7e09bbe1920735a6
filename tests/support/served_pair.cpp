// The served pair: a device server and a client of this library in one
// process, and a channel of a fake device opened through them.
#include "support/served_pair.h"

#include <netinet/in.h>

#include "core/channelreg.h"
#include "core/device.h"
#include "core/devices.h"
#include "core/devicereg.h"
#include "core/dispatch.h"
#include "core/object.h"
#include "core/stats.h"
#include "korvane22/handle.h"
#include "network/netpeer.h"
#include "support/eventually.h"

namespace korvane_test {

namespace {

// No dispatcher is running and the channel's queues are empty: the status
// and initial-event entries queued with the attach have run.
bool queuesQuiet(KorvaneChannel *ch) {
	// A poll reads this as a snapshot. The stat's return code is ignored, so if the lookup leaves
	// the variable untouched, the initial 0 counts as no dispatcher running.
	uint32_t running = 0;
	(void)getKorvaneStat("dispatch.dispatchers_running", &running);
	return running == 0 && dispatchQueueCount(ch, 0) == 0 && dispatchQueueCount(ch, 1) == 0;
}

// The hub port a hub-port device sits on.
constexpr int kHubPort = 2;

} // namespace

// Walks the registry under the device lock. A port device and its fake hub share one serial
// number, so callers pass the row to count them separately; a null row counts both.
int networkMirrorCount(int serial, const KorvaneUniqueDeviceDef *row) {
	int count = 0;
	KorvaneLockDevices();
	KorvaneDevice *device;
	FOREACH_DEVICE(device) {
		// Server and client live in one process, so the fake device itself is in the same registry
		// with the same serial number; the network test keeps it out of the count.
		if (isNetworkKorvane(device) && device->deviceInfo.serialNumber == serial &&
		    (row == nullptr || device->deviceInfo.UDD == row))
			count++;
	}
	KorvaneUnlockDevices();
	return count;
}

void setDeviceConnType(FakeDevice &dev, KorvaneConnectionType type) {
	KorvaneLockDevices();
	dev.device()->connType = type;
	KorvaneUnlockDevices();
}

// Takes the first table row that carries the channel definition. The unique index is the sum of
// the counts of the definitions before it: with preceding counts of 4 and 2, the match gets index
// 6. If no row matches, ucd_ and dev_ stay null and start() reports the failure.
ServedPair::ServedPair(uint32_t channelUid, int serialNumber) : serial_(serialNumber) {
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++) {
		int unique = 0;
		for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && d->channels[j].uid != KORVANE_DEF_END; j++) {
			if (d->channels[j].uid == channelUid) {
				ucd_ = &d->channels[j];
				uniqueIndex_ = unique;
				break;
			}
			unique += static_cast<int>(d->channels[j].count);
		}
		if (ucd_ != nullptr) {
			if (d->type == KORVCONN_TARN)
				hub_ = std::make_unique<FakeDevice>(findRowOfClass(KORVCLASS_HUB, KORVCONN_USB), serialNumber);
			dev_ = std::make_unique<FakeDevice>(d->uid, serialNumber);
			break;
		}
	}
}

// Tears down in the reverse of start(): channels, client entries, server, then the device before
// its parent hub. References taken by served() are dropped last. Slots emptied by close() are
// still in opened_, so closeChannel also receives null channels here.
ServedPair::~ServedPair() {
	for (KorvaneChannel *&ch : opened_)
		closeChannel(&ch);
	for (int i = 0; i < 2; i++) {
		// Set per name, so a start() that failed after adding only "near" removes only "near".
		if (added_[i]) {
			EXPECT_EQ(KorvaneNet_removeServer(i == 0 ? kNear : kFar), EKORVANE_OK);
		}
	}
	if (server_ != nullptr) {
		EXPECT_EQ(KorvaneNet_stopServer(&server_), 0);
	}
	if (dev_)
		dev_->detach();
	if (hub_)
		hub_->detach();
	for (KorvaneChannel *&ch : served_)
		KorvaneRelease(&ch);
}

testing::AssertionResult ServedPair::start() {
	if (ucd_ == nullptr || !dev_)
		return testing::AssertionFailure() << "no definition row carries the channel";
	const bool onPort = dev_->row()->type == KORVCONN_TARN;
	if (!onPort && dev_->row()->type != KORVCONN_USB)
		return testing::AssertionFailure() << "only devices of USB and hub-port rows are served here";
	// The fake devices stand for a USB device and a hub-port device while
	// they are announced, so that the client mirrors them from their
	// definition rows; they open as the local virtual devices they are.
	if (onPort) {
		setDeviceConnType(*hub_, KORVCONN_USB);
		if (hub_->attach() != 0)
			return testing::AssertionFailure() << "the hub did not attach";
		// The port, the parent and the child link are all set before the device attaches, and the
		// hub is already attached by then. Port and unique index are both 2 here.
		KorvaneLockDevices();
		dev_->device()->connType = KORVCONN_TARN;
		dev_->device()->deviceInfo.hubPort = kHubPort;
		dev_->device()->deviceInfo.uniqueIndex = kHubPort;
		KorvaneUnlockDevices();
		setParent(dev_->device(), hub_->device());
		setChild(hub_->device(), kHubPort, dev_->device());
	} else {
		setDeviceConnType(*dev_, KORVCONN_USB);
	}
	if (dev_->attach() != 0)
		return testing::AssertionFailure() << "the device did not attach";
	const int port = freePort();
	if (port <= 0)
		return testing::AssertionFailure() << "no free port";
	if (KorvaneNet_startServer(0, AF_INET, "lab", "127.0.0.1", port, "pw", &server_) != 0)
		return testing::AssertionFailure() << "the server did not start";
	// Both names lead to the same address and port, which is what gives two connections and hence
	// two mirrors.
	for (int i = 0; i < 2; i++) {
		if (KorvaneNet_addServer(i == 0 ? kNear : kFar, "127.0.0.1", port, "pw", 0) != 0)
			return testing::AssertionFailure() << "the server was not added";
		added_[i] = true;
	}
	// Two mirrors of each device, one per connection; a port device is
	// announced right behind its hub.
	const int serial = serial_;
	const KorvaneUniqueDeviceDef *row = dev_->row();
	const KorvaneUniqueDeviceDef *hubRow = onPort ? hub_->row() : nullptr;
	bool mirrored = true;
	// The hub is awaited first with its own deadline; if it times out, the wait for the device is
	// skipped.
	if (onPort)
		mirrored =
		    eventually([serial, hubRow] { return networkMirrorCount(serial, hubRow) == 2; }, std::chrono::seconds(10));
	if (mirrored)
		mirrored = eventually([serial, row] { return networkMirrorCount(serial, row) == 2; }, std::chrono::seconds(10));
	// The types are switched back before the outcome is checked, so a timed-out wait leaves the
	// devices virtual too.
	if (onPort)
		setDeviceConnType(*hub_, KORVCONN_VIRTUAL);
	setDeviceConnType(*dev_, KORVCONN_VIRTUAL);
	if (!mirrored)
		return testing::AssertionFailure() << "the device was not mirrored by both connections";
	return testing::AssertionSuccess();
}

// Needs a successful start(), since the definition is dereferenced unchecked. Until the attach
// succeeds the channel belongs to this call, and each failure path closes it.
KorvaneReturnCode ServedPair::open(
    KorvaneChannel **out, uint32_t timeoutMs, void (*beforeOpen)(KorvaneChannel *, void *), void *ctx) {
	*out = nullptr;
	KorvaneChannelHandle handle = nullptr;
	KorvaneReturnCode res = createTypedKorvaneChannelHandle(&handle, static_cast<Korvane_ChannelClass>(ucd_->class_));
	if (res != EKORVANE_OK)
		return res;
	KorvaneChannel *ch = handle;
	KorvaneHandle h = &ch->header;
	// The chain stops at the first setter that fails, with its code left in res. The hub port is
	// set only when there is a hub.
	if ((res = Korvane_setDeviceSerialNumber(h, serial_)) != EKORVANE_OK ||
	    (res = Korvane_setChannel(h, static_cast<int>(ucd_->index))) != EKORVANE_OK ||
	    (res = Korvane_setIsRemote(h, 1)) != EKORVANE_OK ||
	    (hub_ && (res = Korvane_setHubPort(h, kHubPort)) != EKORVANE_OK)) {
		closeChannel(&ch);
		return res;
	}
	if (beforeOpen != nullptr)
		beforeOpen(ch, ctx);
	res = Korvane_openWaitForAttachment(h, static_cast<uint32_t>(scaled(std::chrono::milliseconds(timeoutMs)).count()));
	if (res != EKORVANE_OK) {
		closeChannel(&ch);
		return res;
	}
	(void)eventually([ch] { return queuesQuiet(ch); });
	// Reached even if the queues did not become quiet in time, since that wait's result is
	// discarded.
	opened_.push_back(ch);
	*out = ch;
	return EKORVANE_OK;
}

// The slot is emptied before the channel is closed, so that the destructor does not close it a
// second time.
void ServedPair::close(KorvaneChannel **channel) {
	for (KorvaneChannel *&ch : opened_)
		if (ch == *channel)
			ch = nullptr;
	closeChannel(channel);
}

KorvaneChannel *ServedPair::served() {
	KorvaneChannel *ch = dev_->attachedChannel(uniqueIndex_);
	if (ch == nullptr)
		return nullptr;
	// Keeps one reference per distinct channel: a repeated call releases the extra one it just
	// obtained and returns the stored pointer.
	for (KorvaneChannel *kept : served_)
		if (kept == ch) {
			KorvaneRelease(&ch);
			return kept;
		}
	served_.push_back(ch);
	return ch;
}

} // namespace korvane_test
