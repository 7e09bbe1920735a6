/*
 * The general packet protocol: the command set (reboots, firmware,
 * configuration tables, flash) that some USB, SPI and phone-connector
 * devices speak besides their own packets. Which devices speak it is data
 * of the device definition table (KORVANE_UDD_GPP of a row's flags).
 *
 * Every OUT packet starts with 0x80 plus the command number; multi-byte
 * lengths are little-endian. A response is one byte: bit 7 set, bit 6 the
 * error, bits 0-5 the command answered. The device record keeps the last
 * one (GPPResponse), written by the read thread and read by the command's
 * thread.
 *
 * Every device operation answers 52 for a device that is not attached and
 * 20 for one that does not speak the protocol, before anything is sent;
 * transport failures are answered unchanged. Commands to one device are not
 * serialised here: their callers run one at a time (the channel's
 * dispatcher thread, a driver's set-up).
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_GPP_H
#define KORVANE_TRANSPORT_GPP_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Command numbers (the OUT packet's first byte is 0x80 plus the number). */
#define GPP_CMD_REBOOT_FIRMWAREUPGRADE 0x01
#define GPP_CMD_REBOOT_ISP 0x02
#define GPP_CMD_CONTINUATION 0x03
#define GPP_CMD_ZERO_CONFIG 0x04
#define GPP_CMD_WRITE_FLASH 0x05
#define GPP_CMD_FIRMWARE_BLOCK 0x06
#define GPP_CMD_DEVICE_SPECIFIC_CONFIG_TABLE 0x07
#define GPP_CMD_DEVICE_WIDE_CONFIG_TABLE 0x08
#define GPP_CMD_ERASE_FIRMWARE 0x09
#define GPP_CMD_ERASE_CONFIG 0x0A

#define GPP_PACKET 0x80         /* bit 7: a protocol packet */
#define GPP_RESPONSE_ERROR 0x40 /* bit 6 of a response */
#define GPP_RESPONSE_COMMAND 0x3F

/* Firmware images go out in blocks of 4096 bytes, numbered in 4 bits:
 * an image must be shorter than 64 KiB. */
#define GPP_FIRMWARE_BLOCK_SIZE 4096
#define GPP_FIRMWARE_MAX_SIZE 65535
/* Milliseconds a command's response is waited for, and the polling step. */
#define GPP_RESPONSE_BUDGET_MS 200
#define GPP_RESPONSE_POLL_MS 20
/* The label block written as device-wide table 0: 4 header bytes and a
 * descriptor of at most 22 bytes. */
#define GPP_LABEL_BLOCK_SIZE 26
#define GPP_LABEL_DESCRIPTOR_MAX 22

/* 1 when the device's definition row speaks the protocol, else 0. */
int deviceSupportsGeneralPacketProtocol(KorvaneDevice *device);
/* Keeps the response byte of a protocol command; a first byte whose low
 * six bits are all zero carries no response. Always 0. */
int KorvaneGPP_dataInput(KorvaneDevice *device, const uint8_t *bytes, size_t length);

/* Waits for the response to the command, looking every 20 ms for budget
 * milliseconds: 0, 28 when the device set the error bit, 3 when no
 * response to this command came. */
int GPP_getResponse(KorvaneDevice *device, int command, int budgetMs);

/* One-byte commands, answered with the send's result; no response is
 * waited for. The firmware-upgrade reboot first stops and joins a USB
 * device's read thread, so it must not run on that thread. */
int GPP_reboot_firmwareUpgrade(KorvaneDevice *device);
int GPP_reboot_ISP(KorvaneDevice *device);
int GPP_zeroConfig(KorvaneDevice *device);
int GPP_writeFlash(KorvaneDevice *device);
/* Erases the firmware / the configuration and waits 200 ms for the
 * response. */
int GPP_eraseFirmware(KorvaneDevice *device);
int GPP_eraseConfig(KorvaneDevice *device);

/* Writes a configuration table (command 7 device-specific, 8 device-wide)
 * as a first packet [0x80 + command][index] and continuation packets, each
 * up to the device's largest OUT packet; nothing is flashed. A null table
 * with a non-zero length answers 8. */
int GPP_setConfigTable(KorvaneDevice *device, const uint8_t *table, size_t length, int index, int command);
int GPP_setDeviceSpecificConfigTable(KorvaneDevice *device, const uint8_t *table, size_t length, int index);
int GPP_setDeviceWideConfigTable(KorvaneDevice *device, const uint8_t *table, size_t length, int index);
/* Writes the label descriptor (its length byte at most 22, else 21 and
 * nothing is sent) in the label block as device-wide table 0, then
 * flashes it. */
int GPP_setLabel(KorvaneDevice *device, const uint8_t *descriptor);
/*
 * Uploads a firmware image in 4096-byte blocks counted from its end and
 * numbered down to 1, then waits 200 ms for the response. An image of 64
 * KiB or more answers 21 before anything is sent. With a channel, progress
 * goes to it as BP_PROGRESSCHANGE from 0 to exactly 1 (also when the upload
 * fails part way). A null device, or a null image with a size, answers 8.
 */
int GPP_upgradeFirmware(KorvaneDevice *device, const uint8_t *image, size_t size, KorvaneChannel *channel);

/* The operations on the device of a channel (which must have one). */
int KorvaneGPP_upgradeFirmware(KorvaneChannel *channel, const uint8_t *image, size_t size);
int KorvaneGPP_eraseFirmware(KorvaneChannel *channel);
/* Reboots the channel's device into its firmware-upgrade mode. */
int KorvaneGPP_reboot_firmwareUpgrade(KorvaneChannel *channel);
int KorvaneGPP_setLabel(KorvaneChannel *channel, const uint8_t *descriptor);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_GPP_H */
