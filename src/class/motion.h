/*
 * Scaling shared by the motion classes that report 64-bit positions: a raw
 * position plus the channel's offset, in application units, and the
 * rounding of a converted target or offset back to raw counts.
 */
#ifndef KORVANE_CLASS_MOTION_H
#define KORVANE_CLASS_MOTION_H

#include <math.h>
#include <stdint.h>

#include "class/classengine.h"

namespace korvane::motion {

/* (raw + offset) * factor, the sum in 64 bits; a sum that would leave the
 * 64-bit range is taken in double instead. */
inline double scaledPosition(int64_t raw, int64_t offset, double factor) {
	int64_t sum;
	if (__builtin_add_overflow(raw, offset, &sum))
		return (static_cast<double>(raw) + static_cast<double>(offset)) * factor;
	return static_cast<double>(sum) * factor;
}

/* Rounds half away from zero to 64 bits; false when the value is not a
 * finite number inside the 64-bit range. */
inline bool roundToInt64(double v, int64_t *out) {
	const double r = v < 0 ? v - 0.5 : v + 0.5;
	/* -2^63 and 2^63 are exact in double; [-2^63, 2^63) fits. */
	if (!isfinite(r) || r >= 9223372036854775808.0 || r < -9223372036854775808.0)
		return false;
	*out = static_cast<int64_t>(trunc(r));
	return true;
}

/* offset + round(value / factor), false (offset unchanged) when the
 * quotient or the sum leaves the 64-bit range. */
inline bool addOffset(int64_t offset, double value, double factor, int64_t *out) {
	int64_t add;
	return roundToInt64(value / factor, &add) && !__builtin_add_overflow(offset, add, out);
}

/* A class whose positions and rates travel scaled: its description, the
 * rescale-factor field and the position-offset field. */
struct Scaling {
	const KorvaneClassDef *def;
	uint16_t factorField;
	uint16_t offsetField;
};

/* The checks of the converting functions, unlogged: a null channel or out
 * 8, another class 50, not attached 52. */
inline KorvaneReturnCode check(const Scaling &s, KorvaneChannel *ch, bool checkOut, const void *out) {
	if (ch == nullptr || (checkOut && out == nullptr))
		return EKORVANE_FAULT;
	return kcCheckAsync(s.def, ch);
}

inline double factor(const Scaling &s, const KorvaneChannel *ch) { return kcGetDouble(ch, s.def, s.factorField); }

/* A 64-bit raw position field in application units; 1e300 and 51 while it
 * is unknown. */
inline KorvaneReturnCode getPosition(const Scaling &s, KorvaneChannel *ch, double *out, uint16_t field) {
	const KorvaneReturnCode res = check(s, ch, true, out);
	if (res != EKORVANE_OK)
		return res;
	const int64_t raw = kcGetInt64(ch, s.def, field);
	if (raw == INT64_MAX) {
		*out = 1e300;
		return EKORVANE_UNKNOWNVAL;
	}
	*out = scaledPosition(raw, kcGetInt64(ch, s.def, s.offsetField), factor(s, ch));
	return EKORVANE_OK;
}

/* A raw rate (velocity, acceleration) field times the factor; 1e300 and
 * 51 while it is unknown. */
inline KorvaneReturnCode getRate(const Scaling &s, KorvaneChannel *ch, double *out, uint16_t field) {
	const KorvaneReturnCode res = check(s, ch, true, out);
	if (res != EKORVANE_OK)
		return res;
	const double raw = kcGetDouble(ch, s.def, field);
	if (raw == 1e300) {
		*out = 1e300;
		return EKORVANE_UNKNOWNVAL;
	}
	*out = raw * factor(s, ch);
	return EKORVANE_OK;
}

} // namespace korvane::motion

#endif /* KORVANE_CLASS_MOTION_H */
