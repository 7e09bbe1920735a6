// The dictionary device: a virtual device whose one channel is answered
// from an ordered map of text keys to text values kept in the driver's
// record.  Serial number 1 is instead a read-only view of the statistics
// counters and serial number 2 a view of the debug keys.
//
// The map has no lock of its own: every request of the device comes
// through the request queue of its one channel, which the dispatcher runs
// one entry at a time.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <new>
#include <string>
#include <vector>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "core/channel.h"
#include "core/debugkeys.h"
#include "core/device.h"
#include "core/stats.h"
#include "device/driver.h"
#include "ext/zul/zul_fatal.h"
#include "korvane22/dictionary.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"
#include "zul/zul_string.h"

namespace {

constexpr int kStatsSerial = 1;
constexpr int kControlSerial = 2;
constexpr size_t kListingSize = 65536;

// std::string compares with char_traits<char>::compare, which orders as
// memcmp does: byte by byte as unsigned bytes.
using Store = std::map<std::string, std::string>;

struct KorvaneDictionaryDevice {
	KorvaneDevice korv;
	int storeReady;
	Store *store;
};

KorvaneDictionaryDevice *dictOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneDictionaryDevice *>(device); }

// The process-wide change callback; atomics so that setting it while
// requests run is no data race.
KorvaneDictionary_OnChangeCallback gOnChange = nullptr;
void *gOnChangeCtx = nullptr;

void notifyChange(KorvaneDevice *device, int packetType, const char *key, const char *value) {
	const KorvaneDictionary_OnChangeCallback cb = __atomic_load_n(&gOnChange, __ATOMIC_ACQUIRE);
	if (cb == nullptr)
		return;
	cb(device->deviceInfo.serialNumber, device->deviceInfo.label, __atomic_load_n(&gOnChangeCtx, __ATOMIC_RELAXED),
	    packetType, key, value);
}

// Stores a copy of text as the packet's reply text.
KorvaneReturnCode setReply(BridgePacket *bp, const char *text) {
	if (bp->replyString != nullptr)
		zul_free(bp->replyString, strlen(bp->replyString) + 1);
	bp->replyString = zul_strdup(text);
	return EKORVANE_OK;
}

// Entry i as a string, or null when the packet has no such string entry.
const char *stringEntry(const BridgePacket *bp, int i) {
	if (i >= bp->entrycnt || bp->entry[i].type != BPE_STR)
		return nullptr;
	return getBridgePacketString(bp, i);
}

// Announces a change on the requesting channel (skipping the network
// connection that sent the request when the device server fans it out),
// then to the change callback.  A channel that can no longer queue the
// event does not change the request's result.
void announce(
    KorvaneChannel *ch, BridgePacket *bp, KorvaneDevice *device, int type, const char *key, const char *value) {
	KorvaneNetConn *nc = bridgePacketGetNetConn(bp);
	if (value != nullptr)
		(void)bridgeSendToChannelNC(ch, nc, static_cast<uint32_t>(type), "%s,%s", key, value);
	else
		(void)bridgeSendToChannelNC(ch, nc, static_cast<uint32_t>(type), "%s", key);
	notifyChange(device, type, key, value);
}

// The key listing of a scan: keys after the start in order, each followed
// by a newline, never a key cut, at most kListingSize - 1 characters.
std::string listing(Store::const_iterator it, Store::const_iterator end) {
	std::string out;
	for (; it != end; ++it) {
		const std::string &k = it->first;
		if (out.size() + k.size() + 1 > kListingSize)
			break;
		out += k;
		if (out.size() + 2 > kListingSize)
			break;
		out += '\n';
	}
	return out;
}

