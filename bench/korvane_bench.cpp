// The benchmark program: every figure beside a floor measured in the same
// run, a readable table and, with --json FILE, the same as JSON.
//
//   korvane22-bench [--quick] [--json FILE] [--local | --network] [--only GROUP]
//
// GROUP (for profiling one part): dispatcher, packet, config, log, roundtrip,
// events, hub, idle, scale.
// --quick runs small counts in a few seconds, so the test command can run
// the program; no figure ever makes it fail.
#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "bench.h"

namespace bench {

// Runs the benchmark from the command line and reports its figures, and supplies the clock, memory
// and statistics helpers for measuring. main reads the options, lets run_local and run_network
// fill one Report, then prints it as a table and, if asked, writes it as JSON. Both outputs take
// their verdict and target text from the same Row methods, so they cannot disagree. A floor that
// is not above zero counts as absent throughout: it shows as a dash or null, and a ratio target on
// it does not hold.
uint64_t now_ns() {
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

double cpu_seconds() {
	rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	// User and system time of all threads in the process, so it can grow faster than the clock.
	// 1.7 s of user and 0.6 s of system time give 2.3.
	return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

size_t resident_bytes() {
	FILE *f = fopen("/proc/self/statm", "r");
	if (f == nullptr)
		return 0;
	unsigned long size = 0, resident = 0;
	// The kernel counts in pages, total size first and resident second: 2500 resident pages of
	// 4096 bytes are 10240000 bytes. An unreadable file gives 0.
	if (fscanf(f, "%lu %lu", &size, &resident) != 2)
		resident = 0;
	fclose(f);
	return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t heap_bytes() {
#if defined(__GLIBC__)
	const struct mallinfo2 m = mallinfo2();
	// Large blocks that glibc maps on their own are not part of uordblks, so hblkhd is added to
	// count them.
	return m.uordblks + m.hblkhd;
#else
	return resident_bytes(); // no count of the heap: the resident size instead
#endif
}

double quantile(std::vector<double> &samples, double p) {
	if (samples.empty())
		return 0;
	// Sorts the caller's own vector, so the order in which the samples were taken is lost.
	std::sort(samples.begin(), samples.end());
	// Rounds to the nearest position instead of interpolating: for 10 samples and p = 0.5 it is
	// 4.5 + 0.5 = 5, the sixth smallest.
	size_t i = static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
	return samples[std::min(i, samples.size() - 1)];
}

std::string fmt(const char *format, ...) {
	char buf[512];
	va_list ap;
	va_start(ap, format);
	// Text beyond 511 characters is cut off.
	vsnprintf(buf, sizeof buf, format, ap);
	va_end(ap);
	return buf;
}

const char *Row::holds() const {
	// One unmet check decides the row before its target is looked at, so even a row without a
	// target can say no.
	for (const Check &c : checks) {
		if (!c.met)
			return "no";
	}
	switch (target) {
	case Target::None:
		return "-";
	case Target::MaxRatio:
		return floor > 0 && ratio() <= limit ? "yes" : "no";
	case Target::MinRatio:
		return floor > 0 && ratio() >= limit ? "yes" : "no";
	case Target::MaxValue:
		return ours <= limit ? "yes" : "no";
	case Target::MinValue:
		return ours >= limit ? "yes" : "no";
	case Target::Exact:
		// Compared without any tolerance, so this suits counts rather than measured times.
		return ours == limit ? "yes" : "no";
	}
	return "-";
}

namespace {

std::string number(double v) {
	char buf[64];
	// The size picks the format and the sign is kept: 12345678 gives 1.23e+07, 1234.6 gives 1235,
	// 3.14159 gives 3.14 and 0.01234 gives 0.0123.
	double a = v < 0 ? -v : v;
	if (a == 0)
		snprintf(buf, sizeof buf, "0");
	else if (a >= 1e7)
		snprintf(buf, sizeof buf, "%.3g", v);
	else if (a >= 100)
		snprintf(buf, sizeof buf, "%.0f", v);
	else if (a >= 1)
		snprintf(buf, sizeof buf, "%.2f", v);
	else
		snprintf(buf, sizeof buf, "%.3g", v);
	return buf;
}

std::string json_text(const std::string &s) {
	std::string out = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += c;
		} else if (static_cast<unsigned char>(c) < 0x20) {
			char buf[8];
			snprintf(buf, sizeof buf, "\\u%04x", c);
			out += buf;
		} else {
			out += c;
		}
	}
	return out + "\"";
}

std::string json_number(double v) {
	char buf[64];
	// Six significant digits whatever the size, so the JSON file can carry more precision than the
	// table.
	snprintf(buf, sizeof buf, "%.6g", v);
	return buf;
}

std::string machine_text() {
	std::string model = "unknown";
	std::ifstream in("/proc/cpuinfo");
	std::string line;
	while (std::getline(in, line)) {
		// The entry repeats for each processor, so the first is enough; without one the model
		// stays unknown.
		if (line.rfind("model name", 0) == 0) {
			size_t colon = line.find(':');
			if (colon != std::string::npos)
				model = line.substr(colon + 2);
			break;
		}
	}
	return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " x " + model;
}

// The load averages of the machine (1, 5 and 15 minutes) as the kernel
// gives them, or "unknown".
std::string load_text() {
	std::ifstream in("/proc/loadavg");
	std::string one, five, fifteen;
	if (!(in >> one >> five >> fifteen))
		return "unknown";
	return one + " " + five + " " + fifteen;
}

} // namespace

std::string Row::target_text() const {
	// Checks come first, each followed by a comma: a check called "no loss" with a ratio limit of
	// 1.5 reads "no loss, ratio <= 1.50".
	std::string conditions;
	for (const Check &c : checks)
		conditions += c.what + ", ";
	return conditions + ratio_text();
}

std::string Row::ratio_text() const {
	switch (target) {
	case Target::None:
		return "-";
	case Target::MaxRatio:
		return "ratio <= " + number(limit);
	case Target::MinRatio:
		return "ratio >= " + number(limit);
	case Target::MaxValue:
		return "<= " + number(limit) + " " + unit;
	case Target::MinValue:
		return ">= " + number(limit) + " " + unit;
	case Target::Exact:
		return "= " + number(limit);
	}
	return "-";
}

void Report::print() const {
	// The starting widths are the lengths of the headings figure, unit and target. A first pass
	// widens them to the longest entry, so all rows must be in before printing.
	size_t wf = 6, wu = 4, wt = 6;
	for (const Row &r : rows_) {
		wf = std::max(wf, r.figure.size());
		wu = std::max(wu, r.unit.size());
		wt = std::max(wt, r.target_text().size());
	}
	printf("%-*s  %-*s  %10s  %10s  %7s  %-*s  %s\n", static_cast<int>(wf), "figure", static_cast<int>(wu), "unit",
	    "ours", "floor", "ratio", static_cast<int>(wt), "target", "holds");
	for (const Row &r : rows_) {
		printf("%-*s  %-*s  %10s  %10s  %7s  %-*s  %s\n", static_cast<int>(wf), r.figure.c_str(), static_cast<int>(wu),
		    r.unit.c_str(), number(r.ours).c_str(), r.floor > 0 ? number(r.floor).c_str() : "-",
		    r.floor > 0 ? number(r.ratio()).c_str() : "-", static_cast<int>(wt), r.target_text().c_str(), r.holds());
	}
	printf("\nfloors:\n");
	for (const Row &r : rows_) {
		if (!r.note.empty())
			printf("  %-*s  %s\n", static_cast<int>(wf), r.figure.c_str(), r.note.c_str());
	}
}

bool Report::write_json(const std::string &path, const std::string &machine) const {
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr)
		return false;
	fprintf(f, "{\"machine\":%s,\"rows\":[", json_text(machine).c_str());
	for (size_t i = 0; i < rows_.size(); i++) {
		const Row &r = rows_[i];
		// The comma goes before every row but the first, which leaves none trailing. The figures
		// are written bare, while all text goes through json_text for quoting.
		fprintf(f,
		    "%s\n{\"figure\":%s,\"unit\":%s,\"ours\":%s,\"floor\":%s,\"ratio\":%s,\"target\":%s,\"holds\":%s,\"floor_"
		    "is\":%s}",
		    i == 0 ? "" : ",", json_text(r.figure).c_str(), json_text(r.unit).c_str(), json_number(r.ours).c_str(),
		    r.floor > 0 ? json_number(r.floor).c_str() : "null", r.floor > 0 ? json_number(r.ratio()).c_str() : "null",
		    json_text(r.target_text()).c_str(), json_text(r.holds()).c_str(), json_text(r.note).c_str());
	}
	fprintf(f, "\n]}\n");
	// Closing writes out what is still buffered, so an error at that point also makes the result
	// false.
	return fclose(f) == 0;
}

} // namespace bench

