/*
 * Internal interface of the device definition table: row lookup, channel
 * walk, channel attributes, typed creation of devices and channels, the
 * supported-packet lookup, and the create functions of every channel class
 * that the typed creation selects.
 */
#ifndef KORVANE_DEVICES_INTERNAL_H
#define KORVANE_DEVICES_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/types.h"
#include "korvane22/enums.h"
#include "korvane22/devices.h"
#include "korvane22/bridgepacket.h"
#include "core/device.h"
#include "core/channel.h"
#include "core/object.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of rows of Korvane_Unique_Device_Def before its terminating row. */
#define KORVANE_DEVICE_DEF_COUNT 151

/*
 * The first row, in table order, of connection type connType whose vendor
 * id, product id and interface number equal the arguments and whose version
 * range contains version; its position (0-based) goes to *rowIndex.
 * For USB, an identity whose vendor id is neither of the maker's two ids,
 * or that has the main id with a product id outside 48..175, answers
 * EKORVANE_UNSUPPORTED before any row is compared.  No match:
 * EKORVANE_NOENT.  A null rowIndex: EKORVANE_FAULT.
 */
KorvaneReturnCode matchUniqueDevice(
    KorvaneConnectionType connType, int vendorID, int productID, int interfaceNum, int version, int *rowIndex);

/*
 * The channel at unique index uniqueIndex of a row: its channel index and
 * its channel definition.  The class argument is not consulted.
 * EKORVANE_NOENT when the row has fewer channels, EKORVANE_FAULT for null
 * pointers.
 */
KorvaneReturnCode getUniqueChannelDef(const KorvaneUniqueDeviceDef *def, Korvane_ChannelClass chclass, int uniqueIndex,
    int *index, const KorvaneUniqueChannelDef **ucd);

/* The attribute row of a channel class, or null when the table has none. */
const KorvaneChannelAttributeDef *getKorvaneChannelAttributesByClass(Korvane_ChannelClass chclass);
/* The attribute row of the channel's class. */
const KorvaneChannelAttributeDef *getKorvaneChannelAttributes(KorvaneChannel *ch);
/* Whether network clients may open the channel: the class allows network
 * access and, when exclusive is non-zero, is not limited to one client. */
int allowNetworkAccess(KorvaneChannel *ch, int exclusive);

/* 1 when the devices of the definition row with this uid speak the general
 * packet protocol (the rows marked gpp in tools/data/devices.txt), else 0. */
int rowSpeaksGeneralPacketProtocol(uint32_t uid);

/* Create a device of a device class with the class's driver definition
 * (device/driver.h); EKORVANE_UNEXPECTED for an unknown class.  device must
 * not be null. */
KorvaneReturnCode createTypedKorvaneDeviceHandle(KorvaneDeviceHandle *device, Korvane_DeviceClass dclass);
/* Create a channel of a channel class with its class's create function;
 * EKORVANE_UNEXPECTED for an unknown class (0 included).  channel must not
 * be null. */
KorvaneReturnCode createTypedKorvaneChannelHandle(KorvaneChannelHandle *channel, Korvane_ChannelClass chclass);

/*
 * Hand a channel's bridge packet to its parent device's bridgeInput slot.
 * A network channel answers 0 and nothing is done; with runLock non-zero the
 * channel's run lock is held around the call.  The packet stays with the
 * caller.
 */
KorvaneReturnCode deviceBridgeInput(KorvaneChannel *ch, BridgePacket *bp, int runLock);

/* 1 when the channel's definition accepts the packet type, else 0.  A pure
 * lookup by the uid of the channel's UCD; uids outside 1..263 accept
 * nothing. */
int supportedBridgePacket(KorvaneChannel *ch, BridgePacketType bpt);
/* The same lookup by channel-definition uid. */
int supportedBridgePacketByUID(uint32_t uid, BridgePacketType bpt);

/* The create function of every channel class. */
#include "class/classes.gen.h"

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_DEVICES_INTERNAL_H */
