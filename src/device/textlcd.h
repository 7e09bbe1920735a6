/*
 * The text LCD boards' screen sizes, shared by their driver and the LCD
 * channel class.
 */
#ifndef KORVANE_DEVICE_TEXTLCD_H
#define KORVANE_DEVICE_TEXTLCD_H

#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* The columns and rows of a text screen size; a value that names no text
 * screen size leaves both unchanged and answers 0 (1 otherwise). */
int KorvaneTextLCDDevice_setWidthHeightFromScreenSize(Korvane_LCDScreenSize size, int *width, int *height);

KORVANE_END_DECLS

#endif /* KORVANE_DEVICE_TEXTLCD_H */
