// Helper program for the tests that need a device server in a second
// process.
//
//   device_server_tool PORT PASSWORD [SERIAL]
//     starts a device server on 127.0.0.1:PORT with the password; with a
//     serial number it first attaches a fake USB device with a digital
//     output of that serial number (opened through the virtual transport).
//     Prints "ready" once serving and serves until the process is killed.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "core/devicereg.h"
#include "core/korvane.h"
#include "korvane22/enums.h"
#include "korvane22/library.h"
#include "korvane22/net.h"
#include "support/fake_device.h"
#include "transport/transport.h"

int main(int argc, char **argv) {
	if (argc < 3) {
		fprintf(stderr, "usage: %s PORT PASSWORD [SERIAL]\n", argv[0]);
		return 2;
	}
	Korvane22Initialize();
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
	KorvaneServer *server = nullptr;
	const int res = KorvaneNet_startServer(0, AF_INET, "far", "127.0.0.1", atoi(argv[1]), argv[2], &server);
	if (res != 0) {
		fprintf(stderr, "server start failed: %d\n", res);
		return 1;
	}
	printf("ready\n");
	fflush(stdout);
	for (;;)
		pause();
}
