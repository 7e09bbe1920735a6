// ThreadSanitizer suppressions of the programs that talk to the real
// DNS-SD daemon. Only reports whose locks are taken inside the system's
// D-Bus library are silenced:
//
// - deadlock: libdbus takes a connection's lock and its own global locks
//   in both orders on one thread (opening a bus connection, and closing
//   it with dbus_connection_close); both acquisitions are libdbus's own
//   code, reached from the Avahi client library.
// The sanitizer runtime looks the function up dynamically: it must be
// visible.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions() {
	return "deadlock:libdbus-1.so.3\n";
}
