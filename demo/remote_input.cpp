// Opens digital input 0 of board 2002 on a device server through the C++
// binding and prints every change of its state, until it is stopped. The
// README's "Serving scripted devices to another process" runs it against
// the tests' device-server tool.
//
//   korvane22-remote-input PORT PASSWORD
#include <korvane22/korvane22.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace korvane22;

int main(int argc, char **argv) {
	if (argc != 3) {
		std::fprintf(stderr, "usage: %s PORT PASSWORD\n", argv[0]);
		return 2;
	}
	// The channel stays open while the object lives.
	std::shared_ptr<DigitalInput> input;
	try {
		Net::addServer("bench", "127.0.0.1", std::atoi(argv[1]), argv[2]);
		input = DigitalInput::create();
		input->setDeviceSerialNumber(2002);
		input->setChannel(0);
		input->setIsRemote(true);
		input->stateChange.addHandler([](DigitalInput &, const bool &state) {
			std::printf("digital input 0: state %d\n", state ? 1 : 0);
			std::fflush(stdout);
		});
		input->open(5000);
		std::printf("attached: %s %lld, digital input %lld\n", input->getDeviceName().c_str(),
		    static_cast<long long>(input->getDeviceSerialNumber()), static_cast<long long>(input->getChannel()));
		std::fflush(stdout);
	} catch (const KorvaneError &e) {
		std::fprintf(stderr, "korvane22-remote-input: %s\n", e.description().c_str());
		return 1;
	}
	for (;;)
		std::this_thread::sleep_for(std::chrono::seconds(1));
}
