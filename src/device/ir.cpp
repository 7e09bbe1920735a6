// The infrared receiver and transmitter (one IR channel): the capture of
// the durations each input report carries into the ring, the raw-data
// event, the decode and learn time-outs, and the transmit requests with
// the reports that carry them.

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "bridge/bridgepacket.h"
#include "bridge/bridgesend.h"
#include "core/devicereg.h"
#include "core/errors.h"
#include "core/object.h"
#include "device/driver.h"
#include "device/ir.h"
#include "korvane22/bridgepacket_types.h"
#include "transport/deviceio.h"
#include "util/log_internal.h"
#include "zul/zul_time.h"

namespace {

// Moves infrared timings both ways between the board's reports and the channel. Incoming durations
// go through capture into a ring, which irAnalyzeData and irLearnData read; what they find is
// collected in an IrEvents and sent once the lock is free. Outgoing requests enter through
// irBridgeInput, are checked and completed with defaults, become a byte frame and leave through
// sendRawData. The last sent code and its settings stay in the record, since irTransmitRepeat
// builds on them, and the record's lock covers the ring as well as each whole transmission.
constexpr uint32_t kIrUid = 52;
// Both limits are in microseconds, compared with differences of irNowUsec: 100 ms and 300 ms of
// silence.
constexpr uint32_t kDecodeTimeout = 100000;
constexpr uint32_t kLearnTimeout = 300000;
constexpr size_t kMaxReportDurations = 255;

KorvaneIRDevice *irOf(KorvaneDevice *device) { return reinterpret_cast<KorvaneIRDevice *>(device); }

bool knownModel(KorvaneDevice *device) {
	return device->deviceInfo.UDD != nullptr && device->deviceInfo.UDD->uid == kIrUid;
}

KorvaneReturnCode irInit(KorvaneDevice *device) {
	usbDriverLockInit(&irOf(device)->lock);
	return EKORVANE_OK;
}

void irFini(KorvaneDevice *device) { usbDriverLockFini(&irOf(device)->lock); }

KorvaneReturnCode irInitAfterOpen(KorvaneDevice *device) {
	KorvaneIRDevice *ir = irOf(device);
	usbDriverLock(&ir->lock);
	// Silence is measured from the open until the first durations arrive.
	ir->lastDataTime = irNowUsec();
	usbDriverUnlock(&ir->lock);
	if (!knownModel(device))
		return usbUnexpectedDevice();
	usbDriverLock(&ir->lock);
	ir->lastGap = 2;
	// A level bit is 0 or 0x80, so 2 tells capture that no level has been seen yet.
	ir->polarity = 2;
	ir->decodeIndex = ir->writeIndex = ir->learnIndex = 0;
	ir->lastCodeKnown = 0;
	ir->lastRepeat = 2;
	ir->lastLearnedCodeKnown = 0;
	ir->lastCodeInfo = KorvaneIR_CodeInfo{};
	ir->lastLearnedCodeInfo = KorvaneIR_CodeInfo{};
	ir->decodePending = 0;
	usbDriverUnlock(&ir->lock);
	return EKORVANE_OK;
}

// One captured duration t of level bit L into the ring.
void capture(KorvaneIRDevice *ir, uint32_t t, uint8_t level) {
	if (ir->polarity == 2) {
		ir->polarity = level;
		// The ring has to begin with a long gap, so one is put in front when the first duration is
		// not itself one.
		if (t != IR_TOO_LONG) {
			ir->rawRing[ir->writeIndex] = IR_TOO_LONG;
			ir->writeIndex = irNext(ir->writeIndex);
		}
	} else
		ir->polarity ^= 0x80;
	ir->rawRing[ir->writeIndex] = t;
	ir->writeIndex = irNext(ir->writeIndex);
	// Equal indexes mean nothing is left to decode, so a full ring gives up its oldest duration
	// instead of appearing empty.
	if (ir->writeIndex == ir->decodeIndex)
		ir->decodeIndex = irNext(ir->decodeIndex);
	// Levels must alternate. If 0x80 is followed by 0x80, the expected level was 0, an edge was
	// lost and the undecoded durations no longer fit together, so they are skipped. Flipping
	// polarity back to the real level lets the next duration match again.
	if (ir->polarity != level) {
		logerr("IR data has gotten out of sync!");
		ir->decodeIndex = ir->writeIndex;
		ir->polarity ^= 0x80;
	}
}

void sendEvents(KorvaneDevice *device, const IrEvents &ev) {
	if (ev.code)
		(void)usbSendToChannel(
		    device, 0, BP_CODE, "%s%d%d%d", ev.codeStr, static_cast<int>(ev.bitCount), ev.repeatFlag, ev.encoding);
	if (ev.repeat)
		(void)usbSendToChannel(device, 0, BP_REPEAT, "%d", static_cast<int>(ev.repeatBytes));
	if (ev.learn) {
		// The code info has to be appended to the packet after the string, so this event is built
		// by hand instead of through usbSendToChannel.
		KorvaneChannel *channel = getChannel(device, 0);
		if (channel == nullptr)
			return;
		BridgePacket *bp = nullptr;
		if (createBridgePacket(&bp, BP_LEARN, "%s", ev.learnStr) == EKORVANE_OK) {
			if (writeCodeInfo(&ev.learnInfo, bp) == EKORVANE_OK)
				(void)bridgeSendBPToChannel(channel, bp);
			else
				destroyBridgePacket(&bp);
		}
		KorvaneRelease(&channel);
	}
}

KorvaneReturnCode irDataInput(KorvaneDevice *device, const uint8_t *bytes, size_t length) {
	if (!knownModel(device))
		return usbUnexpectedDevice();
	if (length == 0)
		return EKORVANE_OK;
	KorvaneIRDevice *ir = irOf(device);
	// The count byte is the board's word: only the durations the report
	// really carries are taken.
	size_t n = bytes[0];
	// Each duration takes two bytes after the count byte, so a report of 8 bytes carries at most
	// 3.
	const size_t carried = (length - 1) / 2;
	if (n > carried) {
		logerr("IR report announces %u durations but carries %u", static_cast<unsigned>(n),
		    static_cast<unsigned>(carried));
		n = carried;
	}
	uint32_t list[kMaxReportDurations];
	IrEvents events{};
	usbDriverLock(&ir->lock);
	for (size_t k = 0; k < n; k++) {
		const uint8_t hi = bytes[2 * k + 1], lo = bytes[2 * k + 2];
		// The top bit is the level and the other 15 count units of 10 microseconds: bytes 0x80
		// 0x38 are 56 units, or 560, at level 0x80. All 15 bits set stands for a duration too long
		// to measure.
		const uint32_t codeValue = (static_cast<uint32_t>(hi & 0x7F) << 8) | lo;
		const uint32_t t = codeValue == 0x7FFF ? IR_TOO_LONG : codeValue * 10;
		list[k] = t;
		capture(ir, t, hi & 0x80);
	}
	const uint64_t now = irNowUsec();
	if (n >= 1) {
		ir->lastDataTime = now;
		ir->decodePending = 1;
		// The lock is let go while the raw data is sent; list is a local copy, so later changes to
		// the ring can't touch it.
		usbDriverUnlock(&ir->lock);
		(void)usbSendToChannel(device, 0, BP_RAWDATA, "%*U", static_cast<int>(n), list);
		usbDriverLock(&ir->lock);
		(void)irAnalyzeData(ir, 1, &events);
		irLearnData(ir, &events);
	} else {
		// Time-outs are noticed only when a report without durations arrives. decodePending limits
		// the late decode to one run per silence, while learning is tried on each such report past
		// its limit.
		const uint64_t e = now - ir->lastDataTime;
		if (e > kDecodeTimeout && ir->decodePending == 1) {
			(void)irAnalyzeData(ir, 0, &events);
			ir->decodePending = 0;
		}
		if (e > kLearnTimeout)
			irLearnData(ir, &events);
	}
	usbDriverUnlock(&ir->lock);
	sendEvents(device, events);
	return EKORVANE_OK;
}

// --- Transmitting

bool attached(KorvaneIRDevice *ir) { return KorvaneCKFlags(&ir->korv, KORVANE_ATTACHED_FLAG) != 0; }

uint32_t roundU(double v) { return static_cast<uint32_t>(static_cast<int64_t>(round_double(v, 0))); }

// The header report, then the bytes 8 at a time.
int sendRawData(KorvaneIRDevice *ir, const uint8_t *data, size_t n, uint32_t carrier, uint32_t gap, double duty) {
	if (n > 255)
		return EKORVANE_INVALIDARG;
	// The carrier must not be 0 here; the callers replace it first. 38000 gives a period of 41.1,
	// sent as 41, and a duty of 0.33 makes the on-time 13.6, sent as 14. The lowest carrier,
	// 10000, gives 159, which still fits the byte.
	const double period = 1600000.0 / carrier - 1;
	const uint32_t gapUnits = roundU(gap / 10.0);
	const uint8_t header[8] = {0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF),
	    static_cast<uint8_t>(roundU(period) & 0xFF), static_cast<uint8_t>(roundU(period * duty) & 0xFF),
	    static_cast<uint8_t>((gapUnits >> 8) & 0xFF), static_cast<uint8_t>(gapUnits & 0xFF), 1};
	int res = KorvaneDevice_sendpacket(&ir->korv, header, sizeof header);
	for (size_t at = 0; res == EKORVANE_OK && at < n; at += 8)
		res = KorvaneDevice_sendpacket(&ir->korv, data + at, n - at < 8 ? n - at : 8);
	return res;
}

