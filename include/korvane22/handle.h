/*
 * Functions common to every handle.
 *
 * These work on any channel or device handle (and, where noted, on any
 * library object): reading and setting a channel's match criteria, reading
 * the identity of the device behind a channel or device, setting a
 * channel's event handlers, handing out parent and child devices,
 * rebooting, relabelling and calibrating devices, the library version and
 * the text of a return code.
 *
 * Common results (every function answers a KorvaneReturnCode):
 *  - EKORVANE_FAULT (8) for a null handle or a null out-argument;
 *  - channel-only functions answer EKORVANE_UNSUPPORTED (20) for a device
 *    handle and EKORVANE_FAULT for any other handle that is not a channel;
 *    the handler setters answer EKORVANE_INVALIDARG (21) for any handle
 *    that is not a channel;
 *  - functions that read the attached device answer EKORVANE_NOTATTACHED
 *    (52) when the handle is neither attached nor detaching, or has no
 *    device behind it; the criteria getters instead answer the channel's
 *    criterion for a channel that is not attached, and EKORVANE_UNEXPECTED
 *    (28) for a device that is not attached.
 * Argument failures are not logged.
 *
 * Texts handed out point into library storage and stay valid while the
 * object they come from lives; the caller never frees them.
 *
 * Opening, closing and deleting a channel (Korvane_open,
 * Korvane_openWaitForAttachment, Korvane_close, Korvane_delete) are
 * declared with the library start-up functions.
 */
#ifndef KORVANE22_HANDLE_H
#define KORVANE22_HANDLE_H

#include <stddef.h>
#include <stdint.h>

#include "korvane22/enums.h"
#include "korvane22/export.h"
#include "korvane22/types.h"

KORVANE_BEGIN_DECLS

/* Channel event handlers: called on a library thread with the channel and
 * the context given when the handler was set. */
typedef void (*Korvane_OnAttachCallback)(KorvaneHandle channel, void *ctx);
typedef void (*Korvane_OnDetachCallback)(KorvaneHandle channel, void *ctx);
typedef void (*Korvane_OnErrorCallback)(
    KorvaneHandle channel, void *ctx, Korvane_ErrorEventCode code, const char *description);
typedef void (*Korvane_OnPropertyChangeCallback)(KorvaneHandle channel, void *ctx, const char *propertyName);

/* ---------------------------------------------------------------------- */
/* References                                                              */

/* One more reference of the object (a pointer that is not a library object
 * is a fatal error). */
KORVANE_API KorvaneReturnCode Korvane_retain(KorvaneHandle handle);
/* Gives back the reference held in *handle and sets it to null; 8 for a
 * null address. */
KORVANE_API KorvaneReturnCode Korvane_release(KorvaneHandle *handle);

/* ---------------------------------------------------------------------- */
/* Event handlers of a channel (stored with their context under the        */
/* channel's lock; a null handler removes the handler)                     */

KORVANE_API KorvaneReturnCode Korvane_setOnAttachHandler(
    KorvaneHandle channel, Korvane_OnAttachCallback fptr, void *ctx);
KORVANE_API KorvaneReturnCode Korvane_setOnDetachHandler(
    KorvaneHandle channel, Korvane_OnDetachCallback fptr, void *ctx);
KORVANE_API KorvaneReturnCode Korvane_setOnErrorHandler(KorvaneHandle channel, Korvane_OnErrorCallback fptr, void *ctx);
KORVANE_API KorvaneReturnCode Korvane_setOnPropertyChangeHandler(
    KorvaneHandle channel, Korvane_OnPropertyChangeCallback fptr, void *ctx);

/* ---------------------------------------------------------------------- */
/* Identity of the device behind a channel or device handle               */

/* The product name of the device's definition; a firmware-upgrade device
 * on USB or SPI answers its firmware-upgrade string, a blank and the
 * product name. */
