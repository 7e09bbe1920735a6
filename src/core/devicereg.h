/*
 * Device records and the device registry.
 *
 * Creation of a device for each connection type, the registry of attached
 * devices (newest first, guarded by devicesLock, tracked lock class 11002),
 * the parent, child and channel slots of a device, the 64-bit channel id,
 * the descriptive texts of devices and channels, and the reference-counted
 * opening and closing of a device's connection.
 *
 * Every handle these functions hand out carries a reference of its own,
 * which the caller gives back with KorvaneRelease.
 */
#ifndef KORVANE22_DEVICEREG_H
#define KORVANE22_DEVICEREG_H

#include <stddef.h>
#include <stdint.h>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "core/object.h"
#include "zul/zul_lock.h"

KORVANE_BEGIN_DECLS

struct KorvaneNetConn;

/* Tracked-lock class of devicesLock. */
#define KORVANE_DEVICESLOCK_CLASS KORVANE_LOCKCLASS_DEVICES

/* The connection object of a network device, struct
 * KorvaneNetworkConnection, is declared in dispatch.h. */

/* ---------------------------------------------------------------------- */
/* Registry state (created by KorvaneInit, destroyed by KorvaneFini)       */

/* Head of the registry (newest first) and its count; read and changed with
 * devicesLock held. */
extern KorvaneDevice *korvaneDevices;
extern uint32_t korvaneDevicesCount;

/* Registered devices whose children a scan walks (smart hubs and mesh
 * dongles); read without devicesLock. */
uint32_t KorvaneBusDevicesCount(void);

/* Walks the registry; the caller holds devicesLock. */
#define FOREACH_DEVICE(d) for ((d) = korvaneDevices; (d) != NULL; (d) = (d)->listNext)

/* Creates / destroys devicesLock and empties the list. */
void KorvaneDeviceRegInit(void);
void KorvaneDeviceRegFini(void);

/* devicesLock (not recursive). */
void _KorvaneLockDevices(const char *file, int line, const char *function);
void _KorvaneUnlockDevices(const char *file, int line, const char *function);
#define KorvaneLockDevices() _KorvaneLockDevices(__FILE__, __LINE__, __func__)
#define KorvaneUnlockDevices() _KorvaneUnlockDevices(__FILE__, __LINE__, __func__)

/* ---------------------------------------------------------------------- */
/* Creation: each answers a return code and stores the new device (one     */
/* reference) in the last argument; on failure the failing step's code.    */

KorvaneReturnCode createKorvaneDevice(KorvaneConnectionType connType, const KorvaneUniqueDeviceDef *def, int version,
    const char *label, int serialNumber, KorvaneDevice **device);
KorvaneReturnCode createKorvaneVirtualDevice(
    const KorvaneUniqueDeviceDef *def, int version, const char *label, int serialNumber, KorvaneDevice **device);
KorvaneReturnCode createKorvaneTARNDevice(
    const KorvaneUniqueDeviceDef *def, int version, const char *label, int serialNumber, KorvaneDevice **device);
KorvaneReturnCode createKorvaneMeshDevice(
    const KorvaneUniqueDeviceDef *def, int version, const char *label, int serialNumber, KorvaneDevice **device);
KorvaneReturnCode createKorvaneSPIDevice(const KorvaneUniqueDeviceDef *def, int version, const char *label,
    int serialNumber, const char *fwstr, KorvaneDevice **device);
/* The platform device reference is not used here. */
KorvaneReturnCode createKorvaneUSBDevice(const KorvaneUniqueDeviceDef *def, int version, const char *label,
    int serialNumber, void *platformDevice, const char *fwstr, KorvaneDevice **device);
/* Marks the device KORVANE_NETWORK_FLAG; its connection object holds a
 * reference of netConn and the remote id. */
KorvaneReturnCode createKorvaneNetDevice(const KorvaneUniqueDeviceDef *def, int version, const char *label,
    int serialNumber, const char *fwstr, struct KorvaneNetConn *netConn, uint64_t remoteId, KorvaneDevice **device);

/* ---------------------------------------------------------------------- */
/* Registry                                                                */

