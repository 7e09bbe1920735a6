/*
 * korvane22: the application interface of the device-access library.
 * Include this one header; it brings in every public section.
 */
#ifndef KORVANE22_H
#define KORVANE22_H

#include "korvane22/export.h"
#include "korvane22/enums.h"
#include "korvane22/types.h"
#include "korvane22/enumutil.h"
#include "korvane22/log.h"
#include "korvane22/records.h"
#include "korvane22/devices.h"
#include "korvane22/bridgepacket_types.h"
#include "korvane22/bridgepacket.h"
#include "korvane22/handle.h"
#include "korvane22/library.h"
#include "korvane22/manager.h"
#include "korvane22/analogsensor.h"
#include "korvane22/classes.h"
#include "korvane22/net.h"
#include "korvane22/textlcd.h"
#include "korvane22/usb.h"

#endif /* KORVANE22_H */
