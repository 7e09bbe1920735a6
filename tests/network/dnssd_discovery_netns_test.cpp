// Discovery against the real DNS-SD daemon: this program runs in namespace
// B of scripts/netns-avahi.sh (ctest starts it that way) and drives a
// device server of this library in namespace A (discovery_peer_tool),
// across the veth pair between the two avahi-daemons. Without that
// environment every test is skipped and says why.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/net.h"
#include "network/network.h"
#include "network/network_internal.h"
#include "network/dnssd_layer.h"
#include "support/eventually.h"
#include "support/served_pair.h"
#include "zul/kv.h"

using korvane_test::eventually;

namespace {

// Has the library find, connect to and lose servers that a child process in the other namespace
// puts up on command. Peer starts that child and turns each command into an answer code. The
// handlers set by the fixture copy what discovery reports into two lists under one lock, and the
// tests poll those lists, the remote-server manager's flags and the count of mirrored devices
// until a deadline. The lists are not emptied between tests, so each test must use server names of
// its own.
constexpr auto kDiscoveryDeadline = std::chrono::seconds(30);

const char *env(const char *name) {
	const char *v = getenv(name);
	return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The device server in namespace A, driven line by line.
class Peer {
  public:
	// Joins the tool's standard input and output to two pipes. If a pipe cannot be made, pid_ and
	// to_ stay -1 and the destructor has no child to wait for.
	Peer() {
		int in[2], out[2];
		// Close-on-exec keeps the child from holding the write end of its own input pipe; with
		// that copy open it would not see end of input when the parent closes to_.
		if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
			return;
		// The strings are built before the fork, which leaves the child nothing to do but dup2 and
		// execlp.
		const std::string tool = std::string(KORVANE_TEST_TOOLDIR) + "/discovery_peer_tool";
		const std::string bus = std::string("DBUS_SYSTEM_BUS_ADDRESS=") + env("KORVANE_DBUS_A");
		const char *ns = env("KORVANE_NETNS_A");
		pid_ = fork();
		if (pid_ == 0) {
			// The copies dup2 makes on 0 and 1 lack the close-on-exec flag, so of the pipe ends
			// just these two reach the tool.
			dup2(in[0], 0);
			dup2(out[1], 1);
			execlp("ip", "ip", "netns", "exec", ns, "env", bus.c_str(), tool.c_str(), static_cast<char *>(nullptr));
			// _exit skips the exit handlers and buffered output the child has inherited from the
			// parent. Status 127 then fails the check in the destructor.
			_exit(127);
		}
		close(in[0]);
		// With the parent's copy of the write end closed, a peer that dies gives end of file on
		// from_, and command returns -1 at once instead of waiting out its time limit.
		close(out[1]);
		to_ = in[1];
		from_ = out[0];
	}
	~Peer() {
		if (to_ >= 0)
			close(to_);
		if (pid_ > 0) {
			// waitpid with WNOHANG gives 0 while the peer runs and its pid once it has ended,
			// which also reaps it. The blocking waitpid is therefore for a killed peer alone.
			int status = 0;
			// End of input ends the peer; it is killed only when it hangs.
			if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(60))) {
				ADD_FAILURE() << "the peer did not end";
				kill(pid_, SIGKILL);
				waitpid(pid_, &status, 0);
			} else {
				// A sanitizer report in the peer fails it.
				EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer status " << status;
			}
		}
		// Closed after the wait, because a peer writing an answer to a closed pipe would be ended
		// by SIGPIPE and fail the status check.
		if (from_ >= 0)
			close(from_);
	}
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	// Sends one command; its answer code, or -1 when none came.
	int command(const std::string &line) {
		const std::string text = line + "\n";
		if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
			return -1;
		std::string reply;
		const auto end = std::chrono::steady_clock::now() + korvane_test::scaled(std::chrono::seconds(30));
		while (std::chrono::steady_clock::now() < end) {
			pollfd p{from_, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				continue;
			char c;
			// Reading one byte at a time takes nothing after the newline from the pipe. The line
			// "ok 0" gives 0, and a line without the "ok " prefix gives -1.
			if (read(from_, &c, 1) != 1)
				return -1;
			if (c == '\n')
				return reply.rfind("ok ", 0) == 0 ? atoi(reply.c_str() + 3) : -1;
			reply += c;
		}
		return -1;
	}

  private:
	pid_t pid_ = -1;
	int to_ = -1;
	int from_ = -1;
};

// A copy of what a handler was given, so that the tests can look at it after the handler has
// returned. hasAddr tells a null address from an empty one, since both leave addr empty.
struct Report {
	std::string name, stype, addr, host;
	int type = 0, flags = 0, port = 0;
	bool hasAddr = false;
	std::vector<std::pair<std::string, std::string>> txt;
};

std::mutex reportsLock;
std::vector<Report> added;
std::vector<Report> removed;

Report toReport(const KorvaneServer *s, void *txt) {
	Report r;
	r.name = s->name != nullptr ? s->name : "";
	r.stype = s->stype != nullptr ? s->stype : "";
	r.type = s->type;
	r.flags = s->flags;
	r.hasAddr = s->addr != nullptr;
	r.addr = s->addr != nullptr ? s->addr : "";
	r.host = s->host != nullptr ? s->host : "";
	r.port = s->port;
	if (txt != nullptr) {
		for (kvent *e = static_cast<kv *>(txt)->ents; e != nullptr; e = e->next)
			r.txt.emplace_back(e->key, e->value != nullptr ? e->value : "");
	}
	return r;
}

void onAdded(void *, KorvaneServer *server, void *txt) {
	std::lock_guard<std::mutex> hold(reportsLock);
	added.push_back(toReport(server, txt));
}

void onRemoved(void *, KorvaneServer *server) {
	std::lock_guard<std::mutex> hold(reportsLock);
	removed.push_back(toReport(server, nullptr));
}

// Takes the lock itself, so a caller must not hold it: std::mutex is not recursive. The match is
// copied out under the lock, as a later push_back may move the elements.
bool findReport(const std::vector<Report> &list, const std::string &name, int type, Report *out) {
	std::lock_guard<std::mutex> hold(reportsLock);
	for (const Report &r : list) {
		if (r.name == name && r.type == type) {
			if (out != nullptr)
				*out = r;
			return true;
		}
	}
	return false;
}

// Gives 0 for a name without an entry as well, so a check that a flag is clear also passes once
// the entry is gone.
uint32_t entryFlags(const char *name) {
	uint32_t flags = 0;
	return networkControlEntryState(name, &flags, nullptr) == 0 ? flags : 0;
}

class DiscoveryNetns : public ::testing::Test {
  protected:
	static void SetUpTestSuite() { Korvane22Initialize(); }
	static void TearDownTestSuite() { Korvane22Finalize(); }
	void SetUp() override {
		// Peer relies on both variables being set, so the skip has to come before a test body
		// runs. GoogleTest still calls TearDown after a skip, which therefore has to work with no
		// discovery enabled.
		if (env("KORVANE_NETNS_A") == nullptr || env("KORVANE_DBUS_A") == nullptr)
			GTEST_SKIP() << "SKIPPED: needs the namespaces and daemons of scripts/netns-avahi.sh (root)";
		ASSERT_EQ(KorvaneNet_setOnServerAddedHandler(onAdded, nullptr), 0);
		ASSERT_EQ(KorvaneNet_setOnServerRemovedHandler(onRemoved, nullptr), 0);
	}
	void TearDown() override {
		for (int kind = KORVANESERVER_DEVICELISTENER; kind <= KORVANESERVER_SBC; kind++)
			EXPECT_EQ(KorvaneNet_disableServerDiscovery(static_cast<KorvaneServerType>(kind)), 0);
		EXPECT_EQ(KorvaneNet_setOnServerAddedHandler(nullptr, nullptr), 0);
		EXPECT_EQ(KorvaneNet_setOnServerRemovedHandler(nullptr, nullptr), 0);
		// Networking stops once nothing holds it: every entry is gone.
		EXPECT_TRUE(eventually([] { return KorvaneNet_isStarted() == 0; }, std::chrono::seconds(60)));
	}
};

TEST_F(DiscoveryNetns, APublishedServerIsFoundConnectedMirroredAndSeenGone) {
	constexpr int kSerial = 52011;
	constexpr int kPort = 5661;
	Peer peer;
	ASSERT_EQ(peer.command("server lab " + std::to_string(kPort) + " pw 1"), 0);
	ASSERT_EQ(peer.command("device " + std::to_string(kSerial)), 0);

	// The password is known before the server is found; networking must
	// run for it, which the single-board-computer discovery provides.
	ASSERT_EQ(KorvaneNet_enableServerDiscovery(KORVANESERVER_SBC), 0);
	ASSERT_EQ(KorvaneNet_setServerPassword("lab", "pw"), 0);
	// Kind 2 asks for the device-server listener like kind 3.
	ASSERT_EQ(KorvaneNet_enableServerDiscovery(KORVANESERVER_DEVICE), 0);

	Report r;
	ASSERT_TRUE(
	    eventually([&] { return findReport(added, "lab", KORVANESERVER_DEVICEREMOTE, &r); }, kDiscoveryDeadline))
	    << "the published server was never reported";
	EXPECT_EQ(r.stype, "Korvane22 Server");
	EXPECT_EQ(r.flags, 1) << "a server with a password";
	EXPECT_EQ(r.addr, env("KORVANE_NETNS_ADDR_A"));
	EXPECT_EQ(r.port, kPort);
	EXPECT_NE(r.host.find(".local"), std::string::npos) << r.host;
	const std::vector<std::pair<std::string, std::string>> txt = {
	    {"txtvers", "1"}, {"srvname", "lab"}, {"protocolmajor", "2"}, {"protocolpminor", "1"}, {"auth", "y"}};
	EXPECT_EQ(r.txt, txt) << "the TXT record, in its order on the wire";

	// The client connected by itself, with no address given, and logged in.
	ASSERT_TRUE(eventually([] { return (entryFlags("lab") & NETCONTROL_CONNECTED) != 0; }, kDiscoveryDeadline))
	    << "flags 0x" << std::hex << entryFlags("lab");
	EXPECT_NE(entryFlags("lab") & NETCONTROL_MDNS, 0u);
	ASSERT_TRUE(eventually([] { return korvane_test::networkMirrorCount(kSerial) == 1; }, kDiscoveryDeadline))
	    << "the server's device never attached here";

	ASSERT_EQ(peer.command("stop"), 0);
	ASSERT_TRUE(
	    eventually([&] { return findReport(removed, "lab", KORVANESERVER_DEVICEREMOTE, &r); }, kDiscoveryDeadline))
	    << "the stopped server was never reported removed";
	// A removal report carries no address and port 0, and its host is the server's name rather
	// than the .local name seen above.
	EXPECT_FALSE(r.hasAddr);
	EXPECT_EQ(r.port, 0);
	EXPECT_EQ(r.host, "lab");
	EXPECT_TRUE(eventually([] { return korvane_test::networkMirrorCount(kSerial) == 0; }, kDiscoveryDeadline));
	EXPECT_TRUE(eventually([] { return (entryFlags("lab") & NETCONTROL_CONNECTED) == 0; }, kDiscoveryDeadline));
}

TEST_F(DiscoveryNetns, RecordsOfAnotherTxtVersionOrProtocolAreReportedButNotConnected) {
	constexpr int kPort = 5662;
	const std::string port = std::to_string(kPort);
	Peer peer;
	// One real server without a password behind all three records: only
	// the TXT record decides whether a client connects.
	ASSERT_EQ(peer.command("server real " + port + " - 0"), 0);
	// Apart from the names, badtxt differs from goodpub in txtvers alone and badproto in
	// protocolmajor alone, so a refusal can be laid to that one key.
	ASSERT_EQ(
	    peer.command("publish badtxt " + port + " txtvers=2 srvname=badtxt protocolmajor=2 protocolpminor=1 auth=n"),
	    0);
	ASSERT_EQ(peer.command(
	              "publish badproto " + port + " txtvers=1 srvname=badproto protocolmajor=3 protocolpminor=1 auth=n"),
	    0);
	ASSERT_EQ(
	    peer.command("publish goodpub " + port + " txtvers=1 srvname=goodpub protocolmajor=2 protocolpminor=1 auth=n"),
	    0);
	ASSERT_EQ(KorvaneNet_enableServerDiscovery(KORVANESERVER_DEVICEREMOTE), 0);

	for (const char *name : {"badtxt", "badproto", "goodpub"}) {
		Report r;
		ASSERT_TRUE(
		    eventually([&] { return findReport(added, name, KORVANESERVER_DEVICEREMOTE, &r); }, kDiscoveryDeadline))
		    << name << " was never reported";
		EXPECT_EQ(r.flags, 0) << name;
		EXPECT_EQ(r.port, kPort) << name;
	}
	// The connection through goodpub shows that the server behind the port accepts this client, so
	// the two refusals below come from the records.
	ASSERT_TRUE(eventually([] { return (entryFlags("goodpub") & NETCONTROL_CONNECTED) != 0; }, kDiscoveryDeadline));
	for (const char *name : {"badtxt", "badproto"}) {
		ASSERT_TRUE(eventually([&] { return (entryFlags(name) & NETCONTROL_PROTOFAILED) != 0; }, kDiscoveryDeadline))
		    << name << ": flags 0x" << std::hex << entryFlags(name);
		EXPECT_EQ(entryFlags(name) & (NETCONTROL_CONNECTED | NETCONTROL_EVERCONNECTED), 0u) << name;
	}
}

TEST_F(DiscoveryNetns, AWebServerIsOnlyReportedWithoutThePasswordFlag) {
	Peer peer;
	// The peer just publishes the record and starts nothing on port 8080. auth=y gives flag 1 for
	// a device server, as with lab above, but must have no effect on the flags here.
	ASSERT_EQ(peer.command("publishtype _korvane_www._tcp www1 8080 txtvers=1 auth=y"), 0);
	ASSERT_EQ(KorvaneNet_enableServerDiscovery(KORVANESERVER_WWWLISTENER), 0);
	Report r;
	ASSERT_TRUE(eventually([&] { return findReport(added, "www1", KORVANESERVER_WWWREMOTE, &r); }, kDiscoveryDeadline));
	EXPECT_EQ(r.stype, "Korvne22 Web Server");
	EXPECT_EQ(r.flags, 0);
	EXPECT_EQ(r.addr, env("KORVANE_NETNS_ADDR_A"));
	EXPECT_EQ(r.port, 8080);
	const std::vector<std::pair<std::string, std::string>> txt = {{"txtvers", "1"}, {"auth", "y"}};
	EXPECT_EQ(r.txt, txt);
	// Web servers never reach the remote-server manager.
	EXPECT_EQ(networkControlEntryState("www1", nullptr, nullptr), EKORVANE_NOENT);

	ASSERT_EQ(peer.command("unpublish www1"), 0);
	ASSERT_TRUE(
	    eventually([&] { return findReport(removed, "www1", KORVANESERVER_WWWREMOTE, &r); }, kDiscoveryDeadline));
	EXPECT_FALSE(r.hasAddr);
	EXPECT_EQ(r.port, 0);
}

// With a daemon to ask, a missing host runs into the time limit; with no daemon the look-up fails
// with EKORVANE_UNEXPECTED instead, as dnssd_layer_test.cpp checks.
TEST_F(DiscoveryNetns, ALookUpOfAHostNobodyHasEndsAtItsTimeLimit) {
	ASSERT_EQ(KorvaneNet_enableServerDiscovery(KORVANESERVER_SBC), 0);
	zul_sockaddr address;
	kv *txt = nullptr;
	// No answer at all: the look-up's own limit of 10 s ends it.
	EXPECT_EQ(Zeroconf_lookup(nullptr, nullptr, 0, "x", "nobody-here.local.", "_korvane22server._tcp", "local.",
	              AF_INET, &address, &txt),
	    EKORVANE_TIMEOUT);
	EXPECT_EQ(txt, nullptr);
}

} // namespace