/* Links the device at the head, counts it, takes the list's reference and
 * sets KORVANE_INDEVICELIST_FLAG (already set is fatal). _addDevice: the
 * caller holds devicesLock. */
void addDevice(KorvaneDevice *device);
void _addDevice(KorvaneDevice *device);
/* Clears KORVANE_INDEVICELIST_FLAG (not set is fatal), unlinks, uncounts
 * and gives back the list's reference. _removeDevice only unlinks, uncounts
 * and releases; the caller holds devicesLock. */
void removeDevice(KorvaneDevice *device);
void _removeDevice(KorvaneDevice *device);

/* The first registered network device whose connection object holds that
 * net connection and remote id, with a reference: 0; else 2 and null. */
KorvaneReturnCode getNetworkDevice(struct KorvaneNetConn *netConn, uint64_t remoteId, KorvaneDevice **device);
/* The registered device whose handle value is id, with a reference, or
 * null. */
KorvaneDevice *getDeviceById(uint64_t id);

/* ---------------------------------------------------------------------- */
/* Slots                                                                   */

/* The header's parent (read under the run lock), or null. */
KorvaneDevice *getParent(void *object);
/* Stores the new parent (retained; null clears) and gives back the
 * previous one, under the object's run lock. */
void setParent(void *object, KorvaneDevice *parent);

/* Child slots 0..49 (outside is fatal). */
KorvaneDevice *getChild(KorvaneDevice *device, int slot);
void setChild(KorvaneDevice *device, int slot, KorvaneDevice *child);

/* Channel slots 0..63 (outside is fatal). getAttachedChannel answers the
 * channel only while it carries KORVANE_ATTACHED_FLAG. setChannel answers
 * 27 when a channel is stored into an occupied slot; null empties it. */
KorvaneChannel *getChannel(KorvaneDevice *device, int index);
KorvaneChannel *getAttachedChannel(KorvaneDevice *device, int index);
KorvaneReturnCode setChannel(KorvaneDevice *device, int index, KorvaneChannel *channel);
/* Empties channel slot index only while it holds this channel, in one step
 * under the member lock; an index outside the slots is ignored. */
void clearChannelSlot(KorvaneDevice *device, int index, KorvaneChannel *channel);

/* ---------------------------------------------------------------------- */
/* Connections                                                             */

/* The connection object of a device, or of a channel's parent device,
 * with a reference; null when there is none. */
KorvaneObject *getKorvaneConnection(void *handle);
/* The remote device id of a network device (anything else is fatal). */
uint64_t KorvaneDeviceGetNetId(KorvaneDevice *device);
/* 1 when the object carries KORVANE_NETWORK_FLAG (a non-object is fatal). */
int isNetworkKorvane(void *object);

/* Opens the device's connection, or adds a user when it is open already
 * (a hub-port or mesh device opens its parent first). */
KorvaneReturnCode openDevice(KorvaneDevice *device);
/* Drops one use of the connection (every use with force) and closes the
 * transport when no user remains; a hub-port or mesh device then gives back
 * its parent's uses for them. */
void closeDevice(KorvaneDevice *device, int force);

/* ---------------------------------------------------------------------- */
/* Identification and text                                                 */

/* Bits 0-31 serial number, 32 isHubPort, 33 on a hub-port bus, 40-47
 * channel class, 48-55 hub port, 56-63 unique index. */
uint64_t mkChannelId(
    int uniqueIndex, Korvane_ChannelClass chclass, int serialNumber, int isTarn, int hubPort, int isHubPort);
/* 0 for a channel that is not attached. */
uint64_t getChannelId(KorvaneChannel *channel);
/* The channel's parent row has class KORVCLASS_TARN. */
int isTarnChannel(KorvaneChannel *channel);

/* Descriptions written into buf (size bytes), or into a static 128-byte
 * buffer shared by every thread when buf is null. */
const char *deviceInfo(KorvaneDevice *device, char *buf, size_t size);
const char *channelInfo(KorvaneChannel *channel, char *buf, size_t size);

KORVANE_END_DECLS

#endif /* KORVANE22_DEVICEREG_H */
