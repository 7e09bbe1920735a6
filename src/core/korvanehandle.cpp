// The exported functions common to every handle: match criteria, the
// identity of the device behind a channel or device, the event handlers of a
// channel, parent and child devices, device requests (reboot, label) and
// raw calibration packets, the library version and return-code texts.
//
// Every function checks its arguments in one fixed order (null handle or
// out-argument, kind of handle, attach state) and never logs an argument
// failure. "The device behind a handle" is the handle itself when it is a
// device, otherwise the channel's parent device; it is held with a
// reference for the duration of the call.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "korvane22/handle.h"

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "core/channel.h"
#include "core/channelreg.h"
#include "bridge/channel_bridge.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/dispatch.h"
#include "core/errors.h"
#include "core/korvane.h"
#include "core/korvanehandle.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "network/network.h"
#include "core/object.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"

namespace {

constexpr const char *kLibraryVersion = "Korvane22 Debug - Version 1.0.0 - Built Jan 23 2018 12:50:58";

// Holds one reference of a device and gives it back when it goes out of
// scope.
class DeviceRef {
  public:
	explicit DeviceRef(KorvaneDevice *device) : device_(device) {}
	~DeviceRef() {
		if (device_ != nullptr)
			KorvaneRelease(&device_);
	}
	DeviceRef(const DeviceRef &) = delete;
	DeviceRef &operator=(const DeviceRef &) = delete;
	KorvaneDevice *get() const { return device_; }
	explicit operator bool() const { return device_ != nullptr; }
	KorvaneDevice *operator->() const { return device_; }

  private:
	KorvaneDevice *device_;
};

// The device behind a handle with a reference of its own, or null: the
// device itself, or the parent (current or last) of a channel.
KorvaneDevice *deviceBehind(KorvaneHandle handle) {
	if (KorvaneDevice *device = KorvaneDeviceCast(handle)) {
		KorvaneRetain(device);
		return device;
	}
	if (KorvaneChannelCast(handle) != nullptr)
		return getParent(handle);
	return nullptr;
}

bool attachedOrDetaching(const void *object) {
	return KorvaneCKFlagsNoLock(const_cast<void *>(object), KORVANE_ATTACHED_FLAG | KORVANE_DETACHING_FLAG) != 0;
}

bool attached(const void *object) {
	return KorvaneCKFlagsNoLock(const_cast<void *>(object), KORVANE_ATTACHED_FLAG) != 0;
}

// The channel of a channel-only function, or the code to answer: 8 for a
// null handle, 20 for a device, 8 for anything else.
KorvaneReturnCode channelOnly(KorvaneHandle handle, KorvaneChannel **channel) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneDeviceCast(handle) != nullptr)
		return EKORVANE_UNSUPPORTED;
	*channel = KorvaneChannelCast(handle);
	return *channel != nullptr ? EKORVANE_OK : EKORVANE_FAULT;
}

// For functions that read the attached device: the device behind an
// attached (or detaching) handle, with a reference, or the code to answer:
// 52 when the handle is not attached or has no device behind it, 8 for a
// pointer that is not a library object.
KorvaneReturnCode attachedDevice(KorvaneHandle handle, KorvaneDevice **device) {
	*device = nullptr;
	if (KorvaneCast(handle) == nullptr)
		return EKORVANE_FAULT;
	if (!attachedOrDetaching(handle))
		return EKORVANE_NOTATTACHED;
	*device = deviceBehind(handle);
	return *device != nullptr ? EKORVANE_OK : EKORVANE_NOTATTACHED;
}

// How a criteria getter should answer for one handle.
enum class Source { Device, Criterion, Answer };

