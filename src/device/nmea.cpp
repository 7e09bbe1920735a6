// The GPS receiver's stream and its NMEA sentences.

#include "device/nmea.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "core/errors.h"
#include "util/log_internal.h"

namespace {

constexpr double kUnknown = 1e300;

// The sentence's fields: pointers into the text, each ended where its
// comma was.
struct Fields {
	char *field[NMEA_MAX_FIELDS];
	int count;
	// Set once a number field reads as infinite, not a number, or a
	// billion or more (no GPS value comes near: a finite one that large
	// would still overflow what is derived from it, the velocity): the
	// sentence is then refused, so no such value becomes a reading.
	mutable bool nonFinite;
};

// Cuts the text at every comma; false when it has more fields than kept.
bool split(char *text, Fields *f) {
	f->count = 0;
	f->nonFinite = false;
	char *p = text;
	for (;;) {
		if (f->count == NMEA_MAX_FIELDS)
			return false;
		f->field[f->count++] = p;
		char *comma = strchr(p, ',');
		if (comma == nullptr)
			return true;
		*comma = '\0';
		p = comma + 1;
	}
}

// An integer field (decimal; an empty field reads 0), cut to 16 bits as
// the records keep it.
int16_t intField(const char *s) {
	const long v = strtol(s, nullptr, 10);
	return static_cast<int16_t>(v);
}

constexpr double kLargest = 1e9;

// A real field (an empty field reads 0).
double realField(const Fields &f, int index) {
	const double v = strtod(f.field[index], nullptr);
	if (isfinite(v) && fabs(v) < kLargest)
		return v;
	f.nonFinite = true;
	return 0.0;
}

// A latitude (two degree digits) or longitude (three): degrees and
// minutes, negative in the south or west hemisphere.
double coordinate(const Fields &f, int index, size_t degreeDigits, char negative) {
	const char *value = f.field[index];
	if (value[0] == '\0')
		return 0.0;
	const double whole = strtod(value, nullptr);
	const double minutes = strlen(value) > degreeDigits ? strtod(value + degreeDigits, nullptr) : 0.0;
	if (!isfinite(whole) || fabs(whole) >= kLargest || !isfinite(minutes) || fabs(minutes) >= kLargest) {
		f.nonFinite = true;
		return 0.0;
	}
	const double degrees = static_cast<double>(static_cast<long>(whole) / 100);
	double v = degrees + minutes / 60.0;
	if (f.field[index + 1][0] == negative)
		v = -v;
	return v;
}

// The checksum after the "*": hexadecimal digits up to the first other
// character.
unsigned hexValue(const char *s) {
	unsigned v = 0;
	for (; *s != '\0'; s++) {
		int d;
		if (*s >= '0' && *s <= '9')
			d = *s - '0';
		else if (*s >= 'a' && *s <= 'f')
			d = *s - 'a' + 10;
		else if (*s >= 'A' && *s <= 'F')
			d = *s - 'A' + 10;
		else
			break;
		v = v > 0xFFFFFFu ? 0xFFFFFFFFu : (v << 4) | static_cast<unsigned>(d);
	}
	return v;
}

void parseTime(const char *field, NmeaState *st) {
	const double v = strlen(field) >= 6 ? strtod(field, nullptr) : -1;
	// A time beyond hhmmss.sss is not one.
	if (!(v >= 0 && v < 1000000)) {
		st->timeValid = 0;
		return;
	}
	double whole;
	const double fraction = modf(v, &whole);
	const long i = static_cast<long>(whole);
	// Nor is an hour, minute or second no clock shows (a leap second is 60).
	if (i / 10000 > 23 || i / 100 % 100 > 59 || i % 100 > 60) {
		st->timeValid = 0;
		return;
	}
	st->time.tm_hour = static_cast<int16_t>(i / 10000);
	st->time.tm_min = static_cast<int16_t>(i / 100 % 100);
	st->time.tm_sec = static_cast<int16_t>(i % 100);
	// A fraction that rounds up to a whole second stays in its second.
	const double ms = round_double(1000 * fraction, 0);
	st->time.tm_ms = static_cast<int16_t>(ms > 999 ? 999 : ms);
	st->timeValid = 1;
}

void parseDate(const char *field, NmeaState *st) {
	const long v = strlen(field) >= 6 ? strtol(field, nullptr, 10) : -1;
	// A day or month no calendar has is no date.
	const long day = v / 10000, month = v / 100 % 100;
	if (v < 0 || v > 999999 || day < 1 || day > 31 || month < 1 || month > 12) {
		st->dateValid = 0;
		return;
	}
	st->date.tm_mday = static_cast<int16_t>(v / 10000);
	st->date.tm_mon = static_cast<int16_t>(v / 100 % 100);
	st->date.tm_year = static_cast<int16_t>(v % 100 + 2000);
	st->dateValid = 1;
}

unsigned parseGGA(const Fields &f, NmeaState *st, int attached) {
	KorvaneGPS_GPGGA &g = st->NMEAData.GGA;
	parseTime(f.field[1], st);
	g.latitude = coordinate(f, 2, 2, 'S');
	g.longitude = coordinate(f, 4, 3, 'W');
	g.fixQuality = intField(f.field[6]);
	g.numSatellites = intField(f.field[7]);
	g.horizontalDilution = realField(f, 8);
	g.altitude = realField(f, 9);
	g.heightOfGeoid = realField(f, 11);
	st->positionFixState = g.fixQuality != 0 ? 1 : 0;
	if (st->positionFixState) {
		st->altitude = g.altitude;
		st->latitude = g.latitude;
		st->longitude = g.longitude;
	} else {
		st->altitude = st->latitude = st->longitude = kUnknown;
	}
	unsigned events = 0;
	if (!attached)
		return events;
	if (st->timeValid != st->lastTimeValidSent || st->timeValid == 1)
		events |= NMEA_EVENT_TIME;
	st->lastTimeValidSent = st->timeValid;
	if (st->positionFixState != st->lastFixStateSent) {
		events |= NMEA_EVENT_FIXSTATE;
		st->lastFixStateSent = st->positionFixState;
	}
	if (st->positionFixState &&
	    (st->latitude != st->lastLatitude || st->longitude != st->lastLongitude || st->altitude != st->lastAltitude)) {
		events |= NMEA_EVENT_POSITION;
		st->lastLatitude = st->latitude;
		st->lastLongitude = st->longitude;
		st->lastAltitude = st->altitude;
	}
	return events;
}

void parseGSA(const Fields &f, NmeaState *st) {
	KorvaneGPS_GPGSA &g = st->NMEAData.GSA;
	g.mode = f.field[1][0];
	g.fixType = intField(f.field[2]);
	for (int i = 0; i < 12; i++)
		g.satUsed[i] = intField(f.field[3 + i]);
	g.posnDilution = realField(f, 15);
	g.horizDilution = realField(f, 16);
	g.vertDilution = realField(f, 17);
}

unsigned parseRMC(const Fields &f, NmeaState *st, int attached) {
	KorvaneGPS_GPRMC &r = st->NMEAData.RMC;
	r.status = f.field[2][0];
	r.latitude = coordinate(f, 3, 2, 'S');
	r.longitude = coordinate(f, 5, 3, 'W');
	r.speedKnots = realField(f, 7);
	r.heading = realField(f, 8);
	parseDate(f.field[9], st);
	r.magneticVariation = realField(f, 10);
	if (f.field[11][0] == 'W')
		r.magneticVariation = -r.magneticVariation;
	r.mode = f.field[12][0];
	if (r.status == 'A') {
		st->velocity = 1.852 * r.speedKnots;
		st->heading = r.heading;
	} else {
		st->velocity = st->heading = kUnknown;
	}
	unsigned events = 0;
	if (!attached)
		return events;
	if (st->dateValid != st->lastDateValidSent || st->dateValid == 1)
		events |= NMEA_EVENT_DATE;
	st->lastDateValidSent = st->dateValid;
	if (st->heading != kUnknown && st->velocity != kUnknown)
		events |= NMEA_EVENT_HEADING;
	return events;
}

void parseVTG(const Fields &f, NmeaState *st) {
	KorvaneGPS_GPVTG &v = st->NMEAData.VTG;
	v.trueHeading = realField(f, 1);
	v.magneticHeading = realField(f, 3);
	v.speedKnots = realField(f, 5);
	v.speed = realField(f, 7);
	v.mode = f.field[9][0];
}

} // namespace

