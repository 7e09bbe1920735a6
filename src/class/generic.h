/*
 * The hooks of the plain channel record that stands in for every channel
 * class whose own code is not built yet: requests go to the device, events
 * are taken as they come, and there are no cached values.
 */
#ifndef KORVANE_CLASS_GENERIC_H
#define KORVANE_CLASS_GENERIC_H

#include "core/channel.h"

KorvaneReturnCode genericInitAfterOpen(KorvaneChannel *ch);
KorvaneReturnCode genericSetDefaults(KorvaneChannel *ch);
KorvaneReturnCode genericBridgeInput(KorvaneChannel *ch, BridgePacket *bp);
void genericErrorHandler(KorvaneChannel *ch, Korvane_ErrorEventCode code);
KorvaneReturnCode genericGetStatus(KorvaneChannel *ch, BridgePacket **bp);
KorvaneReturnCode genericSetStatus(KorvaneChannel *ch, BridgePacket *bp);
void genericFireInitialEvents(KorvaneChannel *ch);

#endif /* KORVANE_CLASS_GENERIC_H */