KorvaneReturnCode storeInput(KorvaneChannel *ch, KorvaneDevice *device, BridgePacket *bp) {
	Store &store = *dictOf(device)->store;
	const char *key = stringEntry(bp, 0);
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_DICTIONARYADD:
	case BP_DICTIONARYUPDATE:
	case BP_DICTIONARYSET: {
		const char *value = stringEntry(bp, 1);
		if (bp->entrycnt != 2 || key == nullptr || value == nullptr)
			return EKORVANE_UNEXPECTED;
		auto it = store.find(key);
		if (bp->packetType == BP_DICTIONARYUPDATE && it == store.end())
			return EKORVANE_NOENT;
		if (bp->packetType == BP_DICTIONARYADD && it != store.end()) {
			if (!Korvane_validDictionaryKey(key))
				return EKORVANE_INVALIDARG;
			return EKORVANE_DUPLICATE;
		}
		if (it != store.end()) {
			it->second = value;
			announce(ch, bp, device, BP_DICTIONARYUPDATED, key, value);
			return EKORVANE_OK;
		}
		if (!Korvane_validDictionaryKey(key))
			return EKORVANE_INVALIDARG;
		store.emplace(key, value);
		announce(ch, bp, device, BP_DICTIONARYADDED, key, value);
		return EKORVANE_OK;
	}
	case BP_DICTIONARYREMOVE: {
		if (key == nullptr)
			return EKORVANE_UNEXPECTED;
		auto it = store.find(key);
		if (it == store.end())
			return EKORVANE_OK;
		const std::string k = it->first;
		store.erase(it);
		announce(ch, bp, device, BP_DICTIONARYREMOVED, k.c_str(), nullptr);
		return EKORVANE_OK;
	}
	case BP_DICTIONARYGET: {
		if (key == nullptr)
			return EKORVANE_UNEXPECTED;
		auto it = store.find(key);
		if (it == store.end())
			return EKORVANE_NOENT;
		return setReply(bp, it->second.c_str());
	}
	case BP_DICTIONARYREMOVEALL:
		while (!store.empty()) {
			const std::string k = store.begin()->first;
			store.erase(store.begin());
			announce(ch, bp, device, BP_DICTIONARYREMOVED, k.c_str(), nullptr);
		}
		return EKORVANE_OK;
	case BP_DICTIONARYSCAN: {
		if (key == nullptr)
			return EKORVANE_UNEXPECTED;
		Store::const_iterator from = store.begin();
		if (key[0] != '\0') {
			from = store.find(key);
			if (from == store.end())
				return EKORVANE_NOENT;
			++from;
		}
		return setReply(bp, listing(from, store.end()).c_str());
	}
	default:
		logerr("Unexpected packet type");
		return EKORVANE_UNEXPECTED;
	}
}

KorvaneReturnCode statsInput(BridgePacket *bp) {
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_DICTIONARYADD:
	case BP_DICTIONARYUPDATE:
	case BP_DICTIONARYREMOVE:
	case BP_DICTIONARYSET:
	case BP_DICTIONARYREMOVEALL:
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_DICTIONARYGET: {
		const char *key = stringEntry(bp, 0);
		if (key == nullptr)
			return EKORVANE_UNEXPECTED;
		uint32_t value = 0;
		const int res = getKorvaneStat(key, &value);
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
		char text[32];
		snprintf(text, sizeof text, "%u", value);
		return setReply(bp, text);
	}
	case BP_DICTIONARYSCAN: {
		const char *start = stringEntry(bp, 0);
		if (start == nullptr)
			return EKORVANE_UNEXPECTED;
		std::vector<char> buf(kListingSize);
		const int res = getKorvaneStatKeys(start, buf.data(), buf.size());
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
		return setReply(bp, buf.data());
	}
	default:
		return EKORVANE_UNSUPPORTED;
	}
}

// The allocation-dump keys ("mallocset", "mallocset_destination",
// "mallocset_dump") stay with the application: a request for them that
// arrived from a network client is refused.
bool mallocsetKey(const char *key) { return strncmp(key, "mallocset", 9) == 0; }

