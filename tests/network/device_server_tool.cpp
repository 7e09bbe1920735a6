// Helper program for the tests that need a device server in a second
// process.
//
//   device_server_tool PORT PASSWORD [SERIAL]
//     starts a device server on 127.0.0.1:PORT with the password; with a
//     serial number it first attaches a fake USB device with a digital
//     output of that serial number (opened through the virtual transport).
//     Prints "ready" once serving and serves until the process is killed.
//
//   device_server_tool PORT PASSWORD --script FILE
//     installs the scripted platform layer, runs the script's lines (below)
//     so that its devices are attached through the scan, starts the server,
//     prints "ready", then runs the lines it reads from its standard input
//     (printing "ok" or "error: ..." for each) until the input ends, and
//     serves until it is killed.
//
// Script lines, one command each; "#" starts a comment:
//   device row=UID serial=N [version=V] [label=TEXT] [vendor=ID]
//          [product=ID] [interface=N] [spi=1] [inlen=N] [outlen=N]
//          [timeout=MS] [stringK=TEXT]
//       plugs a scripted device: the row's identity (or the vendor,
//       product and interface given) picks its row of the device table.
//   report serial=N bytes=HEX     queues an input report (hex digits)
//   unplug serial=N               removes the device (the scan detaches it)
//   plug serial=N                 plugs the device of that serial again
//   hub serial=N [row=UID]        plugs a simulated smart hub (the USB hub
//                                 row by default; see support/hub_simulator.h)
//   port serial=HUB port=P row=UID [version=V]
//                                 puts a hub-port device model on a port of
//                                 the hub (the scan attaches it)
//   empty serial=HUB port=P       takes the port's device away
//   packet serial=HUB port=P bytes=HEX
//                                 sends a device's packet (from its header
//                                 byte) from the port to the library
//   sent serial=HUB port=P        answers "ok" and the packets the port's
//                                 device received so far, each in hex
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "core/devicereg.h"
#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "support/fake_device.h"
#include "support/hub_simulator.h"
#include "support/scripted_platform.h"
#include "transport/transport.h"

