// The pH sensor class: its seven hooks around the generated statics.

#include "class/phsensor.gen.inc"
