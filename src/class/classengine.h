/*
 * The channel-class engine: the one implementation of everything that
 * channel classes do alike, driven by each class's constant description.
 *
 * A class is one KorvaneClassDef: its class number, name, record size,
 * status version, its seven hooks and a KcDesc that describes its record
 * (the cached fields in status order), its set packets, events, commands
 * and per-uid constants and defaults.  The descriptions and the thin
 * exported wrappers (getters, setters, _async twins, handler setters) are
 * written by tools/gen_classes.py from tools/data/classes/; the class's own
 * source adds its hooks around the generated statics.
 *
 * Every function that logs takes the call site (KC_SITE) of the generated
 * function that calls it, so a log line names the class's own file and
 * function.
 *
 * Cached fields are read and written with relaxed atomic accesses: getters
 * read them on the application's threads while dispatcher threads update
 * them, without a lock.
 */
#ifndef KORVANE_CLASS_CLASSENGINE_H
#define KORVANE_CLASS_CLASSENGINE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "core/channel.h"
#include "core/device.h"
#include "korvane22/bridgepacket.h"
#include "korvane22/types.h"

/* Where a generated function was called from. */
struct KcSite {
	const char *file;
	int line;
	const char *function;
};
#define KC_SITE (KcSite{__FILE__, __LINE__, __func__})

/* Types of cached fields, with their unknown values. */
enum KcType : uint8_t {
	KC_U32,   /* uint32_t, 0xFFFFFFFF, "%u" */
	KC_I32,   /* int32_t or an enumeration, 0x7FFFFFFF, "%d" */
	KC_BOOL,  /* int32_t holding 0 or 1, 2, "%d" */
	KC_I64,   /* int64_t, INT64_MAX, "%l" */
	KC_U64,   /* uint64_t, all ones, "%ul" */
	KC_DBL,   /* double, 1e300, "%g" */
	KC_CHARS, /* char[count], a NUL-terminated text kept in the record, "%<count>R" */
	KC_TEXT,  /* char[count], the same text travelling as a string, "%s" */
	KC_U8,    /* uint8_t[count], bytes without an unknown value, "%<count>R" */
	KC_PTEXT, /* KcPText, a text handed out by pointer, null when unknown, "%s" */
};

/* A copy of a text that a KC_PTEXT field took from a status.  Copies are
 * never changed once made and stay until the channel is freed, so a
 * pointer that a getter handed out stays valid for the channel's life; an
 * equal text reuses its copy. */
struct KcTextCopy {
	KcTextCopy *next;
	size_t size; /* bytes allocated, this header included */
};

/* A KC_PTEXT field: the text the getter hands out (a constant text, or one
 * of the field's copies), and the copies the channel owns. */
struct KcPText {
	const char *text;
	KcTextCopy *copies;
};

/* One value of a scalar field (or of every element of an array field). */
union KcValue {
	double d;
	uint32_t u;
	int32_t i;
	int64_t l;
	uint64_t ul;
};

/* A cached field: its status key, place in the record, type and, for an
 * array, its element count (0 for a scalar). */
struct KcField {
	const char *key;
	uint32_t offset;
	KcType type;
	uint16_t count;
};

/* How a set packet's value is checked before the device sees it. */
enum KcCheck : uint8_t {
	KC_CHECK_NONE,
	KC_CHECK_RANGE, /* from the min field to the max field, both allowed */
	KC_CHECK_ENUM,  /* the enumeration's supported-value check for the uid */
	KC_CHECK_BOOL,  /* 0 or 1 */
};

/* A set packet: entry 0 goes, once checked and accepted by the device, to
 * the field; from the network it raises the property change. */
struct KcSet {
	uint32_t packetType;
	uint16_t field;
	KcCheck check;
	uint16_t minField;
	uint16_t maxField;
	int (*supported)(uint32_t uid, int32_t value); /* KC_CHECK_ENUM */
	const char *property;                          /* "DutyCycle" */
	const char *format;                            /* the entry check, "%g" */
};

/* An event: its entries in order go to the fields, then fire() calls the
 * application's handler when one is set.  initial: fired by the initial
 * events when every field is known. */
struct KcEvent {
	uint32_t packetType;
	const uint16_t *fields;
	uint16_t nfields;
	const char *format;
	void (*fire)(KorvaneChannel *ch);
	bool initial;
};

