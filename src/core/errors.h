/*
 * Return-code texts, the %P handle conversion of the formatter engine, and
 * small numeric and text helpers shared by drivers and the network layer.
 *
 * The return codes (KorvaneReturnCode, EKORVANE_...) and the error-event
 * codes (Korvane_ErrorEventCode, EEKORVANE_...) are declared in
 * korvane22/enums.h.
 */
#ifndef KORVANE22_ERRORS_H
#define KORVANE22_ERRORS_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* The constant English text of a return code; "Invalid return code" for a
 * value that is not one. Never null. */
const char *Korvane_strerror(int code);

/* Binds korvane_format to the conversion letter 'P' of the formatter
 * engine: 0, or the engine's result (10 when it is bound already). Library
 * start-up calls it right after the runtime has started. */
int FormatInit(void);

/*
 * The %P handler: writes a description of the handle (see the table in
 * errors.cpp), cut to the buffer of *length bytes and terminated, and sets
 * *length to the length of the whole description.
 */
void korvane_format(void *handle, char *buffer, size_t *length);

/* Size of the buffer in which channel and device descriptions are built. */
#define KORVANE_DESCRIPTION_MAX 128

/*
 * Describes a channel, device or network socket connection into buf (size
 * bytes, at least 1) and answers buf. The one place that turns those three
 * kinds into text for %P.
 */
const char *korvane_describe_object(void *handle, char *buf, size_t size);

/*
 * 1 or 0 for a yes/no setting: null -> 0; "true" / "false" in any letter
 * case -> 1 / 0; otherwise a first letter t or T -> 1, n or N -> 0;
 * otherwise an integer in any base (decimal, 0x hexadecimal, 0 octal):
 * 1 when non-zero, 0 when zero or not a number.
 */
KORVANE_API int istrue(const char *text);

/* The smallest power of two not below the value, for values from 1 to
 * 2^32; 0 gives 0. */
KORVANE_API uint64_t upper_power_of_two(uint64_t value);

/* The value rounded half away from zero to the given number of decimal
 * places. */
KORVANE_API double round_double(double value, int places);

KORVANE_END_DECLS

#endif /* KORVANE22_ERRORS_H */
