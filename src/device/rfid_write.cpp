// Writing T5577 tags on the reader/writer: the text is encoded into the
// frame of its protocol, cut into 32-bit blocks and written block by block
// with the reader's raw commands, then the configuration block and a
// reset; the write is confirmed only by a read of the tag that follows it.

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "device/rfid.h"
#include "korvane22/enums.h"
#include "transport/deviceio.h"
#include "util/log_internal.h"
#include "zul/zul_time.h"

namespace {

// Writes a tag and waits for proof. rfidWrite() has the text encoded first, so a text that does
// not fit its protocol is refused before the tag is touched. Each command then goes through
// writeRaw(), which stores its timing values in the record, sends them in an output report and
// only then sends the bits. The tag lock is held from the first block on and let go only inside
// the final wait, where decoded tags can come in.
constexpr uint32_t kWriterUid = 28;
// The longest frame, 224 bits, fills seven blocks of 32.
constexpr int kBlockCapacity = 7;
constexpr uint64_t kVerifyUsec = 500000;
constexpr uint64_t kBlockPauseUsec = 50000;

// A frame of up to 224 bits, first bit first.
struct Frame {
	uint8_t bits[224];
	int n;
	// Highest bit first, so push(1, 11) writes ten zeros and a 1. The callers keep n within 224:
	// the encoders push 64, 128 and 224 bits.
	void push(uint32_t value, int width) {
		for (int i = width - 1; i >= 0; i--)
			bits[n++] = static_cast<uint8_t>((value >> i) & 1);
	}
	void toBlocks(uint32_t *blocks, int count) const {
		for (int b = 0; b < count; b++) {
			uint32_t v = 0;
			for (int i = 0; i < 32; i++)
				v = v << 1 | bits[32 * b + i];
			blocks[b] = v;
		}
	}
};

bool allDigits(const char *text, int (*is)(int)) {
	for (const char *c = text; *c != 0; c++)
		if (!is(static_cast<unsigned char>(*c)))
			return false;
	return true;
}

uint64_t reverse64(uint64_t v) {
	uint64_t r = 0;
	for (int i = 0; i < 64; i++, v >>= 1)
		r = r << 1 | (v & 1);
	return r;
}

bool isWriter(KorvaneRFIDDevice *rfid) {
	return rfid->korv.deviceInfo.UDD != nullptr && rfid->korv.deviceInfo.UDD->uid == kWriterUid;
}

// Bits packed from bit 7 of the first byte; packets of up to 7 bytes, each
// with its bit count first.
int sendRawData(KorvaneRFIDDevice *rfid, const uint8_t *data, int bitCount) {
	const int bytes = (bitCount + 7) / 8;
	if (bytes > 255)
		return EKORVANE_INVALIDARG;
	for (int at = 0; at < bytes; at += 7) {
		const int k = bytes - at < 7 ? bytes - at : 7;
		uint8_t packet[8];
		// Each packet but the last carries 56 bits: 60 bits go out as 56 and then 4.
		const int bits = at + k == bytes ? bitCount - 8 * at : 8 * k;
		packet[0] = static_cast<uint8_t>(bits);
		memcpy(packet + 1, data + at, static_cast<size_t>(k));
		const int res = KorvaneDevice_sendpacket(&rfid->korv, packet, static_cast<size_t>(k) + 1);
		if (res != EKORVANE_OK)
			return res;
	}
	return EKORVANE_OK;
}

int writeRaw(KorvaneRFIDDevice *rfid, const uint8_t *data, int bitCount, int A, int B, int C, int D, int E, int F,
    int G, int mode) {
	if (!isWriter(rfid))
		return EKORVANE_UNSUPPORTED;
	if (A < 2 || A > 64 || B < 2 || B > 64 || C < 2 || C > 64 || D < 4 || D > 128 || E < 4 || E > 128 || F < 0 ||
	    F > 255 || G < 0 || G > 255 || mode < 0 || mode > 1)
		return EKORVANE_INVALIDARG;
	// rfidSendOutputReport() takes the driver's lock itself, so the lock is held only while the
	// values change.
	usbDriverLock(&rfid->lock);
	RfidTimings &t = rfid->timing;
	t.A = A;
	t.B = B;
	t.C = C;
	t.D = D;
	t.E = E;
	t.F = F;
	t.G = G;
	t.writeMode = static_cast<uint8_t>(mode);
	usbDriverUnlock(&rfid->lock);
	const int res = rfidSendOutputReport(rfid);
	if (res != EKORVANE_OK)
		return res;
	return sendRawData(rfid, data, bitCount);
}

int writeBlock(KorvaneRFIDDevice *rfid, int block, uint32_t data, int lock) {
	const uint8_t page = 0;
	// The command is 38 bits: a 1, the page bit, the lock bit, 32 data bits and three block bits.
	// Data 0xFF800000 for block 1 without lock gives 9F F0 00 00 04, the last two bits unused.
	const uint8_t command[5] = {static_cast<uint8_t>(0x80 | page << 6 | (lock & 1) << 5 | ((data >> 27) & 0x1F)),
	    static_cast<uint8_t>(data >> 19), static_cast<uint8_t>(data >> 11), static_cast<uint8_t>(data >> 3),
	    static_cast<uint8_t>((data & 0x7) << 5 | (block & 0x7) << 2)};
	return writeRaw(rfid, command, 38, 30, 15, 15, 24, 56, 160, 100, 0);
}

int resetTag(KorvaneRFIDDevice *rfid) {
	const uint8_t command[1] = {0};
	return writeRaw(rfid, command, 2, 30, 15, 15, 24, 56, 160, 100, 0);
}

// The text as the reader reports the tag back.
void readBackForm(int32_t protocol, const char *text, char *out) {
	memset(out, 0, RFID_TAG_TEXT);
	// decodeEM4100() prints ten lower-case hex digits with no 0x, so the text is brought to that
	// form or the comparison would fail.
	if (protocol == PROTOCOL_EM4100) {
		const char *digits = strlen(text) == 12 ? text + 2 : text;
		for (int i = 0; i < 10; i++)
			out[i] = static_cast<char>(tolower(static_cast<unsigned char>(digits[i])));
	} else
		strncpy(out, text, RFID_TAG_TEXT - 1);
}

} // namespace

