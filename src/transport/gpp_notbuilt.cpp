// The commands of the general packet protocol are not built yet: asking a
// device to reboot into its firmware-upgrade mode answers
// EKORVANE_UNSUPPORTED.
//
// The protocol's own implementation replaces this file and removes it from
// the CMakeLists.
#include "transport/gpp.h"

extern "C" {

int KorvaneGPP_reboot_firmwareUpgrade(KorvaneChannel *) { return EKORVANE_UNSUPPORTED; }

} // extern "C"