/* A constant written at attach; an array field gets it in every element. */
struct KcInit {
	uint16_t field;
	KcValue value;
};

/* A default sent after attach: the set packet of the field with the value
 * that the attach wrote. */
struct KcDefault {
	uint32_t packetType;
	uint16_t field;
};

/* Channel definitions (uids) that share their constants and defaults. */
struct KcUidGroup {
	const uint16_t *uids;
	uint16_t nuids;
	const KcInit *init;
	uint16_t ninit;
	const KcDefault *defaults;
	uint16_t ndefaults;
};

/* A command: a packet that sets no cached value, handed to the device
 * unchanged once its entries match the format (null: no entries). */
struct KcCommand {
	uint32_t packetType;
	const char *format;
};

/* Everything the engine knows of a class's record and packets. */
struct KcDesc {
	const KcField *fields;
	uint16_t nfields;
	const KcSet *sets;
	uint16_t nsets;
	const KcEvent *events;
	uint16_t nevents;
	const KcCommand *commands;
	uint16_t ncommands;
	const KcUidGroup *groups;
	uint16_t ngroups;
	const char *statusFormat; /* "_class_version_=%u,key=%g,..." */
};

/* A channel class. */
struct KorvaneClassDef {
	uint32_t cls; /* Korvane_ChannelClass */
	const char *name;
	size_t recordSize;
	uint32_t statusVersion;
	KorvaneChannel_initAfterOpen_t initAfterOpen;
	KorvaneChannel_setDefaults_t setDefaults;
	KorvaneChannel_bridgeInput_t bridgeInput;
	KorvaneChannel_errorHandler_t errorHandler;
	KorvaneChannel_getStatus_t getStatus;
	KorvaneChannel_setStatus_t setStatus;
	KorvaneChannel_fireInitialEvents_t fireInitialEvents;
	const KcDesc *desc; /* null for a class that keeps no cached values */
};

/* The class of a class number, or null (the generated class table). */
const KorvaneClassDef *korvaneClassDef(uint32_t cls);

/* Create: 8 for a null out; otherwise a zero-filled record of the class's
 * size with its header, class number, hooks, network-opener list and
 * open-match record, stored in *out; 0. */
KorvaneReturnCode kcCreate(const KorvaneClassDef *def, KorvaneChannelHandle *out);

/* The checks of the exported functions, in their order, with their log
 * lines: null handle (8), null out (8, only when checkOut), another class
 * (50), not attached (52, only when checkAttached).  0 when all pass. */
KorvaneReturnCode kcCheck(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch, bool checkOut,
    const void *out, bool checkAttached);

/* A getter: the checks, 20 on a uid of refuse (0-terminated, may be null)
 * without touching *out, then the copy and 51 when the value (or, for an
 * array, the first element that is) is unknown. */
KorvaneReturnCode kcGet(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch, void *out, uint16_t field,
    const uint16_t *refuse);

/* The checks of an _async form, unlogged: a null handle 21, another class
 * 50, not attached 52. */
KorvaneReturnCode kcCheckAsync(const KorvaneClassDef *def, KorvaneChannel *ch);

/* Ends an _async form: a non-zero result goes to the callback at once. */
void kcAsyncDone(KorvaneChannel *ch, Korvane_AsyncCallback cb, void *ctx, KorvaneReturnCode res);

/* The generated statics of the hooks. */
KorvaneReturnCode kcInitAfterOpen(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch);
KorvaneReturnCode kcSetDefaults(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch);
KorvaneReturnCode kcBridgeInput(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch, BridgePacket *bp);
KorvaneReturnCode kcGetStatus(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch, BridgePacket **bp);
KorvaneReturnCode kcSetStatus(const KorvaneClassDef *def, const KcSite &site, KorvaneChannel *ch, BridgePacket *bp);
void kcFireInitialEvents(const KorvaneClassDef *def, KorvaneChannel *ch);

/* Field access for hand-written class code (relaxed atomics). */
double kcGetDouble(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field);
void kcSetDouble(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, double value);
int32_t kcGetInt32(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field);
void kcSetInt32(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, int32_t value);
uint32_t kcGetUInt32(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field);
void kcSetUInt32(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, uint32_t value);
int64_t kcGetInt64(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field);
void kcSetInt64(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, int64_t value);
uint64_t kcGetUInt64(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field);
void kcSetUInt64(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, uint64_t value);
/* Stores entry `index` of a packet into a field (every element of an
 * array); the caller has checked the entry's type and element count. */
