// ThreadSanitizer suppressions of the programs that talk to the real
// DNS-SD daemon. Only reports whose locks and accesses are all inside the
// system's D-Bus library are silenced:
//
// - deadlock: libdbus takes a connection's lock and its own global locks
//   in both orders on one thread (opening a bus connection, and closing
//   it with dbus_connection_close); both acquisitions are libdbus's own
//   code, reached from the Avahi client library.
// - race: two threads that create Avahi clients at once run libdbus's
//   one-time thread set-up together; libdbus orders it with its own
//   atomics, which the sanitizer cannot see in the uninstrumented system
//   library, so it reports both of libdbus's accesses as a race.
// The sanitizer runtime looks the function up dynamically: it must be
// visible.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() {
	return "deadlock:libdbus-1.so.3\nrace:libdbus-1.so.3\n";
}
