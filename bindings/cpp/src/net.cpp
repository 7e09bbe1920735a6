// NetBase: the network client functions and the discovery events.
#include "korvane22/net.hpp"

#include <exception>

#include "context.h"
#include "korvane22/error.hpp"

namespace korvane22 {

StaticEvent<NetBase::ServerAdded> &NetBase::serverAdded() {
	// Allocated once, on the first call, and never deleted, so a native handler that fires during
	// static destruction at exit still finds a live event. The lambda passes a null context
	// because the native handler reaches the event through this accessor, not through an object.
	static auto *event = new StaticEvent<ServerAdded>(
	    [] { (void)KorvaneNet_setOnServerAddedHandler(&NetBase::nativeServerAddedHandler, nullptr); });
	return *event;
}

StaticEvent<KorvaneServer> &NetBase::serverRemoved() {
	static auto *event = new StaticEvent<KorvaneServer>(
	    [] { (void)KorvaneNet_setOnServerRemovedHandler(&NetBase::nativeServerRemovedHandler, nullptr); });
	return *event;
}

// Called from C, so no exception may leave it: with noexcept, one that escaped would end the
// process through std::terminate. Both catch clauses log it instead.
void NetBase::nativeServerAddedHandler(void *, ::KorvaneServer *server, void *kv) noexcept {
	if (server == nullptr)
		return;
	try {
		// The wrapper is built from the C struct inside the try, so a failure while converting is
		// logged like one from a handler. kv is passed on as the raw pointer.
		const ServerAdded data{KorvaneServer(*server), kv};
		serverAdded().raise(data);
	} catch (const std::exception &e) {
		detail::logHandlerFailure("serverAdded", e.what());
	} catch (...) {
		detail::logHandlerFailure("serverAdded", nullptr);
	}
}

void NetBase::nativeServerRemovedHandler(void *, ::KorvaneServer *server) noexcept {
	if (server == nullptr)
		return;
	try {
		serverRemoved().raise(KorvaneServer(*server));
	} catch (const std::exception &e) {
		detail::logHandlerFailure("serverRemoved", e.what());
	} catch (...) {
		// An exception not derived from std::exception has no what(), hence the null message.
		detail::logHandlerFailure("serverRemoved", nullptr);
	}
}

void NetBase::addServer(const std::string &serverName, const std::string &address, int64_t port,
    const std::string &password, int64_t flags) {
	const int32_t cPort = detail::narrowInt32(port, "port");
	// Narrowed as signed, then cast to the unsigned C parameter: -1 arrives as 4294967295.
	const int32_t cFlags = detail::narrowInt32(flags, "flags");
	detail::check(KorvaneNet_addServer(
	    serverName.c_str(), address.c_str(), cPort, password.c_str(), static_cast<uint32_t>(cFlags)));
}

void NetBase::removeServer(const std::string &serverName) {
	detail::check(KorvaneNet_removeServer(serverName.c_str()));
}

void NetBase::enableServer(const std::string &serverName) {
	detail::check(KorvaneNet_enableServer(serverName.c_str()));
}

void NetBase::disableServer(const std::string &serverName, int64_t flags) {
	const int32_t cFlags = detail::narrowInt32(flags, "flags");
	detail::check(KorvaneNet_disableServer(serverName.c_str(), static_cast<uint32_t>(cFlags)));
}

void NetBase::enableServerDiscovery(ServerType serverType) {
	// The enum crosses by number, so ServerType's values must match those of KorvaneServerType.
	detail::check(KorvaneNet_enableServerDiscovery(static_cast<KorvaneServerType>(rawValue(serverType))));
}

void NetBase::disableServerDiscovery(ServerType serverType) {
	detail::check(KorvaneNet_disableServerDiscovery(static_cast<KorvaneServerType>(rawValue(serverType))));
}

void NetBase::setServerPassword(const std::string &serverName, const std::string &password) {
	detail::check(KorvaneNet_setServerPassword(serverName.c_str(), password.c_str()));
}

} // namespace korvane22
