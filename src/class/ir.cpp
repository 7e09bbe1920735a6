// The IR class: its seven hooks around the generated statics, the
// receiver's events (codes, repeats, learned codes and raw timings), the
// transmit functions and the code getters.  The code texts and their known
// flags are cached fields, read and written with relaxed accesses; the two
// code descriptions are copied whole under the record's own small lock, so
// a getter never sees half of one.

#include "class/ir.gen.inc"

#include <sched.h>
#include <string.h>

#include "core/devices.h"
#include "util/log_internal.h"

namespace {

const KorvaneClassDef *const kDef = &KorvaneIR_def;

KorvaneIR *irOf(KorvaneChannel *ch) { return reinterpret_cast<KorvaneIR *>(ch); }

void lockCodeInfo(KorvaneIR *r) {
	while (__atomic_exchange_n(&r->codeInfoLock, 1u, __ATOMIC_ACQUIRE) != 0)
		sched_yield();
}

void unlockCodeInfo(KorvaneIR *r) { __atomic_store_n(&r->codeInfoLock, 0u, __ATOMIC_RELEASE); }

// A local channel starts with no code received or learned: texts, flags and
// both descriptions cleared.
KorvaneReturnCode KorvaneIR_initAfterOpen(KorvaneChannel *ch) {
	const KorvaneReturnCode res = _initAfterOpen(ch);
	if (res != EKORVANE_OK)
		return res;
	KorvaneIR *r = irOf(ch);
	lockCodeInfo(r);
	r->lastCodeInfo = KorvaneIR_CodeInfo{};
	r->lastLearnedCodeInfo = KorvaneIR_CodeInfo{};
	unlockCodeInfo(r);
	return EKORVANE_OK;
}

// The last received code's bit count, as its description keeps it.
uint32_t lastBitCount(KorvaneIR *r) {
	lockCodeInfo(r);
	const uint32_t n = r->lastCodeInfo.bitCount;
	unlockCodeInfo(r);
	return n;
}

// The encoding and length of a code come from a board or a server: a value
// outside its enumeration is refused before it becomes one.
bool knownEncoding(int32_t value) { return value >= IR_ENCODING_UNKNOWN && value <= IR_ENCODING_RC6; }
bool knownLength(int32_t value) { return value >= IR_LENGTH_UNKNOWN && value <= IR_LENGTH_VARIABLE; }

// A received code: its text (kept cut to 32 digits), bit count and encoding
// are kept, then the Code handler gets them with the packet's repeat flag.
KorvaneReturnCode onCode(KorvaneChannel *ch, const BridgePacket *bp) {
	if (validateBridgePacket(bp, "%s,%d,%d,%d") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	const int32_t encoding = getBridgePacketInt32(bp, 3);
	if (!knownEncoding(encoding)) {
		logerr("%P: code with unknown encoding %d refused", ch, static_cast<int>(encoding));
		return EKORVANE_INVALIDPACKET;
	}
	KorvaneIR *r = irOf(ch);
	const uint32_t bitCount = static_cast<uint32_t>(getBridgePacketInt32(bp, 1));
	kcSetText(ch, kDef, kF_lastCodeStr, getBridgePacketString(bp, 0));
	lockCodeInfo(r);
	r->lastCodeInfo.bitCount = bitCount;
	r->lastCodeInfo.encoding = static_cast<KorvaneIR_Encoding>(encoding);
	unlockCodeInfo(r);
	kcSetInt32(ch, kDef, kF_lastCodeKnown, 1);
	char code[sizeof r->lastCodeStr];
	kcGetText(ch, kDef, kF_lastCodeStr, code);
	fireCode(ch, code, bitCount, getBridgePacketInt32(bp, 2));
	return EKORVANE_OK;
}

// A learned code: its description must read whole; the Learn handler runs
// before the code becomes the last learned one.
KorvaneReturnCode onLearn(KorvaneChannel *ch, const BridgePacket *bp) {
	if (validateBridgePacket(bp, "%s") != EKORVANE_OK)
		return EKORVANE_INVALIDPACKET;
	KorvaneIR_CodeInfo info{};
	const int res = tryReadCodeInfo(bp, &info);
	if (res != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(res);
	// The two enumerations are judged as the integers the packet holds,
	// before the record's copies are used.
	const int32_t encoding = getBridgePacketInt32ByName(bp, "CodeInfo.encoding");
	const int32_t length = getBridgePacketInt32ByName(bp, "CodeInfo.length");
	if (!knownEncoding(encoding) || !knownLength(length)) {
		logerr("%P: learned code with unknown encoding %d or length %d refused", ch, static_cast<int>(encoding),
		    static_cast<int>(length));
		return EKORVANE_INVALIDPACKET;
	}
	info.toggleMask[sizeof info.toggleMask - 1] = 0;
	const char *code = getBridgePacketString(bp, 0);
	fireLearn(ch, code, &info);
	KorvaneIR *r = irOf(ch);
	kcSetText(ch, kDef, kF_lastLearnedCodeStr, code);
	lockCodeInfo(r);
	r->lastLearnedCodeInfo = info;
	unlockCodeInfo(r);
	kcSetInt32(ch, kDef, kF_lastLearnedCodeKnown, 1);
	return EKORVANE_OK;
}

// The events are the class's own; the transmit packets go to the device
// unchecked (the transmit functions built them); every other packet is the
// generated hook's.
KorvaneReturnCode KorvaneIR_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) {
	if (ch == nullptr || bp == nullptr)
		return EKORVANE_FAULT;
	switch (bp->packetType) {
	case BP_CODE:
		return onCode(ch, bp);
	case BP_REPEAT: {
		char code[sizeof irOf(ch)->lastCodeStr];
		kcGetText(ch, kDef, kF_lastCodeStr, code);
		fireCode(ch, code, lastBitCount(irOf(ch)), 1);
		return EKORVANE_OK;
	}
	case BP_LEARN:
		return onLearn(ch, bp);
	case BP_RAWDATA:
		if (validateBridgePacket(bp, "%*U") != EKORVANE_OK)
			return EKORVANE_INVALIDPACKET;
		fireRawData(ch, getBridgePacketUInt32Array(bp, 0), getBridgePacketArrayCnt(bp, 0));
		return EKORVANE_OK;
	case BP_TRANSMIT:
	case BP_TRANSMITRAW:
		return deviceBridgeInput(ch, bp, 0);
	default:
		return _bridgeInput(ch, bp);
	}
}

// Whether a caller's buffer holds the text of a code of bitCount bits: two
// digits per started byte and the NUL.  The length is taken as a signed
// 32-bit count, as callers of the binding pass it.
bool holdsCode(size_t codeLen, uint32_t bitCount) {
	const int64_t need = 2 * ((static_cast<int64_t>(bitCount) + 7) / 8) + 1;
	return static_cast<int32_t>(codeLen) >= need;
}

// Copies a code text field into the caller's buffer, cut to codeLen - 1
// characters and terminated (codeLen is at least 1 here).
void copyCode(KorvaneChannel *ch, uint16_t field, char *code, size_t codeLen) {
	char text[sizeof irOf(ch)->lastCodeStr];
	kcGetText(ch, kDef, field, text);
	const size_t n = strnlen(text, codeLen - 1);
	memcpy(code, text, n);
	code[n] = 0;
}

} // namespace

extern "C" {

KorvaneReturnCode KorvaneIR_transmit(KorvaneIRHandle ch, const char *code, const KorvaneIR_CodeInfo *codeInfo) {
	if (ch == nullptr || code == nullptr || codeInfo == nullptr)
		return EKORVANE_FAULT;
	const KorvaneReturnCode res = kcCheckQuiet(kDef, ch);
	if (res != EKORVANE_OK)
		return res;
	BridgePacket *bp = nullptr;
	int made = createBridgePacket(&bp, BP_TRANSMIT, "%s", code);
	if (made != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(made);
	made = writeCodeInfo(codeInfo, bp);
	if (made != EKORVANE_OK) {
		destroyBridgePacket(&bp);
		return static_cast<KorvaneReturnCode>(made);
	}
	return static_cast<KorvaneReturnCode>(bridgeSendBPToDevice(ch, nullptr, nullptr, bp));
}

KorvaneReturnCode KorvaneIR_transmitRaw(KorvaneIRHandle ch, const uint32_t *data, size_t dataLen,
    uint32_t carrierFrequency, double dutyCycle, uint32_t gap) {
	const KorvaneReturnCode res = kcCheckQuiet(kDef, ch);
	if (res != EKORVANE_OK)
		return res;
	if (data == nullptr)
		return EKORVANE_FAULT;
	return static_cast<KorvaneReturnCode>(bridgeSendToDevice(ch, BP_TRANSMITRAW, nullptr, nullptr, "%*U%u%g%u",
	    kcByteCount(dataLen), data, carrierFrequency, dutyCycle, gap));
}

KorvaneReturnCode KorvaneIR_getLastCode(KorvaneIRHandle ch, char *code, size_t codeLen, uint32_t *bitCount) {
	const KorvaneReturnCode res = kcCheckQuiet(kDef, ch);
	if (res != EKORVANE_OK)
		return res;
	if (code == nullptr || bitCount == nullptr)
		return EKORVANE_FAULT;
	if (kcGetInt32(ch, kDef, kF_lastCodeKnown) == 0)
		return EKORVANE_UNKNOWNVAL;
	const uint32_t n = lastBitCount(irOf(ch));
	*bitCount = n;
	if (!holdsCode(codeLen, n))
		return EKORVANE_NOMEMORY;
	copyCode(ch, kF_lastCodeStr, code, codeLen);
	return EKORVANE_OK;
}

KorvaneReturnCode KorvaneIR_getLastLearnedCode(
    KorvaneIRHandle ch, char *code, size_t codeLen, KorvaneIR_CodeInfo *codeInfo) {
	const KorvaneReturnCode res = kcCheckQuiet(kDef, ch);
	if (res != EKORVANE_OK)
		return res;
	if (code == nullptr || codeInfo == nullptr)
		return EKORVANE_FAULT;
	if (kcGetInt32(ch, kDef, kF_lastLearnedCodeKnown) == 0)
		return EKORVANE_UNKNOWNVAL;
	KorvaneIR *r = irOf(ch);
	lockCodeInfo(r);
	const KorvaneIR_CodeInfo info = r->lastLearnedCodeInfo;
	unlockCodeInfo(r);
	if (!holdsCode(codeLen, info.bitCount))
		return EKORVANE_NOMEMORY;
	copyCode(ch, kF_lastLearnedCodeStr, code, codeLen);
	*codeInfo = info;
	return EKORVANE_OK;
}

} // extern "C"