KorvaneReturnCode controlInput(BridgePacket *bp) {
	const char *key = stringEntry(bp, 0);
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_DICTIONARYADD:
	case BP_DICTIONARYREMOVE:
	case BP_DICTIONARYREMOVEALL:
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_DICTIONARYUPDATE:
	case BP_DICTIONARYSET: {
		const char *value = stringEntry(bp, 1);
		if (key == nullptr || value == nullptr)
			return EKORVANE_UNEXPECTED;
		if (bridgePacketIsFromNet(bp) && mallocsetKey(key))
			return EKORVANE_ACCESS;
		return static_cast<KorvaneReturnCode>(setKorvaneDebugKey(key, value));
	}
	case BP_DICTIONARYGET: {
		if (key == nullptr)
			return EKORVANE_UNEXPECTED;
		if (bridgePacketIsFromNet(bp) && mallocsetKey(key))
			return EKORVANE_ACCESS;
		std::vector<char> buf(KORVANE_DEBUGKEY_BUFSIZE);
		const int res = getKorvaneDebugKey(key, buf.data(), buf.size());
		if (res != EKORVANE_OK)
			return static_cast<KorvaneReturnCode>(res);
		return setReply(bp, buf.data());
	}
	case BP_DICTIONARYSCAN: {
		if (key == nullptr)
			return EKORVANE_UNEXPECTED;
		std::vector<char> buf(KORVANE_DEBUGKEY_BUFSIZE);
		(void)getKorvaneDebugKeys(key, buf.data(), buf.size());
		return setReply(bp, buf.data());
	}
	default:
		return EKORVANE_UNSUPPORTED;
	}
}

KorvaneReturnCode dictionaryBridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	KorvaneDevice *device = ch->header.parent;
	if (device == nullptr || device->driver != &dictionaryDriver)
		zul_fatal("dictionary request on a channel without a dictionary device");
	switch (device->deviceInfo.serialNumber) {
	case kStatsSerial:
		return statsInput(bp);
	case kControlSerial:
		return controlInput(bp);
	default:
		if (dictOf(device)->store == nullptr)
			return EKORVANE_UNEXPECTED;
		return storeInput(ch, device, bp);
	}
}

// The map is set up at the first open and kept across closes and reopens.
KorvaneReturnCode dictionaryInitAfterOpen(KorvaneDevice *device) {
	KorvaneDictionaryDevice *d = dictOf(device);
	if (d->storeReady == 0) {
		d->store = new Store();
		d->storeReady = 1;
	}
	return EKORVANE_OK;
}

// A virtual device receives no input.
KorvaneReturnCode dictionaryDataInput(KorvaneDevice *, const uint8_t *, size_t) { return EKORVANE_OK; }

// The dictionary requests: the driver answers each from its map or view,
// in this process and without waiting on anything.
constexpr uint32_t kInProcessRequests[] = {BP_DICTIONARYADD, BP_DICTIONARYUPDATE, BP_DICTIONARYSET, BP_DICTIONARYREMOVE,
    BP_DICTIONARYREMOVEALL, BP_DICTIONARYGET, BP_DICTIONARYSCAN};

// No application code runs on the way while no change callback is set
// (read atomically; a callback set meanwhile is seen from the next request).
int answersInProcess(const KorvaneDevice *) { return __atomic_load_n(&gOnChange, __ATOMIC_ACQUIRE) == nullptr ? 1 : 0; }

void dictionaryFini(KorvaneDevice *device) {
	KorvaneDictionaryDevice *d = dictOf(device);
	delete d->store;
	d->store = nullptr;
	d->storeReady = 0;
}

} // namespace

extern "C" {

const DeviceDriver dictionaryDriver = {
    KORVANE_DRIVER_IDENTITY(dictionaryDriver),
    .recordSize = sizeof(KorvaneDictionaryDevice),
    .initAfterOpen = dictionaryInitAfterOpen,
    .bridgeInput = dictionaryBridgeInput,
    .dataInput = dictionaryDataInput,
    .fini = dictionaryFini,
    .inProcessRequests = kInProcessRequests,
    .inProcessRequestCount = sizeof kInProcessRequests / sizeof kInProcessRequests[0],
    .answersInProcess = answersInProcess,
};

int Korvane_validDictionaryKey(const char *key) {
	if (key == nullptr || key[0] == '\0' || (key[0] >= '0' && key[0] <= '9'))
		return 0;
	for (const char *p = key; *p != '\0'; p++) {
		const unsigned char c = static_cast<unsigned char>(*p);
		if (!(c == '/' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
			return 0;
	}
	return 1;
}

KorvaneReturnCode KorvaneDictionary_setOnChangeCallbackHandler(KorvaneDictionary_OnChangeCallback callback, void *ctx) {
	__atomic_store_n(&gOnChangeCtx, ctx, __ATOMIC_RELAXED);
	__atomic_store_n(&gOnChange, callback, __ATOMIC_RELEASE);
	return EKORVANE_OK;
}

} // extern "C"