bool carrierOk(uint32_t carrier) { return carrier == 0 || (carrier >= 10000 && carrier <= 1000000); }
bool dutyOk(double duty) { return duty == 0 || (duty >= 0.1 && duty <= 0.5); }

// Hex text into bytes; false for a character that is not a hex digit.
bool textToBytes(const char *text, uint8_t *bytes) {
	// Clearing the whole array makes an empty toggle mask all zeros, which changes no bits when
	// applied.
	memset(bytes, 0, IR_MAX_CODE_BYTES);
	const size_t len = strlen(text);
	if (len % 2 != 0 || len > 2 * IR_MAX_CODE_BYTES)
		return false;
	for (size_t i = 0; i < len; i += 2) {
		// strtoul alone would also accept a leading space or sign, so both characters are checked
		// first.
		if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])))
			return false;
		const char pair[3] = {text[i], text[i + 1], 0};
		bytes[i / 2] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
	}
	return true;
}

// The gap after a frame: the rest of the period for a constant length (none
// when the frame outlasts it), else the gap itself.
uint32_t gapAfter(const KorvaneIR_CodeInfo *info, uint32_t frameTime) {
	if (info->length != IR_LENGTH_CONSTANT)
		return info->gap;
	// With a period of 110000 and a frame of 67500, 42500 remain; the comparison keeps the
	// unsigned subtraction from wrapping.
	return info->gap > frameTime ? info->gap - frameTime : 0;
}

