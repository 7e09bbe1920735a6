/*
 * The firmware upload to a hub-port loader, on any bus that a HubPortLink
 * gives (the shell's for a device, a test's own).
 *
 * Results are KorvaneReturnCode values.
 */
#ifndef KORVANE_TRANSPORT_CODECS_LOADER_H
#define KORVANE_TRANSPORT_CODECS_LOADER_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/export.h"
#include "transport/codecs/codec.h"

KORVANE_BEGIN_DECLS

/* Image bytes of one upload packet, and the largest image (the packets'
 * offset field has 16 bits). */
#define HUBPORT_FIRMWARE_CHUNK 32
#define HUBPORT_FIRMWARE_MAX_SIZE 65536u

/* Uploads the image: progress 0, one packet per 32 bytes, each waited for
 * (the first refused one stops the upload and is answered; no end command
 * then), progress in steps of at least 0.01, the end-of-image command,
 * progress 1. Answers the end command's status. An empty image, or one
 * over HUBPORT_FIRMWARE_MAX_SIZE, is refused with EKORVANE_INVALIDARG and
 * nothing is sent. */
int hubPortSendFirmware(const HubPortLink *link, const uint8_t *image, size_t length);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_CODECS_LOADER_H */
