// The power guard class: its seven hooks around the generated statics.

#include "class/powerguard.gen.inc"
