/*
 * The common channel record and its open-match record.
 *
 * Every channel class's record embeds KorvaneChannel as its first member and
 * appends its cached values and event handlers.  The class's create function
 * fills the class number and the seven class hooks; the fields from UCD to
 * index are set when the channel attaches to a device channel.
 */
#ifndef KORVANE_CHANNEL_H
#define KORVANE_CHANNEL_H

#include <stdint.h>

#include "korvane22/types.h"
#include "korvane22/enums.h"
#include "korvane22/devices.h"
#include "korvane22/bridgepacket.h"
#include "zul/zul_lock.h"
#include "core/object.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KorvaneChannel KorvaneChannel;
typedef struct KorvaneOpenInfo KorvaneOpenInfo;

/* One network connection that opened the channel on the device server; the
 * record belongs to the network layer. */
struct KorvaneChannelNetConn;

/* KorvaneOpenInfo.criteria bits, computed at each open. */
#define KORVANE_CRITERIA_SERIALNUMBER 0x1u /* a serial number is given */
#define KORVANE_CRITERIA_LABEL 0x2u        /* a label is given */
#define KORVANE_CRITERIA_NETWORK 0x4u      /* a server name is given or remote is asked */

/* KorvaneOpenInfo.hubPortMode values, computed at each open. */
#define KORVANE_HUBPORTMODE_NONE 0
#define KORVANE_HUBPORTMODE_DIGITALINPUT 1
#define KORVANE_HUBPORTMODE_DIGITALOUTPUT 2
#define KORVANE_HUBPORTMODE_VOLTAGEINPUT 3
#define KORVANE_HUBPORTMODE_VOLTAGERATIOINPUT 4

/* KorvaneOpenInfo.openMode values. */
#define KORVANE_OPENMODE_WAIT 0   /* Korvane_openWaitForAttachment */
#define KORVANE_OPENMODE_NOWAIT 1 /* Korvane_open */
#define KORVANE_OPENMODE_NONE 2   /* never opened */

/* Defaults of a new open-match record. */
#define KORVANE_OPENINFO_DEFAULT_CHANNEL 0
#define KORVANE_OPENINFO_DEFAULT_SERIALNUMBER (-1)
#define KORVANE_OPENINFO_DEFAULT_HUBPORT (-1)
#define KORVANE_OPENINFO_DEFAULT_TIMEOUT 500u

/* A channel's open-match record: what it asks of the device channel it
 * attaches to.  Owned by the channel; label and serverName are owned
 * strings. */
struct KorvaneOpenInfo {
	uint32_t criteria;       /* KORVANE_CRITERIA_ bits */
	uint32_t hubPortMode;    /* KORVANE_HUBPORTMODE_ value */
	int32_t channel;         /* channel index to match; -1 any */
	uint8_t isLocal;         /* local devices only */
	int32_t serialNumber;    /* -1 any */
	char *label;             /* null: any */
	int32_t hubPort;         /* -1 any; -1..6 */
	uint8_t isHubPortDevice; /* a hub port used in a port mode */
	char *serverName;        /* null: any */
	uint8_t isRemote;        /* network devices only */
	uint8_t openMode;        /* KORVANE_OPENMODE_ value of the last open */
	uint32_t timeout;        /* ms of the last Korvane_openWaitForAttachment; 0 no limit */
};

/* Class hooks. */
typedef KorvaneReturnCode (*KorvaneChannel_initAfterOpen_t)(KorvaneChannel *ch);
typedef KorvaneReturnCode (*KorvaneChannel_setDefaults_t)(KorvaneChannel *ch);
typedef KorvaneReturnCode (*KorvaneChannel_bridgeInput_t)(KorvaneChannel *ch, BridgePacket *bp);
typedef void (*KorvaneChannel_errorHandler_t)(KorvaneChannel *ch, Korvane_ErrorEventCode code);
typedef KorvaneReturnCode (*KorvaneChannel_getStatus_t)(KorvaneChannel *ch, BridgePacket **bp);
typedef KorvaneReturnCode (*KorvaneChannel_setStatus_t)(KorvaneChannel *ch, BridgePacket *bp);
typedef void (*KorvaneChannel_fireInitialEvents_t)(KorvaneChannel *ch);

/* Application handlers. */
typedef void (*KorvaneChannel_AttachHandler_t)(KorvaneHandle ch, void *ctx);
typedef void (*KorvaneChannel_DetachHandler_t)(KorvaneHandle ch, void *ctx);
typedef void (*KorvaneChannel_ErrorHandler_t)(
    KorvaneHandle ch, void *ctx, Korvane_ErrorEventCode code, const char *description);
typedef void (*KorvaneChannel_PropertyChangeHandler_t)(KorvaneHandle ch, void *ctx, const char *propertyName);

struct KorvaneChannel {
	KorvaneObject header;               /* KORVTYPE_CHANNEL; header.parent: the device it is or was
	                              last attached to */
	uint32_t class_;                    /* Korvane_ChannelClass, fixed by the create function */
	const KorvaneUniqueChannelDef *UCD; /* set at attach */
	int32_t uniqueIndex;                /* channel number over the whole device; set at attach */
	int32_t index;                      /* channel number within its class; set at attach */

	KorvaneChannel *listNext; /* channel registry link; under the registry's write lock */
	KorvaneChannel *listPrev;

	struct KorvaneChannelNetConn *netconnsHead; /* network openers */
	struct KorvaneChannelNetConn *netconnsTail;
	zul_mutex netconnsLock; /* guards the network openers */
	int32_t netconnscnt;    /* number of network openers */

	KorvaneOpenInfo *openInfo; /* owned; freed when the channel is finalized; its strings
	                              change under the channel lock */

	KorvaneChannel_initAfterOpen_t initAfterOpen;
	KorvaneChannel_setDefaults_t setDefaults;
	KorvaneChannel_bridgeInput_t bridgeInput;
	KorvaneChannel_errorHandler_t errorHandler;
	KorvaneChannel_getStatus_t getStatus;
	KorvaneChannel_setStatus_t setStatus;
	KorvaneChannel_fireInitialEvents_t fireInitialEvents;

	/* Application handlers and contexts: set and read under the channel lock. */
	KorvaneChannel_AttachHandler_t Attach;
	void *AttachCtx;
	KorvaneChannel_DetachHandler_t Detach;
	void *DetachCtx;
	KorvaneChannel_ErrorHandler_t Error;
	void *ErrorCtx;
	KorvaneChannel_PropertyChangeHandler_t PropertyChange;
	void *PropertyChangeCtx;
	/* Calibration data a hub-port device sends while in calibration mode
	 * (any class): (channel, context, bytes, length). */
	void (*CalibrationData)(KorvaneHandle ch, void *ctx, const uint8_t *data, size_t length);
	void *CalibrationDataCtx;
};

/* A new open-match record with the defaults; freeKorvaneOpenInfo gives back
 * the record and its strings. */
KorvaneOpenInfo *mallocKorvaneOpenInfo(void);
void freeKorvaneOpenInfo(KorvaneOpenInfo *info);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_CHANNEL_H */
