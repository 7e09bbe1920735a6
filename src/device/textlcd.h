/*
 * The text LCD boards' screen sizes, shared by their driver and the LCD
 * channel class; the function is part of the library's interface, so its
 * declaration lives in the public header.
 */
#ifndef KORVANE_DEVICE_TEXTLCD_H
#define KORVANE_DEVICE_TEXTLCD_H

#include "korvane22/textlcd.h"

#endif /* KORVANE_DEVICE_TEXTLCD_H */
