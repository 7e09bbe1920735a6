// The binding's demo program, run as a person runs it: it serves its
// dictionary on 127.0.0.1, opens it through the binding as two clients,
// prints its trace and exits 0.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "network/netpeer.h"

namespace {

// The child's output is collected to its end before the exit status is looked at, and the whole
// text goes into each later failure message. The expected lines need not be adjacent: other output
// between them is accepted, only their order counts.
TEST(BindingDemo, RunsToItsEndWithTheWholeExchange) {
	const int port = korvane_test::freePort();
	ASSERT_GT(port, 0);
	// popen hands back only standard output, so standard error is merged into it.
	const std::string command = std::string(KORVANE_DEMO_BINDING) + " --port " + std::to_string(port) + " 2>&1";
	FILE *p = popen(command.c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::string out;
	char buf[512];
	size_t n;
	// Reading until fread returns 0 drains the pipe, so the child cannot block on a full one while
	// pclose waits for it.
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	const int status = pclose(p);
	// The exit code means something only for a child that ended by itself, not by a signal.
	ASSERT_TRUE(WIFEXITED(status)) << out;
	EXPECT_EQ(WEXITSTATUS(status), 0) << out;
	const std::vector<std::string> steps = {
	    "server: serving on 127.0.0.1:" + std::to_string(port) + " as \"korvane22-demo\"",
	    "client a: attach event: dictionary 1022 \"korvane22 demo\" from server \"korvane22-demo\" (remote)",
	    "client b: attach event: dictionary 1022 \"korvane22 demo\" from server \"korvane22-demo\" (remote)",
	    "client a: keys: board/location board/name greeting units/temperature",
	    "client a: greeting = hello from the korvane22 demo",
	    "client b: set greeting = hello from client b",
	    "client a: update event: greeting = hello from client b",
	    "client a: detach event",
	    "client b: detach event",
	    "output: setState completion: refused, code 52",
	    "demo: done",
	};
	// The search position only moves forward. A missing step leaves it in place, so the steps
	// after it are still checked.
	size_t at = 0;
	for (const auto &step : steps) {
		const size_t found = out.find(step + "\n", at);
		EXPECT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << out;
		if (found != std::string::npos)
			at = found + step.size();
	}
}

} // namespace
