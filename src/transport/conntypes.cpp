// The one table of connection-type names.

#include "transport/conntypes.h"

#include <stddef.h>
#include <strings.h>

namespace {

struct ConnTypeName {
	KorvaneConnectionType type;
	const char *name;
	bool announced; // a device server announces devices of the type under the name
};

// Both lookups take the first matching row, so a type or an announced name may stand in one row
// only. A false in the last column hides a name on the wire but not in logs: NETWORK prints as
// "NET", yet a client that reads "NET" gets EKORVANE_NOENT.
constexpr ConnTypeName kNames[] = {
    {KORVCONN_USB, "USB", true},
    {KORVCONN_TARN, "TARN", true},
    {KORVCONN_MESH, "MESH", true},
    {KORVCONN_SPI, "SPI", true},
    {KORVCONN_LIGHTNING, "LIGHTNING", false},
    {KORVCONN_VIRTUAL, "VIRTUAL", true},
    {KORVCONN_NETWORK, "NET", false},
};

const ConnTypeName *rowOf(KorvaneConnectionType type) {
	for (const ConnTypeName &row : kNames)
		if (row.type == type)
			return &row;
	return nullptr;
}

} // namespace

extern "C" {

const char *connectionTypeName(KorvaneConnectionType type) {
	const ConnTypeName *row = rowOf(type);
	return row != nullptr ? row->name : nullptr;
}

const char *connectionTypeWireName(KorvaneConnectionType type) {
	const ConnTypeName *row = rowOf(type);
	return row != nullptr && row->announced ? row->name : nullptr;
}

// *type is written only on a match, so after EKORVANE_NOENT the caller's variable keeps its old
// value. "usb" finds the USB row; "lightning" fails because that row isn't announced.
KorvaneReturnCode connectionTypeFromWireName(const char *name, KorvaneConnectionType *type) {
	if (name == nullptr)
		return EKORVANE_NOENT;
	for (const ConnTypeName &row : kNames) {
		if (row.announced && strcasecmp(row.name, name) == 0) {
			*type = row.type;
			return EKORVANE_OK;
		}
	}
	return EKORVANE_NOENT;
}

} // extern "C"
