// A client's mirrors of a device server's devices: the server's device
// attach and detach messages become attached and detached network devices
// in the local registry, the server's bridge packets go to the attached
// network channels, and channels on a mirror are opened and closed on the
// server.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "bridge/bridgepacket.h"
#include "bridge/bridgepacket_json.h"
#include "core/channel.h"
#include "core/device.h"
#include "core/devicereg.h"
#include "core/devices.h"
#include "core/dispatch.h"
#include "core/errors.h"
#include "core/manager.h"
#include "core/object.h"
#include "korvane22/enums.h"
#include "network/client_guard.h"
#include "network/conn.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "transport/conntypes.h"
#include "transport/hub.h"
#include "util/json.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"

// Keeps local devices in step with those of a remote server and forwards channel opens and closes
// to it. Attach messages are parsed into a DeviceAttach, checked against the device limit and
// built either as a device of their own or as a TARN device under an already mirrored parent;
// detach messages find the device by the server's id. For channels the path is reversed: a request
// is written under the connection's write lock, and the calling thread then waits for the reply
// without that lock.
#define NOTICE(iop, code, ...) zul_iop_addnotice((iop), nullptr, (code), __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr size_t kStringPool = 512;

// The texts of an attach message: those that fit go into the pool, the
// others are heap copies that the record frees.
struct DeviceAttach {
	DeviceAttach() = default;
	// A copy would free the heap texts a second time and keep pointers into the other record's
	// pool, so the record cannot be copied.
	DeviceAttach(const DeviceAttach &) = delete;
	DeviceAttach &operator=(const DeviceAttach &) = delete;
	~DeviceAttach() {
		const auto start = reinterpret_cast<uintptr_t>(pool);
		for (char *text : {type, label, desc, fwstr}) {
			// Addresses are compared as integers because ordering pointers into unrelated objects
			// is unspecified in C++. With the pool at 1000 the range is 1000 to 1511, so a text at
			// 1512 is a heap copy and is freed.
			const auto at = reinterpret_cast<uintptr_t>(text);
			if (text != nullptr && (at < start || at >= start + sizeof pool))
				zul_free(text, ZUL_UNKNOWN_SIZE);
		}
	}
	char pool[kStringPool];
	char *type = nullptr;
	uint64_t korv = 0;
	uint64_t parent = 0;
	int32_t vendorID = 0;
	int32_t productID = 0;
	int32_t interfaceNum = 0;
	int32_t version = 0;
	int32_t serialNumber = 0;
	char *label = nullptr;
	int32_t index = 0;
	int32_t tarnID = 0;
	int32_t hubPort = 0;
	char *desc = nullptr;
	char *fwstr = nullptr;
};

// The devices this connection's server has mirrored here.
int mirrorsOf(const KorvaneNetConn *nc) {
	int count = 0;
	KorvaneLockDevices();
	KorvaneDevice *d;
	FOREACH_DEVICE(d) {
		// The cast gives null for a device that is not on a network connection, so local devices
		// and those of other servers are not counted.
		const KorvaneNetworkConnection *conn = KorvaneNetworkConnectionCast(d->conn);
		if (conn != nullptr && conn->netConn == nc)
			count++;
	}
	KorvaneUnlockDevices();
	return count;
}

// Whether the server may have one more device mirrored. At the limit the
// announcement is dropped: its message is handled, nothing is built.
bool mayMirrorMore(const KorvaneNetConn *nc, uint64_t korv) {
	// With 4095 devices mirrored one more is let in; with 4096 the answer is false.
	if (mirrorsOf(nc) < KORVANE_CLIENT_MAX_DEVICES)
		return true;
	logverbose_src(NETCONN_LOGSRC, "%P: device %llx refused: %d devices mirrored", nc,
	    static_cast<unsigned long long>(korv), KORVANE_CLIENT_MAX_DEVICES);
	return false;
}

// Logged once each time the connection reaches the limit.
void noteMirrored(const KorvaneNetConn *nc) {
	// Called after the attach, so the new device is included: going from 4095 to 4096 logs. The
	// test is for equality, so a detach followed by another attach logs again.
	if (mirrorsOf(nc) == KORVANE_CLIENT_MAX_DEVICES)
		logwarn_src(NETCONN_LOGSRC,
		    "%P: %d devices mirrored from this server, the most one connection may hold: further device "
		    "announcements are refused",
		    nc, KORVANE_CLIENT_MAX_DEVICES);
}

// Servers of protocol 2.1 and later send the firmware string.
bool sendsFirmwareString(const KorvaneNetConn *nc) { return nc->ppmajor > 2 || (nc->ppmajor == 2 && nc->ppminor >= 1); }

