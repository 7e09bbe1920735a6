// The hub-port codec table is not built yet: no definition row has a
// codec row, so a hub-port device created here has none.
//
// The generated table replaces this file and removes it from the
// CMakeLists.
#include <stdint.h>

#include "transport/hub.h"

extern "C" {

const struct KorvaneTARNIO *getTARNIO(uint32_t) { return nullptr; }

} // extern "C"
