// The fake device of the test suite: a virtual device from any definition
// row whose driver slots record and answer what its channels send.
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <stdarg.h>

#include <chrono>

#include "bridge/bridgepacket.h"
#include "core/channelreg.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/korvane.h"
#include "support/eventually.h"
#include "korvane22/library.h"
#include "core/manager.h"

namespace korvane_test {

namespace {

// Device records to their fakes; a device whose fake is gone is no longer
// found and its driver answers 0.
std::mutex &registryMutex() {
	// The mutex is allocated once and never deleted, so no exit-time destructor can take it away
	// from a driver slot still running on a library thread. The map and the condition variable
	// below are kept the same way.
	static std::mutex *m = new std::mutex;
	return *m;
}

// Read and changed only under registryMutex(). An entry lives from the constructor of its fake to
// the destructor, which removes it before releasing the device, so a later device at the same
// address cannot match a stale key.
std::map<KorvaneDevice *, FakeDevice *> &registry() {
	static auto *r = new std::map<KorvaneDevice *, FakeDevice *>;
	return *r;
}

// Signalled when a slot stops using its fake.
std::condition_variable &registryCv() {
	// Shared by all fakes and paired with registryMutex(), so a waiter must recheck its own users_
	// after each wake-up.
	static auto *cv = new std::condition_variable;
	return *cv;
}

// Upper bound, before scaling, on how long a slot stays held at a closed gate. When it passes, the
// slot goes on as if the gate had opened, so a forgotten gate cannot block a library thread
// forever.
constexpr auto kGateLimit = std::chrono::seconds(30);

} // namespace

const KorvaneUniqueDeviceDef *findRowByUid(uint32_t uid) {
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++)
		if (d->uid == uid)
			return d;
	return nullptr;
}

uint32_t findRowWithChannel(Korvane_ChannelClass chclass, int minCount, uint32_t connType) {
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++) {
		if (connType != 0 && d->type != connType)
			continue;
		int count = 0;
		// Both bounds are needed: a row that fills the whole array has no end marker.
		for (int j = 0; j < KORVANE_MAX_CHANNELDEFS && d->channels[j].uid != KORVANE_DEF_END; j++)
			if (d->channels[j].class_ == static_cast<uint32_t>(chclass))
				count += static_cast<int>(d->channels[j].count);
		// Counts are summed over the entries of the class, so entries of 2 and 4 channels satisfy
		// a minCount of 6. The test for count > 0 keeps a minCount of 0 from matching a row
		// without the class.
		if (count > 0 && count >= minCount)
			return d->uid;
	}
	return 0;
}

uint32_t findRowWithChannel(KorvaneConnectionType connType, Korvane_ChannelClass chclass, int minCount) {
	return findRowWithChannel(chclass, minCount, static_cast<uint32_t>(connType));
}

uint32_t findRowOfClass(Korvane_DeviceClass dclass, uint32_t connType) {
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++)
		if (d->class_ == static_cast<uint32_t>(dclass) && (connType == 0 || d->type == connType))
			return d->uid;
	return 0;
}

// A failure is recorded with ADD_FAILURE, which does not leave the test, and dev_ stays null;
// row(), attachedChannel() and the destructor check for that.
FakeDevice::FakeDevice(uint32_t rowUid, int serialNumber, const char *label, int version) {
	const KorvaneUniqueDeviceDef *def = findRowByUid(rowUid);
	if (def == nullptr) {
		ADD_FAILURE() << "no definition row with uid " << rowUid;
		return;
	}
	if (version < 0)
		version = static_cast<int>(def->versionLow);
	KorvaneReturnCode res = createKorvaneVirtualDevice(def, version, label, serialNumber, &dev_);
	if (res != EKORVANE_OK || dev_ == nullptr) {
		ADD_FAILURE() << "createKorvaneVirtualDevice failed: " << res;
		dev_ = nullptr;
		return;
	}
	{
		// The fake is registered before its slots are installed, because a slot that finds no
		// entry answers EKORVANE_OK without recording anything.
		std::lock_guard<std::mutex> g(registryMutex());
		registry()[dev_] = this;
	}
	dev_->initAfterOpen = slotInitAfterOpen;
	dev_->bridgeInput = slotBridgeInput;
	dev_->close = slotClose;
}

FakeDevice::~FakeDevice() {
	if (dev_ == nullptr)
		return;
	if (KorvaneCKFlags(dev_, KORVANE_ATTACHED_FLAG) && KorvaneIsInitialized())
		detach();
	// A slot held at a gate keeps users_ above 0, so both gates are opened first; otherwise the
	// wait below could last until kGateLimit ran out.
	openGate();
	openOpenGate();
	{
		// A slot that found the fake before it left the registry ends
		// first: the library may still run one once the device detached.
		std::unique_lock<std::mutex> g(registryMutex());
		// Once the entry is gone beginUse() can add no user, so users_ can only fall. The wait
		// gives up the mutex, which endUse() needs to count down.
		registry().erase(dev_);
		registryCv().wait(g, [this] { return users_ == 0; });
	}
	KorvaneRelease(&dev_);
}