void nmeaStateReset(NmeaState *st) {
	memset(st, 0, sizeof *st);
	st->heading = st->velocity = st->altitude = st->latitude = st->longitude = kUnknown;
	st->lastLongitude = st->lastLatitude = st->lastAltitude = kUnknown;
	st->positionFixState = 2;
	st->timeValid = 2;
	st->dateValid = 2;
	st->lastFixStateSent = 2;
}

KorvaneReturnCode nmeaParseSentence(char *sentence, NmeaState *state, int attached, unsigned *events) {
	*events = 0;
	char *star = strchr(sentence, '*');
	if (star == nullptr)
		return EKORVANE_INVALID;
	const unsigned expected = hexValue(star + 1);
	*star = '\0';
	unsigned sum = 0;
	for (const char *p = sentence[0] != '\0' ? sentence + 1 : sentence; *p != '\0'; p++)
		sum ^= static_cast<unsigned char>(*p);
	if (sum != expected) {
		logwarn("CRC Error parsing NMEA sentence.");
		return EKORVANE_INVALID;
	}
	Fields f;
	if (!split(sentence, &f)) {
		logwarn("NMEA sentence of more than %d fields.", NMEA_MAX_FIELDS);
		return EKORVANE_INVALID;
	}
	if (strlen(f.field[0]) != 6) {
		logwarn("Bad sentence type.");
		return EKORVANE_UNEXPECTED;
	}
	// Parsing works on a copy, so that a refused sentence changes nothing.
	NmeaState next = *state;
	const char *type = f.field[0] + 3;
	unsigned ev = 0;
	if (strcmp(type, "GGA") == 0) {
		if (f.count < 12) {
			logwarn("Bad GGA sentence");
			return EKORVANE_INVALID;
		}
		ev = parseGGA(f, &next, attached);
	} else if (strcmp(type, "GSA") == 0) {
		if (f.count < 18) {
			logwarn("Bad GSA sentence");
			return EKORVANE_INVALID;
		}
		parseGSA(f, &next);
	} else if (strcmp(type, "GSV") == 0) {
		// Satellites in view: accepted, not kept.
	} else if (strcmp(type, "RMC") == 0) {
		if (f.count < 13) {
			logwarn("Bad RMC sentence");
			return EKORVANE_INVALID;
		}
		ev = parseRMC(f, &next, attached);
	} else if (strcmp(type, "VTG") == 0) {
		if (f.count < 10) {
			logwarn("Bad VTG sentence");
			return EKORVANE_INVALID;
		}
		parseVTG(f, &next);
	} else {
		loginfo("Unrecognized sentence type: %s", type);
		return EKORVANE_INVALID;
	}
	if (f.nonFinite) {
		logwarn("NMEA %s sentence with a number that is infinite, not a number or too large dropped.", type);
		return EKORVANE_INVALID;
	}
	next.NMEADataValid = 1;
	*state = next;
	*events = ev | (attached ? NMEA_EVENT_DATA : 0);
	return EKORVANE_OK;
}