KORVANE_API KorvaneReturnCode Korvane_getDeviceName(KorvaneHandle handle, const char **name);
/* The model code of the device's definition. */
KORVANE_API KorvaneReturnCode Korvane_getDeviceSKU(KorvaneHandle handle, const char **sku);
/* Attached: the device's serial number; a channel not attached: its
 * serial-number criterion (-1: any). */
KORVANE_API KorvaneReturnCode Korvane_getDeviceSerialNumber(KorvaneHandle handle, int32_t *serialNumber);
/* The device's firmware version. */
KORVANE_API KorvaneReturnCode Korvane_getDeviceVersion(KorvaneHandle handle, int32_t *version);
/* 1 when the handle (any library object) is attached, else 0. */
KORVANE_API KorvaneReturnCode Korvane_getAttached(KorvaneHandle handle, int *attached);
/* The device class name. */
KORVANE_API KorvaneReturnCode Korvane_getDeviceClassName(KorvaneHandle handle, const char **name);
/* The device id (KORVID_ value) of the device's definition. */
KORVANE_API KorvaneReturnCode Korvane_getDeviceID(KorvaneHandle handle, Korvane_DeviceID *deviceID);
/* The device class, also for a channel that was closed after an attach
 * (its last device). */
KORVANE_API KorvaneReturnCode Korvane_getDeviceClass(KorvaneHandle handle, Korvane_DeviceClass *deviceClass);
/* The number of channels of that class the device offers, or of every
 * class for KORVCHCLASS_NOTHING. */
KORVANE_API KorvaneReturnCode Korvane_getDeviceChannelCount(
    KorvaneHandle handle, Korvane_ChannelClass cls, uint32_t *count);
/* Attached: whether the device is reached over the network / locally; a
 * channel not attached: its is-remote / is-local criterion. */
KORVANE_API KorvaneReturnCode Korvane_getIsRemote(KorvaneHandle handle, int *isRemote);
KORVANE_API KorvaneReturnCode Korvane_getIsLocal(KorvaneHandle handle, int *isLocal);
/* The firmware-upgrade string (USB and SPI devices) or the model code. */
KORVANE_API KorvaneReturnCode Korvane_getDeviceFirmwareUpgradeString(KorvaneHandle handle, const char **fwstr);
/* Attached: the device's label; a channel not attached: its label
 * criterion (null when none). */
KORVANE_API KorvaneReturnCode Korvane_getDeviceLabel(KorvaneHandle handle, const char **label);
/* Attached network device: the server's name, its peer address, its host
 * name; attached local device: null and 20; a channel not attached: its
 * server-name criterion (Korvane_getServerName only) or null and 28. */
KORVANE_API KorvaneReturnCode Korvane_getServerName(KorvaneHandle handle, const char **serverName);
KORVANE_API KorvaneReturnCode Korvane_getServerPeerName(KorvaneHandle handle, const char **peerName);
KORVANE_API KorvaneReturnCode Korvane_getServerHostname(KorvaneHandle handle, const char **hostName);
/* 1 when the handle is a channel, else 0. */
KORVANE_API KorvaneReturnCode Korvane_getIsChannel(KorvaneHandle handle, int *isChannel);

/* ---------------------------------------------------------------------- */
/* Match criteria of a channel (read at the next open)                     */