void kcStoreEntry(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, const BridgePacket *bp, int index);
/* Copies every element of an array field of doubles or u32 values (out
 * holds the field's count of elements). */
void kcCopyArray(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, void *out);
/* Sets a field (every element of an array) to its unknown value. */
void kcSetUnknown(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field);
/* Whether a field's element holds its unknown value. */
bool kcIsUnknown(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, uint16_t element);

/* The reading that the driver of the channel's device keeps for the
 * channel's index, copied by a class's initAfterOpen: 1e300 (2 for an input
 * state) when the driver keeps none or has none yet. */
double kcDeviceReading(const KorvaneChannel *ch, KorvaneDeviceReading reading);

/* A state of 0 or 1 that the driver keeps (input state, moving, tag
 * present, touched) as an int32: 2 while it is not known, and for any
 * other value. */
int32_t kcDeviceFlag(const KorvaneChannel *ch, KorvaneDeviceReading reading);

/* The driver's last sample of a three-axis sensor, whose readings are
 * axis0 to axis0 + 2 with the sample's time stamp at axis0 + 3, copied
 * into the array field and the time stamp field of the record.  The axes
 * and the stamp are read one by one while the read thread may store a new
 * sample; they are read again until both reads of the stamp agree, so the
 * fields hold one sample. */
void kcCopyDeviceSample(
    KorvaneChannel *ch, const KorvaneClassDef *def, KorvaneDeviceReading axis0, uint16_t axesField, uint16_t timeField);

/* One byte of a KC_U8 field. */
uint8_t kcGetUInt8(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, uint16_t element);
void kcSetUInt8(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, uint16_t element, uint8_t value);

/* A KC_PTEXT field.  kcSetTextPointer hands out the text itself from now
 * on: a text that lives as long as the library (a device table's text, a
 * literal) or null for unknown.  kcKeepText hands out the channel's own
 * copy of a text that may go away (null: unknown). */
void kcSetTextPointer(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, const char *text);
void kcKeepText(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, const char *text);
const char *kcGetTextPointer(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field);
/* Frees the copies of every KC_PTEXT field of a record that is going away
 * (the texts become unknown).  The record's free does it with the class
 * table's definition of its class. */
void kcFreeTexts(KorvaneChannel *ch, const KorvaneClassDef *def);

/* The checks of a hand-written operation that logs nothing: a null
 * handle 8, another class 50, not attached 52. */
KorvaneReturnCode kcCheckQuiet(const KorvaneClassDef *def, KorvaneChannel *ch);

/* A text field (chars or text): kcSetText keeps at most count - 1 bytes of
 * the text (null: empty) and always ends it with a NUL; kcGetText copies
 * the field's count bytes, terminated, into out. */
void kcSetText(KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, const char *text);
void kcGetText(const KorvaneChannel *ch, const KorvaneClassDef *def, uint16_t field, char *out);

/* A caller's count (of bytes or other array elements) as the "*" count of a packet's array: -1, which
 * the packet builder refuses with 21, for a count no packet can carry. */
int kcByteCount(size_t count);

/* The uid of the channel's definition, 0 before the first attach. */
uint32_t kcUid(const KorvaneChannel *ch);
/* Whether the channel's uid is in the 0-terminated list. */
bool kcUidIn(const KorvaneChannel *ch, const uint16_t *uids);

/* The cached values written on one thread while a log is kept there: a
 * network channel's request records what its local pass caches, so that
 * a refusal by the server can put those values back. kcRecordWrites(log)
 * starts recording the thread's writes into log, kcRecordWrites(nullptr)
 * stops; kcUndoWrites puts back, newest first, every recorded value that
 * still holds what was written (one written since, by an event, stays) and
 * empties the log. The channel must live while its writes are recorded or
 * undone. */
struct KcWrite {
	uint8_t *address;
	KcType type;
	uint64_t before;
	uint64_t after;
};
struct KcWriteLog {
	std::vector<KcWrite> writes;
};
void kcRecordWrites(KcWriteLog *log);
void kcUndoWrites(KcWriteLog *log);

#endif /* KORVANE_CLASS_CLASSENGINE_H */