namespace {

using korvane_test::ScriptedDeviceSpec;
using korvane_test::ScriptedId;
using korvane_test::ScriptedPlatform;

struct Script {
	ScriptedPlatform *platform = nullptr;
	std::map<int, ScriptedDeviceSpec> specs;                         // by serial number
	std::map<int, ScriptedId> ids;                                   // the device plugged now
	std::map<int, std::unique_ptr<korvane_test::HubSimulator>> hubs; // by serial number
};

bool toInt(const std::string &text, long *value) {
	if (text.empty())
		return false;
	char *end = nullptr;
	*value = strtol(text.c_str(), &end, 0);
	return end != nullptr && *end == '\0';
}

bool hexBytes(const std::string &text, std::vector<uint8_t> *out) {
	if (text.size() % 2 != 0)
		return false;
	for (size_t i = 0; i < text.size(); i += 2) {
		char pair[3] = {text[i], text[i + 1], '\0'};
		char *end = nullptr;
		const long v = strtol(pair, &end, 16);
		if (end != pair + 2)
			return false;
		out->push_back(static_cast<uint8_t>(v));
	}
	return true;
}

std::string toHex(const std::vector<uint8_t> &bytes) {
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (uint8_t b : bytes) {
		out += digits[b >> 4];
		out += digits[b & 0x0F];
	}
	return out;
}

// Runs one line; an empty answer is success, otherwise the error text.
// A command that answers more on success puts it in *more.
std::string runLine(Script &s, const std::string &raw, std::string *more = nullptr) {
	std::string line = raw.substr(0, raw.find('#'));
	std::istringstream in(line);
	std::string command;
	if (!(in >> command))
		return "";
	std::map<std::string, std::string> args;
	for (std::string word; in >> word;) {
		const size_t eq = word.find('=');
		if (eq == std::string::npos || eq == 0)
			return "expected key=value, got \"" + word + "\"";
		args[word.substr(0, eq)] = word.substr(eq + 1);
	}
	long serial = 0;
	if (!toInt(args["serial"], &serial))
		return "a serial=N is needed";
	const int sn = static_cast<int>(serial);

	if (command == "device") {
		long row = 0;
		if (!toInt(args["row"], &row) || korvane_test::findRowByUid(static_cast<uint32_t>(row)) == nullptr)
			return "a row=UID of the device table is needed";
		ScriptedDeviceSpec spec = ScriptedDeviceSpec::fromRow(static_cast<uint32_t>(row), sn);
		for (const auto &[key, value] : args) {
			long v = 0;
			const bool numeric = toInt(value, &v);
			if (key == "row" || key == "serial")
				continue;
			if (key == "label")
				spec.label = value;
			else if (key.rfind("string", 0) == 0 && toInt(key.substr(6), &v))
				spec.strings[static_cast<int>(v)] = value;
			else if (!numeric)
				return "not a number: " + key + "=" + value;
			else if (key == "version")
				spec.version = static_cast<int>(v);
			else if (key == "vendor")
				spec.vendorId = static_cast<int>(v);
			else if (key == "product")
				spec.productId = static_cast<int>(v);
			else if (key == "interface")
				spec.interfaceNum = static_cast<int>(v);
			else if (key == "spi")
				spec.type = v != 0 ? KORVCONN_SPI : KORVCONN_USB;
			else if (key == "inlen")
				spec.inputReportLength = static_cast<uint16_t>(v);
			else if (key == "outlen")
				spec.outputReportLength = static_cast<uint16_t>(v);
			else if (key == "timeout")
				spec.readTimeoutMs = static_cast<uint32_t>(v);
			else
				return "unknown key " + key;
		}
		if (s.ids.count(sn) != 0)
			return "a device with this serial number is plugged already";
		s.specs[sn] = spec;
		s.ids[sn] = s.platform->plug(spec);
		return "";
	}
	if (command == "hub") {
		long row = korvane_test::HubSimulator::kUsbHubUid;
		if (args.count("row") != 0 && !toInt(args["row"], &row))
			return "not a number: row=" + args["row"];
		if (s.hubs.count(sn) != 0 || s.ids.count(sn) != 0)
			return "a device with this serial number is plugged already";
		try {
			s.hubs[sn] = std::make_unique<korvane_test::HubSimulator>(*s.platform, sn, static_cast<uint32_t>(row));
		} catch (const std::exception &e) {
			return e.what();
		}
		return "";
	}
	if (command == "port" || command == "empty" || command == "packet" || command == "sent") {
		if (s.hubs.count(sn) == 0)
			return "no hub of this serial number";
		long port = 0, row = 0, version = -1;
		if (!toInt(args["port"], &port) || port < 0 || port >= s.hubs[sn]->portCount())
			return "a port=P of the hub is needed";
		if (command == "empty") {
			s.hubs[sn]->emptyPort(static_cast<int>(port));
			return "";
		}
		if (command == "packet") {
			std::vector<uint8_t> bytes;
			if (!hexBytes(args["bytes"], &bytes) || bytes.empty())
				return "bytes=HEX is needed";
			s.hubs[sn]->pushPacket(static_cast<int>(port), bytes);
			return "";
		}
		if (command == "sent") {
			std::string list;
			for (const auto &p : s.hubs[sn]->sentToPort(static_cast<int>(port)))
				list += " " + toHex(p.bytes);
			if (more != nullptr)
				*more = list;
			return "";
		}
		if (!toInt(args["row"], &row))
			return "a row=UID is needed";
		if (args.count("version") != 0 && !toInt(args["version"], &version))
			return "not a number: version=" + args["version"];
		try {
			s.hubs[sn]->plugDevice(static_cast<int>(port), static_cast<uint32_t>(row), static_cast<int>(version));
		} catch (const std::exception &e) {
			return e.what();
		}
		return "";
	}
	if (command == "plug") {
		if (s.specs.count(sn) == 0)
			return "no device of this serial number in the script";
		if (s.ids.count(sn) != 0)
			return "plugged already";
		s.ids[sn] = s.platform->plug(s.specs[sn]);
		return "";
	}
	if (s.ids.count(sn) == 0)
		return "no device of this serial number is plugged";
	if (command == "unplug") {
		s.platform->unplug(s.ids[sn]);
		s.ids.erase(sn);
		return "";
	}
	if (command == "report") {
		std::vector<uint8_t> bytes;
		if (!hexBytes(args["bytes"], &bytes))
			return "bytes=HEX is needed";
		s.platform->pushReport(s.ids[sn], bytes);
		return "";
	}
	return "unknown command " + command;
}

int startServer(const char *port, const char *password) {
	KorvaneServer *server = nullptr;
	const int res = KorvaneNet_startServer(0, AF_INET, "far", "127.0.0.1", atoi(port), password, &server);
	if (res != 0) {
		fprintf(stderr, "server start failed: %d\n", res);
		return 1;
	}
	printf("ready\n");
	fflush(stdout);
	return 0;
}

int runScript(const char *port, const char *password, const char *file) {
	std::ifstream in(file);
	if (!in) {
		fprintf(stderr, "cannot read %s\n", file);
		return 2;
	}
	auto platform = std::make_unique<ScriptedPlatform>();
	Script script;
	script.platform = platform.get();
	int number = 0;
	for (std::string line; std::getline(in, line);) {
		number++;
		const std::string error = runLine(script, line);
		if (!error.empty()) {
			fprintf(stderr, "%s:%d: %s\n", file, number, error.c_str());
			return 2;
		}
	}
	if (startServer(port, password) != 0)
		return 1;
	for (std::string line; std::getline(std::cin, line);) {
		std::string more;
		const std::string error = runLine(script, line, &more);
		printf("%s\n", error.empty() ? ("ok" + more).c_str() : ("error: " + error).c_str());
		fflush(stdout);
	}
	for (;;)
		pause();
}

} // namespace

int main(int argc, char **argv) {
	const bool scripted = argc > 3 && strcmp(argv[3], "--script") == 0;
	if (argc < 3 || (scripted && argc != 5) || (!scripted && argc > 4)) {
		fprintf(stderr, "usage: %s PORT PASSWORD [SERIAL | --script FILE]\n", argv[0]);
		return 2;
	}
	Korvane22Initialize();
	if (scripted)
		return runScript(argv[1], argv[2], argv[4]);
	std::unique_ptr<korvane_test::FakeDevice> dev;
	if (argc > 3) {
		(void)setTransportOpsForTest(KORVCONN_USB, transportOps(KORVCONN_VIRTUAL));
		const uint32_t uid = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT);
		dev = std::make_unique<korvane_test::FakeDevice>(uid, atoi(argv[3]));
		KorvaneLockDevices();
		dev->device()->connType = KORVCONN_USB;
		KorvaneUnlockDevices();
		if (dev->attach() != 0) {
			fprintf(stderr, "attach failed\n");
			return 1;
		}
	}
	if (startServer(argv[1], argv[2]) != 0)
		return 1;
	for (;;)
		pause();
}
