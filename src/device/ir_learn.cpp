// The infrared learner, which works out the whole description of a code
// from a held button (timings, header, frame length and gap, repeat frame
// or toggle bits), and the builder of the raw bytes of a frame to send.

#include <math.h>
#include <string.h>

#include <algorithm>

#include "device/ir.h"
#include "korvane22/bridgepacket_types.h"
#include "util/log_internal.h"

namespace {

constexpr int kMaxFrameStarts = 50;
constexpr uint32_t kWindowMax = 2000000;

// Two frames are equal when they have as many entries, each pair within 0.3.
bool compareFrames(const uint32_t *ring, uint32_t a, uint32_t aLen, uint32_t b, uint32_t bLen) {
	if (aLen != bLen)
		return false;
	for (uint32_t k = 0; k < aLen; k++)
		if (irRatio(ring[irAt(a, k)], ring[irAt(b, k)]) > 0.3)
			return false;
	return true;
}

int decodeStretch(
    const uint32_t *ring, uint32_t from, uint32_t count, KorvaneIR_CodeInfo *info, uint8_t *code, int *bytes) {
	if (count == 0 || count > IR_RING)
		return EKORVANE_UNEXPECTED;
	uint32_t data[IR_RING];
	for (uint32_t k = 0; k < count; k++)
		data[k] = ring[irAt(from, k)];
	return irDecodeData(data, static_cast<int>(count), info, code, bytes);
}

} // namespace

void irLearnData(KorvaneIRDevice *ir, IrEvents *events) {
	KorvaneIR_CodeInfo rec{};
	rec.encoding = IR_ENCODING_UNKNOWN;
	rec.length = IR_LENGTH_UNKNOWN;
	rec.minRepeat = 1;
	// The rings hold durations only, so the carrier and the duty cycle are assumed values that
	// nothing below changes.
	rec.carrierFrequency = 38000;
	rec.dutyCycle = 0.5;
	const uint32_t *raw = ir->rawRing;
	uint32_t *snapped = ir->snappedRing;

	while (raw[ir->learnIndex] != IR_TOO_LONG) {
		if (ir->learnIndex == ir->writeIndex)
			return;
		ir->learnIndex = irNext(ir->learnIndex);
	}
	if (ir->learnIndex == ir->writeIndex)
		return;
	const uint32_t start = irNext(ir->learnIndex);
	if (start == ir->writeIndex)
		return;

	// The window: up to the next marker, or back to the last gap before the
	// capture's end or the 2 s limit.
	uint32_t end = start;
	bool byMarker = false;
	uint64_t sum = 0;
	for (;;) {
		if (end == ir->writeIndex) {
			end = (end + IR_RING - 1) % IR_RING;
			break;
		}
		if (raw[end] == IR_TOO_LONG) {
			byMarker = true;
			break;
		}
		sum += raw[end];
		if (sum >= kWindowMax)
			break;
		end = irNext(end);
	}
	// Without a marker the window may end inside a frame, so it shrinks back to its last gap. If
	// there is none, learnIndex stays where it is and a later call tries again.
	if (!byMarker) {
		while (raw[end] < IR_GAP_MIN) {
			if (end == start)
				return;
			end = (end + IR_RING - 1) % IR_RING;
		}
		if (end == start)
			return;
	}
	const uint32_t count = irDistance(start, end);

	uint32_t frameStart[kMaxFrameStarts];
	int frames = 0;
	int header = 0;
	uint32_t p = start;
	uint8_t code[IR_MAX_CODE_BYTES];
	int bytes = 0;
	if (count < 10)
		goto tooFew;
	{
		uint32_t pulseTimes[IR_RING / 2 + 1], spaceTimes[IR_RING / 2];
		uint32_t np = 0, ns = 0;
		for (uint32_t k = 0; k < count; k++)
			(k % 2 == 0 ? pulseTimes[np++] : spaceTimes[ns++]) = raw[irAt(start, k)];
		IrCluster pc[IR_MAX_CLUSTERS], sc[IR_MAX_CLUSTERS];
		const int npc = irGetTimes(pulseTimes, static_cast<int>(np), pc);
		const int nsc = irGetTimes(spaceTimes, static_cast<int>(ns), sc);
		frameStart[frames++] = start;
		for (uint32_t k = 0; k < count; k++) {
			const uint32_t pos = irAt(start, k);
			snapped[pos] = k % 2 == 0 ? irSnap(raw[pos], pc, npc) : irSnap(raw[pos], sc, nsc);
			// The table holds 50 frames; a longer press keeps its first 49 whole.
			if (k % 2 == 1 && snapped[pos] >= IR_GAP_MIN && frames < kMaxFrameStarts)
				frameStart[frames++] = irNext(pos);
		}
		// Five starts bound four whole frames, which the toggle test below needs: frameLen(3)
		// reads frameStart[4].
		if (frames < 5)
			goto tooFew;

		const uint32_t frame0Len = irDistance(frameStart[0], frameStart[1]);
		for (int c = 0; c < npc; c++) {
			if (irDistance(frameStart[0], p) + 2 >= frame0Len)
				break;
			// A header pulse occurs once in the window or as often as there are frames: with six
			// frames, a 9000 counted six times. p may move past further pairs of this kind, but
			// the header records only the first pair.
			if (snapped[p] == pc[c].time && (pc[c].count == 1 || pc[c].count == static_cast<uint32_t>(frames))) {
				p = irAt(p, 2);
				header = 1;
				rec.header[0] = snapped[frameStart[0]];
				rec.header[1] = snapped[irNext(frameStart[0])];
			}
		}
	}
	{
		const uint32_t len0 = irDistance(frameStart[0], frameStart[1]);
		const uint32_t dataLen = irDistance(p, frameStart[1]) - 1;
		if (decodeStretch(snapped, p, dataLen, &rec, code, &bytes) != EKORVANE_OK)
			goto done;
		auto frameLen = [&](int k) { return irDistance(frameStart[k], frameStart[k + 1]); };
		auto frameSum = [&](int k) {
			uint64_t t = 0;
			for (uint32_t i = 0; i < frameLen(k); i++)
				t += snapped[irAt(frameStart[k], i)];
			return t;
		};
		auto frameGap = [&](int k) { return snapped[(frameStart[k + 1] + IR_RING - 1) % IR_RING]; };
		const uint64_t t0 = frameSum(0);
		rec.length = IR_LENGTH_CONSTANT;
		// The last recorded start has no later one to close its frame, so frames - 2 is the last
		// whole frame.
		for (int k = 1; k <= frames - 2; k++) {
			const double a = static_cast<double>(t0), b = static_cast<double>(frameSum(k));
			if (fabs(a - b) / ((a + b) / 2) > 0.3)
				rec.length = IR_LENGTH_VARIABLE;
		}
		// With a constant length the gap field holds the whole period, the durations and the
		// closing space together, for example 108000. With a variable length it holds only the
		// space between frames.
		if (rec.length == IR_LENGTH_CONSTANT)
			rec.gap = static_cast<uint32_t>(std::min<uint64_t>(t0, UINT32_MAX));
		else {
			for (int k = 1; k <= frames - 2; k++)
				if (frameGap(k) != frameGap(0)) {
					logdebug("Couldn't figure out the gap");
					goto done;
				}
			rec.gap = frameGap(0);
		}

		if (compareFrames(snapped, frameStart[0], len0, frameStart[1], frameLen(1))) {
			// The frame repeats whole: no repeat frame.
		} else if (compareFrames(snapped, frameStart[1], frameLen(1), frameStart[2], frameLen(2))) {
			// Frame 0 without its two header entries and its gap is held against frame 1 without
			// its gap: with 68 and 66 entries, 65 against 65.
			if (header && len0 >= 3 &&
			    compareFrames(snapped, irAt(frameStart[0], 2), len0 - 3, frameStart[1], frameLen(1) - 1)) {
				logdebug("No repeat code, just repeating without the header.");
				rec.repeat[0] = 0;
			} else {
				if (frameLen(1) > 26) {
					logdebug("Couldn't figure out the repeat code");
					goto done;
				}
				for (uint32_t i = 0; i < frameLen(1); i++)
					rec.repeat[i] = snapped[irAt(frameStart[1], i)];
				// The zero overwrites the copied gap and ends the list for irBuildFrame, so 26
				// entries leave 25 durations: 9000, 2250, 560 and a gap are kept as 9000, 2250,
				// 560, 0.
				rec.repeat[frameLen(1) - 1] = 0;
			}
		} else if (compareFrames(snapped, frameStart[0], len0, frameStart[2], frameLen(2)) &&
		           compareFrames(snapped, frameStart[1], frameLen(1), frameStart[3], frameLen(3))) {
			const uint32_t skip = header ? 2 : 0;
			if (frameLen(1) < skip + 2)
				goto done;
			KorvaneIR_CodeInfo other{};
			uint8_t code1[IR_MAX_CODE_BYTES];
			int bytes1 = 0;
			if (decodeStretch(snapped, irAt(frameStart[1], skip), frameLen(1) - skip - 1, &other, code1, &bytes1) !=
			    EKORVANE_OK)
				goto done;
			if (other.encoding != rec.encoding || other.bitCount != rec.bitCount || bytes1 != bytes) {
				logdebug("Couldn't figure out the repeat code");
				goto done;
			}
			// The bits in which the two alternating forms differ are the toggle bits: the bytes 10
			// 0c and 18 0c give the mask 0800.
			uint8_t mask[IR_MAX_CODE_BYTES];
			for (int i = 0; i < bytes; i++)
				mask[i] = static_cast<uint8_t>(code[i] ^ code1[i]);
			irCodeToStr(mask, rec.bitCount, rec.toggleMask);
			rec.minRepeat = 2;
		} else {
			logdebug("Couldn't figure out the repeat code");
			goto done;
		}

		char text[IR_CODE_TEXT];
		irCodeToStr(code, rec.bitCount, text);
		events->learn = 1;
		memcpy(events->learnStr, text, sizeof text);
		events->learnInfo = rec;
		memcpy(ir->lastLearnedCodeStr, text, sizeof text);
		ir->lastLearnedCodeInfo = rec;
		ir->lastLearnedCodeKnown = 1;
	}
done:
	// The window is used up even when nothing was learned from it, so it is not examined again.
	ir->learnIndex = end;
	return;
tooFew:
	// A window closed by a marker cannot grow and is skipped; without one learnIndex stays, as
	// more entries may still complete it.
	if (byMarker)
		ir->learnIndex = end;
}