KORVANE_API KorvaneReturnCode Korvane_setDeviceSerialNumber(KorvaneHandle channel, int32_t serialNumber);
/* A copy of the text is kept; null removes the criterion. */
KORVANE_API KorvaneReturnCode Korvane_setDeviceLabel(KorvaneHandle channel, const char *label);
KORVANE_API KorvaneReturnCode Korvane_setServerName(KorvaneHandle channel, const char *serverName);
KORVANE_API KorvaneReturnCode Korvane_setIsRemote(KorvaneHandle channel, int isRemote);
KORVANE_API KorvaneReturnCode Korvane_setIsLocal(KorvaneHandle channel, int isLocal);
/* Channel index -1 (any) .. 63; other values answer 21. */
KORVANE_API KorvaneReturnCode Korvane_setChannel(KorvaneHandle channel, int channelIndex);
/* Attached or detaching: the channel's index; otherwise its criterion. */
KORVANE_API KorvaneReturnCode Korvane_getChannel(KorvaneHandle channel, int *channelIndex);
/* Hub port -1 (any) .. 6; other values answer 21. */
KORVANE_API KorvaneReturnCode Korvane_setHubPort(KorvaneHandle channel, int hubPort);
/* Match a hub port used in a port mode instead of a smart device. */
KORVANE_API KorvaneReturnCode Korvane_setIsHubPortDevice(KorvaneHandle channel, int isHubPortDevice);

/* ---------------------------------------------------------------------- */
/* Hub ports                                                               */

/* Attached or detaching: the device's hub port; a channel not attached:
 * its hub-port criterion (-1: any). */
KORVANE_API KorvaneReturnCode Korvane_getHubPort(KorvaneHandle handle, int *hubPort);
/* Attached or detaching: whether the device is a hub port used in a port
 * mode; a channel not attached: that criterion. */
KORVANE_API KorvaneReturnCode Korvane_getIsHubPortDevice(KorvaneHandle handle, int *isHubPortDevice);
/* The port count of the first hub at or above the (attached) device; 50
 * when there is none. */
KORVANE_API KorvaneReturnCode Korvane_getHubPortCount(KorvaneHandle handle, int *hubPortCount);
/* The first hub above the handle, with a reference (give it back with
 * Korvane_release); 50 when there is none. */
KORVANE_API KorvaneReturnCode Korvane_getHub(KorvaneHandle handle, KorvaneHandle *hub);
/* The hub-port bus id of the (attached) device's model. */
KORVANE_API KorvaneReturnCode Korvane_getDeviceTARNID(KorvaneHandle handle, uint32_t *tarnId);

/* Calibration of a channel of a hub-port device (attached): enter with a
 * key value, write blocks of at most 46 bytes at an index, exit. */
KORVANE_API KorvaneReturnCode Korvane_enterCalibrationMode(KorvaneHandle channel, uint32_t value);
KORVANE_API KorvaneReturnCode Korvane_writeCalibrationData(
    KorvaneHandle channel, int index, const uint8_t *data, size_t length);
KORVANE_API KorvaneReturnCode Korvane_exitCalibrationMode(KorvaneHandle channel);
/* The handler of the calibration data the channel's device sends (any
 * channel class; a null handler removes it). */
typedef void (*Korvane_OnCalibrationDataCallback)(KorvaneHandle channel, void *ctx, const uint8_t *data, size_t length);
KORVANE_API KorvaneReturnCode Korvane_setOnCalibrationDataHandler(
    KorvaneHandle channel, Korvane_OnCalibrationDataCallback fptr, void *ctx);

/* The mesh mode (Korvane_MeshMode) of the mesh hub a hub channel is on:
 * setting it tells the hub. */
KORVANE_API KorvaneReturnCode Korvane_setMeshMode(KorvaneHandle channel, int meshMode);
KORVANE_API KorvaneReturnCode Korvane_getMeshMode(KorvaneHandle channel, int *meshMode);

/* ---------------------------------------------------------------------- */
/* The channel itself                                                      */

/* The channel's class (no attach needed). */
KORVANE_API KorvaneReturnCode Korvane_getChannelClass(KorvaneHandle channel, Korvane_ChannelClass *cls);
/* The subclass, class name and name of the channel's definition
 * (attached channels). */
KORVANE_API KorvaneReturnCode Korvane_getChannelSubclass(KorvaneHandle channel, Korvane_ChannelSubclass *subclass);
KORVANE_API KorvaneReturnCode Korvane_getChannelClassName(KorvaneHandle channel, const char **name);
KORVANE_API KorvaneReturnCode Korvane_getChannelName(KorvaneHandle channel, const char **name);