void applyDefaults(KorvaneIR_CodeInfo *info) {
	// Defaults come as a set: once the caller gives a zero or one timing, nothing is filled in,
	// and irTransmit then refuses a missing gap.
	if (info->zero[0] != 0 || info->one[0] != 0)
		return;
	auto set2 = [](uint32_t *to, uint32_t a, uint32_t b) {
		to[0] = a;
		to[1] = b;
	};
	auto ifZero = [](uint32_t *to, uint32_t v) {
		if (*to == 0)
			*to = v;
	};
	switch (info->encoding) {
	case IR_ENCODING_SPACE:
		set2(info->zero, 560, 560);
		set2(info->one, 560, 1680);
		if (info->header[0] == 0)
			set2(info->header, 9000, 4500);
		if (info->repeat[0] == 0) {
			info->repeat[0] = 9000;
			info->repeat[1] = 2250;
			info->repeat[2] = 560;
			info->repeat[3] = 0;
		}
		ifZero(&info->trail, 560);
		ifZero(&info->gap, 110000);
		ifZero(&info->carrierFrequency, 38000);
		break;
	case IR_ENCODING_PULSE:
		set2(info->zero, 600, 600);
		set2(info->one, 1200, 600);
		if (info->header[0] == 0)
			set2(info->header, 2400, 600);
		ifZero(&info->gap, 45000);
		ifZero(&info->carrierFrequency, 40000);
		break;
	case IR_ENCODING_RC5:
		// RC5 and RC6 carry a bit in the order of its two halves, not in their length, so zero and
		// one have equal timings.
		set2(info->zero, 889, 889);
		set2(info->one, 889, 889);
		ifZero(&info->gap, 114000);
		ifZero(&info->carrierFrequency, 36000);
		break;
	case IR_ENCODING_RC6:
		set2(info->zero, 444, 444);
		set2(info->one, 444, 444);
		if (info->header[0] == 0)
			set2(info->header, 2666, 889);
		ifZero(&info->gap, 105000);
		ifZero(&info->carrierFrequency, 36000);
		break;
	default:
		break;
	}
}

