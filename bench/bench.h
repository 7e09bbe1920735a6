// Shared pieces of the benchmark program: the result table, the run
// options, clocks and small statistics.
#ifndef KORVANE_BENCH_BENCH_H
#define KORVANE_BENCH_BENCH_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "korvane22/dictionary.h"
#include "korvane22/types.h"

namespace bench {

struct Options {
	bool quick = false;
	std::string json; // --json FILE, empty for none
	bool only_local = false;
	bool only_net = false;
	std::string only; // --only GROUP: one group of figures (for profiling)

	bool runs(const char *group) const { return only.empty() || only == group; }
};

// What a target asks of a row.
enum class Target {
	None,     // shown for scale only
	MaxRatio, // ours / floor at most the limit
	MinRatio, // ours / floor at least the limit
	MaxValue, // ours at most the limit
	MinValue, // ours at least the limit
	Exact,    // ours equals the limit (a count)
};

struct Row {
	Row() = default;
	Row(std::string f, std::string u, double o = 0, double fl = 0, Target t = Target::None, double l = 0,
	    std::string n = "")
	    : figure(std::move(f)), unit(std::move(u)), ours(o), floor(fl), target(t), limit(l), note(std::move(n)) {}

	std::string figure;
	std::string unit;
	double ours = 0;
	double floor = 0; // 0: no floor for this row
	Target target = Target::None;
	double limit = 0;
	std::string note; // what the floor is
	// Further conditions of the target, met or not, each named in the
	// target's text ("no lock"); the row holds only when all are met.
	struct Check {
		std::string what;
		bool met;
	};
	std::vector<Check> checks;

	double ratio() const { return floor > 0 ? ours / floor : 0; }
	// "yes", "no" or "-" (no target).
	const char *holds() const;
	std::string target_text() const;
	std::string ratio_text() const; // the target without its checks
};

class Report {
  public:
	void add(Row r) { rows_.push_back(std::move(r)); }
	void print() const;
	bool write_json(const std::string &path, const std::string &machine) const;
	const std::vector<Row> &rows() const { return rows_; }

  private:
	std::vector<Row> rows_;
};

// Monotonic nanoseconds.
uint64_t now_ns();
// Seconds of CPU time (user + system) of this process.
double cpu_seconds();
// Resident size of this process in bytes.
size_t resident_bytes();
// Heap bytes in use (allocated and not yet freed) of this process; the
// resident size where the C library counts no heap.
size_t heap_bytes();
// Heap allocations (malloc, calloc, realloc) of this process so far, and
// whether they are counted at all (not in a build with a sanitizer).
uint64_t alloc_count();
bool allocs_counted();
// The p-quantile (0..1) of the samples (sorted in place).
double quantile(std::vector<double> &samples, double p);
// A printf-formatted text (up to 511 bytes), for the rows' notes.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A dictionary handle as the handle of the common functions.
inline KorvaneHandle handle_of(KorvaneDictionaryHandle ch) { return reinterpret_cast<KorvaneHandle>(ch); }

// The figures, grouped by where they run.
void run_local(Report &report, const Options &opt);
void run_network(Report &report, const Options &opt, const char *self);
// A served voltage input on a scripted smart hub (see bench_hub.cpp), run
// by run_network while its device server is up.
void hub_figures(Report &report, const Options &opt);
// A client child process of the scale figures (see bench_net.cpp).
int client_main(int argc, char **argv);

} // namespace bench

#endif // KORVANE_BENCH_BENCH_H
