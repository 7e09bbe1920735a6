/*
 * The infrared receiver and transmitter's driver: its record, shared by
 * the capture and decoder (ir.cpp, ir_decode.cpp) and the learner and
 * transmitter (ir_learn.cpp).
 *
 * The receive state (rings, positions, last codes) is used by the read
 * thread and reset by initAfterOpen, the transmit state (last code sent)
 * by dispatcher threads; both are guarded by the driver's lock, which is
 * never held while an event is queued to the channel.
 */
#ifndef KORVANE_DEVICE_IR_H
#define KORVANE_DEVICE_IR_H

#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "device/usbdriver.h"
#include "korvane22/records.h"

#define IR_RING 2048u
#define IR_TOO_LONG 0xFFFFFFFFu
#define IR_GAP_MIN 20000u
#define IR_MAX_CODE_BYTES 16
#define IR_CODE_TEXT 33
#define IR_MAX_CLUSTERS 20

struct KorvaneIRDevice {
	KorvaneDevice korv;
	uint32_t rawRing[IR_RING];
	uint32_t snappedRing[IR_RING];
	uint32_t decodeIndex, writeIndex, learnIndex;
	uint8_t polarity;
	uint8_t lastSentCode[IR_MAX_CODE_BYTES];
	KorvaneIR_CodeInfo lastSentCodeInfo;
	uint32_t lastGap;
	uint8_t lastCodeKnown;
	KorvaneIR_CodeInfo lastCodeInfo;
	char lastCodeStr[IR_CODE_TEXT];
	uint8_t lastRepeat;
	uint8_t lastLearnedCodeKnown;
	char lastLearnedCodeStr[IR_CODE_TEXT];
	KorvaneIR_CodeInfo lastLearnedCodeInfo;
	uint64_t lastDataTime;
	uint8_t decodePending;
	UsbDriverLock lock;
};

/* What one input report makes the driver tell its channel, gathered under
 * the driver's lock and queued after it is let go. */
struct IrEvents {
	int code; /* a BP_CODE */
	char codeStr[IR_CODE_TEXT];
	uint32_t bitCount;
	int repeatFlag;
	int encoding;
	int repeat; /* a BP_REPEAT with this byte count */
	uint32_t repeatBytes;
	int learn; /* a BP_LEARN */
	char learnStr[IR_CODE_TEXT];
	KorvaneIR_CodeInfo learnInfo;
};

/* One cluster of similar durations. */
struct IrCluster {
	uint32_t time;
	uint32_t count;
};

/* The clock the driver measures its decode and learn time-outs with,
 * microseconds; a test may set its own. */
extern uint64_t (*irNowUsec)(void);

/* r(a, b) = |a - b| / ((a + b) / 2), the sum taken as unsigned 32 bits. */
double irRatio(uint32_t a, uint32_t b);
/* The clusters of n durations (sorted in place, as signed 32-bit values);
 * answers the cluster count (at most IR_MAX_CLUSTERS). */
int irGetTimes(uint32_t *values, int n, IrCluster *clusters);
/* The cluster time nearest x within 0.3, else the first cluster's. */
uint32_t irSnap(uint32_t x, const IrCluster *clusters, int count);
/* Decodes n alternating pulse and space durations (a pulse first) into
 * code bytes (big-endian, *byteCount of them) and fills bitCount,
 * encoding, one, zero and, for a space code, trail. 0, or
 * EKORVANE_UNEXPECTED with encoding set to IR_ENCODING_UNKNOWN. */
int irDecodeData(const uint32_t *d, int n, KorvaneIR_CodeInfo *info, uint8_t *code, int *byteCount);
/* The text of a code of bitCount bits (two lower-case digits per byte). */
void irCodeToStr(const uint8_t *code, uint32_t bitCount, char *text);
/* The decoder: at most one frame per call. */
int irAnalyzeData(KorvaneIRDevice *ir, int moreData, IrEvents *events);
/* The learner. */
void irLearnData(KorvaneIRDevice *ir, IrEvents *events);
/* Ring arithmetic. */
static inline uint32_t irNext(uint32_t i) { return (i + 1) % IR_RING; }
static inline uint32_t irAt(uint32_t i, uint32_t k) { return (i + k) % IR_RING; }
static inline uint32_t irDistance(uint32_t from, uint32_t to) { return (to + IR_RING - from) % IR_RING; }

/* Transmitting (the driver's lock is taken inside). */
KorvaneReturnCode irTransmit(KorvaneIRDevice *ir, const char *codeText, KorvaneIR_CodeInfo *info);
KorvaneReturnCode irTransmitRepeat(KorvaneIRDevice *ir);
KorvaneReturnCode irTransmitRaw(
    KorvaneIRDevice *ir, const uint32_t *durations, size_t n, uint32_t carrier, double dutyCycle, uint32_t gap);
/* The raw bytes of one frame of the code (codeInfoToRawData): 0, or 21,
 * or EKORVANE_NOMEMORY; *frameTime is the sum of its durations. */
int irBuildFrame(const uint8_t *code, const KorvaneIR_CodeInfo *info, int repeat, uint8_t *bytes, size_t *count,
    uint32_t *frameTime);

#endif /* KORVANE_DEVICE_IR_H */
