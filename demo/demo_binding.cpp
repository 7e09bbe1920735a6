/*
 * korvane22 demo through the C++ binding: what demo.c does, with objects,
 * events and exceptions instead of handles, callbacks and return codes.
 *
 * The program loads the demo dictionary into a dictionary device (a
 * virtual device of the library), serves it with the library's device
 * server on 127.0.0.1, and connects to that server twice as a client
 * (Net::addServer). A Manager reports the dictionary channels the two
 * connections mirror; the demo keeps two of them, a and b, and opens them:
 * their attach events arrive. Client a lists the keys and reads one, client
 * b changes it, and client a hears of the change. Then the server
 * withdraws its dictionary and stops, and both clients see their channels
 * detach. Last, a digital output's setter shows its completion form.
 *
 * The binding's part here is the handle objects, their attach and detach
 * events, the Manager and its typed objects (the reported channels are
 * Dictionary objects: scan, get, set and the update event are theirs), Net,
 * Log, KorvaneError and an output's completion form. Serving (the
 * dictionary device and the device server) is not part of the binding and
 * stays with the C functions.
 *
 *   korvane22-demo-binding [--port N] [--log FILE]
 *
 * Exit code 0 when every step was seen, 2 for bad options, 1 otherwise.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvane22.h"
#include "korvane22/korvane22.hpp"

namespace {

using namespace korvane22;

constexpr int kSerial = 1022;
constexpr const char *kLabel = "korvane22 demo";
constexpr const char *kServerName = "korvane22-demo";
constexpr const char *kKey = "greeting";
constexpr const char *kNewValue = "hello from client b";
constexpr auto kWait = std::chrono::seconds(8);

void say(const std::string &who, const std::string &what) {
	std::printf("%s: %s\n", who.c_str(), what.c_str());
	std::fflush(stdout);
}

// Events land here from the library's threads; the main thread waits.
struct Shared {
	std::mutex mu;
	std::condition_variable cv;
	std::vector<std::shared_ptr<Korvane>> reported; // remote dictionary channels
	int attaches[2] = {0, 0};
	int detaches[2] = {0, 0};
	int updates = 0;
	std::string updated;

	template <class Pred>
	bool waitFor(Pred pred) {
		std::unique_lock<std::mutex> hold(mu);
		return cv.wait_for(hold, kWait, pred);
	}
	template <class F>
	void change(F f) {
		{
			std::lock_guard<std::mutex> hold(mu);
			f();
		}
		cv.notify_all();
	}
};

Shared shared;

// The dictionary file sits next to this source file.
std::string dictionaryPath() {
	const std::string src = __FILE__;
	const auto slash = src.rfind('/');
	return slash == std::string::npos ? "demo.dict" : src.substr(0, slash) + "/demo.dict";
}

std::string describe(int code) {
	const char *text = nullptr;
	return Korvane_getErrorDescription(static_cast<KorvaneReturnCode>(code), &text) == EKORVANE_OK && text ? text : "?";
}

// The keys of a scan, on one line.
std::string listKeys(const Dictionary &channel) {
	std::string out;
	for (const std::string &key : channel.scan())
		out += (out.empty() ? "" : " ") + key;
	return out;
}

// Lets go of the kept objects when run() ends, before the library shuts
// down.
struct ForgetReported {
	~ForgetReported() {
		std::lock_guard<std::mutex> hold(shared.mu);
		shared.reported.clear();
	}
};

int run(int port) {
	ForgetReported forget;
	// The server (C functions: serving is not part of the binding).
	int res = KorvaneDictionary_addDictionary(kSerial, kLabel);
	if (res == EKORVANE_OK)
		res = KorvaneDictionary_loadDictionary(kSerial, dictionaryPath().c_str());
	if (res != EKORVANE_OK) {
		std::fprintf(stderr, "korvane22-demo-binding: cannot load the dictionary: %s\n", describe(res).c_str());
		return 1;
	}
	say("server", "dictionary " + std::to_string(kSerial) + " \"" + kLabel + "\" loaded");
	::KorvaneServer *server = nullptr;
	res = KorvaneNet_startServer(0, AF_INET, kServerName, "127.0.0.1", port, nullptr, &server);
	if (res != EKORVANE_OK) {
		std::fprintf(stderr, "korvane22-demo-binding: cannot serve on 127.0.0.1:%d: %s\n", port, describe(res).c_str());
		return 2;
	}
	say("server", "serving on 127.0.0.1:" + std::to_string(port) + " as \"" + kServerName + "\"");

	// The clients, through the binding.
	Net::addServer("demo-a", "127.0.0.1", port);
	Net::addServer("demo-b", "127.0.0.1", port);
	say("client", "server added twice, as \"demo-a\" and \"demo-b\" (two connections)");

	auto manager = Manager::create();
	manager->attach.addHandler([](Manager &, const std::shared_ptr<Korvane> &channel) {
		// Kept: the object holds its own reference to the channel.
		if (channel->getChannelClass() == ChannelClass::dictionary && channel->getIsRemote())
			shared.change([&] { shared.reported.push_back(channel); });
	});
	manager->open();
	if (!shared.waitFor([] { return shared.reported.size() >= 2; })) {
		std::fprintf(stderr, "korvane22-demo-binding: the manager reported no two remote dictionary channels\n");
		return 1;
	}
	std::shared_ptr<Korvane> clients[2];
	{
		std::lock_guard<std::mutex> hold(shared.mu);
		clients[0] = shared.reported[0];
		clients[1] = shared.reported[1];
	}
	manager->close();
	say("manager", "reported the served dictionary channel on both connections");

	const char *names[2] = {"client a", "client b"};
	for (int i = 0; i < 2; i++) {
		clients[i]->attach.addHandler([i](Korvane &) { shared.change([&] { shared.attaches[i]++; }); });
		clients[i]->detach.addHandler([i](Korvane &) { shared.change([&] { shared.detaches[i]++; }); });
		// Opening a reported object installs its handlers: its events
		// arrive from now on.
		clients[i]->open(8000);
		if (!shared.waitFor([i] { return shared.attaches[i] == 1; })) {
			std::fprintf(stderr, "korvane22-demo-binding: %s: no attach event\n", names[i]);
			return 1;
		}
		say(names[i], "attach event: dictionary " + std::to_string(clients[i]->getDeviceSerialNumber()) + " \"" +
		                  clients[i]->getDeviceLabel() + "\" from server \"" + clients[i]->getServerName() +
		                  "\" (remote)");
	}
	auto a = std::dynamic_pointer_cast<Dictionary>(clients[0]);
	auto b = std::dynamic_pointer_cast<Dictionary>(clients[1]);
	if (a == nullptr || b == nullptr) {
		std::fprintf(stderr, "korvane22-demo-binding: the reported channels are not Dictionary objects\n");
		return 1;
	}
	const Handler onUpdate = a->onUpdate.addHandler([](Dictionary &, const Dictionary::UpdateData &update) {
		shared.change([&] {
			shared.updated = update.key + " = " + update.value;
			shared.updates++;
		});
	});

	say("client a", "keys: " + listKeys(*a));
	say("client a", std::string(kKey) + " = " + a->get(kKey).value_or("(none)"));
	b->set(kKey, kNewValue);
	say("client b", std::string("set ") + kKey + " = " + kNewValue);
	if (!shared.waitFor([] { return shared.updates >= 1; })) {
		std::fprintf(stderr, "korvane22-demo-binding: client a: no update event\n");
		return 1;
	}
	{
		std::lock_guard<std::mutex> hold(shared.mu);
		say("client a", "update event: " + shared.updated);
	}
	a->onUpdate.removeHandler(onUpdate);

	say("server", "stopping: the dictionary is withdrawn, then the listener closes");
	(void)KorvaneDictionary_removeDictionary(kSerial);
	(void)KorvaneNet_stopServer(&server);
	for (int i = 0; i < 2; i++) {
		if (!shared.waitFor([i] { return shared.detaches[i] == 1; })) {
			std::fprintf(stderr, "korvane22-demo-binding: %s: no detach event\n", names[i]);
			return 1;
		}
		say(names[i], "detach event");
	}
	say("server", "stopped");
	Net::removeServer("demo-a");
	Net::removeServer("demo-b");
	return 0;
}

} // namespace

// The completion form of an output's setter: it returns at once, and the
// handler gets the result (here at once, inside the call: the demo has no
// digital output board, so the channel is not attached).
void showCompletion() {
	auto output = DigitalOutput::create();
	output->setState(true, [](ErrorCode code) {
		say("output",
		    "setState completion: " +
		        (code == ErrorCode::success ? std::string("done") : "refused, code " + std::to_string(rawValue(code))));
	});
}

int main(int argc, char **argv) {
	int port = 5662;
	const char *logFile = nullptr;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
			char *end = nullptr;
			const long v = std::strtol(argv[++i], &end, 10);
			if (*end != '\0' || v < 1 || v > 65535) {
				std::fprintf(stderr, "korvane22-demo-binding: not a port number (1-65535): '%s'\n", argv[i]);
				return 2;
			}
			port = static_cast<int>(v);
		} else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) {
			logFile = argv[++i];
		} else {
			std::fprintf(stderr, "usage: korvane22-demo-binding [--port N] [--log FILE]\n");
			return 2;
		}
	}
	int res = 1;
	try {
		if (logFile != nullptr)
			Log::enable(LogLevel::info, std::string(logFile));
		say("demo", "a device server and two of its clients through the C++ binding (korvane22 library: " +
		                Korvane::getLibraryVersion() + ")");
		res = run(port);
		if (res == 0)
			showCompletion();
	} catch (const KorvaneError &e) {
		std::fprintf(stderr, "korvane22-demo-binding: %s (code %u)\n", e.what(), rawValue(e.errorCode()));
		res = 1;
	}
	if (res == 0)
		say("demo", "done");
	// The objects are gone by now; the library shuts down last.
	(void)KorvaneLog_disable();
	(void)Korvane_finalize(0);
	return res;
}
