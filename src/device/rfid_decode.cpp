// The reader/writer's pulse decoder: each duration byte is classed, the
// short and long pair of the tag is found, bits are recovered by the
// Manchester and the biphase rule into two rings, and the rings are
// searched for EM4100, ISO 11785 FDX-B and KORVANES_TAG frames.

#include <stdio.h>
#include <string.h>

#include "device/rfid.h"
#include "korvane22/enums.h"

namespace {

// Turns pulse durations into tag texts. rfidPushPulses() classes each byte into the pulse ring and
// runs analyze(), which settles the short and long class of a run, feeds the run to both bit rules
// and lets the frame searches look through the bit rings. Rings, classes and half-bit states live
// in the device record, so a frame may come spread over several calls. A break or a misfit pulse
// empties the bit rings, so bits from both sides of it never join.
uint32_t nextOf(uint32_t i) { return (i + 1) % RFID_RING; }
uint32_t countBetween(uint32_t from, uint32_t to) { return (to + RFID_RING - from) % RFID_RING; }

// Doubles the low seven bits and maps the result to a class; the flag in bit 7 becomes 0x100. Byte
// 0x88 gives 2 * 8 = 16 and so 0x110, byte 0x10 gives 32 and so 0x20. A value between two bands,
// such as 24, counts as a break.
uint32_t classify(uint8_t byte) {
	const uint32_t bits = byte & 0x7F;
	if (bits == 0x7F)
		return RFID_BREAK;
	const uint32_t d = 2 * bits;
	uint32_t cls;
	if (d >= 10 && d <= 22)
		cls = 0x10;
	else if (d >= 26 && d <= 40)
		cls = 0x20;
	else if (d >= 42 && d <= 54)
		cls = 0x30;
	else if (d >= 56 && d <= 72)
		cls = 0x40;
	else if (d >= 120 && d <= 136)
		cls = 0x80;
	else
		return RFID_BREAK;
	return cls | ((byte & 0x80) != 0 ? 0x100u : 0u);
}

// A bit ring: pushing drops the oldest when it is full.
struct BitRing {
	uint8_t *bits;
	uint32_t *start;
	uint32_t *end;
	void push(uint8_t bit) {
		bits[*end] = bit;
		*end = nextOf(*end);
		// Equal indices stand for an empty ring, so a full one holds 1023 bits.
		if (*end == *start)
			*start = nextOf(*start);
	}
	uint8_t at(uint32_t p, uint32_t k) const { return bits[(p + k) % RFID_RING]; }
	uint32_t byteAt(uint32_t p, uint32_t k, int width) const {
		uint32_t v = 0;
		for (int i = 0; i < width; i++)
			v = (v << 1) | at(p, k + i);
		return v;
	}
};

void resetFromSpace(KorvaneRFIDDevice *r) {
	r->shortPulseClass = r->longPulseClass = 0;
	r->manchesterStart = r->manchesterEnd = 0;
	r->biphaseStart = r->biphaseEnd = 0;
	r->manchesterSynced = r->manchesterHalfBit = 0;
	r->biphaseSynced = r->biphaseHalfBit = 0;
}

// A long pulse gives one bit, and so does the second of two short ones, with that pulse's flag as
// the value. The half-bit flag carries an unpaired short over to the next call.
void addManchester(KorvaneRFIDDevice *r, uint32_t end) {
	BitRing ring{r->manchesterBits, &r->manchesterStart, &r->manchesterEnd};
	for (uint32_t j = r->pulseStart; j != end; j = nextOf(j)) {
		const uint32_t e = r->pulses[j];
		const uint8_t bit = (e & 0x100) != 0 ? 1 : 0;
		if ((e & 0xFF) == r->longPulseClass) {
			// A long pulse cannot follow an unpaired short, so the pairing was off by one pulse
			// and the bits gathered with it are dropped.
			if (r->manchesterHalfBit)
				r->manchesterStart = r->manchesterEnd;
			ring.push(bit);
			r->manchesterSynced = 1;
			r->manchesterHalfBit = 0;
		} else if (!r->manchesterSynced) {
			if (bit == 1) {
				r->manchesterHalfBit = 1;
				r->manchesterSynced = 1;
			}
		} else if (r->manchesterHalfBit) {
			ring.push(bit);
			r->manchesterHalfBit = 0;
		} else
			r->manchesterHalfBit = 1;
	}
}

// A long pulse gives a 1 and two short ones a 0. Zeros count only after a long pulse has shown
// where a bit begins.
int addBiphase(KorvaneRFIDDevice *r, uint32_t end) {
	BitRing ring{r->biphaseBits, &r->biphaseStart, &r->biphaseEnd};
	for (uint32_t j = r->pulseStart; j != end; j = nextOf(j)) {
		const uint32_t cls = r->pulses[j] & 0xFF;
		if (cls == r->longPulseClass) {
			ring.push(1);
			r->biphaseSynced = 1;
			r->biphaseHalfBit = 0;
		} else if (cls == r->shortPulseClass) {
			if (r->biphaseSynced && r->biphaseHalfBit) {
				ring.push(0);
				r->biphaseHalfBit = 0;
			} else
				r->biphaseHalfBit = 1;
		} else {
			r->biphaseSynced = 0;
			r->biphaseStart = r->biphaseEnd;
			return 2;
		}
	}
	return 0;
}

// The search common to the three decoders: at each position with L bits
// left and the header there, check() tells whether the frame is whole
// (filling the tag) or how far to skip.
template <typename Check>
int searchFrame(
    const BitRing &ring, uint32_t length, const uint8_t *header, uint32_t headerLen, uint32_t skip, Check check) {
	const uint32_t from = *ring.start;
	uint32_t p = from;
	while (p != *ring.end) {
		// Too few bits for a whole frame: the start stays where it was, so the next call searches
		// them again with the new bits behind them.
		if (countBetween(p, *ring.end) < length)
			return 2;
		bool match = true;
		for (uint32_t k = 0; k < headerLen && match; k++)
			match = ring.at(p, k) == header[k];
		if (match && check(p)) {
			*ring.start = (from + length) % RFID_RING;
			return 0;
		}
		p = (p + (match ? skip : 1)) % RFID_RING;
		// A skip may step over the end: then no frame is left.
		if (countBetween(from, p) > countBetween(from, *ring.end))
			return 2;
	}
	return 2;
}

// Bits 9 to 58 hold ten rows of four data bits and a parity bit, so row 3 starts at bit 24; bits
// 59 to 62 are the column parities. Each row and column must have an even number of ones. The tag
// is written only after all checks have passed.
int decodeEM4100(KorvaneRFIDDevice *r, KorvaneRFIDTag *tag) {
	const BitRing ring{r->manchesterBits, &r->manchesterStart, &r->manchesterEnd};
	static const uint8_t header[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
	return searchFrame(ring, 64, header, 9, 1, [&](uint32_t p) {
		if (ring.at(p, 63) != 0)
			return false;
		uint8_t nibbles[10];
		for (int row = 0; row < 10; row++) {
			int parity = 0;
			for (int k = 0; k < 5; k++)
				parity ^= ring.at(p, 9 + 5 * row + k);
			if (parity != 0)
				return false;
			nibbles[row] = static_cast<uint8_t>(ring.byteAt(p, 9 + 5 * row, 4));
		}
		for (int col = 0; col < 4; col++) {
			int parity = ring.at(p, 59 + col);
			for (int row = 0; row < 10; row++)
				parity ^= ring.at(p, 9 + 5 * row + col);
			if (parity != 0)
				return false;
		}
		memset(tag, 0, sizeof *tag);
		snprintf(tag->tagString, sizeof tag->tagString, "%02x%02x%02x%02x%02x", nibbles[0] << 4 | nibbles[1],
		    nibbles[2] << 4 | nibbles[3], nibbles[4] << 4 | nibbles[5], nibbles[6] << 4 | nibbles[7],
		    nibbles[8] << 4 | nibbles[9]);
		tag->protocol = PROTOCOL_EM4100;
		return true;
	});
}

int decodeFDXB(KorvaneRFIDDevice *r, KorvaneRFIDTag *tag) {
	const BitRing ring{r->biphaseBits, &r->biphaseStart, &r->biphaseEnd};
	static const uint8_t header[11] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	return searchFrame(ring, 128, header, 11, 12, [&](uint32_t p) {
		uint8_t id[8];
		uint64_t n = 0;
		for (int b = 0; b < 8; b++) {
			if (ring.at(p, 11 + 9 * b + 8) != 1)
				return false;
			id[b] = static_cast<uint8_t>(ring.byteAt(p, 11 + 9 * b, 8));
			// The ID number comes lowest bit first, while the CRC runs over the same bits read as
			// bytes highest bit first; hence both n and id are built.
			for (int k = 0; k < 8; k++)
				n |= static_cast<uint64_t>(ring.at(p, 11 + 9 * b + k)) << (8 * b + k);
		}
		if (ring.at(p, 91) != 1 || ring.at(p, 100) != 1)
			return false;
		const uint16_t crc = static_cast<uint16_t>(ring.byteAt(p, 83, 8) << 8 | ring.byteAt(p, 92, 8));
		if (rfidCrc16(id, sizeof id, 0) != crc)
			return false;
		// Bits 38 to 47 are the country and the 38 bits below them the national number: 1 and 5
		// give 001000000000005.
		const unsigned country = static_cast<unsigned>((n >> 38) & 0x3FF);
		const unsigned long long national = n & ((1ull << 38) - 1);
		memset(tag, 0, sizeof *tag);
		snprintf(tag->tagString, sizeof tag->tagString, "%03u%012llu", country, national);
		tag->protocol = PROTOCOL_ISO11785_FDX_B;
		return true;
	});
}

int decodeKorvanes(KorvaneRFIDDevice *r, KorvaneRFIDTag *tag) {
	const BitRing ring{r->biphaseBits, &r->biphaseStart, &r->biphaseEnd};
	static const uint8_t header[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	return searchFrame(ring, 224, header, 14, 15, [&](uint32_t p) {
		if (ring.at(p, 22) != 1 || ring.at(p, 31) != 1)
			return false;
		const uint16_t crc = static_cast<uint16_t>(ring.byteAt(p, 14, 8) << 8 | ring.byteAt(p, 23, 8));
		uint8_t chars[24];
		// The 24 characters of seven bits take bits 32 to 223, with a 1 after each. The CRC covers
		// all 24, zero fill included.
		for (int c = 0; c < 24; c++) {
			if (ring.at(p, 32 + 8 * c + 7) != 1)
				return false;
			chars[c] = static_cast<uint8_t>(ring.byteAt(p, 32 + 8 * c, 7));
		}
		if (rfidCrc16(chars, sizeof chars, 0) != crc)
			return false;
		memset(tag, 0, sizeof *tag);
		memcpy(tag->tagString, chars, sizeof chars);
		tag->tagString[24] = 0;
		tag->protocol = PROTOCOL_KORVANES;
		return true;
	});
}

void found(RfidDecoded *out, const KorvaneRFIDTag &tag) {
	if (out->count < static_cast<int>(sizeof out->tags / sizeof out->tags[0]))
		out->tags[out->count++] = tag;
}

void analyze(KorvaneRFIDDevice *r, RfidDecoded *out) {
	KorvaneRFIDTag tag{};
	for (;;) {
		while (r->pulseStart != r->pulseEnd && r->pulses[r->pulseStart] == RFID_BREAK) {
			r->pulseStart = nextOf(r->pulseStart);
			resetFromSpace(r);
		}
		if (r->pulseStart == r->pulseEnd)
			return;
		const uint32_t available = countBetween(r->pulseStart, r->pulseEnd);
		uint32_t j = r->pulseStart, scanned = 0;
		bool broken = false;
		while (j != r->pulseEnd && r->pulses[j] != RFID_BREAK) {
			const uint32_t c = r->pulses[j] & 0xFF;
			// The first class seen is taken as short, and the first other one as long if it is
			// double or half of it. 0x20 followed by 0x10 passes and is swapped further down; 0x30
			// has no partner among the classes.
			if (r->shortPulseClass == 0)
				r->shortPulseClass = c;
			else if (c != r->shortPulseClass) {
				if (r->longPulseClass == 0 && (c == 2 * r->shortPulseClass || c == r->shortPulseClass / 2))
					r->longPulseClass = c;
				else if (c != r->longPulseClass) {
					broken = true;
					break;
				}
			}
			j = nextOf(j);
			scanned++;
		}
		if (broken) {
			// Only the oldest pulse is given up before the scan starts afresh, so a good run
			// further on is still found.
			r->pulseStart = nextOf(r->pulseStart);
			resetFromSpace(r);
			continue;
		}
		if (r->shortPulseClass == 0 || r->longPulseClass == 0) {
			// No pair yet and no break in sight: the pulses stay for the next call. A run that a
			// break has ended is skipped.
			if (scanned == available)
				return;
			r->pulseStart = j;
			continue;
		}
		if (r->longPulseClass < r->shortPulseClass) {
			const uint32_t t = r->longPulseClass;
			r->longPulseClass = r->shortPulseClass;
			r->shortPulseClass = t;
		}
		addManchester(r, j);
		if (decodeEM4100(r, &tag) == 0)
			found(out, tag);
		if (addBiphase(r, j) == 0) {
			// Both searches use the biphase ring, and a KORVANES_TAG found first moves its start
			// before FDX-B is tried.
			if (decodeKorvanes(r, &tag) == 0)
				found(out, tag);
			if (decodeFDXB(r, &tag) == 0)
				found(out, tag);
		}
		// The run is now in the bit rings; leaving it here would push its bits twice.
		r->pulseStart = j;
		if (r->pulseStart == r->pulseEnd)
			return;
	}
}

} // namespace

uint16_t rfidCrc16(const uint8_t *bytes, size_t n, uint16_t crc) {
	for (size_t i = 0; i < n; i++) {
		// Each byte enters at the top, highest bit first. From 0, the single byte 0x01 is shifted
		// up to 0x8000 and ends as 0x1021.
		crc ^= static_cast<uint16_t>(bytes[i] << 8);
		for (int k = 0; k < 8; k++)
			crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
	}
	return crc;
}

void rfidResetRings(KorvaneRFIDDevice *rfid) {
	rfid->pulseStart = rfid->pulseEnd = 0;
	resetFromSpace(rfid);
}

void rfidPushPulses(KorvaneRFIDDevice *rfid, const uint8_t *bytes, size_t n, RfidDecoded *out) {
	for (size_t i = 0; i < n; i++) {
		rfid->pulses[rfid->pulseEnd] = classify(bytes[i]);
		rfid->pulseEnd = nextOf(rfid->pulseEnd);
		if (rfid->pulseEnd == rfid->pulseStart)
			rfid->pulseStart = nextOf(rfid->pulseStart);
	}
	if (n != 0)
		analyze(rfid, out);
}
