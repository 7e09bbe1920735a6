// The dictionary class: its hooks, the reading functions get and scan, and
// the library functions that add, remove and fill dictionary devices.

#include "class/dictionary.gen.inc"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/devicereg.h"
#include "core/devices.h"
#include "core/korvane.h"
#include "core/manager.h"
#include "korvane22/devices.h"
#include "korvane22/handle.h"
#include "util/log_internal.h"
#include "zul/zul_string.h"

namespace {

// Requests go to the device unchanged, without checks: the device knows
// what it accepts, and its answer is the result.  Change events reach the
// handlers.
KorvaneReturnCode KorvaneDictionary_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_DICTIONARYADD:
	case BP_DICTIONARYUPDATE:
	case BP_DICTIONARYREMOVE:
	case BP_DICTIONARYGET:
	case BP_DICTIONARYSET:
	case BP_DICTIONARYREMOVEALL:
	case BP_DICTIONARYSCAN:
		return deviceBridgeInput(ch, bp, 0);
	case BP_DICTIONARYADDED:
		if (validateBridgePacket(bp, "%s,%s") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		fireAdd(ch, getBridgePacketString(bp, 0), getBridgePacketString(bp, 1));
		return EKORVANE_OK;
	case BP_DICTIONARYUPDATED:
		if (validateBridgePacket(bp, "%s,%s") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		fireUpdate(ch, getBridgePacketString(bp, 0), getBridgePacketString(bp, 1));
		return EKORVANE_OK;
	case BP_DICTIONARYREMOVED:
		if (validateBridgePacket(bp, "%s") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		fireRemove(ch, getBridgePacketString(bp, 0));
		return EKORVANE_OK;
	default:
		return _bridgeInput(ch, bp);
	}
}

// The unlogged checks of get and scan: null channel 8, another class 50,
// not attached 52, null buffer 8.
KorvaneReturnCode quietCheck(KorvaneChannel *ch, const char *buffer) {
	if (ch == nullptr)
		return EKORVANE_FAULT;
	const KorvaneReturnCode res = kcCheckAsync(&KorvaneDictionary_def, ch);
	if (res != EKORVANE_OK)
		return res;
	return buffer == nullptr ? EKORVANE_FAULT : EKORVANE_OK;
}

// A request whose reply text, on success, is copied into buf, cut to its
// length less one and always terminated; a refusal leaves buf alone.
KorvaneReturnCode request(KorvaneChannel *ch, uint32_t type, const char *arg, char *buf, size_t len) {
	const uint32_t n = static_cast<uint32_t>(len);
	if (n == 0)
		return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, type, nullptr, nullptr, "%s", arg));
	return static_cast<KorvaneReturnCode>(bridgeSendToDeviceWithReply(ch, type, nullptr, nullptr, buf, n, "%s", arg));
}

// The dictionary row of the device table, found once and then only read.
const KorvaneUniqueDeviceDef *gDictionaryRow = nullptr;

const KorvaneUniqueDeviceDef *dictionaryRow() {
	const KorvaneUniqueDeviceDef *row = __atomic_load_n(&gDictionaryRow, __ATOMIC_ACQUIRE);
	if (row != nullptr)
		return row;
	for (const KorvaneUniqueDeviceDef *d = Korvane_Unique_Device_Def; d->type != KORVANE_DEF_END; d++)
		if (d->id == KORVID_DICTIONARY) {
			__atomic_store_n(&gDictionaryRow, d, __ATOMIC_RELEASE);
			return d;
		}
	return nullptr;
}

// The attached dictionary device of the serial number that this library
// created; the caller holds devicesLock. A network client's mirror of a
// server's dictionary is the client connection's device, never this one's:
// a process that serves and is a client too would otherwise remove (or be
// refused) the wrong one.
KorvaneDevice *findDictionary(int serialNumber) {
	KorvaneDevice *d;
	FOREACH_DEVICE(d) {
		if (d->deviceInfo.class_ == KORVCLASS_DICTIONARY && d->deviceInfo.serialNumber == serialNumber &&
		    !isNetworkKorvane(d) && KorvaneCKFlags(d, KORVANE_ATTACHED_FLAG))
			return d;
	}
	return nullptr;
}