bool parseDeviceAttach(const KorvaneNetConn *nc, const NetRequest *message, DeviceAttach *out) {
	int members = 0;
	const char *tmpl = "%O,type=%s,korv=%lu,parent=%lu,vendorID=%d,productID=%d,interfaceNum=%d,version=%d,"
	                   "serialNumber=%d,label=%s,index=%d,tarnID=%d,hubPort=%d,desc=%s,fwstr=%s";
	const bool fw = sendsFirmwareString(nc);
	// The count includes the %O item for the object itself: 14 members and the object make 15, or
	// 14 without the firmware string.
	const int expected = fw ? 15 : 14;
	// Without the firmware string the template's last item is left out.
	char shortTmpl[256];
	if (!fw) {
		zul_strlcpy(shortTmpl, tmpl, sizeof shortTmpl);
		char *cut = strstr(shortTmpl, ",fwstr=%s");
		if (cut != nullptr)
			*cut = '\0';
		// The call below still passes &out->fwstr, but no conversion is left to use it, so fwstr
		// keeps its null.
		tmpl = shortTmpl;
	}
	const int n =
	    parseJSON(message->nr_data, static_cast<int>(message->nr_len), out->pool, sizeof out->pool, tmpl, &members,
	        &out->type, &out->korv, &out->parent, &out->vendorID, &out->productID, &out->interfaceNum, &out->version,
	        &out->serialNumber, &out->label, &out->index, &out->tarnID, &out->hubPort, &out->desc, &out->fwstr);
	// A missing firmware string is not tested here, because handleDeviceAttach treats null and
	// empty alike. The other three texts must be present, since type and label are used there
	// without a null test.
	return n == expected && out->type != nullptr && out->label != nullptr && out->desc != nullptr;
}

int attachMirror(zul_iop *iop, KorvaneNetConn *nc, KorvaneConnectionType connType, const char *what,
    const DeviceAttach &da, const char *label, const char *fwstr) {
	int row = 0;
	// On success row is the index of the matching definition in Korvane_Unique_Device_Def, from
	// which the device is then created.
	int res = matchUniqueDevice(connType, da.vendorID, da.productID, da.interfaceNum, da.version, &row);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to find matching %s device", what);
	KorvaneDevice *device = nullptr;
	res = createKorvaneNetDevice(
	    &Korvane_Unique_Device_Def[row], da.version, label, da.serialNumber, fwstr, nc, da.korv, &device);
	if (res != EKORVANE_OK)
		return NOTICE(iop, res, "failed to create network device");
	// This function holds its own reference to the device from creation on. It is released on both
	// paths, on success only after the log line that prints the device.
	res = deviceAttach(device, 1);
	if (res != EKORVANE_OK) {
		KorvaneRelease(&device);
		return NOTICE(iop, res, "failed to attached network device ");
	}
	logverbose_src(NETCONN_LOGSRC, "attached %llx/%llx %P", static_cast<unsigned long long>(da.korv),
	    static_cast<unsigned long long>(da.parent), device);
	KorvaneRelease(&device);
	noteMirrored(nc);
	return EKORVANE_OK;
}

// Parses a simple reply {E, R}; the code, or 21 when it is not one.
int simpleReplyCode(const NetRequest *req) {
	int members = 0;
	uint32_t value = 0;
	const int items = parseJSON(req->nr_data, static_cast<int>(req->nr_len), nullptr, 0, "%O,E=%u", &members, &value);
	// The object and E make two items, so a reply with E=0 gives 0, while an object without E
	// gives EKORVANE_INVALIDARG. R is not read.
	return items == 2 ? static_cast<int>(value) : EKORVANE_INVALIDARG;
}

} // namespace

