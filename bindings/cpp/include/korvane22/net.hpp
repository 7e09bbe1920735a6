// Net: the C library's network client functions as static members, and
// the two process-wide events of server discovery.
//
// serverAdded() and serverRemoved() are made on first use, once per process
// (thread-safe), and install their C handler then; they are never destroyed,
// since discovery threads may report until the process ends. Reports before
// the first use are not seen. The events are raised on the discovery
// thread. A report of a lost server carries no address: its address is the
// empty text. The kv pointer of serverAdded is the C library's record of the
// server's published entries, valid only while the handlers run. A report
// with a null record is dropped.
#ifndef KORVANE22_NET_HPP
#define KORVANE22_NET_HPP

#include <cstdint>
#include <string>

#include "korvane22/enums.hpp"
#include "korvane22/event.hpp"
#include "korvane22/export.hpp"
#include "korvane22/net.h"
#include "korvane22/records.hpp"

namespace korvane22 {

class KORVANE22PP_API NetBase {
  public:
	// The bit of KorvaneServer::flags set for a server that needs a password.
	static constexpr int64_t authRequired = 1;

	// The payload of serverAdded.
	struct ServerAdded {
		KorvaneServer server;
		void *kv = nullptr;
	};

	static StaticEvent<ServerAdded> &serverAdded();
	static StaticEvent<KorvaneServer> &serverRemoved();

	static void addServer(const std::string &serverName, const std::string &address, int64_t port,
	    const std::string &password = std::string(), int64_t flags = 0);
	static void removeServer(const std::string &serverName);
	static void enableServer(const std::string &serverName);
	static void disableServer(const std::string &serverName, int64_t flags = 0);
	static void enableServerDiscovery(ServerType serverType = ServerType::deviceRemote);
	static void disableServerDiscovery(ServerType serverType = ServerType::deviceRemote);
	static void setServerPassword(const std::string &serverName, const std::string &password);

  private:
	static void nativeServerAddedHandler(void *context, ::KorvaneServer *server, void *kv) noexcept;
	static void nativeServerRemovedHandler(void *context, ::KorvaneServer *server) noexcept;
};

class KORVANE22PP_API Net : public NetBase {};

} // namespace korvane22

#endif // KORVANE22_NET_HPP