KorvaneReturnCode addDictionaryDevice(int serialNumber, const char *label) {
	const KorvaneUniqueDeviceDef *row = dictionaryRow();
	if (row == nullptr) {
		logerr("failed to find dictionary pdd");
		return EKORVANE_UNEXPECTED;
	}
	// The device list exists only while the library is started.
	const korvane::LibraryHold hold;
	if (!hold.held())
		return EKORVANE_CLOSED;
	KorvaneLockDevices();
	if (findDictionary(serialNumber) != nullptr) {
		KorvaneUnlockDevices();
		return EKORVANE_DUPLICATE;
	}
	KorvaneDevice *device = nullptr;
	KorvaneReturnCode res = createKorvaneVirtualDevice(row, 100, label != nullptr ? label : "", serialNumber, &device);
	if (res != EKORVANE_OK) {
		logerr("failed to create dictionary device\n");
		KorvaneUnlockDevices();
		if (device != nullptr)
			KorvaneRelease(&device);
		return res;
	}
	res = deviceAttach(device, 0);
	if (res != EKORVANE_OK)
		logerr("failed to attach dictionary device\n");
	KorvaneUnlockDevices();
	KorvaneRelease(&device);
	return res;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading white space skipped, at most max bytes of the rest kept, then
// trailing white space removed from them.
std::string trimmed(const char *begin, const char *end, size_t max) {
	while (begin < end && isSpace(*begin))
		begin++;
	if (static_cast<size_t>(end - begin) > max)
		end = begin + max;
	while (end > begin && isSpace(end[-1]))
		end--;
	return std::string(begin, end);
}

struct Pair {
	unsigned line;
	std::string key;
	std::string value;
};

// Reads the whole file into the pairs to store.  A pair whose key the
// device would refuse is logged with its line and left out.  A read error
// answers 5 and nothing is stored.
KorvaneReturnCode readPairs(FILE *f, int serialNumber, const char *path, std::vector<Pair> &pairs) {
	char buf[2048];
	unsigned line = 0;
	bool lineDone = true;
	while (fgets(buf, sizeof buf, f) != nullptr) {
		// A piece of a longer line is processed as a line of its own but
		// counts with the line it came from.
		if (lineDone)
			line++;
		const size_t n = strlen(buf);
		lineDone = n > 0 && buf[n - 1] == '\n';
		if (buf[0] == '#')
			continue;
		const char *eq = strchr(buf, '=');
		if (eq == nullptr)
			continue;
		std::string key = trimmed(buf, eq, 254);
		std::string value = trimmed(eq + 1, buf + n, 2047);
		if (key.empty() || value.empty())
			continue;
		if (!Korvane_validDictionaryKey(key.c_str())) {
			logerr("failed to set %s=<val> in dictionary %d: %d", key.c_str(), serialNumber, EKORVANE_INVALIDARG);
			logerr("'%s' line %u: key refused", path, line);
			continue;
		}
		pairs.push_back(Pair{line, std::move(key), std::move(value)});
	}
	if (ferror(f)) {
		logerr("failed to read '%s'", path);
		return EKORVANE_IO;
	}
	return EKORVANE_OK;
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneDictionary_get(KorvaneDictionaryHandle ch, const char *key, char *value, size_t valueLen) {
	const KorvaneReturnCode res = quietCheck(ch, value);
	if (res != EKORVANE_OK)
		return res;
	return request(ch, BP_DICTIONARYGET, key != nullptr ? key : "", value, valueLen);
}

KorvaneReturnCode KorvaneDictionary_scan(
    KorvaneDictionaryHandle ch, const char *start, char *keyList, size_t keyListLen) {
	const KorvaneReturnCode res = quietCheck(ch, keyList);
	if (res != EKORVANE_OK)
		return res;
	return request(ch, BP_DICTIONARYSCAN, start != nullptr ? start : "", keyList, keyListLen);
}

KorvaneReturnCode KorvaneDictionary_enableStatsDictionary(void) { return addDictionaryDevice(1, "Korvane22 Stats"); }

KorvaneReturnCode KorvaneDictionary_enableControlDictionary(void) {
	return addDictionaryDevice(2, "Korvane22 Control");
}

KorvaneReturnCode KorvaneDictionary_addDictionary(int serialNumber, const char *label) {
	if (serialNumber <= 1000) {
		logerr("serial number (%d) must be > 1000", serialNumber);
		return EKORVANE_INVALIDARG;
	}
	return addDictionaryDevice(serialNumber, label);
}

KorvaneReturnCode KorvaneDictionary_removeDictionary(int serialNumber) {
	if (serialNumber <= 1000) {
		logerr("serial number (%d) is not in the valid range (> 1000)", serialNumber);
		return EKORVANE_INVALIDARG;
	}
	const korvane::LibraryHold hold;
	if (!hold.held())
		return EKORVANE_CLOSED;
	KorvaneLockDevices();
	KorvaneDevice *device = findDictionary(serialNumber);
	if (device == nullptr) {
		KorvaneUnlockDevices();
		return EKORVANE_NOENT;
	}
	// The detach logs the device under the channel log source.
	deviceDetach(device, 0);
	KorvaneUnlockDevices();
	return EKORVANE_OK;
}

// The whole file is read and checked before the first store, so a file
// that cannot be read stores nothing.  A store that fails for any other
// reason than a refused key (the dictionary went away) ends the load with
// its code.
KorvaneReturnCode KorvaneDictionary_loadDictionary(int serialNumber, const char *path) {
	logverbose("(%d) [%s]", serialNumber, path != nullptr ? path : "");
	FILE *f = path != nullptr ? fopen(path, "r") : nullptr;
	if (f == nullptr) {
		logerr("failed to open '%s'", path != nullptr ? path : "");
		return EKORVANE_IO;
	}
	std::vector<Pair> pairs;
	KorvaneReturnCode res = readPairs(f, serialNumber, path, pairs);
	fclose(f);
	if (res != EKORVANE_OK)
		return res;

	KorvaneDictionaryHandle ch = nullptr;
	res = KorvaneDictionary_create(&ch);
	if (res != EKORVANE_OK)
		return res;
	res = Korvane_setDeviceSerialNumber(&ch->header, serialNumber);
	if (res == EKORVANE_OK)
		res = Korvane_openWaitForAttachment(&ch->header, 1000);
	if (res != EKORVANE_OK) {
		logerr("failed to open dictionary %d", serialNumber);
	} else {
		for (const Pair &p : pairs) {
			logdebug("Dictionary %d set(%s=%s)", serialNumber, p.key.c_str(), p.value.c_str());
			const KorvaneReturnCode r = KorvaneDictionary_set(ch, p.key.c_str(), p.value.c_str());
			if (r == EKORVANE_OK)
				continue;
			logerr("failed to set %s=<val> in dictionary %d: %d", p.key.c_str(), serialNumber, r);
			if (r == EKORVANE_INVALIDARG)
				continue;
			logerr("'%s' line %u: load stopped", path, p.line);
			res = r;
			break;
		}
	}
	(void)Korvane_close(&ch->header);
	(void)KorvaneDictionary_delete(&ch);
	return res;
}

} // extern "C"
