// The device-server side of the discovery tests, run in a network
// namespace of its own (see scripts/netns-avahi.sh). Reads one command a
// line from standard input and answers each with one line "ok CODE":
//
//   server NAME PORT PASSWORD PUBLISH   start a device server (PASSWORD "-":
//                                       none; PUBLISH 1: by DNS-SD)
//   stop                                stop that server
//   device SERIAL                       attach a local device
//   publish NAME PORT [KEY=VALUE...]    publish a device-server record
//   publishtype TYPE NAME PORT [KEY=VALUE...]  the same of another type
//   unpublish NAME                      withdraw it
//
// End of input stops everything and ends the program.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/devicereg.h"
#include "core/korvane.h"
#include "korvane22/devices.h"
#include "korvane22/enums.h"
#include "korvane22/net.h"
#include "support/fake_device.h"
#include "zul/kv.h"
#include "zul/zul_base.h"

int main() {
	if (zul_global_iop_id_lock == nullptr)
		zul_init();
	Korvane22Initialize();
	KorvaneServer *server = nullptr;
	std::vector<std::unique_ptr<korvane_test::FakeDevice>> devices;
	std::map<std::string, KorvaneMDNSPublication *> publications;
	std::string line;
	while (std::getline(std::cin, line)) {
		std::istringstream in(line);
		std::string command;
		in >> command;
		int res = EKORVANE_INVALIDARG;
		if (command == "server") {
			std::string name, password;
			int port = 0, publish = 0;
			in >> name >> port >> password >> publish;
			res = KorvaneNet_startServer(publish != 0 ? KORVANENET_FLAG_PUBLISH : 0, AF_INET, name.c_str(), nullptr,
			    port, password == "-" ? "" : password.c_str(), &server);
		} else if (command == "stop") {
			res = server != nullptr ? KorvaneNet_stopServer(&server) : EKORVANE_NOENT;
		} else if (command == "device") {
			int serial = 0;
			in >> serial;
			const uint32_t uid = korvane_test::findRowWithChannel(KORVCONN_USB, KORVCHCLASS_DIGITALOUTPUT);
			auto dev = std::make_unique<korvane_test::FakeDevice>(uid, serial);
			// Announced as the USB device it stands for, so that clients
			// mirror it from its USB definition row.
			KorvaneLockDevices();
			dev->device()->connType = KORVCONN_USB;
			KorvaneUnlockDevices();
			res = dev->attach();
			devices.push_back(std::move(dev));
		} else if (command == "publish" || command == "publishtype") {
			std::string type = "_korvane22server._tcp", name, entry;
			int port = 0;
			if (command == "publishtype")
				in >> type;
			in >> name >> port;
			kv *txt = nullptr;
			(void)newkv(&txt);
			while (in >> entry) {
				const size_t eq = entry.find('=');
				(void)kvadd(txt, nullptr, entry.substr(0, eq).c_str(),
				    eq == std::string::npos ? "" : entry.substr(eq + 1).c_str());
			}
			KorvaneMDNSPublication *publication = nullptr;
			res = KorvaneNet_publishmdns(&publication, name.c_str(), nullptr, type.c_str(), port, txt);
			kvfree(&txt);
			if (res == EKORVANE_OK)
				publications[name] = publication;
		} else if (command == "unpublish") {
			std::string name;
			in >> name;
			auto it = publications.find(name);
			res = it != publications.end() ? KorvaneNet_unpublishmdns(&it->second) : EKORVANE_NOENT;
			if (it != publications.end())
				publications.erase(it);
		}
		std::cout << "ok " << res << std::endl;
	}
	for (auto &p : publications)
		(void)KorvaneNet_unpublishmdns(&p.second);
	if (server != nullptr)
		(void)KorvaneNet_stopServer(&server);
	for (auto &dev : devices)
		dev->detach();
	devices.clear();
	Korvane22Finalize();
	return 0;
}
