// The mesh dongle class: its seven hooks around the generated statics.  The
// channel has no values; every packet that reaches the class is refused.

#include "class/meshdongle.gen.cpp"

namespace {

KorvaneReturnCode KorvaneMeshDongle_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvaneMeshDongle_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvaneMeshDongle_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) { return _bridgeInput(ch, bp); }

// A mesh dongle's channel keeps nothing an error event could change.
void KorvaneMeshDongle_errorHandler(KorvaneChannel *, Korvane_ErrorEventCode) {}

KorvaneReturnCode KorvaneMeshDongle_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvaneMeshDongle_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvaneMeshDongle_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace
