/*
 * Value records of the public interface: GPS fix, time and date, the NMEA
 * sentence data, the description of an infrared code, the unit of a sensor
 * value and a network server. Channel classes hand them to applications;
 * inside the library they travel in bridge packets as groups of named
 * entries.
 */
#ifndef KORVANE22_RECORDS_H
#define KORVANE22_RECORDS_H

#include <stdint.h>

#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* UTC time of a GPS fix. */
typedef struct KorvaneGPS_Time {
	int16_t tm_ms;
	int16_t tm_sec;
	int16_t tm_min;
	int16_t tm_hour;
} KorvaneGPS_Time;

/* Date of a GPS fix: day of the month, month 1 to 12, full year. */
typedef struct KorvaneGPS_Date {
	int16_t tm_mday;
	int16_t tm_mon;
	int16_t tm_year;
} KorvaneGPS_Date;

/* Fix data. */
typedef struct KorvaneGPS_GPGGA {
	double latitude;
	double longitude;
	int16_t fixQuality;
	int16_t numSatellites;
	double horizontalDilution;
	double altitude;
	double heightOfGeoid;
} KorvaneGPS_GPGGA;

/* Dilution of precision and active satellites. */
typedef struct KorvaneGPS_GPGSA {
	char mode;
	int16_t fixType;
	int16_t satUsed[12];
	double posnDilution;
	double horizDilution;
	double vertDilution;
} KorvaneGPS_GPGSA;

/* Recommended minimum data. */
typedef struct KorvaneGPS_GPRMC {
	char status;
	double latitude;
	double longitude;
	double speedKnots;
	double heading;
	double magneticVariation;
	char mode;
} KorvaneGPS_GPRMC;

/* Track and ground speed. */
typedef struct KorvaneGPS_GPVTG {
	double trueHeading;
	double magneticHeading;
	double speedKnots;
	double speed;
	char mode;
} KorvaneGPS_GPVTG;

typedef struct KorvaneGPS_NMEAData {
	KorvaneGPS_GPGGA GGA;
	KorvaneGPS_GPGSA GSA;
	KorvaneGPS_GPRMC RMC;
	KorvaneGPS_GPVTG VTG;
} KorvaneGPS_NMEAData;

/* Description of an infrared code. */
typedef struct KorvaneIR_CodeInfo {
	uint32_t bitCount;
	KorvaneIR_Encoding encoding;
	KorvaneIR_Length length;
	uint32_t gap;
	uint32_t trail;
	uint32_t header[2];
	uint32_t one[2];
	uint32_t zero[2];
	uint32_t repeat[26];
	uint32_t minRepeat;
	double dutyCycle;
	uint32_t carrierFrequency;
	char toggleMask[33];
} KorvaneIR_CodeInfo;

/* Unit of a sensor value. */
typedef struct Korvane_UnitInfo {
	Korvane_Unit unit;
	const char *name;
	const char *symbol;
} Korvane_UnitInfo;

/* A network server: found by discovery, or one of the library's own
 * listeners and connections. */
typedef struct KorvaneServer {
	const char *name;  /* server name */
	const char *stype; /* display name of the kind */
	KorvaneServerType type;
	int flags;        /* 0x1: the server requires a password */
	const char *addr; /* address as text, or null */
	const char *host; /* host name */
	int port;         /* TCP port */
	void *handle;     /* the library's own server record, or null */
} KorvaneServer;

KORVANE_END_DECLS

#endif /* KORVANE22_RECORDS_H */