// --- Frame building

namespace {

// Packs durations in units of 10 microseconds: one byte up to 1270, else two, the high byte first
// with its top bit set. In hexadecimal, 560 becomes 38 and 9000 becomes 83 84. The limit of 327670
// is the most that the remaining 15 bits hold.
struct RawList {
	uint8_t *bytes;
	size_t count;
	uint64_t time;
	int add(uint32_t d) {
		if (d > 327670)
			return EKORVANE_INVALIDARG;
		if (IR_RING - count < 3)
			return EKORVANE_NOMEMORY;
		const uint32_t v = d / 10;
		if (d <= 1270)
			bytes[count++] = static_cast<uint8_t>(v);
		else {
			bytes[count++] = static_cast<uint8_t>((v >> 8) | 0x80);
			bytes[count++] = static_cast<uint8_t>(v & 0xFF);
		}
		time += d;
		return EKORVANE_OK;
	}
	// Takes back the last duration d.
	void drop(uint32_t d) {
		// d must be the duration added last, as its size decides whether one or two bytes are
		// taken back.
		count -= d <= 1270 ? 1 : 2;
		time -= d;
	}
};

// Matches the packing in irDecodeData: bit 0 is the lowest bit of the last byte in use.
bool codeBit(const uint8_t *code, uint32_t bitCount, uint32_t bit) {
	const uint32_t bytes = (bitCount + 7) / 8;
	return (code[bytes - 1 - bit / 8] >> (bit % 8)) & 1;
}

} // namespace

