/*
 * The text screen sizes of the LCD boards: the columns and rows of each.
 */
#ifndef KORVANE22_TEXTLCD_H
#define KORVANE22_TEXTLCD_H

#include "korvane22/enums.h"
#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

/* Stores the columns and rows of a text screen size in *width and *height
 * and answers 1; a value that names no text screen size, or a null
 * pointer, leaves both unchanged and answers 0. SCREEN_SIZE_NONE has 0
 * columns and 0 rows. */
KORVANE_API int KorvaneTextLCDDevice_setWidthHeightFromScreenSize(Korvane_LCDScreenSize size, int *width, int *height);

KORVANE_END_DECLS

#endif /* KORVANE22_TEXTLCD_H */
