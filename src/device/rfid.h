/*
 * The RFID readers' driver: its record, shared by the reports, outputs and
 * tag timer (rfid.cpp), the pulse decoder (rfid_decode.cpp) and the tag
 * writer (rfid_write.cpp).
 *
 * Locks: tagLock (with tagCond) guards the tag state and the timer's
 * state; the driver's own lock guards the output and echo images, the
 * timing values and the pulse and bit rings. The tag writer holds tagLock
 * around its reports, so tagLock comes first; the read thread lets the
 * driver's lock go before it hands a decoded tag over. Neither is held
 * while an event is queued to a channel.
 */
#ifndef KORVANE_DEVICE_RFID_H
#define KORVANE_DEVICE_RFID_H

#include <stddef.h>
#include <stdint.h>

#include "core/device.h"
#include "device/usbdriver.h"
#include "zul/zul_lock.h"

#define RFID_RING 1024u
#define RFID_BREAK 0x7FFFFFFF
#define RFID_TAG_TEXT 25
#define RFID_MAX_OUTPUTS 3

struct KorvaneRFIDTag {
	int32_t protocol;
	char tagString[RFID_TAG_TEXT];
};

/* The nine write timing values, in the record's order. */
struct RfidTimings {
	int32_t B, A, C, E, D, F, G;
	uint8_t writeMode;
	int32_t antennaCode;
};

struct KorvaneRFIDDevice {
	KorvaneDevice korv;
	uint8_t outputStateEcho[RFID_MAX_OUTPUTS];
	uint8_t antennaEcho;
	uint8_t tagState;
	RfidTimings timing;
	uint8_t outputState[RFID_MAX_OUTPUTS];
	uint8_t antennaState;
	RfidTimings timingEcho;
	uint8_t hasStateEcho;
	zul_task tagTimerThread;
	zul_mutex tagLock;
	zul_cond tagCond;
	int32_t tagTimerState;
	KorvaneRFIDTag lastTag;
	uint8_t lastTagValid;
	uint64_t lastTagTime;
	KorvaneRFIDTag pendingTag;
	uint8_t pendingTagReady;
	uint32_t pulses[RFID_RING];
	uint32_t pulseStart, pulseEnd;
	uint32_t shortPulseClass, longPulseClass;
	uint8_t manchesterBits[RFID_RING];
	uint32_t manchesterStart, manchesterEnd;
	uint8_t manchesterSynced, manchesterHalfBit;
	uint8_t biphaseBits[RFID_RING];
	uint32_t biphaseStart, biphaseEnd;
	uint8_t biphaseSynced, biphaseHalfBit;
	/* Every tag decoded (new or not), counted and kept, under tagLock: a
	 * write is confirmed by a read that follows it. */
	uint64_t decodeCount;
	KorvaneRFIDTag lastDecoded;
	/* Timer wake-ups, under tagLock (for tests). */
	uint64_t timerTicks;
	int locksInitialized;
	UsbDriverLock lock;
};

/* The clock of the tag timer, microseconds; a test may set its own. */
extern uint64_t (*rfidNowUsec)(void);

/* Tags decoded from one report, handed over once the driver's lock is let
 * go. */
struct RfidDecoded {
	KorvaneRFIDTag tags[16];
	int count;
};

/* The pulse decoder (driver's lock held): pushes n pulse bytes and runs
 * the analysis, adding each decoded tag to out. */
void rfidPushPulses(KorvaneRFIDDevice *rfid, const uint8_t *bytes, size_t n, RfidDecoded *out);
/* Empties the pulse ring and both bit rings. */
void rfidResetRings(KorvaneRFIDDevice *rfid);

/* CRC-16 (polynomial 0x1021, from 0, not inverted) of n bytes. */
uint16_t rfidCrc16(const uint8_t *bytes, size_t n, uint16_t crc);

/* A tag decoded on the read thread (no lock of the driver held). */
void rfidTagEvent(KorvaneRFIDDevice *rfid, const KorvaneRFIDTag *tag);

/* The output report (driver's lock taken inside when lock is set). */
int rfidSendOutputReport(KorvaneRFIDDevice *rfid);

/* The tag writer (BP_WRITE). */
KorvaneReturnCode rfidWrite(KorvaneRFIDDevice *rfid, const char *tagText, int32_t protocol, int32_t lockTag);

/* Encoders of the three protocols' frames into 32-bit blocks: 0 and the
 * block count, or 21. */
int rfidEncodeEM4100(const char *text, uint32_t *blocks, int capacity, int *count);
int rfidEncodeFDXB(const char *text, uint32_t *blocks, int capacity, int *count);
int rfidEncodeKorvanes(const char *text, uint32_t *blocks, int capacity, int *count);

#endif /* KORVANE_DEVICE_RFID_H */
