/*
 * The names of the connection types, kept once: in log and debug output,
 * and on the wire, where a device server announces its devices' connection
 * types and a client reads them back.
 */
#ifndef KORVANE_TRANSPORT_CONNTYPES_H
#define KORVANE_TRANSPORT_CONNTYPES_H

#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* The connection type's name ("USB", "TARN", "MESH", "SPI", "LIGHTNING",
 * "VIRTUAL", "NET"), or null for a value that names none. */
const char *connectionTypeName(KorvaneConnectionType type);

/* The name under which a device server announces a device of the type,
 * or null for a type whose devices it does not announce (phone-connector
 * devices, and devices that are themselves mirrored from a server). */
const char *connectionTypeWireName(KorvaneConnectionType type);

/* The announced type of a wire name, compared without regard to case:
 * 0 with the type, or EKORVANE_NOENT for a name no announced type has (a
 * null name included). */
KorvaneReturnCode connectionTypeFromWireName(const char *name, KorvaneConnectionType *type);

KORVANE_END_DECLS

#endif /* KORVANE_TRANSPORT_CONNTYPES_H */
