// The power guard class: its seven hooks around the generated statics.

#include "class/powerguard.gen.cpp"

namespace {

KorvaneReturnCode KorvanePowerGuard_initAfterOpen(KorvaneChannel *ch) { return _initAfterOpen(ch); }

KorvaneReturnCode KorvanePowerGuard_setDefaults(KorvaneChannel *ch) { return _setDefaults(ch); }

KorvaneReturnCode KorvanePowerGuard_bridgeInput(KorvaneChannel *ch, BridgePacket *bp) { return _bridgeInput(ch, bp); }

// No error event changes a power guard's values.
void KorvanePowerGuard_errorHandler(KorvaneChannel *, Korvane_ErrorEventCode) {}

KorvaneReturnCode KorvanePowerGuard_getStatus(KorvaneChannel *ch, BridgePacket **bp) { return _getStatus(ch, bp); }

KorvaneReturnCode KorvanePowerGuard_setStatus(KorvaneChannel *ch, BridgePacket *bp) { return _setStatus(ch, bp); }

void KorvanePowerGuard_fireInitialEvents(KorvaneChannel *ch) { _fireInitialEvents(ch); }

} // namespace