int rfidEncodeEM4100(const char *text, uint32_t *blocks, int capacity, int *count) {
	const size_t len = strlen(text);
	const bool prefixed = len == 12 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
	if (capacity < 2 || (len != 10 && !prefixed))
		return EKORVANE_INVALIDARG;
	const char *digits = prefixed ? text + 2 : text;
	// A text that does not read back as written is refused before writing.
	if (!allDigits(digits, isxdigit))
		return EKORVANE_INVALIDARG;
	const uint64_t value = strtoull(digits, nullptr, 16) & 0xFFFFFFFFFFull;
	Frame f{};
	f.push(0x1FF, 9);
	int columns[4] = {0, 0, 0, 0};
	for (int row = 0; row < 10; row++) {
		// The first digit is row 0, taken from bits 36 to 39. A 7 has three ones and is pushed as
		// 0111 with parity 1.
		const uint32_t nibble = static_cast<uint32_t>((value >> (36 - 4 * row)) & 0xF);
		f.push(nibble, 4);
		f.push(static_cast<uint32_t>(__builtin_popcount(nibble) & 1), 1);
		for (int c = 0; c < 4; c++)
			columns[c] ^= (nibble >> (3 - c)) & 1;
	}
	for (int c = 0; c < 4; c++)
		f.push(static_cast<uint32_t>(columns[c]), 1);
	f.push(0, 1);
	f.toBlocks(blocks, 2);
	*count = 2;
	return EKORVANE_OK;
}

int rfidEncodeFDXB(const char *text, uint32_t *blocks, int capacity, int *count) {
	if (capacity < 4 || strlen(text) != 15 || !allDigits(text, isdigit))
		return EKORVANE_INVALIDARG;
	const uint64_t national = strtoull(text + 3, nullptr, 10);
	// The limit is 2^38 - 1: a larger number would run into the country bits.
	if (national > 274877906943ull)
		return EKORVANE_INVALIDARG;
	const char country3[4] = {text[0], text[1], text[2], 0};
	const uint64_t country = strtoull(country3, nullptr, 10);
	// Bit 63 is set in every ID; decodeFDXB() leaves it out of the text, but it counts in the CRC.
	const uint64_t n = country << 38 | national | 1ull << 63;
	const uint64_t reversed = reverse64(n);
	uint8_t id[8];
	// Reversing makes the lowest bit go out first. Country 1 sets bit 38 of n, which lands as 0x02
	// in id[4].
	for (int i = 0; i < 8; i++)
		id[i] = static_cast<uint8_t>(reversed >> (56 - 8 * i));
	const uint16_t crc = rfidCrc16(id, sizeof id, 0);
	Frame f{};
	f.push(1, 11);
	for (uint8_t b : id) {
		f.push(b, 8);
		// The 1 after each byte keeps ten zeros in a row, the header's mark, from turning up
		// inside the frame.
		f.push(1, 1);
	}
	f.push(crc >> 8, 8);
	f.push(1, 1);
	f.push(crc & 0xFF, 8);
	f.push(1, 1);
	for (int i = 0; i < 3; i++) {
		f.push(0, 8);
		f.push(1, 1);
	}
	f.toBlocks(blocks, 4);
	*count = 4;
	return EKORVANE_OK;
}

