/*
 * The GPS receiver's stream: a ring of the module's bytes cut into NMEA
 * sentences and SkyTraq binary messages, and the NMEA parser that keeps
 * the last value of every field and the position, fix, time, date,
 * heading and velocity derived from them.
 *
 * Everything here works on the caller's records and takes no lock.
 */
#ifndef KORVANE_DEVICE_NMEA_H
#define KORVANE_DEVICE_NMEA_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/records.h"
#include "korvane22/types.h"

/* Fields of one sentence the parser keeps; a sentence with more is refused. */
#define NMEA_MAX_FIELDS 50
/* Bytes of the stream ring and of one message taken out of it. */
#define NMEA_RING_SIZE 256
#define NMEA_MESSAGE_SIZE 256

/* What the receiver has told so far. */
typedef struct NmeaState {
	KorvaneGPS_NMEAData NMEAData;                            /* the last value of every parsed field */
	uint8_t NMEADataValid;                                   /* 1 once a sentence has been parsed */
	double heading, velocity, altitude, latitude, longitude; /* 1e300 while unknown */
	uint8_t positionFixState;                                /* 0 no fix, 1 fix, 2 unknown */
	uint8_t timeValid;                                       /* 0, 1, 2 unknown */
	KorvaneGPS_Time time;
	uint8_t dateValid; /* 0, 1, 2 unknown */
	KorvaneGPS_Date date;
	/* The values last sent, which make the fix and position events
	 * edge-triggered. */
	double lastLongitude, lastLatitude, lastAltitude;
	uint8_t lastFixStateSent, lastDateValidSent, lastTimeValidSent;
} NmeaState;

/* The events one sentence asks for, in the order they go out. */
enum {
	NMEA_EVENT_TIME = 0x01,
	NMEA_EVENT_FIXSTATE = 0x02,
	NMEA_EVENT_POSITION = 0x04,
	NMEA_EVENT_DATE = 0x08,
	NMEA_EVENT_HEADING = 0x10,
	NMEA_EVENT_DATA = 0x20,
};

/* The state of a receiver just opened: nothing known. */
void nmeaStateReset(NmeaState *state);

/* Parses one sentence, from its "$" up to (not including) the line feed,
 * in place (the text is cut into fields). attached says whether a channel
 * listens: the edge-triggered events and their last-sent values move only
 * then. Answers EKORVANE_OK with the events to send in *events, or
 * EKORVANE_INVALID / EKORVANE_UNEXPECTED for a sentence refused (logged;
 * the state is unchanged). */
KorvaneReturnCode nmeaParseSentence(char *sentence, NmeaState *state, int attached, unsigned *events);

/* Checks one SkyTraq binary message (marker, length, payload, checksum,
 * marker) of length bytes: logs it; EKORVANE_INVALID for a bad checksum or
 * a length field that does not match the message. */
KorvaneReturnCode nmeaParseSkyTraq(const uint8_t *message, size_t length);

/* The stream ring. */
typedef struct NmeaRing {
	uint8_t bytes[NMEA_RING_SIZE];
	uint8_t writeIndex, readIndex; /* every step wraps at 256 */
} NmeaRing;

/* Appends bytes; when they do not fit, the oldest unparsed bytes go. */
void nmeaRingAppend(NmeaRing *ring, const uint8_t *bytes, size_t length);

/* What nmeaRingNext took out of the ring. */
typedef enum NmeaMessageKind {
	NMEA_MESSAGE_NONE = 0, /* nothing complete: wait for more bytes */
	NMEA_MESSAGE_SENTENCE, /* an NMEA sentence of talker GP, NUL-terminated */
	NMEA_MESSAGE_OTHER,    /* a line of another talker or too short (logged) */
	NMEA_MESSAGE_SKYTRAQ,  /* a SkyTraq message (already checked and logged) */
} NmeaMessageKind;

/* Takes the next message out of the ring into message (NMEA_MESSAGE_SIZE
 * bytes). */
NmeaMessageKind nmeaRingNext(NmeaRing *ring, char *message);

#endif /* KORVANE_DEVICE_NMEA_H */