// For criteria getters: an attached handle reads its device (Device, with
// a reference in *device); a channel that is not attached reads its
// criterion (Criterion, *channel set); otherwise Answer with *code: 28 for a
// device that is not attached, 52 for a handle without a device behind it,
// 8 for a pointer that is not a library object.
Source criteriaSource(KorvaneHandle handle, KorvaneDevice **device, KorvaneChannel **channel, KorvaneReturnCode *code) {
	*device = nullptr;
	*channel = nullptr;
	if (KorvaneCast(handle) == nullptr) {
		*code = EKORVANE_FAULT;
		return Source::Answer;
	}
	if (attachedOrDetaching(handle)) {
		*device = deviceBehind(handle);
		if (*device != nullptr)
			return Source::Device;
		*code = EKORVANE_NOTATTACHED;
		return Source::Answer;
	}
	if (KorvaneChannel *ch = KorvaneChannelCast(handle)) {
		*channel = ch;
		return Source::Criterion;
	}
	*code = KorvaneDeviceCast(handle) != nullptr ? EKORVANE_UNEXPECTED : EKORVANE_NOTATTACHED;
	return Source::Answer;
}

bool isNetworkDevice(KorvaneDevice *device) { return isNetworkKorvane(device) != 0; }

// The net connection a network device came from, or null.
KorvaneNetConn *deviceNetConn(KorvaneDevice *device) {
	KorvaneNetworkConnection *conn = KorvaneNetworkConnectionCast(device->conn);
	return conn != nullptr ? conn->netConn : nullptr;
}

// Copies text into one of the device's text buffers under the device's
// lock. The buffer is written only when its content changes, so callers of
// the same device that read the buffer while another thread refreshes it
// never see it rewritten with the same text.
void refreshDeviceText(KorvaneDevice *device, char *buffer, size_t size, const char *text) {
	if (text == nullptr)
		text = "";
	KorvaneLock(device);
	if (strncmp(buffer, text, size - 1) != 0)
		zul_strlcpy(buffer, text, size);
	KorvaneUnlock(device);
}

// Which remote text of a network device a server-text getter hands out.
enum class ServerText { Name, PeerName, HostName };

KorvaneReturnCode getServerText(KorvaneHandle handle, const char **text, ServerText which) {
	if (handle == nullptr || text == nullptr)
		return EKORVANE_FAULT;
	*text = nullptr;
	KorvaneDevice *dev;
	KorvaneChannel *ch;
	KorvaneReturnCode code;
	switch (criteriaSource(handle, &dev, &ch, &code)) {
	case Source::Answer:
		return code;
	case Source::Criterion:
		if (which != ServerText::Name)
			return EKORVANE_UNEXPECTED;
		*text = ch->openInfo->serverName;
		return EKORVANE_OK;
	case Source::Device:
		break;
	}
	DeviceRef device(dev);
	if (!isNetworkDevice(device.get()))
		return EKORVANE_UNSUPPORTED;
	KorvaneNetConn *netConn = deviceNetConn(device.get());
	char *buffer = nullptr;
	const char *value = nullptr;
	switch (which) {
	case ServerText::Name:
		buffer = device->deviceInfo.serverName;
		value = netConn != nullptr ? netConn->serverName : nullptr;
		break;
	case ServerText::PeerName:
		buffer = device->deviceInfo.serverPeerName;
		value = netConn != nullptr ? netConn->peerName : nullptr;
		break;
	case ServerText::HostName:
		buffer = device->deviceInfo.serverHostName;
		value = netConn != nullptr ? clientGetHostName(netConn) : nullptr;
		break;
	}
	// The host name is copied only when the connection has one; the other
	// two texts are always refreshed.
	if (which != ServerText::HostName || value != nullptr)
		refreshDeviceText(device.get(), buffer, KORVANE_DEVICE_SERVERNAME_SIZE, value);
	*text = buffer;
	return EKORVANE_OK;
}

