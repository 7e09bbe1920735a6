/*
 * Internal services of the analog sensor module for the classes that carry
 * a unit in their packets.
 */
#ifndef KORVANE_CLASS_ANALOGSENSOR_H
#define KORVANE_CLASS_ANALOGSENSOR_H

#include "korvane22/analogsensor.h"
#include "korvane22/bridgepacket.h"

/*
 * The unit of a packet from a device or a peer (the entries "UnitInfo.unit",
 * "UnitInfo.name" and "UnitInfo.symbol"): 53 (EKORVANE_INVALIDPACKET) when
 * an entry is missing or of another type or the unit code is not a row of
 * Korvane_Units, and *info is left alone; else 0 with *info a copy of the
 * table's row for the code, whose texts live as long as the library (the
 * packet's own texts are not kept).  8 for a null argument.
 */
int readCheckedUnitInfo(const BridgePacket *bp, Korvane_UnitInfo *info);

#endif /* KORVANE_CLASS_ANALOGSENSOR_H */
