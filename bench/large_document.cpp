// A --json document of about the largest size the reader takes, to measure the memory and time
// that --compare and --merge need to read one. By default the runs of a fleet merged, each with
// its own run_id, host, arguments (long paths, as fleets give them) and summary, and the merge's
// histograms summed from seeded log-normal step times; written by the program's own writer
// (report/run_document.h), so that it is laid out as a real merge is. With --steps, one run's
// document that times thousands of steps under long names instead, each with the same
// histogram: what costs the reader most memory for its size (a histogram a step).
//
//   large_document FILE [--mib N] [--seed N] [--runs N] [--steps]
//
// --mib (60 by default) sets the size aimed at; --runs overrides the count of runs it gives.
// The document stays under the reader's bounds of size and values (64 MiB, 1,000,000 values).
// Prints the count of runs or steps and the size written.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "report/run_document.h"
#include "report/run_stats.h"

namespace {

constexpr const char* kSteps[] = {"create+payload", "wipe+delete", "re-create", "cycle"};
constexpr std::uint64_t kCyclesEach = 1000;

struct Options {
  std::string path;
  double mib = 60;
  std::uint64_t seed = 1;
  std::uint64_t runs = 0;  // 0: as many as make `mib`
  bool steps = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mib" && i + 1 < argc) {
      o.mib = std::strtod(argv[++i], nullptr);
    } else if (arg == "--seed" && i + 1 < argc) {
      o.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--runs" && i + 1 < argc) {
      o.runs = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--steps") {
      o.steps = true;
    } else if (o.path.empty() && !arg.empty() && arg[0] != '-') {
      o.path = arg;
    } else {
      o.path.clear();
      break;
    }
  }
  if (o.path.empty() || !(o.mib > 0)) {
    std::fprintf(stderr, "usage: large_document FILE [--mib N] [--seed N] [--runs N] [--steps]\n");
    std::exit(2);
  }
  return o;
}

// The merge of `runs` runs of kCyclesEach cycles each.
std::string merged(std::uint64_t runs, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  const double medians_us[] = {120, 230, 3.4};
  std::vector<LatencyHistogram> steps(4);
  RunContent content;
  content.version = "1.0.0";
  content.ended_by = "merged";
  content.platform = {.system = "Linux",
                      .release = "6.1.0-28-amd64",
                      .machine = "x86_64",
                      .file_system = "ext4",
                      .host = std::nullopt,
                      .delete_semantics = "posix",
                      .delete_fallbacks = 0};
  char text[160];
  for (std::uint64_t run = 0; run < runs; ++run) {
    RunSource& source = content.sources.emplace_back();
    std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, random(), random());
    source.run_id = text;
    source.version = content.version;
    std::snprintf(text, sizeof text, "node-%05" PRIu64, run);
    const std::string host = text;
    source.platform = content.platform;
    source.platform.host = host;
    // Long names, as a fleet's deep scratch and results trees and descriptive labels give
    // them: the reader's bound on values (about 66 for each run) would otherwise be met long
    // before its bound on size.
    const std::string dir =
        "/srv/scratch/storage-qualification/wipe-stress/fleet-2026-12/"
        "campaign-nvme-firmware-4.2.1-against-4.1.9/datacentre-north/hall-3/"
        "row-" +
        std::to_string(run / 400) + "/rack-" + std::to_string(run / 40) + "/" + host +
        "/mounted-volumes/nvme0n1p3/ext4-defaults-noatime-data-ordered/"
        "scratch-area-reserved-for-the-wipe-stress-qualification-runs/work";
    const std::string json =
        "/srv/results/storage-qualification/wipe-stress/fleet-2026-12/"
        "campaign-nvme-firmware-4.2.1-against-4.1.9/documents-of-every-node/";
    const std::string label =
        host + " rack " + std::to_string(run / 40) +
        ", nvme firmware 4.2.1 (candidate), kernel 6.1.0-28, ext4 defaults, "
        "nightly qualification build 2026-12-15, pipeline 88412, job 17, "
        "operator on-call storage team, ticket STOR-20931: confirm that the "
        "candidate firmware deletes and re-creates as quickly as the one in "
        "service, under the same load, before the rollout to the halls; results "
        "go to the weekly review of the storage team and the vendor's engineers";
    source.arguments = std::vector<std::string>{"-C",
                                                dir,
                                                "-n",
                                                std::to_string(kCyclesEach),
                                                "--size=1M",
                                                "-f",
                                                "data-%h-%p.dat",
                                                "--json=" + json + "%h.json",
                                                "--trace=" + json + "%h.trace.csv",
                                                "--label=" + label};
    source.expanded_arguments = std::vector<std::string>{"-C",
                                                         dir,
                                                         "-n",
                                                         std::to_string(kCyclesEach),
                                                         "--size=1M",
                                                         "-f",
                                                         "data-" + host + "-4242.dat",
                                                         "--json=" + json + host + ".json",
                                                         "--trace=" + json + host + ".trace.csv",
                                                         "--label=" + label};
    source.label = label;
    std::snprintf(text, sizeof text,
                  "2026-12-15T%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%06" PRIu64 "Z",
                  run / 3600 % 24, run / 60 % 60, run % 60, run % 1'000'000);
    source.started_utc = text;
    source.elapsed_s = 0.5 + static_cast<double>(random() % 1000) / 1000;
    source.ended_by = "cycle limit";
    source.cycles = source.ok = kCyclesEach;
    source.file = json + host + ".json";
    RunSummary summary;
    LatencyHistogram own[4];
    for (std::uint64_t cycle = 0; cycle < kCyclesEach; ++cycle) {
      std::uint64_t total = 0;
      for (int step = 0; step < 3; ++step) {
        const auto ns =
            static_cast<std::uint64_t>(medians_us[step] * 1000 * std::exp(0.3 * normal(random)));
        own[step].record(ns);
        total += ns;
      }
      own[3].record(total);
    }
    for (int step = 0; step < 4; ++step) {
      summary.latency.push_back({kSteps[step], own[step].count(),
                                 microseconds(own[step].percentile(50)),
                                 microseconds(own[step].percentile(99))});
      steps[static_cast<std::size_t>(step)].merge(own[step]);
    }
    source.summary = std::move(summary);
    content.workers.push_back({.cycles = kCyclesEach,
                               .ok = kCyclesEach,
                               .bad = 0,
                               .source = static_cast<std::size_t>(run + 1)});
    content.cycles += kCyclesEach;
    content.ok += kCyclesEach;
    content.elapsed_s += source.elapsed_s;
    if (content.started_utc.empty() || source.started_utc < content.started_utc) {
      content.started_utc = source.started_utc;
    }
  }
  for (int step = 0; step < 4; ++step) {
    content.latency.push_back({kSteps[step], &steps[static_cast<std::size_t>(step)], std::nullopt});
  }
  return write_run_document(content);
}

