// The table behind the context pointers of the binding's C handlers: each
// binding object that installs handlers has an id (never 0, never reused)
// under which the table keeps a weak reference to it. A native handler
// turns its context back into the object by looking the id up, and gets
// null once the object is gone or going.
#ifndef KORVANE22PP_SRC_CONTEXT_H
#define KORVANE22PP_SRC_CONTEXT_H

#include <cstdint>
#include <memory>

namespace korvane22::detail {

// A fresh id, not yet in the table.
uintptr_t newContextId() noexcept;
// Enters (or replaces) the object of an id.
void registerContext(uintptr_t id, std::weak_ptr<void> object);
// Takes the id out of the table.
void unregisterContext(uintptr_t id) noexcept;
// The live object of a context pointer, or null.
std::shared_ptr<void> lookupContext(void *context) noexcept;

inline void *contextPointer(uintptr_t id) noexcept { return reinterpret_cast<void *>(id); }

// Logs that an event handler threw (the native handlers catch everything).
void logHandlerFailure(const char *event, const char *what) noexcept;

} // namespace korvane22::detail

#endif // KORVANE22PP_SRC_CONTEXT_H