const KorvaneUniqueDeviceDef *FakeDevice::row() const { return dev_ != nullptr ? dev_->deviceInfo.UDD : nullptr; }

int FakeDevice::attach() { return deviceAttach(dev_, 1); }

void FakeDevice::detach() { deviceDetach(dev_, 1); }

// receive() looks the answer up after the gate, so a result set while a packet is held still
// applies to that packet.
void FakeDevice::setResult(uint32_t packetType, int result) {
	std::lock_guard<std::mutex> g(mu_);
	results_[packetType] = result;
}

void FakeDevice::setOpenResult(int result) {
	std::lock_guard<std::mutex> g(mu_);
	openResult_ = result;
}

void FakeDevice::closeGate(uint32_t packetType) {
	std::lock_guard<std::mutex> g(mu_);
	if (packetType == 0)
		gateAll_ = true;
	else
		gateTypes_.insert(packetType);
}

void FakeDevice::openGate() {
	std::lock_guard<std::mutex> g(mu_);
	gateAll_ = false;
	gateTypes_.clear();
	cv_.notify_all();
}

// Leaves gateAll_ alone: after closeGate(0), packets of this type stay held until openGate()
// without a type is called.
void FakeDevice::openGate(uint32_t packetType) {
	std::lock_guard<std::mutex> g(mu_);
	gateTypes_.erase(packetType);
	cv_.notify_all();
}

// The caller must hold mu_.
bool FakeDevice::gatedLocked(uint32_t packetType) const { return gateAll_ || gateTypes_.count(packetType) != 0; }

// Counts the threads held at this moment, not all that ever were: a packet let through no longer
// counts.
bool FakeDevice::waitHeld(int count, int timeoutMs, uint32_t packetType) {
	std::unique_lock<std::mutex> l(mu_);
	return cv_.wait_for(l, scaled(std::chrono::milliseconds(timeoutMs)),
	    [&] { return (packetType == 0 ? held_ : heldOf_[packetType]) >= count; });
}

void FakeDevice::closeOpenGate() {
	std::lock_guard<std::mutex> g(mu_);
	openGateClosed_ = true;
}

void FakeDevice::openOpenGate() {
	std::lock_guard<std::mutex> g(mu_);
	openGateClosed_ = false;
	cv_.notify_all();
}

bool FakeDevice::waitOpenHeld(int count, int timeoutMs) {
	std::unique_lock<std::mutex> l(mu_);
	return cv_.wait_for(l, scaled(std::chrono::milliseconds(timeoutMs)), [&] { return openHeld_ >= count; });
}

std::vector<FakePacket> FakeDevice::packets() const {
	std::lock_guard<std::mutex> g(mu_);
	return packets_;
}

int FakeDevice::packetCount(uint32_t packetType) const {
	std::lock_guard<std::mutex> g(mu_);
	int n = 0;
	for (const FakePacket &p : packets_)
		if (p.type == packetType)
			n++;
	return n;
}

void FakeDevice::clearPackets() {
	std::lock_guard<std::mutex> g(mu_);
	packets_.clear();
}

// Packets recorded before the call count too, unless clearPackets() dropped them, and so does a
// packet still held at the gate.
bool FakeDevice::waitForPackets(uint32_t packetType, int count, int timeoutMs) {
	std::unique_lock<std::mutex> l(mu_);
	return cv_.wait_for(l, scaled(std::chrono::milliseconds(timeoutMs)), [&] {
		int n = 0;
		for (const FakePacket &p : packets_)
			if (p.type == packetType)
				n++;
		return n >= count;
	});
}

int FakeDevice::opens() const {
	std::lock_guard<std::mutex> g(mu_);
	return opens_;
}

int FakeDevice::closes() const {
	std::lock_guard<std::mutex> g(mu_);
	return closes_;
}

KorvaneChannel *FakeDevice::attachedChannel(int uniqueIndex) const {
	if (dev_ == nullptr || uniqueIndex < 0 || uniqueIndex >= KORVANE_DEVICE_MAXCHANNELS)
		return nullptr;
	return getAttachedChannel(dev_, uniqueIndex);
}

int FakeDevice::injectEvent(int uniqueIndex, uint32_t packetType, const char *fmt, ...) {
	KorvaneChannel *ch = attachedChannel(uniqueIndex);
	if (ch == nullptr)
		return EKORVANE_NOTATTACHED;
	BridgePacket *bp = nullptr;
	va_list ap;
	va_start(ap, fmt);
	int res = createBridgePacketv(&bp, packetType, fmt, ap);
	va_end(ap);
	if (res == EKORVANE_OK) {
		bridgePacketSetIsEvent(bp);
		res = dispatchChannelBridgePacket(ch, bp);
	}
	// Gives back the reference taken by attachedChannel(), whether or not the packet could be
	// created.
	KorvaneRelease(&ch);
	return res;
}

int FakeDevice::injectError(int uniqueIndex, Korvane_ErrorEventCode code, const char *text) {
	return injectEvent(uniqueIndex, BP_ERROREVENT, "%d%s", static_cast<int>(code), text);
}

