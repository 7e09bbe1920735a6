/*
 * Helpers of the common handle functions that the tests reach: the raw
 * calibration packets of a device (opcodes and limits).
 */
#ifndef KORVANE_CORE_KORVANEHANDLE_H
#define KORVANE_CORE_KORVANEHANDLE_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* The raw calibration packets (opcodes and limits). */
#define KORVANE_CALIBRATE_GAINOFFSET 0x72
#define KORVANE_CALIBRATE_GAINOFFSET2 0x73
#define KORVANE_CALIBRATE_RAW 0x74
#define KORVANE_CALIBRATION_MAXPACKETS 8
#define KORVANE_CALIBRATION_MAXLENGTH 8

/* Fills packets and lengths with the raw packets of one calibration kind
 * (opcode 0x74: one 8-byte packet of the index and the six data bytes;
 * 0x72: five and 0x73: eight 3-byte packets) and answers their number. */
size_t korvaneCalibrationPackets(uint8_t opcode, int index, uint16_t gain, uint32_t offset, uint32_t offset2,
    const uint8_t *data, uint8_t packets[][KORVANE_CALIBRATION_MAXLENGTH], size_t lengths[]);

KORVANE_END_DECLS

#endif /* KORVANE_CORE_KORVANEHANDLE_H */
