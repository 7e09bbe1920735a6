/*
 * What one device server can make a client connection hold, and what the
 * client's read step throws away without harm to the connection.
 */
#ifndef KORVANE_NETWORK_CLIENT_GUARD_H
#define KORVANE_NETWORK_CLIENT_GUARD_H

#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/*
 * The most devices one server connection may have mirrored at a time. An
 * announcement past it builds nothing; reaching it is logged at WARN.
 */
#define KORVANE_CLIENT_MAX_DEVICES 4096

/*
 * Datagrams the read step has dropped since the library was loaded because
 * they failed their checks (late, from another host, cut or malformed).
 */
uint64_t netDroppedDatagrams(void);

KORVANE_END_DECLS

#endif /* KORVANE_NETWORK_CLIENT_GUARD_H */