extern "C" {

int handleDeviceAttach(zul_iop *iop, KorvaneNetConn *nc, NetRequest *message) {
	logdebug_src(NETCONN_LOGSRC, "%P", nc);
	DeviceAttach da;
	if (!parseDeviceAttach(nc, message, &da))
		return NOTICE(iop, EKORVANE_UNEXPECTED, "invalid json in device attach");
	// A label longer than a device label holds is cut to it.
	char label[KORVANE_DEVICE_LABEL_SIZE];
	// An empty label or firmware string is passed on as null, so the creating functions see one
	// form of "none".
	zul_strlcpy(label, da.label, sizeof label);
	const char *labelArg = label[0] != '\0' ? label : nullptr;
	const char *fwstr = da.fwstr != nullptr && da.fwstr[0] != '\0' ? da.fwstr : nullptr;
	// The limit applies just to the types that can build a device. MESH and unknown types go on to
	// their own handling below, even at the limit.
	const bool mirrored = strcasecmp(da.type, "USB") == 0 || strcasecmp(da.type, "VIRTUAL") == 0 ||
	                      strcasecmp(da.type, "SPI") == 0 || strcasecmp(da.type, "TARN") == 0;
	// Success is returned for a refused device, so the limit does not show up as a failed message.
	if (mirrored && !mayMirrorMore(nc, da.korv))
		return EKORVANE_OK;

	// A connection type the client does not know is ignored.
	KorvaneConnectionType type = KORVCONN_USB;
	if (connectionTypeFromWireName(da.type, &type) != EKORVANE_OK)
		return EKORVANE_OK;
	if (type != KORVCONN_TARN && type != KORVCONN_MESH)
		return attachMirror(iop, nc, type, connectionTypeName(type), da, labelArg, fwstr);
	{
		const bool tarn = type == KORVCONN_TARN;
		KorvaneDevice *parent = nullptr;
		// The parent is looked up by the server's id, so a TARN device can be added only after the
		// device that carries it has been mirrored. The lookup comes before the MESH test, so a
		// MESH message with an unknown parent is an error too, not just ignored.
		const int res = getNetworkDevice(nc, da.parent, &parent);
		if (res != EKORVANE_OK) {
			if (tarn)
				return NOTICE(iop, res, "unable to find parent device %x", static_cast<unsigned>(da.parent));
			return NOTICE(iop, res, "unable to find parent device %llx", static_cast<unsigned long long>(da.parent));
		}
		if (!tarn) {
			KorvaneRelease(&parent);
			logwarn_src(NETCONN_LOGSRC, "Saw a MESH device, but not yet supported.");
			return EKORVANE_OK;
		}
		KorvaneDevice *device = nullptr;
		const int added =
		    addNetTarnDevice(parent, da.index, da.tarnID, da.version, labelArg, da.hubPort, da.korv, nc, &device);
		// The parent's reference is needed only for the call above and is dropped before the
		// result is tested, which covers both outcomes.
		KorvaneRelease(&parent);
		if (added != EKORVANE_OK)
			return NOTICE(iop, added, "failed to add TARN device");
		logverbose_src(NETCONN_LOGSRC, "attached %P", device);
		KorvaneRelease(&device);
		noteMirrored(nc);
		return EKORVANE_OK;
	}
	return EKORVANE_OK;
}

int handleDeviceDetach(zul_iop *iop, KorvaneNetConn *nc, NetRequest *message) {
	int members = 0;
	uint64_t korv = 0;
	uint64_t parent = 0;
	const int n = parseJSON(message->nr_data, static_cast<int>(message->nr_len), nullptr, 0, "%O,korv=%lu,parent=%lu",
	    &members, &korv, &parent);
	// Three items are the object, korv and parent. The parent must be in the message although only
	// korv selects the device.
	if (n != 3)
		return NOTICE(iop, EKORVANE_UNEXPECTED, "invalid json in device detach");
	KorvaneDevice *device = nullptr;
	const int res = getNetworkDevice(nc, korv, &device);
	if (res != EKORVANE_OK) {
		logerr_src(NETCONN_LOGSRC, "unable to find device %llu\n", static_cast<unsigned long long>(korv));
		return NOTICE(iop, res, "unable to find device %llu", static_cast<unsigned long long>(korv));
	}
	logverbose_src(NETCONN_LOGSRC, "%P", device);
	// The lookup's reference keeps the device valid through the detach and is released afterwards.
	deviceDetach(device, 1);
	KorvaneRelease(&device);
	return EKORVANE_OK;
}

int handleClientBridgePacket(zul_iop *iop, KorvaneNetConn *nc, NetRequest *message) {
	BridgePacket *bp = nullptr;
	int res = parseBridgePacketJSON(nc, &bp, message->nr_data, message->nr_len);
	if (res != EKORVANE_OK) {
		logerr_src(
		    NETCONN_LOGSRC, "client failed to parse bridge packet:%s\n", zul_notice_name(static_cast<uint32_t>(res)));
		// The parser's own code goes only to the log; the caller gets EKORVANE_UNEXPECTED for
		// every parse failure.
		return NOTICE(iop, EKORVANE_UNEXPECTED, "failed to parse bridge packet JSON");
	}
	bridgePacketSetIsFromNet(bp, nc);
	// The event mark is part of the message header, not of the JSON, so it has to be copied to the
	// packet before dispatch.
	if ((message->nr_flags & NR_EVENT) != 0)
		bp->flags |= BPFLAG_EVENT;
	return dispatchClientBridgePacket(iop, nc, bp, 0, message->nr_reqseq);
}

int openNetworkChannel(KorvaneChannel *channel, KorvaneDevice *device, int uniqueIndex) {
	if (channel == nullptr || device == nullptr)
		return EKORVANE_FAULT;
	// The connection object comes with a reference, which each path from here on must release. The
	// cast below is valid only for a device on a network connection.
	KorvaneObject *object = getKorvaneConnection(device);
	ZUL_ASSERT_TEXT(object != nullptr, "(netConn != ((void*)0))");
	auto *conn = reinterpret_cast<KorvaneNetworkConnection *>(object);
	const KorvaneChannelAttributeDef *def = getKorvaneChannelAttributes(channel);
	ZUL_ASSERT_TEXT(def != nullptr, "(def != ((void*)0))");
	KorvaneNetConn *nc = conn->netConn;

	// The request is built in the connection's one payload buffer, and writeRequest gets a null
	// data pointer with just the length. The lock must cover both steps, or another writer could
	// overwrite the text. It is dropped before the wait so that others can write meanwhile.
	NetConnWriteLock(nc);
	// The channel's own address is sent as its number, next to the id the server gave the device.
	const int n = mkJSON(reinterpret_cast<char *>(nc->payload), nc->payloadSize,
	    "{korv=%lu,channel=%lu,class=%d,index=%d,version=%d}", conn->remoteId,
	    static_cast<uint64_t>(reinterpret_cast<uintptr_t>(channel)), static_cast<int>(channel->class_), uniqueIndex,
	    static_cast<int>(def->version));
	KorvaneReplyWait *wait = nullptr;
	int res = writeRequest(nullptr, nc, 0, MSG_DEVICE, SMSG_CHANNEL_OPEN, nullptr, static_cast<size_t>(n), &wait);
	NetConnWriteUnlock(nc);
	if (res != EKORVANE_OK) {
		KorvaneRelease(&object);
		return res;
	}
	res = waitForReply(wait);
	if (res != EKORVANE_OK) {
		closeWaitForReply(&wait);
		KorvaneRelease(&object);
		return res;
	}
	// The reply belongs to the wait record, so it must be read completely before
	// closeWaitForReply.
	const NetRequest *reply = wait->req;
	// Two replies are valid: a simple one with a result code, or a bridge packet with the
	// channel's status, which is handed to setStatus. A channel without that function yields
	// EKORVANE_UNSUPPORTED; a reply of another kind yields EKORVANE_INVALIDARG.
	if (reply->nr_type == MSG_COMMAND && reply->nr_stype == SMSG_REPLY) {
		res = simpleReplyCode(reply);
	} else if (reply->nr_type == MSG_DEVICE && reply->nr_stype == SMSG_BRIDGEPACKET) {
		BridgePacket *bp = nullptr;
		res = parseBridgePacketJSON(nullptr, &bp, reply->nr_data, reply->nr_len);
		if (res == EKORVANE_OK) {
			bridgePacketSetIsFromNet(bp, nc);
			res = channel->setStatus != nullptr ? channel->setStatus(channel, bp) : EKORVANE_UNSUPPORTED;
			if (res != EKORVANE_OK)
				logerr_src(NETCONN_LOGSRC, "%P: failed to apply the server's status: %s", channel,
				    zul_notice_name(static_cast<uint32_t>(res)));
			destroyBridgePacket(&bp);
		}
	} else {
		res = EKORVANE_INVALIDARG;
	}
	closeWaitForReply(&wait);
	KorvaneRelease(&object);
	return res;
}

int closeNetworkChannel(KorvaneChannel *channel) {
	if (channel == nullptr)
		return EKORVANE_FAULT;
	// A channel without the network flag has nothing open on a server, so closing it succeeds at
	// once.
	if (KorvaneCKFlagsNoLock(channel, KORVANE_NETWORK_FLAG) == 0)
		return EKORVANE_OK;
	KorvaneObject *object = getKorvaneConnection(channel);
	// The device is gone: nothing is open on the server any more.
	if (object == nullptr)
		return EKORVANE_OK;
	auto *conn = reinterpret_cast<KorvaneNetworkConnection *>(object);
	KorvaneNetConn *nc = conn->netConn;
	NetConnWriteLock(nc);
	const int n = mkJSON(reinterpret_cast<char *>(nc->payload), nc->payloadSize, "{korv=%lu,index=%d}", conn->remoteId,
	    static_cast<int>(channel->uniqueIndex));
	KorvaneReplyWait *wait = nullptr;
	int res = writeRequest(nullptr, nc, 0, MSG_DEVICE, SMSG_CHANNEL_CLOSE, nullptr, static_cast<size_t>(n), &wait);
	NetConnWriteUnlock(nc);
	// The connection object is not used after the request is written, so its reference is released
	// before the wait and on both outcomes.
	KorvaneRelease(&object);
	if (res != EKORVANE_OK)
		return res;
	int code = EKORVANE_OK;
	char *text = nullptr;
	res = simpleWaitForReply(&wait, &code, &text);
	if (text != nullptr)
		zul_free(text, strlen(text) + 1);
	// A failed wait takes precedence, as code then holds no answer from the server. Otherwise the
	// server's code is the result: res 0 with code 5 returns 5.
	return res != EKORVANE_OK ? res : code;
}

} // extern "C"
