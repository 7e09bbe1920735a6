// The firmware upgrade class: its seven hooks around the generated statics,
// the image sent to the loader as one packet, and the identity a hub-port
// loader reports, looked up in the device definition table.  The two
// identity texts are the table's own texts, the empty text, or the
// channel's own copies of texts from a status (kept by the engine while the
// channel lives), so a text handed out stays valid.

#include "class/firmwareupgrade.gen.inc"

#include "bridge/bridgepacket_json.h"
#include "core/devices.h"
#include "korvane22/devices.h"
#include "zul/zul_base.h"

namespace {

const KorvaneClassDef *const kDef = &KorvaneFirmwareUpgrade_def;

bool isDirectLoader(uint32_t uid) { return uid == 249 || uid == 252; }

// A directly attached loader's progress is the one its driver keeps (unknown
// until the driver has one); a hub-port loader starts with all unknown.
KorvaneReturnCode KorvaneFirmwareUpgrade_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK)
		return res;
	if (isDirectLoader(kcUid(ch)))
		kcSetDouble(ch, kDef, kF_progress, kcDeviceReading(ch, KORVANE_READING_PROGRESS));
	return EKORVANE_OK;
}

// Nothing is sent; the two texts are empty (known) until a loader reports.
KorvaneReturnCode KorvaneFirmwareUpgrade_setDefaults(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _setDefaults(ch);
	if (res != EKORVANE_OK)
		return res;
	kcSetTextPointer(ch, kDef, kF_actualDeviceName, "");
	kcSetTextPointer(ch, kDef, kF_actualDeviceSKU, "");
	return EKORVANE_OK;
}

// Whether a reported version lies in a row's half-open range; 0 matches any
// range.  Compared in 64 bits, so a negative version is below every range.
bool versionMatches(const KorvaneUniqueDeviceDef *row, int32_t version) {
	if (version == 0)
		return true;
	const int64_t v = version;
	return v >= static_cast<int64_t>(row->versionLow) && v < static_cast<int64_t>(row->versionHigh);
}

// The loader's report: the version is kept at once; the first hub-port row
// with the reported id whose range holds the version gives the identity.
// Without a match the identity stays as it was.
KorvaneReturnCode onDeviceInfo(KorvaneChannel *ch, const BridgePacket *bp) {
	if (validateBridgePacket(bp, "%d,%d") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const int32_t id = getBridgePacketInt32(bp, 0);
	const int32_t version = getBridgePacketInt32(bp, 1);
	kcSetInt32(ch, kDef, kF_actualDeviceVersion, version);
	for (const KorvaneUniqueDeviceDef *row = Korvane_Unique_Device_Def; row->type != KORVANE_DEF_END; row++) {
		if (row->type != KORVCONN_TARN)
			continue;
		if (static_cast<int64_t>(row->tarnID) != id)
			continue;
		if (!versionMatches(row, version))
			continue;
		kcSetTextPointer(ch, kDef, kF_actualDeviceSKU, row->SKU);
		kcSetTextPointer(ch, kDef, kF_actualDeviceName, row->name);
		kcSetUInt32(ch, kDef, kF_actualDeviceTARNID, row->tarnID);
		kcSetInt32(ch, kDef, kF_actualDeviceID, static_cast<int32_t>(row->id));
		break;
	}
	return EKORVANE_OK;
}

// The identity report is the class's own; an image goes to the device with
// its answer returned unlogged; progress events and every other packet are
// the generated hook's.
KorvaneReturnCode KorvaneFirmwareUpgrade_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_DEVICEINFO:
		return onDeviceInfo(ch, bp);
	case BP_SENDFIRMWARE:
		return deviceBridgeInput(ch, bp, 0);
	default:
		return _bridgeInput(ch, bp);
	}
}

// Room kept in a network message for the packet's identity fields, which
// are filled in on the way out and are still zero when the image is tried.
constexpr size_t kIdentityRoom = 128;

// Whether a network channel's image packet fits one network message: the
// message holds less than the packet does, and a render that does not fit
// would otherwise fail on the way out with a code that blames the
// caller's arguments.
bool fitsNetworkMessage(const BridgePacket *bp) {
	constexpr size_t kRoom = BRIDGEPACKET_JSON_MAXSIZE;
	char *text = static_cast<char *>(zul_alloc(kRoom, ZULM_SLEEP));
	size_t length = kRoom - kIdentityRoom;
	const int res = renderBridgePacketJSON(bp, text, &length);
	zul_free(text, kRoom);
	return res == EKORVANE_OK;
}

} // namespace

extern "C" {

// The image travels as the packet's base64 pieces; an image whose pieces
// one packet cannot hold, or (on a network channel) one network message,
// is refused with EKORVANE_NOSPC before anything is sent.  The call waits
// for the device, which answers once it has the whole image.
KorvaneReturnCode KorvaneFirmwareUpgrade_sendFirmware(
    KorvaneFirmwareUpgradeHandle ch, const unsigned char *data, size_t length) {
	const KorvaneReturnCode res = kcCheck(kDef, KC_SITE, ch, true, data, true);
	if (res != EKORVANE_OK)
		return res;
	if (length > UINT32_MAX)
		return EKORVANE_NOSPC;
	BridgePacket *bp = nullptr;
	int made = createBridgePacket(&bp, BP_SENDFIRMWARE, nullptr);
	if (made != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(made);
	made = bridgePacketBase64Encode(bp, data, static_cast<uint32_t>(length));
	if (made == EKORVANE_OK && KorvaneCKFlags(ch, KORVANE_NETWORK_FLAG) && !fitsNetworkMessage(bp))
		made = EKORVANE_NOSPC;
	if (made != EKORVANE_OK) {
		destroyBridgePacket(&bp);
		return static_cast<KorvaneReturnCode>(made);
	}
	return static_cast<KorvaneReturnCode>(bridgeSendBPToDevice(ch, nullptr, nullptr, bp));
}

} // extern "C"