// One run of 1000 cycles that times `count` steps, each named with `name_size` bytes.
std::string many_steps(std::uint64_t count, std::size_t name_size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal;
  LatencyHistogram histogram;
  for (std::uint64_t cycle = 0; cycle < kCyclesEach; ++cycle) {
    histogram.record(static_cast<std::uint64_t>(230'000 * std::exp(0.02 * normal(random))));
  }
  RunContent content;
  content.version = "1.0.0";
  content.arguments = content.expanded_arguments = std::vector<std::string>{"-n", "1000"};
  content.platform = {.system = "Linux",
                      .release = "6.1.0-28-amd64",
                      .machine = "x86_64",
                      .file_system = "ext4",
                      .host = "node-00001",
                      .delete_semantics = "posix",
                      .delete_fallbacks = 0};
  content.started_utc = "2026-12-15T00:00:00.000000Z";
  content.elapsed_s = 1;
  content.ended_by = "cycle limit";
  content.cycles = content.ok = kCyclesEach;
  content.workers.push_back({.cycles = kCyclesEach, .ok = kCyclesEach, .bad = 0});
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string name = "step " + std::to_string(i) + " ";
    name.resize(std::max(name.size(), name_size), 'x');
    names.push_back(std::move(name));
  }
  for (const std::string& name : names) content.latency.push_back({name, &histogram, std::nullopt});
  return write_run_document(content);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.steps) {
    // As many steps as the bound on values allows (about 60 values each), their names as long
    // as make the size.
    const std::uint64_t count = 15'000;
    const double each = static_cast<double>(many_steps(100, 0, o.seed).size()) / 100;
    const auto name_size = static_cast<std::size_t>(
        std::max(0.0, (o.mib * 1024 * 1024 / static_cast<double>(count) - each)));
    const std::string document = many_steps(count, name_size, o.seed);
    std::ofstream(o.path, std::ios::binary) << document;
    std::printf("%s: %" PRIu64 " steps, %zu bytes (%.1f MiB)\n", o.path.c_str(), count,
                document.size(), static_cast<double>(document.size()) / (1024 * 1024));
    return 0;
  }
  std::uint64_t runs = o.runs;
  if (runs == 0) {
    // Sized from a small merge: the runs are alike, so the size grows with their count.
    const double fixed = static_cast<double>(merged(100, o.seed).size());
    const double each = (static_cast<double>(merged(200, o.seed).size()) - fixed) / 100;
    runs = static_cast<std::uint64_t>((o.mib * 1024 * 1024 - fixed) / each) + 100;
  }
  const std::string document = merged(runs, o.seed);
  std::ofstream(o.path, std::ios::binary) << document;
  std::printf("%s: %" PRIu64 " runs merged, %zu bytes (%.1f MiB)\n", o.path.c_str(), runs,
              document.size(), static_cast<double>(document.size()) / (1024 * 1024));
  return 0;
}