// Lookup and count happen under one lock, the one the destructor erases under. Either the slot is
// counted and the destructor waits for it, or it finds no fake.
FakeDevice *FakeDevice::beginUse(KorvaneDevice *device) {
	std::lock_guard<std::mutex> g(registryMutex());
	auto it = registry().find(device);
	if (it == registry().end())
		return nullptr;
	it->second->users_++;
	return it->second;
}

// After the count reaches 0 and the lock is dropped the fake may be destroyed, so a slot must not
// touch it after this call.
void FakeDevice::endUse(FakeDevice *fake) {
	std::lock_guard<std::mutex> g(registryMutex());
	if (--fake->users_ == 0)
		registryCv().notify_all();
}

// Records first, then holds, then answers. With the gate closed for type T, two packets of T bring
// heldOf_[T] to 2 and waitHeld(2, ms, T) returns true; setResult(T, 5) followed by openGate(T)
// makes both calls return 5.
KorvaneReturnCode FakeDevice::receive(KorvaneChannel *channel, BridgePacket *bp) {
	std::unique_lock<std::mutex> l(mu_);
	packets_.push_back(FakePacket{bp->packetType, channel != nullptr ? channel->uniqueIndex : -1, channel});
	cv_.notify_all();
	const uint32_t type = bp->packetType;
	if (gatedLocked(type)) {
		held_++;
		heldOf_[type]++;
		cv_.notify_all();
		// The wait releases mu_, so other threads can still record packets, change results and
		// open the gate meanwhile.
		cv_.wait_for(l, scaled(kGateLimit), [&] { return !gatedLocked(type); });
		held_--;
		heldOf_[type]--;
	}
	auto it = results_.find(bp->packetType);
	return static_cast<KorvaneReturnCode>(it == results_.end() ? 0 : it->second);
}

KorvaneReturnCode FakeDevice::slotInitAfterOpen(KorvaneDevice *device) {
	FakeDevice *fake = beginUse(device);
	if (fake == nullptr)
		return EKORVANE_OK;
	KorvaneReturnCode res;
	{
		// This lock ends with the inner block, before endUse(), because the destructor may destroy
		// mu_ as soon as the last user is gone. opens_ is raised ahead of the gate, so opens()
		// includes an opening that is still held.
		std::unique_lock<std::mutex> l(fake->mu_);
		fake->opens_++;
		if (fake->openGateClosed_) {
			fake->openHeld_++;
			fake->cv_.notify_all();
			fake->cv_.wait_for(l, scaled(kGateLimit), [&] { return !fake->openGateClosed_; });
			fake->openHeld_--;
		}
		res = static_cast<KorvaneReturnCode>(fake->openResult_);
	}
	endUse(fake);
	return res;
}

KorvaneReturnCode FakeDevice::slotBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	if (channel == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *parent = getParent(channel);
	if (parent == nullptr)
		return EKORVANE_NOTATTACHED;
	FakeDevice *fake = beginUse(parent);
	// The parent reference is kept until the lookup is done, so the pointer used as key belongs to
	// a live device. From here on the use count keeps the fake alive.
	KorvaneRelease(&parent);
	if (fake == nullptr)
		return EKORVANE_OK;
	const KorvaneReturnCode res = fake->receive(channel, bp);
	endUse(fake);
	return res;
}

KorvaneReturnCode FakeDevice::slotClose(KorvaneDevice *device) {
	FakeDevice *fake = beginUse(device);
	if (fake == nullptr)
		return EKORVANE_OK;
	{
		std::lock_guard<std::mutex> g(fake->mu_);
		fake->closes_++;
	}
	endUse(fake);
	return EKORVANE_OK;
}

KorvaneChannel *openChannel(Korvane_ChannelClass chclass, int serialNumber, int channelIndex, uint32_t timeoutMs) {
	KorvaneChannel *ch = nullptr;
	if (createTypedKorvaneChannelHandle(&ch, chclass) != EKORVANE_OK || ch == nullptr) {
		ADD_FAILURE() << "cannot create a channel of class " << chclass;
		return nullptr;
	}
	ch->openInfo->serialNumber = serialNumber;
	ch->openInfo->channel = channelIndex;
	// Scaled like the other waits: 5000 ms at a time scale of 3 becomes 15000.
	const auto scaledMs = scaled(std::chrono::milliseconds(timeoutMs)).count();
	const KorvaneReturnCode res = Korvane_openWaitForAttachment(&ch->header, static_cast<uint32_t>(scaledMs));
	if (res != EKORVANE_OK) {
		ADD_FAILURE() << "Korvane_openWaitForAttachment answered " << res;
		KorvaneHandle h = &ch->header;
		Korvane_delete(&h);
		return nullptr;
	}
	return ch;
}

void closeChannel(KorvaneChannel **channel) {
	if (channel == nullptr || *channel == nullptr)
		return;
	// The handle is taken before the caller's pointer is cleared. A second call then finds null
	// and does nothing.
	KorvaneHandle h = &(*channel)->header;
	*channel = nullptr;
	Korvane_delete(&h);
}

} // namespace korvane_test
