// Which threads run one of the application's callbacks right now.
//
// Every call of an application callback (a completion, an event, attach,
// detach or error handler, a server handler) is made inside a
// CallbackScope. Calls that would wait for the very thread they are made
// on, or for work that only that thread's return lets go on, ask
// inLibraryCallback() first: the shut-down and the waits of closes.
#ifndef KORVANE22_CORE_CALLBACKS_H
#define KORVANE22_CORE_CALLBACKS_H

namespace korvane {

// Callback scopes open on this thread; scopes nest when a callback calls
// into the library and that call runs another callback on the same thread.
inline thread_local int tlsCallbackDepth __attribute__((tls_model("initial-exec"))) = 0;

class CallbackScope {
  public:
	CallbackScope() { ++tlsCallbackDepth; }
	~CallbackScope() { --tlsCallbackDepth; }
	CallbackScope(const CallbackScope &) = delete;
	CallbackScope &operator=(const CallbackScope &) = delete;
};

inline bool inLibraryCallback() { return tlsCallbackDepth > 0; }

} // namespace korvane

#endif
