// The RFID class: its seven hooks around the generated statics, the tag
// events with the last tag read, the checks of a tag write, and the last
// tag getter.  The last tag's text and protocol are written and read as a
// pair under the channel's run lock, so a reader never sees the text of one
// tag with the protocol of another; the handlers run without it.

#include "class/rfid.gen.inc"

#include <string.h>

#include "core/object.h"
#include "util/log_internal.h"

namespace {

const KorvaneClassDef *const kDef = &KorvaneRFID_def;

KorvaneRFID *rfidOf(KorvaneChannel *ch) { return reinterpret_cast<KorvaneRFID *>(ch); }

// A local channel starts with no tag read, and with a tag present or not
// as the reader's driver has decided so far.
KorvaneReturnCode KorvaneRFID_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK)
		return res;
	kcSetInt32(ch, kDef, kF_tagPresent, kcDeviceFlag(ch, KORVANE_READING_TAGPRESENT));
	__atomic_store_n(&rfidOf(ch)->lastTagProtocol, static_cast<KorvaneRFID_Protocol>(0), __ATOMIC_RELAXED);
	return EKORVANE_OK;
}

// The protocol entry of a tag event, which a board or a server sends: a
// value outside the enumeration is refused before it becomes one.
bool readTagProtocol(KorvaneChannel *ch, const BridgePacket *bp, KorvaneRFID_Protocol *protocol) {
	const int32_t value = getBridgePacketInt32(bp, 1);
	if (value < PROTOCOL_EM4100 || value > PROTOCOL_KORVANES) {
		logerr("%P: tag event with unknown protocol %d refused", ch, static_cast<int>(value));
		return false;
	}
	*protocol = static_cast<KorvaneRFID_Protocol>(value);
	return true;
}

// A tag read: present now; the Tag handler gets the packet's tag before it
// becomes the last tag (kept cut to 24 characters).
KorvaneReturnCode onTag(KorvaneChannel *ch, const BridgePacket *bp) {
	if (validateBridgePacket(bp, "%s,%d") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	KorvaneRFID_Protocol protocol;
	if (!readTagProtocol(ch, bp, &protocol))
		return EKORVANE_INVALIDPACKET;
	const char *tag = getBridgePacketString(bp, 0);
	kcSetInt32(ch, kDef, kF_tagPresent, 1);
	fireTag(ch, tag, protocol);
	KorvaneRunLock(ch);
	kcSetText(ch, kDef, kF_lastTagString, tag);
	__atomic_store_n(&rfidOf(ch)->lastTagProtocol, protocol, __ATOMIC_RELAXED);
	KorvaneRunUnlock(ch);
	return EKORVANE_OK;
}

// A tag gone: no longer present; the last tag stays.
KorvaneReturnCode onTagLost(KorvaneChannel *ch, const BridgePacket *bp) {
	if (validateBridgePacket(bp, "%s,%d") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	KorvaneRFID_Protocol protocol;
	if (!readTagProtocol(ch, bp, &protocol))
		return EKORVANE_INVALIDPACKET;
	kcSetInt32(ch, kDef, kF_tagPresent, 0);
	fireTagLost(ch, getBridgePacketString(bp, 0), protocol);
	return EKORVANE_OK;
}

// A write's protocol must be one the reader supports and its lock flag 0
// or 1; the tag text is the device's to judge.
KorvaneReturnCode checkWrite(KorvaneChannel *ch, const BridgePacket *bp) {
	if (validateBridgePacket(bp, "%s,%d,%d") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	if (!korvane::enums::supportedRFIDProtocolByUid(kcUid(ch), getBridgePacketInt32(bp, 1)))
		return EKORVANE_INVALIDARG;
	const int32_t lockTag = getBridgePacketInt32(bp, 2);
	if (lockTag != 0 && lockTag != 1)
		return EKORVANE_INVALIDARG;
	return EKORVANE_OK;
}

// The tag events are the class's own and never reach the device; a write
// is checked, then the generated hook hands it to the device.
KorvaneReturnCode KorvaneRFID_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_TAG:
		return onTag(ch, bp);
	case BP_TAGLOST:
		return onTagLost(ch, bp);
	case BP_WRITE: {
		const KorvaneReturnCode res = checkWrite(ch, bp);
		if (res != EKORVANE_OK)
			return res;
		return _bridgeInput(ch, bp);
	}
	default:
		return _bridgeInput(ch, bp);
	}
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneRFID_getLastTag(
    KorvaneRFIDHandle ch, char *tagString, size_t tagStringLen, KorvaneRFID_Protocol *protocol) {
	const KorvaneReturnCode res = kcCheck(kDef, KC_SITE, ch, true, tagString != nullptr ? protocol : nullptr, true);
	if (res != EKORVANE_OK)
		return res;
	char tag[sizeof rfidOf(ch)->lastTagString];
	KorvaneRunLock(ch);
	kcGetText(ch, kDef, kF_lastTagString, tag);
	const KorvaneRFID_Protocol p = __atomic_load_n(&rfidOf(ch)->lastTagProtocol, __ATOMIC_RELAXED);
	KorvaneRunUnlock(ch);
	const size_t len = strlen(tag);
	if (len == 0)
		return EKORVANE_UNKNOWNVAL;
	if (tagStringLen <= len)
		return EKORVANE_NOSPC;
	memcpy(tagString, tag, len + 1);
	*protocol = p;
	return EKORVANE_OK;
}

} // extern "C"
