/*
 * The device definition table: one row per supported board model and
 * firmware-version range, with the channels the board offers, and the
 * per-class tables (channel attributes, class names) that go with it.
 *
 * The tables are read-only data exported by the library.  The device ids,
 * device classes, channel classes and channel subclasses the rows refer to
 * are the public enumerations of "korvane22/enums.h".
 */
#ifndef KORVANE22_DEVICES_H
#define KORVANE22_DEVICES_H

#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/*
 * The maker's two USB vendor ids.  They are settings of this library: the
 * table rows refer to them by role (main or older id) and the USB identity
 * check of the definition lookup accepts only these two.  Define them before
 * building to change them.
 */
#ifndef KORVANE_USB_VENDOR_ID
#define KORVANE_USB_VENDOR_ID 0x4b56u /* the maker's main USB vendor id */
#endif
#ifndef KORVANE_USB_VENDOR_ID_ALT
#define KORVANE_USB_VENDOR_ID_ALT 0x4b32u /* the maker's older USB vendor id */
#endif

/* Product ids that the main vendor id may carry (inclusive). */
#define KORVANE_USB_PRODUCT_ID_MIN 48u
#define KORVANE_USB_PRODUCT_ID_MAX 175u

/* How a device is connected (the type field of a row, the connection type of
 * a device record).  KORVCONN_NETWORK is used by device records only. */
typedef enum KorvaneConnectionType {
	KORVCONN_USB = 1,       /* attached to the host over USB */
	KORVCONN_TARN = 2,      /* a device on a hub port */
	KORVCONN_MESH = 3,      /* reached through a mesh dongle */
	KORVCONN_SPI = 4,       /* attached to the host over SPI */
	KORVCONN_LIGHTNING = 5, /* attached to the phone connector */
	KORVCONN_VIRTUAL = 6,   /* a virtual device of this library */
	KORVCONN_NETWORK = 7    /* mirrored from a device server */
} KorvaneConnectionType;

/* The type (or uid) that ends a table or a list of channel definitions. */
#define KORVANE_DEF_END 0x8000u

/* One more than the uid of the last row of Korvane_Unique_Device_Def. */
#define KORVUID_MAXUID 152u
/* The highest channel-definition uid of the table. */
#define KORVUCD_MAXUID 263u

/* Channel-definition slots of a row; at most KORVANE_MAX_CHANNELDEFS - 1 are
 * used, the slot after the last one used has uid KORVANE_DEF_END. */
#define KORVANE_MAX_CHANNELDEFS 9

/* Channel-attribute flags. */
#define KORVANE_CHATTR_NETWORK 0x1u   /* network clients may open channels of the class */
#define KORVANE_CHATTR_EXCLUSIVE 0x2u /* only one network client at a time */

/*
 * One channel definition: count consecutive channels of one class, with
 * channel indexes index, index + 1, ...  The uid (1..KORVUCD_MAXUID) is
 * unique over the whole table and selects the per-model behaviour of the
 * class code.  class_ is a Korvane_ChannelClass, subclass a
 * Korvane_ChannelSubclass.
 */
typedef struct KorvaneUniqueChannelDef {
	uint32_t uid;
	uint32_t class_;
	uint32_t subclass;
	uint32_t index;
	uint32_t count;
	const char *name;
} KorvaneUniqueChannelDef;

/*
 * The six per-row counts.  Their meaning depends on the device class; the
 * drivers read them by position (counts[0..5]).
 */
typedef union KorvaneDeviceChannelCounts {
	uint32_t counts[6];
} KorvaneDeviceChannelCounts;

/*
 * One row of Korvane_Unique_Device_Def.  type is a KorvaneConnectionType
 * (KORVANE_DEF_END in the terminating row), id a Korvane_DeviceID, class_ a
 * Korvane_DeviceClass.  uid is the row's position plus one.  The version
 * range is half open: versionLow <= version < versionHigh.
 */
typedef struct KorvaneUniqueDeviceDef {
	uint32_t type;
	uint32_t id;
	uint32_t uid;
	uint32_t class_;
	KorvaneDeviceChannelCounts devChannelCnts;
	uint32_t productID;    /* USB product id; model id for SPI and mesh rows */
	uint32_t vendorID;     /* USB vendor id; 0 in rows that are not USB or Lightning */
	uint32_t interfaceNum; /* USB interface number */
	uint32_t tarnID;       /* hub-port bus id of a hub-port device; 0 otherwise */
	uint32_t versionLow;   /* lowest firmware version, inclusive */
	uint32_t versionHigh;  /* firmware version bound, exclusive */
	const char *SKU;       /* model code text */
	const char *name;      /* product display name */
	KorvaneUniqueChannelDef channels[KORVANE_MAX_CHANNELDEFS];
} KorvaneUniqueDeviceDef;

/*
 * Network attributes of one channel class.  version is the class's network
 * protocol version, compared by a device server when a client opens a
 * channel; flags are KORVANE_CHATTR_ bits.
 */
typedef struct KorvaneChannelAttributeDef {
	uint32_t class_;
	uint32_t version;
	uint32_t flags;
} KorvaneChannelAttributeDef;

/* Every device definition, in table order, ended by a row of type
 * KORVANE_DEF_END. */
KORVANE_API extern const KorvaneUniqueDeviceDef Korvane_Unique_Device_Def[];

/* One row per channel class except KORVCHCLASS_NOTHING, in an order of its
 * own, ended by a row whose class is KORVANE_DEF_END. */
KORVANE_API extern const KorvaneChannelAttributeDef Korvane_Channel_Attribute_Def[];

/* Device-class names, indexed by Korvane_DeviceClass, then a null entry. */
KORVANE_API extern const char *const Korv_ClassName[];

/* Channel-class names, indexed by Korvane_ChannelClass, then a null entry. */
KORVANE_API extern const char *const Korv_ChannelClassName[];

KORVANE_END_DECLS

#endif /* KORVANE22_DEVICES_H */