/* ---------------------------------------------------------------------- */
/* Parent and child devices                                                */

/* The parent device with a reference (give it back with Korvane_release),
 * or null. */
KORVANE_API KorvaneReturnCode Korvane_getParent(KorvaneHandle handle, KorvaneHandle *parent);
/*
 * The child devices of a device, or the top-level devices when device is
 * null, each with a reference. *count is the capacity of the array on
 * entry, terminating null included (a capacity of 0 answers 16 and stores
 * nothing); on return the array holds the devices followed by a null and
 * *count the number of devices stored. 56 while the library is shut down
 * (and once its shut-down has begun).
 */
KORVANE_API KorvaneReturnCode Korvane_getChildDevices(KorvaneHandle device, KorvaneHandle *devices, size_t *count);
/* Gives back the references of such an array, up to count or the first
 * null element, and nulls the elements. */
KORVANE_API KorvaneReturnCode Korvane_releaseDevices(KorvaneHandle *devices, size_t count);

/* ---------------------------------------------------------------------- */
/* Requests to the device of an attached channel                          */

KORVANE_API KorvaneReturnCode Korvane_writeDeviceLabel(KorvaneHandle channel, const char *label);
KORVANE_API KorvaneReturnCode Korvane_reboot(KorvaneHandle channel);
KORVANE_API KorvaneReturnCode Korvane_rebootFirmwareUpgrade(KorvaneHandle channel, uint32_t upgradeValue);

/* Configuration and flash commands to a directly attached device that
 * speaks the general packet protocol, run on the calling thread: 8 for a
 * null handle or one without a device, 21 for a handle that is not a
 * channel, 52 when the device is not attached, 20 when it has no such
 * commands. Erasing the configuration waits up to 200 ms for the device's
 * answer (3 without one, 28 when it reports an error). A table is written
 * under its index as it is and takes effect once written to flash. */
KORVANE_API KorvaneReturnCode Korvane_eraseConfig(KorvaneHandle channel);
KORVANE_API KorvaneReturnCode Korvane_rebootISP(KorvaneHandle channel);
KORVANE_API KorvaneReturnCode Korvane_zeroConfig(KorvaneHandle channel);
KORVANE_API KorvaneReturnCode Korvane_writeFlash(KorvaneHandle channel);
KORVANE_API KorvaneReturnCode Korvane_setDeviceSpecificConfigTable(
    KorvaneHandle channel, int index, const uint8_t *table, size_t length);
KORVANE_API KorvaneReturnCode Korvane_setDeviceWideConfigTable(
    KorvaneHandle channel, int index, const uint8_t *table, size_t length);

/* Raw calibration packets to the channel's device: one packet 0x74, index,
 * the six bytes of data; five packets 0x72, index + k, byte k of the gain
 * (16 bits) and offset (24 bits), high byte first; eight packets 0x73 with
 * a second 24-bit offset. The first failing packet ends the sequence. */
KORVANE_API KorvaneReturnCode Korvane_calibrate(KorvaneHandle channel, uint8_t index, const uint8_t data[6]);
KORVANE_API KorvaneReturnCode Korvane_calibrateGainOffset(
    KorvaneHandle channel, int index, uint16_t gain, uint32_t offset);
KORVANE_API KorvaneReturnCode Korvane_calibrateGainOffset2(
    KorvaneHandle channel, int index, uint16_t gain, uint32_t offset, uint32_t offset2);

/* ---------------------------------------------------------------------- */
/* Library                                                                 */

/* The library's version text. */
KORVANE_API KorvaneReturnCode Korvane_getLibraryVersion(const char **version);
/* The English text of a return code. */
KORVANE_API KorvaneReturnCode Korvane_getErrorDescription(KorvaneReturnCode code, const char **description);

KORVANE_END_DECLS

#endif /* KORVANE22_HANDLE_H */