KorvaneReturnCode irBridgeInput(KorvaneChannel *channel, BridgePacket *bp) {
	if (channel->class_ != KORVCHCLASS_IR)
		return usbUnexpectedChannelClass();
	switch (bp->packetType) {
	case BP_OPENRESET:
	case BP_CLOSERESET:
	case BP_ENABLE:
		return EKORVANE_OK;
	case BP_TRANSMIT:
	case BP_TRANSMITRAW:
	case BP_TRANSMITREPEAT:
		break;
	default:
		return usbUnexpectedPacket();
	}
	KorvaneDevice *device = getParent(channel);
	if (device == nullptr)
		return EKORVANE_NOTATTACHED;
	KorvaneIRDevice *ir = irOf(device);
	KorvaneReturnCode res;
	if (bp->packetType == BP_TRANSMIT) {
		// A client of the device server may have sent it: read it as
		// outside input.
		KorvaneIR_CodeInfo info{};
		res = validateBridgePacket(bp, "%s") == EKORVANE_OK ? static_cast<KorvaneReturnCode>(tryReadCodeInfo(bp, &info))
		                                                    : EKORVANE_INVALIDPACKET;
		if (res == EKORVANE_OK) {
			// The mask came in with the packet, so it is terminated before strlen reads it.
			info.toggleMask[sizeof info.toggleMask - 1] = 0;
			const char *text = getBridgePacketString(bp, 0);
			// The sum is widened because a bitCount near the 32-bit limit would wrap to a tiny
			// byte count. 12 bits need 2 bytes, hence exactly 4 hex digits.
			const uint64_t bytes = (static_cast<uint64_t>(info.bitCount) + 7) / 8;
			res = strlen(text) != 2 * bytes ? EKORVANE_INVALIDARG : irTransmit(ir, text, &info);
		}
	} else if (bp->packetType == BP_TRANSMITRAW) {
		if (validateBridgePacket(bp, "%*U%u%g%u") != EKORVANE_OK)
			res = EKORVANE_INVALIDPACKET;
		else
			res = irTransmitRaw(ir, getBridgePacketUInt32Array(bp, 0), getBridgePacketArrayCnt(bp, 0),
			    getBridgePacketUInt32(bp, 1), getBridgePacketDouble(bp, 2), getBridgePacketUInt32(bp, 3));
	} else
		res = irTransmitRepeat(ir);
	KorvaneRelease(&device);
	return res;
}

} // namespace

KorvaneReturnCode irTransmit(KorvaneIRDevice *ir, const char *codeText, KorvaneIR_CodeInfo *info) {
	if (!attached(ir))
		return EKORVANE_NOTATTACHED;
	if (info->bitCount == 0 || info->bitCount > 128 || !carrierOk(info->carrierFrequency) || !dutyOk(info->dutyCycle))
		return EKORVANE_INVALIDARG;
	if (info->encoding == 0)
		info->encoding = IR_ENCODING_SPACE;
	if (info->length == 0)
		info->length = IR_LENGTH_CONSTANT;
	if (info->encoding < IR_ENCODING_SPACE || info->encoding > IR_ENCODING_RC6)
		return EKORVANE_INVALIDARG;
	// The encoding must be settled before this call, which chooses the timings by it. The caller's
	// info is changed in place.
	applyDefaults(info);
	if (info->encoding == IR_ENCODING_SPACE && info->trail == 0)
		return EKORVANE_INVALIDARG;
	// Still 0 when the caller gave its own bit timings, since applyDefaults then returns early.
	if (info->carrierFrequency == 0)
		info->carrierFrequency = 38000;
	if (info->dutyCycle == 0)
		info->dutyCycle = 0.33;
	if (info->minRepeat == 0)
		info->minRepeat = 1;
	if (info->zero[0] == 0 || info->one[0] == 0 || info->gap == 0)
		return EKORVANE_INVALIDARG;
	const size_t maskLen = strlen(info->toggleMask);
	if (maskLen != 0 && maskLen != strlen(codeText))
		return EKORVANE_INVALIDARG;
	uint8_t code[IR_MAX_CODE_BYTES], mask[IR_MAX_CODE_BYTES];
	if (!textToBytes(codeText, code) || !textToBytes(info->toggleMask, mask))
		return EKORVANE_INVALIDARG;
	const uint32_t bytes = (info->bitCount + 7) / 8;
	uint8_t raw[IR_RING];
	// One transmit at a time, so that the reports of two never interleave.
	usbDriverLock(&ir->lock);
	int res = EKORVANE_OK;
	for (uint32_t k = 0; k < info->minRepeat && res == EKORVANE_OK; k++) {
		size_t n = 0;
		uint32_t frameTime = 0;
		res = irBuildFrame(code, info, 0, raw, &n, &frameTime);
		if (res == EKORVANE_OK)
			res = sendRawData(ir, raw, n, info->carrierFrequency, gapAfter(info, frameTime), info->dutyCycle);
		if (res != EKORVANE_OK)
			break;
		// The code is stored as sent, before the mask flips its toggle bits for the next frame, so
		// successive frames alternate between code and code ^ mask.
		memcpy(ir->lastSentCode, code, bytes);
		for (uint32_t i = 0; i < bytes; i++)
			code[i] ^= mask[i];
	}
	if (res == EKORVANE_OK)
		ir->lastSentCodeInfo = *info;
	usbDriverUnlock(&ir->lock);
	return static_cast<KorvaneReturnCode>(res);
}