int main(int argc, char **argv) {
	// Recognised only as the first argument, and handled before the options because the loop below
	// would reject it.
	if (argc >= 2 && strcmp(argv[1], "--client") == 0)
		return bench::client_main(argc, argv);
	bench::Options opt;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--quick") == 0) {
			opt.quick = true;
		} else if (strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
			opt.json = argv[++i];
		} else if (strcmp(argv[i], "--local") == 0) {
			opt.only_local = true;
		} else if (strcmp(argv[i], "--network") == 0) {
			opt.only_net = true;
		} else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
			opt.only = argv[++i];
		} else {
			fprintf(stderr, "usage: %s [--quick] [--json FILE] [--local | --network] [--only GROUP]\n", argv[0]);
			return 2;
		}
	}
	const std::string machine = bench::machine_text();
	printf("korvane22 benchmark%s on %s, load average %s at the start\n\n", opt.quick ? " (quick)" : "",
	    machine.c_str(), bench::load_text().c_str());
	// Output to a pipe or file is buffered, so without this the heading might not appear until the
	// measurements are over.
	fflush(stdout);
	bench::Report report;
	if (!opt.only_net)
		bench::run_local(report, opt);
	if (!opt.only_local)
		bench::run_network(report, opt, argv[0]);
	report.print();
	printf("\nload average %s at the end\n", bench::load_text().c_str());
	// The table is already printed by now, so a file that cannot be written costs only the JSON
	// and the exit status.
	if (!opt.json.empty() && !report.write_json(opt.json, machine)) {
		fprintf(stderr, "cannot write %s\n", opt.json.c_str());
		return 1;
	}
	return 0;
}
