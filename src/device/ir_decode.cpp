// The infrared decoder: durations grouped into clusters, snapped to their
// cluster times, and one frame between two gaps turned into a code of the
// space, pulse, bi-phase, RC5 or RC6 encodings.

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "device/ir.h"
#include "korvane22/bridgepacket_types.h"
#include "util/log_internal.h"
#include "zul/zul_time.h"

namespace {

double ratioOf(double numerator, double denominator) {
	if (denominator == 0)
		return numerator == 0 ? 0 : HUGE_VAL;
	return numerator / denominator;
}

// x/k compared with b: the integer part of the quotient against b, over the
// mean of the exact quotient and b.
double ratioDiv(uint32_t x, uint32_t k, uint32_t b) {
	const double q = static_cast<double>(x) / k;
	return ratioOf(fabs(static_cast<double>(x / k) - b), (q + b) / 2);
}

// The ratio of two sorted neighbours, their sum in signed 32 bits.
double ratioSigned(int32_t a, int32_t b) {
	// The sum is taken unsigned because a signed overflow would be undefined. IR_TOO_LONG reads as
	// -1 here: beside 560 it gives 561 / 279.5, about 2, and so falls into a cluster of its own.
	const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
	return ratioOf(fabs(static_cast<double>(a) - b), static_cast<double>(sum) / 2);
}

// Halves round away from zero, and from must be below to. A cluster of IR_TOO_LONG markers
// averages to -1, which casts back to the marker.
uint32_t meanRounded(const int32_t *a, int from, int to) {
	int64_t sum = 0;
	for (int i = from; i < to; i++)
		sum += a[i];
	const double mean = static_cast<double>(sum) / (to - from);
	return static_cast<uint32_t>(static_cast<int32_t>(mean >= 0 ? mean + 0.5 : mean - 0.5));
}

// Distinct values of one kind with their counts, in order of appearance.
struct Kinds {
	uint32_t value[4];
	uint32_t count[4];
	int n;
	bool add(uint32_t v) {
		for (int i = 0; i < n; i++)
			if (value[i] == v) {
				count[i]++;
				return true;
			}
		if (n == 4)
			return false;
		value[n] = v;
		count[n] = 1;
		n++;
		return true;
	}
	void sort() {
		for (int i = 1; i < n; i++)
			for (int j = i; j > 0 && value[j - 1] > value[j]; j--) {
				std::swap(value[j - 1], value[j]);
				std::swap(count[j - 1], count[j]);
			}
	}
};

// The collected bits, first bit first; a 129th bit does not fit.
struct Bits {
	uint8_t area[IR_MAX_CODE_BYTES];
	bool set(int b) {
		if (b < 0 || b >= 8 * IR_MAX_CODE_BYTES)
			return false;
		area[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
		return true;
	}
	bool get(int b) const { return (area[b / 8] >> (b % 8)) & 1; }
};

// giveUp lets irDecodeData go on to the space and pulse test; fail, for a bit that no longer fits,
// ends the decoding.
enum class BiphaseResult { ok, giveUp, fail };

// Walks the durations in half bits of length T. b is the current bit and v its value; h says that
// the entry starts in that bit's second half, and w that this half is double-width. The value
// flips when one entry covers the halves on both sides of a bit boundary, because the level did
// not change there.
BiphaseResult decodeBiphase(
    const uint32_t *d, int n, const Kinds &P, const Kinds &S, KorvaneIR_CodeInfo *info, Bits *bits, int *count) {
	const uint32_t P0 = P.value[0], S0 = S.value[0];
	uint32_t T;
	// Similar shortest lengths are averaged, so 880 and 900 give T = 890. Otherwise the longer one
	// may already be two half bits, and the shorter is taken.
	if (irRatio(S0, P0) < 0.3) {
		const double mean = (static_cast<double>(S0) + P0) / 2;
		T = static_cast<uint32_t>(mean + 0.5);
	} else
		T = std::min(P0, S0);
	info->one[0] = info->one[1] = info->zero[0] = info->zero[1] = T;
	if (irRatio(d[0], T) > 0.3)
		return BiphaseResult::giveUp;
	// An ordinary entry of two half bits begins in a bit's second half. If the first such entry is
	// a pulse, the frame's first pulse is a second half too (start 1); if it is a space, the first
	// pulse is a first half and is skipped (start 0). In 889, 889, 1778 it is at index 2, so start
	// is 1.
	int start = 1;
	for (int i = 0; i < n; i++)
		if (ratioDiv(d[i], 2, T) < 0.3) {
			start = i % 2 == 0 ? 1 : 0;
			break;
		}
	int b = 0;
	int v = 1;
	bool h = true, w = false;
	for (int i = 1 - start; i < n; i++) {
		if (v == 1 && !bits->set(b))
			return BiphaseResult::fail;
		// Three half bits are accepted only around the fifth bit of RC6, whose halves are doubled:
		// the end of bit 3 plus the wide first half of bit 4 sets w, and the wide second half plus
		// the start of bit 5 clears it.
		if (ratioDiv(d[i], 3, T) < 0.2) {
			if (!h || (b != 3 && b != 4))
				return BiphaseResult::giveUp;
			w = !w;
			v ^= 1;
			b++;
			info->encoding = IR_ENCODING_RC6;
		} else if (ratioDiv(d[i], 2, T) < 0.2) {
			if (h) {
				if (w) {
					w = false;
					h = false;
				} else
					v ^= 1;
				b++;
			} else {
				if (b != 4)
					return BiphaseResult::giveUp;
				h = true;
				w = true;
				info->encoding = IR_ENCODING_RC6;
			}
		} else {
			if (h)
				b++;
			h = !h;
		}
	}
	if (v == 1 && !bits->set(b))
		return BiphaseResult::fail;
	// A last bit that ends in a space runs into the gap and leaves no entry for it, so it is
	// counted here: a 0 when start is 1, a 1 when start is 0.
	if ((h && v == 0) || (start == 0 && v == 1))
		b++;
	// RC5 is told from other bi-phase codes by its 889 microsecond half bit; the limit accepts T
	// from 728 to 1086.
	if (irRatio(T, 889) < 0.2 && info->encoding != IR_ENCODING_RC6 && start == 1)
		info->encoding = IR_ENCODING_RC5;
	*count = b;
	return BiphaseResult::ok;
}

bool decodeSpacePulse(
    const uint32_t *d, int n, const Kinds &P, const Kinds &S, KorvaneIR_CodeInfo *info, Bits *bits, int *count) {
	int b = 0;
	if (P.n == 1 && S.n == 2) {
		const uint32_t shortSpace = std::min(S.value[0], S.value[1]);
		const uint32_t longSpace = std::max(S.value[0], S.value[1]);
		// The last pulse has no space after it and is kept as the trail instead: 65 entries make
		// 32 bits. In the pulse encoding below it is a bit of its own, so 23 entries make 12 bits.
		for (int i = 0; i < n - 1; i += 2, b++)
			if (d[i + 1] == longSpace && !bits->set(b))
				return false;
		info->one[0] = P.value[0];
		info->one[1] = longSpace;
		info->zero[0] = P.value[0];
		info->zero[1] = shortSpace;
		info->trail = d[n - 1];
		info->encoding = IR_ENCODING_SPACE;
	} else if (P.n == 2 && S.n == 1) {
		const uint32_t shortPulse = std::min(P.value[0], P.value[1]);
		const uint32_t longPulse = std::max(P.value[0], P.value[1]);
		for (int i = 0; i < n; i += 2, b++)
			if (d[i] == longPulse && !bits->set(b))
				return false;
		info->one[0] = longPulse;
		info->one[1] = S.value[0];
		info->zero[0] = shortPulse;
		info->zero[1] = S.value[0];
		info->encoding = IR_ENCODING_PULSE;
	} else
		return false;
	*count = b;
	return true;
}

// Which bi-phase family the kinds fit, or 0 for none.
int biphaseFamily(const Kinds &P, const Kinds &S) {
	const uint32_t *p = P.value, *s = S.value;
	const int np = P.n, ns = S.n;
	if (np == 1 && ns == 1 && irRatio(p[0], s[0]) < 0.3)
		return IR_ENCODING_BIPHASE;
	if (np == 1 && ns >= 2 && irRatio(p[0], s[0]) < 0.3 && ratioDiv(s[1], 2, s[0]) < 0.1)
		return IR_ENCODING_BIPHASE;
	if (np >= 2 && ns == 1 && irRatio(p[0], s[0]) < 0.3 && ratioDiv(p[1], 2, p[0]) < 0.1)
		return IR_ENCODING_BIPHASE;
	if (np >= 2 && ns >= 2 && irRatio(p[0], s[0]) < 0.3 && irRatio(p[1], s[1]) < 0.3 && ratioDiv(p[1], 2, p[0]) < 0.1 &&
	    ratioDiv(s[1], 2, s[0]) < 0.1)
		return IR_ENCODING_BIPHASE;
	// A length of three half bits points to RC6's wide bit. Where a test above has already
	// answered bi-phase, decodeBiphase changes the encoding once it meets that bit.
	if (np == 3 && ns == 1 && irRatio(p[1], s[0]) < 0.3 && ratioDiv(p[2], 3, p[0]) < 0.1)
		return IR_ENCODING_RC6;
	if (np == 2 && ns == 3 && irRatio(p[0], s[0]) < 0.3 && irRatio(p[1], s[2]) < 0.3 && ratioDiv(s[1], 2, s[0]) < 0.1 &&
	    ratioDiv(s[2], 3, s[0]) < 0.1)
		return IR_ENCODING_RC6;
	if (np == 3 && ns == 2 && irRatio(p[2], s[1]) < 0.3 && irRatio(p[1], s[0]) < 0.3 && ratioDiv(p[1], 2, p[0]) < 0.1 &&
	    ratioDiv(p[2], 2, p[1]) < 0.1)
		return IR_ENCODING_RC6;
	return 0;
}

} // namespace

uint64_t (*irNowUsec)(void) = zul_gettime_usec;

double irRatio(uint32_t a, uint32_t b) {
	const uint32_t sum = a + b;
	return ratioOf(fabs(static_cast<double>(a) - static_cast<double>(b)), static_cast<double>(sum) / 2);
}

int irGetTimes(uint32_t *values, int n, IrCluster *clusters) {
	if (n <= 0)
		return 0;
	// Read as signed, IR_TOO_LONG sorts first. The order of the values is lost, so irAnalyzeData
	// and irLearnData pass copies.
	auto *a = reinterpret_cast<int32_t *>(values);
	std::sort(a, a + n);
	int count = 0, s = 0;
	double S = 0, M = 0;
	for (int i = 1; i < n; i++) {
		const double d = ratioSigned(a[i], a[i - 1]);
		// A large step between sorted neighbours ends a cluster, and so does a moderate one that
		// is over ten times the cluster's mean step M. For 540, 560, 580, 1690 the steps are about
		// 0.036, 0.035 and 0.98, giving the clusters 560 (three) and 1690 (one).
		if ((M > 0 && d > 10 * M && d > 0.1) || d > 0.2) {
			if (count == IR_MAX_CLUSTERS)
				return count;
			clusters[count++] = IrCluster{meanRounded(a, s, i), static_cast<uint32_t>(i - s)};
			s = i;
			S = M = 0;
		} else {
			S += d;
			M = S / (i - s);
		}
	}
	if (count < IR_MAX_CLUSTERS)
		clusters[count++] = IrCluster{meanRounded(a, s, n), static_cast<uint32_t>(n - s)};
	return count;
}

// Giving similar durations one exact time is what lets Kinds::add and the bit tests compare them
// with ==.
uint32_t irSnap(uint32_t x, const IrCluster *clusters, int count) {
	if (count == 0)
		return x;
	int best = -1;
	double bestRatio = 0;
	for (int i = 0; i < count; i++) {
		const double r = irRatio(x, clusters[i].time);
		if (r <= 0.3 && (best < 0 || r < bestRatio)) {
			best = i;
			bestRatio = r;
		}
	}
	return clusters[best < 0 ? 0 : best].time;
}

int irDecodeData(const uint32_t *d, int n, KorvaneIR_CodeInfo *info, uint8_t *code, int *byteCount) {
	Kinds P{}, S{};
	Bits bits{};
	int count = 0;
	bool ok = false;
	for (int i = 0; i < n; i++)
		if (!(i % 2 == 0 ? P.add(d[i]) : S.add(d[i])))
			goto failed;
	if (P.n == 0 || S.n == 0)
		goto failed;
	P.sort();
	S.sort();
	{
		const int family = biphaseFamily(P, S);
		if (family != 0) {
			info->encoding = static_cast<KorvaneIR_Encoding>(family);
			const BiphaseResult res = decodeBiphase(d, n, P, S, info, &bits, &count);
			if (res == BiphaseResult::fail)
				goto failed;
			ok = res == BiphaseResult::ok;
		}
	}
	if (!ok) {
		// Bits set by a bi-phase attempt that gave up must not leak into the second attempt.
		bits = Bits{};
		if (!decodeSpacePulse(d, n, P, S, info, &bits, &count))
			goto failed;
	}
	// A repeat frame such as 9000, 2250, 560 would otherwise pass as a pulse code of two bits.
	if (count < 4 || (count + 7) / 8 > IR_MAX_CODE_BYTES)
		goto failed;
	{
		const int bytes = (count + 7) / 8;
		memset(code, 0, IR_MAX_CODE_BYTES);
		for (int j = 0; j < count; j++) {
			if (!bits.get(j))
				continue;
			// The first bit received becomes the most significant, and the code is right-aligned:
			// of 12 bits, bit 0 goes to position 11, which is bit 3 of code[0].
			const int position = count - 1 - j;
			code[bytes - 1 - position / 8] |= static_cast<uint8_t>(1u << (position % 8));
		}
		info->bitCount = static_cast<uint32_t>(count);
		*byteCount = bytes;
	}
	return EKORVANE_OK;
failed:
	info->encoding = IR_ENCODING_UNKNOWN;
	return EKORVANE_UNEXPECTED;
}

void irCodeToStr(const uint8_t *code, uint32_t bitCount, char *text) {
	uint32_t bytes = (bitCount + 7) / 8;
	if (bytes > IR_MAX_CODE_BYTES)
		bytes = IR_MAX_CODE_BYTES;
	for (uint32_t i = 0; i < bytes; i++)
		snprintf(text + 2 * i, 3, "%02x", code[i]);
	text[2 * bytes] = 0;
}

int irAnalyzeData(KorvaneIRDevice *ir, int moreData, IrEvents *events) {
	const uint32_t *raw = ir->rawRing;
	while (raw[ir->decodeIndex] < IR_GAP_MIN) {
		if (ir->decodeIndex == ir->writeIndex)
			return EKORVANE_OK;
		ir->decodeIndex = irNext(ir->decodeIndex);
	}
	if (ir->decodeIndex == ir->writeIndex || irNext(ir->decodeIndex) == ir->writeIndex)
		return EKORVANE_OK;

	// The frame: from after the gap to the next space of a gap's length.
	const uint32_t first = irNext(ir->decodeIndex);
	uint32_t end = first;
	int n = 0;
	bool reachedWrite = false;
	for (;;) {
		if (end == ir->writeIndex) {
			reachedWrite = true;
			break;
		}
		if (n % 2 == 1 && raw[end] >= IR_GAP_MIN)
			break;
		n++;
		end = irNext(end);
	}
	// decodeIndex still stands on the opening gap, so an unfinished frame is read again from its
	// start on the next call.
	if ((reachedWrite && moreData) || n == 0)
		return EKORVANE_OK;
	ir->lastGap = raw[ir->decodeIndex];
	const int pulses = (n + 1) / 2, spaces = n / 2;
	if (pulses != spaces + 1) {
		loginfo("Unexpected number of high/low pulses between gaps");
		return EKORVANE_UNEXPECTED;
	}

	static_assert(IR_RING % 2 == 0, "pulses and spaces split evenly");
	uint32_t pulseTimes[IR_RING / 2 + 1], spaceTimes[IR_RING / 2];
	for (int k = 0; k < n; k++) {
		const uint32_t v = raw[irAt(first, k)];
		if (k % 2 == 0)
			pulseTimes[k / 2] = v;
		else
			spaceTimes[k / 2] = v;
	}
	IrCluster pulseClusters[IR_MAX_CLUSTERS], spaceClusters[IR_MAX_CLUSTERS];
	const int np = irGetTimes(pulseTimes, pulses, pulseClusters);
	const int ns = irGetTimes(spaceTimes, spaces, spaceClusters);
	for (int k = 0; k < n; k++) {
		const uint32_t pos = irAt(first, k);
		ir->snappedRing[pos] = k % 2 == 0 ? irSnap(raw[pos], pulseClusters, np) : irSnap(raw[pos], spaceClusters, ns);
	}

	int dataStart = 0;
	// A first pulse that is alone in its cluster is taken as a header and left out with its space,
	// such as one 9000 before many pulses of 560.
	for (int c = 0; c < np; c++)
		if (ir->snappedRing[first] == pulseClusters[c].time && pulseClusters[c].count == 1) {
			dataStart = std::min(2, n);
			break;
		}
	uint32_t data[IR_RING];
	const int dataCount = n - dataStart;
	for (int k = 0; k < dataCount; k++)
		data[k] = ir->snappedRing[irAt(first, dataStart + k)];
	// The closing gap serves as the next frame's opening gap. From here on the frame is used up
	// even if it does not decode.
	ir->decodeIndex = end;

	KorvaneIR_CodeInfo info{};
	uint8_t code[IR_MAX_CODE_BYTES];
	int bytes = 0;
	const bool inRepeatWindow = ir->lastGap >= IR_GAP_MIN && ir->lastGap <= 100000;
	if (dataCount > 0 && irDecodeData(data, dataCount, &info, code, &bytes) == EKORVANE_OK) {
		char text[IR_CODE_TEXT];
		irCodeToStr(code, info.bitCount, text);
		// The bit count is compared as well as the text, because codes of 12 and 16 bits both
		// print as four digits.
		const int repeat = strcmp(text, ir->lastCodeStr) == 0 && inRepeatWindow &&
		                   info.bitCount == ir->lastCodeInfo.bitCount && info.encoding == ir->lastCodeInfo.encoding;
		events->code = 1;
		memcpy(events->codeStr, text, sizeof text);
		events->bitCount = info.bitCount;
		events->repeatFlag = repeat;
		events->encoding = info.encoding;
		memcpy(ir->lastCodeStr, text, sizeof text);
		ir->lastCodeInfo.bitCount = info.bitCount;
		ir->lastCodeInfo.encoding = info.encoding;
		ir->lastRepeat = static_cast<uint8_t>(repeat);
		ir->lastCodeKnown = 1;
		return EKORVANE_OK;
	}
	// Without its header, a repeat frame of 9000, 2250, 560 leaves a single pulse, which cannot
	// decode. It counts as a repeat of the last code only after a gap of 20000 to 100000.
	if ((dataCount == 1 || dataCount == 3) && ir->lastCodeKnown == 1 && inRepeatWindow) {
		events->repeat = 1;
		events->repeatBytes = (ir->lastCodeInfo.bitCount + 7) / 8;
	}
	return EKORVANE_OK;
}