KorvaneReturnCode irTransmitRepeat(KorvaneIRDevice *ir) {
	if (!attached(ir))
		return EKORVANE_NOTATTACHED;
	usbDriverLock(&ir->lock);
	const KorvaneIR_CodeInfo info = ir->lastSentCodeInfo;
	const uint32_t bytes = (info.bitCount + 7) / 8;
	// irTransmit refuses a bitCount of 0, so 0 here means that no transmission has completed.
	if (bytes == 0) {
		usbDriverUnlock(&ir->lock);
		logwarn("Can't send a repeat until a code has been transmitted");
		return EKORVANE_UNKNOWNVAL;
	}
	uint8_t code[IR_MAX_CODE_BYTES], mask[IR_MAX_CODE_BYTES];
	memcpy(code, ir->lastSentCode, sizeof code);
	(void)textToBytes(info.toggleMask, mask);
	// Carries on the alternation from the last frame sent; the result is stored only if the send
	// succeeds, so a failed repeat doesn't advance it.
	for (uint32_t i = 0; i < bytes; i++)
		code[i] ^= mask[i];
	uint8_t raw[IR_RING];
	size_t n = 0;
	uint32_t frameTime = 0;
	int res = irBuildFrame(code, &info, 1, raw, &n, &frameTime);
	if (res == EKORVANE_OK)
		res = sendRawData(ir, raw, n, info.carrierFrequency, gapAfter(&info, frameTime), info.dutyCycle);
	if (res == EKORVANE_OK)
		memcpy(ir->lastSentCode, code, bytes);
	usbDriverUnlock(&ir->lock);
	return static_cast<KorvaneReturnCode>(res);
}

KorvaneReturnCode irTransmitRaw(
    KorvaneIRDevice *ir, const uint32_t *durations, size_t n, uint32_t carrier, double dutyCycle, uint32_t gap) {
	if (!attached(ir))
		return EKORVANE_NOTATTACHED;
	// An odd count makes the list begin and end at the same level; it also rules out an empty
	// list.
	if (n % 2 == 0 || !carrierOk(carrier) || !dutyOk(dutyCycle))
		return EKORVANE_INVALIDARG;
	if (carrier == 0)
		carrier = 38000;
	if (dutyCycle == 0)
		dutyCycle = 0.33;
	// Keeps raw large enough at two bytes per duration. sendRawData still refuses more than 255
	// bytes, so a list of long durations must be shorter.
	if (n > 200)
		return EKORVANE_INVALIDARG;
	uint8_t raw[2 * 200];
	size_t count = 0;
	for (size_t i = 0; i < n; i++) {
		const uint32_t d = durations[i];
		if (d > 327670)
			return EKORVANE_INVALIDARG;
		// Units of 10, rounded down. 560 becomes the single byte 0x38, while 9000 is 900 units,
		// sent as 0x83 0x84 with the top bit marking a two-byte value. The limit of 327670 is
		// 0x7FFF units, the most 15 bits hold.
		const uint32_t v = d / 10;
		if (d <= 1270)
			raw[count++] = static_cast<uint8_t>(v);
		else {
			raw[count++] = static_cast<uint8_t>((v >> 8) | 0x80);
			raw[count++] = static_cast<uint8_t>(v & 0xFF);
		}
	}
	usbDriverLock(&ir->lock);
	const int res = sendRawData(ir, raw, count, carrier, gap, dutyCycle);
	usbDriverUnlock(&ir->lock);
	return static_cast<KorvaneReturnCode>(res);
}

extern "C" {

// irInit sets up the lock that the other entries take, so it must run first and irFini last.
const DeviceDriver irDriver = {
    KORVANE_DRIVER_IDENTITY(irDriver),
    .recordSize = sizeof(KorvaneIRDevice),
    .init = irInit,
    .initAfterOpen = irInitAfterOpen,
    .bridgeInput = irBridgeInput,
    .dataInput = irDataInput,
    .fini = irFini,
};

} // extern "C"