KorvaneReturnCode nmeaParseSkyTraq(const uint8_t *m, size_t length) {
	// Marker (2), length (2), payload, checksum, marker (2).
	if (length < 8)
		return EKORVANE_INVALID;
	const size_t payload = m[3];
	if (payload == 0 || payload + 7 != length)
		return EKORVANE_INVALID;
	uint8_t sum = 0;
	for (size_t i = 0; i < payload; i++)
		sum ^= m[4 + i];
	if (sum != m[4 + payload]) {
		logwarn("CRC Error parsing SkyTraq response.");
		return EKORVANE_INVALID;
	}
	const uint8_t id = m[4];
	if (id == 0x83)
		loginfo("SkyTraq ACK: 0x%02x", payload > 1 ? m[5] : 0);
	else if (id == 0x84)
		loginfo("SkyTraq NACK: 0x%02x", payload > 1 ? m[5] : 0);
	else
		loginfo("Got a SkyTraq message: %*D", static_cast<int>(payload), m + 4, " ");
	return EKORVANE_OK;
}

void nmeaRingAppend(NmeaRing *ring, const uint8_t *bytes, size_t length) {
	for (size_t i = 0; i < length; i++) {
		ring->bytes[ring->writeIndex++] = bytes[i];
		// A full ring lets its oldest unparsed byte go, so the positions
		// keep describing what is in it.
		if (ring->writeIndex == ring->readIndex)
			ring->readIndex++;
	}
}

NmeaMessageKind nmeaRingNext(NmeaRing *ring, char *message) {
	// Skip to a message start.
	for (int n = 0; n < NMEA_RING_SIZE - 1 && ring->readIndex != ring->writeIndex; n++) {
		const uint8_t b = ring->bytes[ring->readIndex];
		if (b == '$' || b == 0xA0)
			break;
		ring->readIndex++;
	}
	const size_t available = static_cast<uint8_t>(ring->writeIndex - ring->readIndex);
	if (available == 0)
		return NMEA_MESSAGE_NONE;
	auto at = [ring](size_t i) { return ring->bytes[static_cast<uint8_t>(ring->readIndex + i)]; };

	if (at(0) == 0xA0) {
		if (available < 4)
			return NMEA_MESSAGE_NONE;
		const size_t length = static_cast<size_t>(at(3)) + 7;
		// A length that cannot fit the ring is not a message: its marker
		// goes, and the next pass looks further.
		if (length > NMEA_RING_SIZE - 1) {
			logwarn("Error parsing SkyTraq response.");
			ring->readIndex++;
			return NMEA_MESSAGE_SKYTRAQ;
		}
		if (available < length)
			return NMEA_MESSAGE_NONE;
		uint8_t buffer[NMEA_MESSAGE_SIZE] = {0};
		for (size_t i = 0; i < length; i++)
			buffer[i] = at(i);
		ring->readIndex = static_cast<uint8_t>(ring->readIndex + length);
		if (nmeaParseSkyTraq(buffer, length) != EKORVANE_OK)
			logwarn("Error parsing SkyTraq response.");
		return NMEA_MESSAGE_SKYTRAQ;
	}

	size_t lf = 0;
	while (lf < available && at(lf) != '\n')
		lf++;
	if (lf == available || lf == 0)
		return NMEA_MESSAGE_NONE;
	for (size_t i = 0; i < lf; i++)
		message[i] = static_cast<char>(at(i));
	message[lf] = '\0';
	ring->readIndex = static_cast<uint8_t>(ring->readIndex + lf);
	if (available < 6 || message[1] != 'G' || message[2] != 'P') {
		loginfo("GPSDevice Message: %s", message);
		return NMEA_MESSAGE_OTHER;
	}
	return NMEA_MESSAGE_SENTENCE;
}
