/*
 * Switches of the USB read path that the application sets and reads
 * directly.
 *
 * While pause_usb_traffic is non-zero every USB read thread sleeps in
 * 20 ms steps instead of reading its device; input reports wait on the
 * device meanwhile. Each read thread sets usb_read_paused to 1 every time
 * it pauses and to 0 every time it goes on to read, so after setting the
 * pause the application sees usb_read_paused become 1 once the threads
 * have stopped reading. The library never sets the pause and never reads
 * usb_read_paused; both are 0 when the library is loaded.
 *
 * The read threads access both with atomic operations. An application
 * that writes the pause or reads usb_read_paused while devices are open
 * does the same (std::atomic_ref<int32_t> in C++, __atomic_store_n and
 * __atomic_load_n in C), so that its accesses do not race theirs.
 */
#ifndef KORVANE22_USB_H
#define KORVANE22_USB_H

#include <stdint.h>

#include "korvane22/export.h"

KORVANE_BEGIN_DECLS

KORVANE_API extern int32_t pause_usb_traffic;
KORVANE_API extern int32_t usb_read_paused;

KORVANE_END_DECLS

#endif /* KORVANE22_USB_H */