int irBuildFrame(const uint8_t *code, const KorvaneIR_CodeInfo *info, int repeat, uint8_t *bytes, size_t *count,
    uint32_t *frameTime) {
	RawList list{bytes, 0, 0};
	int res = EKORVANE_OK;
#define ADD(d)                                                                                                         \
	do {                                                                                                               \
		if ((res = list.add(d)) != EKORVANE_OK)                                                                        \
			return res;                                                                                                \
	} while (0)
	if (repeat && info->repeat[0] != 0) {
		for (int i = 0; i < 26 && info->repeat[i] != 0; i++)
			ADD(info->repeat[i]);
	} else {
		// With a count of zero, codeBit would index outside the code.
		if (info->bitCount == 0 || info->bitCount > 8 * IR_MAX_CODE_BYTES)
			return EKORVANE_INVALIDARG;
		if (info->header[0] != 0) {
			ADD(info->header[0]);
			ADD(info->header[1]);
		}
		const uint32_t n = info->bitCount;
		switch (info->encoding) {
		case IR_ENCODING_SPACE:
		case IR_ENCODING_PULSE:
			for (uint32_t b = n; b-- > 0;) {
				const uint32_t *pair = codeBit(code, n, b) ? info->one : info->zero;
				ADD(pair[0]);
				ADD(pair[1]);
			}
			// A space code needs a trailing pulse to end its last space. A pulse code gives up its
			// last space, because the gap after the frame takes its place.
			if (info->encoding == IR_ENCODING_SPACE)
				ADD(info->trail);
			else
				list.drop(codeBit(code, n, 0) ? info->one[1] : info->zero[1]);
			break;
		case IR_ENCODING_BIPHASE:
		case IR_ENCODING_RC5:
		case IR_ENCODING_RC6: {
			const bool rc6 = info->encoding == IR_ENCODING_RC6;
			bool previous = false;
			for (uint32_t p = 1; p <= n; p++) {
				const bool bit = codeBit(code, n, n - p);
				const uint32_t first = (bit ? info->one[0] : info->zero[0]) * (rc6 && p == 5 ? 2 : 1);
				// In RC6 a 1 begins with the pulse, in the other two a 0 does. A first half that
				// is a space is left out, since it would merge with the silence before the frame.
				if (p == 1) {
					if (bit && rc6)
						ADD(first);
					else if (!bit && !rc6)
						ADD(first);
				} else {
					const uint32_t second = (previous ? info->one[1] : info->zero[1]) * (rc6 && p == 6 ? 2 : 1);
					// When the bit differs from the one before, the two halves that meet have the
					// same level and go out as one duration: 889 + 889 = 1778. Around RC6's
					// doubled fifth bit, 444 and 888 join to 1332.
					if (previous != bit)
						ADD(second + first);
					else {
						ADD(second);
						ADD(first);
					}
				}
				previous = bit;
			}
			const uint32_t last = (previous ? info->one[1] : info->zero[1]) * (rc6 && n == 5 ? 2 : 1);
			// The closing half is sent only when it is a pulse; a space would run into the gap.
			if (previous && !rc6)
				ADD(last);
			else if (!previous && rc6)
				ADD(last);
			break;
		}
		default:
			return EKORVANE_INVALIDARG;
		}
	}
#undef ADD
	*count = list.count;
	*frameTime = static_cast<uint32_t>(std::min<uint64_t>(list.time, UINT32_MAX));
	return res;
}