int rfidEncodeKorvanes(const char *text, uint32_t *blocks, int capacity, int *count) {
	if (capacity < 7 || strlen(text) >= 25)
		return EKORVANE_INVALIDARG;
	uint8_t chars[24] = {};
	// Shorter texts are filled with zeros, and the CRC covers the fill too, as decodeKorvanes()
	// checks all 24 characters.
	memcpy(chars, text, strlen(text));
	const uint16_t crc = rfidCrc16(chars, sizeof chars, 0);
	Frame f{};
	f.push(1, 14);
	f.push(crc >> 8, 8);
	f.push(1, 1);
	f.push(crc & 0xFF, 8);
	f.push(1, 1);
	for (uint8_t c : chars) {
		f.push(c & 0x7F, 7);
		f.push(1, 1);
	}
	f.toBlocks(blocks, 7);
	*count = 7;
	return EKORVANE_OK;
}

KorvaneReturnCode rfidWrite(KorvaneRFIDDevice *rfid, const char *tagText, int32_t protocol, int32_t lockTag) {
	if (!isWriter(rfid))
		return EKORVANE_UNSUPPORTED;
	if (protocol < PROTOCOL_EM4100 || protocol > PROTOCOL_KORVANES || (lockTag != 0 && lockTag != 1))
		return EKORVANE_INVALIDARG;
	uint32_t blocks[kBlockCapacity];
	int count = 0;
	uint32_t config;
	int res;
	switch (protocol) {
	case PROTOCOL_EM4100:
		res = rfidEncodeEM4100(tagText, blocks, kBlockCapacity, &count);
		config = 0x00148040;
		break;
	case PROTOCOL_ISO11785_FDX_B:
		res = rfidEncodeFDXB(tagText, blocks, kBlockCapacity, &count);
		config = 0x603F8080;
		break;
	default:
		res = rfidEncodeKorvanes(tagText, blocks, kBlockCapacity, &count);
		config = 0x603F80E0;
		break;
	}
	if (res != EKORVANE_OK)
		return static_cast<KorvaneReturnCode>(res);
	char expected[RFID_TAG_TEXT];
	readBackForm(protocol, tagText, expected);

	// The whole sequence under the tag lock: the timer neither reports nor
	// loses a tag meanwhile, and only tags read after the reset confirm.
	zul_mutex_lock(&rfid->tagLock);
	// Data starts at block 1, as block 0 holds the configuration. The first failure ends the
	// sequence, and blocks written by then stay on the tag.
	for (int i = 0; i < count && res == EKORVANE_OK; i++) {
		res = writeBlock(rfid, i + 1, blocks[i], lockTag);
		if (res == EKORVANE_OK)
			zul_usleep(kBlockPauseUsec);
	}
	if (res == EKORVANE_OK) {
		// The configuration goes last, so the tag is told to send the new frame only once its data
		// is in place.
		res = writeBlock(rfid, 0, config, lockTag);
		if (res == EKORVANE_OK) {
			zul_usleep(kBlockPauseUsec);
			res = resetTag(rfid);
		}
	}
	if (res != EKORVANE_OK) {
		zul_mutex_unlock(&rfid->tagLock);
		return static_cast<KorvaneReturnCode>(res);
	}
	const uint64_t seen = rfid->decodeCount;
	const uint64_t until = zul_gettime_usec() + kVerifyUsec;
	for (;;) {
		// A change of the count alone is not enough, as another tag may have been read. The check
		// comes before the clock, so a match found as time runs out still counts.
		if (rfid->decodeCount != seen && rfid->lastDecoded.protocol == protocol &&
		    strncmp(rfid->lastDecoded.tagString, expected, RFID_TAG_TEXT) == 0)
			break;
		const uint64_t now = zul_gettime_usec();
		if (now >= until) {
			// The blocks are written by now; a timeout says only that no matching read came in
			// time.
			res = EKORVANE_TIMEOUT;
			break;
		}
		(void)zul_cond_timedwait(&rfid->tagCond, &rfid->tagLock, (until - now) * 1000);
	}
	zul_mutex_unlock(&rfid->tagLock);
	return static_cast<KorvaneReturnCode>(res);
}