// Criteria are changed under the channel registry's write lock: the
// matching step and the registration read them (the texts included) under
// that lock, for every registered channel. Between shut-down and the next
// start the lock does not exist, and nothing reads them.
class CriteriaWriter {
  public:
	CriteriaWriter() : locked_(KorvaneIsInitialized() != 0) {
		if (locked_)
			KorvaneWriteLockChannels();
	}
	~CriteriaWriter() {
		if (locked_)
			KorvaneUnlockChannels();
	}
	CriteriaWriter(const CriteriaWriter &) = delete;
	CriteriaWriter &operator=(const CriteriaWriter &) = delete;

  private:
	bool locked_;
};

// Replaces an owned criterion string with a copy of text (null clears it).
KorvaneReturnCode setCriterionText(KorvaneHandle handle, char *KorvaneOpenInfo::*field, const char *text) {
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = channelOnly(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	char *copy = text != nullptr ? zul_strdup(text) : nullptr;
	char *old;
	{
		CriteriaWriter writer;
		old = ch->openInfo->*field;
		ch->openInfo->*field = copy;
	}
	if (old != nullptr)
		zul_free(old, ZUL_UNKNOWN_SIZE);
	return EKORVANE_OK;
}

// Stores one scalar criterion of a channel's open-match record: the
// channel checks first, then 21 when the value is out of range.
template <typename F, typename V>
KorvaneReturnCode setCriterion(KorvaneHandle handle, F KorvaneOpenInfo::*field, V value, bool inRange = true) {
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = channelOnly(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	if (!inRange)
		return EKORVANE_INVALIDARG;
	CriteriaWriter writer;
	ch->openInfo->*field = static_cast<F>(value);
	return EKORVANE_OK;
}

// Builds and sends the raw calibration packets of one kind to the device of
// an attached channel; the first failure ends the sequence and is the
// answer.
KorvaneReturnCode sendCalibration(KorvaneHandle handle, uint8_t opcode, int index, uint16_t gain, uint32_t offset,
    uint32_t offset2, const uint8_t *data) {
	uint8_t packets[KORVANE_CALIBRATION_MAXPACKETS][KORVANE_CALIBRATION_MAXLENGTH];
	size_t lengths[KORVANE_CALIBRATION_MAXPACKETS];
	const size_t count = korvaneCalibrationPackets(opcode, index, gain, offset, offset2, data, packets, lengths);
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = channelOnly(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	KorvaneDevice *dev = nullptr;
	res = attachedDevice(&ch->header, &dev);
	if (res != EKORVANE_OK)
		return res;
	DeviceRef device(dev);
	for (size_t i = 0; i < count; i++) {
		// A packet longer than the transport carries would be a fatal error
		// below; such a device cannot take this calibration. Virtual and
		// network devices answer for themselves (they have no raw packets).
		const uint32_t type = device->connType;
		if (type != KORVCONN_VIRTUAL && type != KORVCONN_NETWORK && lengths[i] > getMaxOutPacketSize(device.get()))
			return EKORVANE_UNSUPPORTED;
		res = static_cast<KorvaneReturnCode>(KorvaneDevice_sendpacket(device.get(), packets[i], lengths[i]));
		if (res != EKORVANE_OK)
			return res;
	}
	return EKORVANE_OK;
}

// A channel request through the channel's device: the channel must be
// attached (52), a device answers 20, anything else 8.
KorvaneReturnCode requestChannel(KorvaneHandle handle, KorvaneChannel **channel) {
	KorvaneReturnCode res = channelOnly(handle, channel);
	if (res != EKORVANE_OK)
		return res;
	return attached(*channel) ? EKORVANE_OK : EKORVANE_NOTATTACHED;
}

// A getter that answers from the device behind an attached handle: 8 for a
// null argument, else what attachedDevice answers.
template <typename T, typename Read>
KorvaneReturnCode readAttachedDevice(KorvaneHandle handle, T *out, Read read) {
	if (handle == nullptr || out == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *dev;
	KorvaneReturnCode res = attachedDevice(handle, &dev);
	if (res != EKORVANE_OK)
		return res;
	DeviceRef device(dev);
	*out = read(device.get());
	return EKORVANE_OK;
}

// A criteria getter: an attached handle answers from its device, a channel
// that is not attached from its open-match record (criteriaSource).
template <typename T, typename FromCriteria, typename FromDevice>
KorvaneReturnCode readCriterionOrDevice(
    KorvaneHandle handle, T *out, FromCriteria fromCriteria, FromDevice fromDevice) {
	if (handle == nullptr || out == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *dev;
	KorvaneChannel *ch;
	KorvaneReturnCode code;
	switch (criteriaSource(handle, &dev, &ch, &code)) {
	case Source::Answer:
		return code;
	case Source::Criterion:
		*out = fromCriteria(ch->openInfo);
		return EKORVANE_OK;
	case Source::Device:
		break;
	}
	DeviceRef device(dev);
	*out = fromDevice(device.get());
	return EKORVANE_OK;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// References

KorvaneReturnCode Korvane_retain(KorvaneHandle handle) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	KorvaneRetain(handle);
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_release(KorvaneHandle *handle) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	KorvaneRelease(handle);
	*handle = nullptr;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Handlers

extern "C++" {
namespace {

// Stores one of a channel's handlers with its context under the channel's
// lock: 8 for a null handle, 21 for a handle that is not a channel.
template <typename Fn>
KorvaneReturnCode setChannelHandler(
    KorvaneHandle handle, Fn KorvaneChannel::*slot, void *KorvaneChannel::*ctxSlot, Fn fptr, void *ctx) {
	if (handle == nullptr)
		return EKORVANE_FAULT;
	KorvaneChannel *ch = KorvaneChannelCast(handle);
	if (ch == nullptr)
		return EKORVANE_INVALIDARG;
	KorvaneLock(ch);
	ch->*slot = fptr;
	ch->*ctxSlot = ctx;
	KorvaneUnlock(ch);
	return EKORVANE_OK;
}

} // namespace
} // extern "C++"

KorvaneReturnCode Korvane_setOnAttachHandler(KorvaneHandle handle, Korvane_OnAttachCallback fptr, void *ctx) {
	return setChannelHandler(handle, &KorvaneChannel::Attach, &KorvaneChannel::AttachCtx, fptr, ctx);
}

KorvaneReturnCode Korvane_setOnDetachHandler(KorvaneHandle handle, Korvane_OnDetachCallback fptr, void *ctx) {
	return setChannelHandler(handle, &KorvaneChannel::Detach, &KorvaneChannel::DetachCtx, fptr, ctx);
}

KorvaneReturnCode Korvane_setOnErrorHandler(KorvaneHandle handle, Korvane_OnErrorCallback fptr, void *ctx) {
	return setChannelHandler(handle, &KorvaneChannel::Error, &KorvaneChannel::ErrorCtx, fptr, ctx);
}

KorvaneReturnCode Korvane_setOnPropertyChangeHandler(
    KorvaneHandle handle, Korvane_OnPropertyChangeCallback fptr, void *ctx) {
	return setChannelHandler(handle, &KorvaneChannel::PropertyChange, &KorvaneChannel::PropertyChangeCtx, fptr, ctx);
}

// ---------------------------------------------------------------------------
// Identity of the device

KorvaneReturnCode Korvane_getDeviceName(KorvaneHandle handle, const char **name) {
	if (handle == nullptr || name == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *dev;
	KorvaneReturnCode res = attachedDevice(handle, &dev);
	if (res != EKORVANE_OK)
		return res;
	DeviceRef device(dev);
	const KorvaneUniqueDeviceDef *row = device->deviceInfo.UDD;
	if (device->deviceInfo.class_ == KORVCLASS_FIRMWAREUPGRADE &&
	    (row->type == KORVCONN_USB || row->type == KORVCONN_SPI)) {
		// Composed once, under the device's lock, on first use.
		KorvaneLock(device.get());
		if (device->nameBuffer[0] == '\0') {
			zul_strlcpy(device->nameBuffer, device->fwstr, sizeof device->nameBuffer);
			zul_strlcat(device->nameBuffer, " ", sizeof device->nameBuffer);
			zul_strlcat(device->nameBuffer, row->name, sizeof device->nameBuffer);
		}
		KorvaneUnlock(device.get());
		*name = device->nameBuffer;
	} else {
		*name = row->name;
	}
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getDeviceSKU(KorvaneHandle handle, const char **sku) {
	return readAttachedDevice(
	    handle, sku, [](KorvaneDevice *device) -> const char * { return device->deviceInfo.UDD->SKU; });
}

KorvaneReturnCode Korvane_getDeviceSerialNumber(KorvaneHandle handle, int32_t *serialNumber) {
	return readCriterionOrDevice(
	    handle, serialNumber, [](const KorvaneOpenInfo *info) { return info->serialNumber; },
	    [](KorvaneDevice *device) { return device->deviceInfo.serialNumber; });
}

KorvaneReturnCode Korvane_getDeviceVersion(KorvaneHandle handle, int32_t *version) {
	return readAttachedDevice(handle, version, [](KorvaneDevice *device) { return device->deviceInfo.version; });
}

KorvaneReturnCode Korvane_getAttached(KorvaneHandle handle, int *isAttached) {
	if (handle == nullptr || isAttached == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneCast(handle) == nullptr)
		return EKORVANE_FAULT;
	*isAttached = attached(handle) ? 1 : 0;
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getDeviceClassName(KorvaneHandle handle, const char **name) {
	return readAttachedDevice(
	    handle, name, [](KorvaneDevice *device) -> const char * { return Korv_ClassName[device->deviceInfo.class_]; });
}

KorvaneReturnCode Korvane_getDeviceID(KorvaneHandle handle, Korvane_DeviceID *deviceID) {
	return readAttachedDevice(handle, deviceID,
	    [](KorvaneDevice *device) { return static_cast<Korvane_DeviceID>(device->deviceInfo.UDD->id); });
}

KorvaneReturnCode Korvane_getDeviceClass(KorvaneHandle handle, Korvane_DeviceClass *deviceClass) {
	if (handle == nullptr || deviceClass == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneCast(handle) == nullptr)
		return EKORVANE_FAULT;
	DeviceRef device(deviceBehind(handle));
	if (!device)
		return EKORVANE_NOTATTACHED;
	*deviceClass = static_cast<Korvane_DeviceClass>(device->deviceInfo.class_);
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getDeviceChannelCount(KorvaneHandle handle, Korvane_ChannelClass cls, uint32_t *count) {
	if (handle == nullptr || count == nullptr)
		return EKORVANE_FAULT;
	if (KorvaneCast(handle) == nullptr)
		return EKORVANE_FAULT;
	DeviceRef device(deviceBehind(handle));
	if (!device)
		return EKORVANE_NOTATTACHED;
	const KorvaneUniqueDeviceDef *row = device->deviceInfo.UDD;
	uint32_t total = 0;
	for (const KorvaneUniqueChannelDef &def : row->channels) {
		if (def.uid == KORVANE_DEF_END)
			break;
		if (cls == KORVCHCLASS_NOTHING || def.class_ == static_cast<uint32_t>(cls))
			total += def.count;
	}
	*count = total;
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getIsRemote(KorvaneHandle handle, int *isRemote) {
	return readCriterionOrDevice(
	    handle, isRemote, [](const KorvaneOpenInfo *info) { return info->isRemote; },
	    [](KorvaneDevice *device) { return isNetworkDevice(device) ? 1 : 0; });
}

KorvaneReturnCode Korvane_getIsLocal(KorvaneHandle handle, int *isLocal) {
	return readCriterionOrDevice(
	    handle, isLocal, [](const KorvaneOpenInfo *info) { return info->isLocal; },
	    [](KorvaneDevice *device) { return isNetworkDevice(device) ? 0 : 1; });
}

KorvaneReturnCode Korvane_getDeviceFirmwareUpgradeString(KorvaneHandle handle, const char **fwstr) {
	if (handle == nullptr || fwstr == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *dev;
	KorvaneReturnCode res = attachedDevice(handle, &dev);
	if (res != EKORVANE_OK)
		return res;
	DeviceRef device(dev);
	const KorvaneUniqueDeviceDef *row = device->deviceInfo.UDD;
	if (row->type == KORVCONN_USB || row->type == KORVCONN_SPI)
		*fwstr = device->fwstr;
	else
		*fwstr = row->SKU;
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getDeviceLabel(KorvaneHandle handle, const char **label) {
	return readCriterionOrDevice(
	    handle, label, [](const KorvaneOpenInfo *info) -> const char * { return info->label; },
	    [](KorvaneDevice *device) -> const char * { return device->deviceInfo.label; });
}

KorvaneReturnCode Korvane_getServerName(KorvaneHandle handle, const char **serverName) {
	return getServerText(handle, serverName, ServerText::Name);
}

KorvaneReturnCode Korvane_getServerPeerName(KorvaneHandle handle, const char **peerName) {
	return getServerText(handle, peerName, ServerText::PeerName);
}

KorvaneReturnCode Korvane_getServerHostname(KorvaneHandle handle, const char **hostName) {
	return getServerText(handle, hostName, ServerText::HostName);
}

KorvaneReturnCode Korvane_getIsChannel(KorvaneHandle handle, int *isChannel) {
	if (handle == nullptr || isChannel == nullptr)
		return EKORVANE_FAULT;
	*isChannel = KorvaneChannelCast(handle) != nullptr ? 1 : 0;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Match criteria

KorvaneReturnCode Korvane_setDeviceSerialNumber(KorvaneHandle handle, int32_t serialNumber) {
	return setCriterion(handle, &KorvaneOpenInfo::serialNumber, serialNumber);
}

KorvaneReturnCode Korvane_setDeviceLabel(KorvaneHandle handle, const char *label) {
	return setCriterionText(handle, &KorvaneOpenInfo::label, label);
}

KorvaneReturnCode Korvane_setServerName(KorvaneHandle handle, const char *serverName) {
	return setCriterionText(handle, &KorvaneOpenInfo::serverName, serverName);
}

KorvaneReturnCode Korvane_setIsRemote(KorvaneHandle handle, int isRemote) {
	return setCriterion(handle, &KorvaneOpenInfo::isRemote, isRemote != 0 ? 1 : 0);
}

KorvaneReturnCode Korvane_setIsLocal(KorvaneHandle handle, int isLocal) {
	return setCriterion(handle, &KorvaneOpenInfo::isLocal, isLocal != 0 ? 1 : 0);
}

KorvaneReturnCode Korvane_setChannel(KorvaneHandle handle, int channelIndex) {
	return setCriterion(handle, &KorvaneOpenInfo::channel, channelIndex,
	    channelIndex >= -1 && channelIndex <= KORVANE_DEVICE_MAXCHANNELS - 1);
}

KorvaneReturnCode Korvane_getChannel(KorvaneHandle handle, int *channelIndex) {
	if (handle == nullptr || channelIndex == nullptr)
		return EKORVANE_FAULT;
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = channelOnly(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	*channelIndex = attachedOrDetaching(ch) ? ch->index : ch->openInfo->channel;
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_setHubPort(KorvaneHandle handle, int hubPort) {
	return setCriterion(handle, &KorvaneOpenInfo::hubPort, hubPort, hubPort >= -1 && hubPort <= 6);
}

KorvaneReturnCode Korvane_setIsHubPortDevice(KorvaneHandle handle, int isHubPortDevice) {
	return setCriterion(handle, &KorvaneOpenInfo::isHubPortDevice, isHubPortDevice);
}

// ---------------------------------------------------------------------------
// The channel

KorvaneReturnCode Korvane_getChannelClass(KorvaneHandle handle, Korvane_ChannelClass *cls) {
	if (handle == nullptr || cls == nullptr)
		return EKORVANE_FAULT;
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = channelOnly(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	*cls = static_cast<Korvane_ChannelClass>(ch->class_);
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getChannelSubclass(KorvaneHandle handle, Korvane_ChannelSubclass *subclass) {
	if (handle == nullptr || subclass == nullptr)
		return EKORVANE_FAULT;
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = channelOnly(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	if (!attachedOrDetaching(ch) || ch->UCD == nullptr)
		return EKORVANE_NOTATTACHED;
	*subclass = static_cast<Korvane_ChannelSubclass>(ch->UCD->subclass);
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getChannelClassName(KorvaneHandle handle, const char **name) {
	if (handle == nullptr || name == nullptr)
		return EKORVANE_FAULT;
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = channelOnly(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	if (!attachedOrDetaching(ch))
		return EKORVANE_NOTATTACHED;
	*name = Korv_ChannelClassName[ch->class_];
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getChannelName(KorvaneHandle handle, const char **name) {
	if (handle == nullptr || name == nullptr)
		return EKORVANE_FAULT;
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = channelOnly(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	if (!attachedOrDetaching(ch) || ch->UCD == nullptr)
		return EKORVANE_NOTATTACHED;
	*name = ch->UCD->name;
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Parent and child devices

KorvaneReturnCode Korvane_getParent(KorvaneHandle handle, KorvaneHandle *parent) {
	if (handle == nullptr || parent == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *device = getParent(handle);
	*parent = device != nullptr ? &device->header : nullptr;
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getChildDevices(KorvaneHandle handle, KorvaneHandle *devices, size_t *count) {
	if (devices == nullptr || count == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *parent = nullptr;
	if (handle != nullptr) {
		parent = KorvaneDeviceCast(handle);
		if (parent == nullptr)
			return EKORVANE_FAULT;
	}
	const size_t capacity = *count;
	// There must be room for the terminating null at least.
	if (capacity == 0)
		return EKORVANE_NOSPC;

	// The device list exists only while the library is started.
	const korvane::LibraryHold hold;
	if (!hold.held())
		return EKORVANE_CLOSED;
	size_t stored = 0;
	KorvaneLockDevices();
	if (parent != nullptr) {
		for (int slot = 0; slot < KORVANE_DEVICE_MAXCHILDREN; slot++) {
			if (stored + 1 >= capacity)
				break;
			KorvaneDevice *child = getChild(parent, slot);
			if (child != nullptr)
				devices[stored++] = &child->header;
		}
	} else {
		KorvaneDevice *device;
		FOREACH_DEVICE(device) {
			if (stored + 1 >= capacity)
				break;
			KorvaneDevice *itsParent = getParent(device);
			if (itsParent != nullptr) {
				KorvaneRelease(&itsParent);
				continue;
			}
			KorvaneRetain(device);
			devices[stored++] = &device->header;
		}
	}
	KorvaneUnlockDevices();

	devices[stored] = nullptr;
	*count = stored;
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_releaseDevices(KorvaneHandle *devices, size_t count) {
	if (devices == nullptr)
		return EKORVANE_FAULT;
	for (size_t i = 0; i < count && devices[i] != nullptr; i++) {
		KorvaneRelease(&devices[i]);
		devices[i] = nullptr;
	}
	return EKORVANE_OK;
}

// ---------------------------------------------------------------------------
// Device requests

KorvaneReturnCode Korvane_writeDeviceLabel(KorvaneHandle handle, const char *label) {
	if (handle == nullptr || label == nullptr)
		return EKORVANE_FAULT;
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = requestChannel(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_WRITELABEL, nullptr, nullptr, "%s", label));
}

KorvaneReturnCode Korvane_reboot(KorvaneHandle handle) {
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = requestChannel(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_REBOOT, nullptr, nullptr, nullptr));
}

KorvaneReturnCode Korvane_rebootFirmwareUpgrade(KorvaneHandle handle, uint32_t upgradeValue) {
	KorvaneChannel *ch = nullptr;
	KorvaneReturnCode res = requestChannel(handle, &ch);
	if (res != EKORVANE_OK)
		return res;
	return static_cast<KorvaneReturnCode>(
	    bridgeSendToDevice(ch, BP_REBOOTFIRMWAREUPGRADE, nullptr, nullptr, "%u", upgradeValue));
}

size_t korvaneCalibrationPackets(uint8_t opcode, int index, uint16_t gain, uint32_t offset, uint32_t offset2,
    const uint8_t *data, uint8_t packets[][KORVANE_CALIBRATION_MAXLENGTH], size_t lengths[]) {
	if (opcode == KORVANE_CALIBRATE_RAW) {
		packets[0][0] = opcode;
		packets[0][1] = static_cast<uint8_t>(index);
		memcpy(&packets[0][2], data, 6);
		lengths[0] = 8;
		return 1;
	}
	// One packet per value byte: [opcode][index + k][byte k], high bytes
	// first: the gain (16 bits), the offset (24 bits), the second offset.
	const uint8_t values[KORVANE_CALIBRATION_MAXPACKETS] = {
	    static_cast<uint8_t>(gain >> 8),
	    static_cast<uint8_t>(gain),
	    static_cast<uint8_t>(offset >> 16),
	    static_cast<uint8_t>(offset >> 8),
	    static_cast<uint8_t>(offset),
	    static_cast<uint8_t>(offset2 >> 16),
	    static_cast<uint8_t>(offset2 >> 8),
	    static_cast<uint8_t>(offset2),
	};
	const size_t count = opcode == KORVANE_CALIBRATE_GAINOFFSET2 ? 8 : 5;
	for (size_t k = 0; k < count; k++) {
		packets[k][0] = opcode;
		packets[k][1] = static_cast<uint8_t>(index + static_cast<int>(k));
		packets[k][2] = values[k];
		lengths[k] = 3;
	}
	return count;
}

KorvaneReturnCode Korvane_calibrate(KorvaneHandle handle, uint8_t index, const uint8_t data[6]) {
	if (handle == nullptr || data == nullptr)
		return EKORVANE_FAULT;
	return sendCalibration(handle, KORVANE_CALIBRATE_RAW, index, 0, 0, 0, data);
}

KorvaneReturnCode Korvane_calibrateGainOffset(KorvaneHandle handle, int index, uint16_t gain, uint32_t offset) {
	return sendCalibration(handle, KORVANE_CALIBRATE_GAINOFFSET, index, gain, offset, 0, nullptr);
}

KorvaneReturnCode Korvane_calibrateGainOffset2(
    KorvaneHandle handle, int index, uint16_t gain, uint32_t offset, uint32_t offset2) {
	return sendCalibration(handle, KORVANE_CALIBRATE_GAINOFFSET2, index, gain, offset, offset2, nullptr);
}

// ---------------------------------------------------------------------------
// Library

KorvaneReturnCode Korvane_getLibraryVersion(const char **version) {
	if (version == nullptr)
		return EKORVANE_FAULT;
	*version = kLibraryVersion;
	return EKORVANE_OK;
}

KorvaneReturnCode Korvane_getErrorDescription(KorvaneReturnCode code, const char **description) {
	if (description == nullptr)
		return EKORVANE_FAULT;
	*description = Korvane_strerror(code);
	return EKORVANE_OK;
}

} // extern "C"
