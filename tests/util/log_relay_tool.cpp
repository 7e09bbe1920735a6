// Helper program for the log relay tests, run as a second process.
//
//   log_relay_tool send PORT
//     logs a fixed set of records through the relay to 127.0.0.1:PORT and
//     prints each record's result code on standard output, one per line.
//   log_relay_tool recv PORT LOGFILE
//     logs into LOGFILE, receives relayed records on 127.0.0.1:PORT, prints
//     "ready" once receiving, and stops when standard input ends.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "korvane22/log.h"
#include "util/log_internal.h"
#include "zul/zul_base.h"

namespace {

int sendRecords(int port) {
	std::string dest = std::string(KORVANE_LOG_NETWORK_DESTINATION) + ":" + std::to_string(port);
	int rc = KorvaneLog_enable(KORVANE_LOG_VERBOSE, dest.c_str());
	printf("%d\n", rc);
	if (rc != 0)
		return 1;
	std::string cut(600, 'c');
	int results[] = {
	    KorvaneLog_loge("/some/dir/tool.cpp", 12, "sender", "toolsrc", KORVANE_LOG_INFO, "hello %d", 1),
	    KorvaneLog_logs(KORVANE_LOG_WARNING, "no site"),
	    KorvaneLog_loges(
	        (Korvane_LogLevel)(KORVANE_LOG_ERROR | KORVANE_LOG_TOSTDERR_FLAG), "toolsrc", "flagged record"),
	    KorvaneLog_logs(KORVANE_LOG_INFO, cut.c_str()),
	    KorvaneLog_loges(KORVANE_LOG_DEBUG, "toolsrc", "last"),
	};
	for (int r : results)
		printf("%d\n", r);
	fflush(stdout);
	return 0;
}

int receiveRecords(int port, const char *logfile) {
	if (KorvaneLog_enable(KORVANE_LOG_INFO, logfile) != 0)
		return 1;
	if (KorvaneLog_enableNetwork(nullptr, port) != 0)
		return 2;
	printf("ready\n");
	fflush(stdout);
	char buf[64];
	while (read(0, buf, sizeof buf) > 0) {
	}
	KorvaneLog_disableNetwork();
	return 0;
}

} // namespace

int main(int argc, char **argv) {
	if (argc < 3)
		return 64;
	if (zul_global_iop_id_lock == nullptr)
		zul_init();
	KorvaneLogInit();
	std::string mode = argv[1];
	int port = atoi(argv[2]);
	int rc = 64;
	if (mode == "send")
		rc = sendRecords(port);
	else if (mode == "recv" && argc >= 4)
		rc = receiveRecords(port, argv[3]);
	KorvaneLogFini();
	return rc;
}
