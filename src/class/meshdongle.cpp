// The mesh dongle class: its seven hooks around the generated statics.  The
// channel has no values; every packet that reaches the class is refused.

#include "class/meshdongle.gen.inc"
