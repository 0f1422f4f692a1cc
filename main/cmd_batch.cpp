#include "cmd_batch.h"

#include <egomap/batch.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "run_options.h"

namespace cli {

namespace {

struct BatchArgs {
  batch::Options options;
  std::vector<std::string> positional;  // RUN... or, with --merge-summaries, SUMMARY...
  std::string shard, runs_from, merge_output;
  CLI::Option* jobs_opt = nullptr;
  CLI::Option* shard_opt = nullptr;
  CLI::Option* runs_from_opt = nullptr;
  CLI::Option* merge_opt = nullptr;
  CLI::Option* resume_opt = nullptr;
  CLI::Option* summary_opt = nullptr;
};

int runBatchCommand(BatchArgs& a) {
  if (a.merge_opt->count() > 0) {
    for (const CLI::Option* o : {a.runs_from_opt, a.shard_opt, a.resume_opt, a.summary_opt}) {
      if (o->count() > 0) {
        return usageError("batch: --merge-summaries does not take " + o->get_name());
      }
    }
    if (a.positional.empty()) return usageError("batch: --merge-summaries needs SUMMARY files");
    return batch::mergeSummaries(a.merge_output, a.positional, a.options.quiet);
  }
  if (a.runs_from_opt->count() > 0 && !a.positional.empty()) {
    return usageError("batch: give RUN... or --runs-from FILE, not both");
  }
  if (a.runs_from_opt->count() == 0 && a.positional.empty()) {
    return usageError("batch: give RUN... or --runs-from FILE");
  }
  if (a.shard_opt->count() > 0 &&
      !batch::parseShard(a.shard, a.options.shard_index, a.options.shard_count)) {
    return usageError("--shard: expected K/N with 0 <= K < N: " + a.shard);
  }
  std::vector<std::string> runs = a.positional;
  if (a.runs_from_opt->count() > 0) {
    if (a.runs_from == "-") {
      runs = batch::readRunList(std::cin);
    } else {
      std::ifstream in(a.runs_from);
      if (!in) {
        std::cerr << "egomap batch: cannot read " << a.runs_from << ": " << std::strerror(errno)
                  << std::endl;
        return 1;
      }
      runs = batch::readRunList(in);
    }
  }
  a.options.runs =
      batch::selectShard(std::move(runs), a.options.shard_index, a.options.shard_count);
  if (a.jobs_opt->count() == 0) a.options.run.exec.jobs = run::defaultJobs();
  try {
    return batch::runBatch(a.options);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

Command addBatchCommand(CLI::App& app) {
  CLI::App* cmd = app.add_subcommand(
      "batch",
      "Annotates many runs against one map, read and indexed once, on a pool of workers.\n"
      "A RUN is a directory holding ObjState.csv; its EgoMap.csv is written into it exactly\n"
      "as `egomap --input RUN/ObjState.csv --output RUN/EgoMap.csv` writes it. The list is\n"
      "sorted byte-wise and duplicates dropped. A failing run is reported as `RUN: message`\n"
      "and the others go on; its previous EgoMap.csv stays as it was. At the end one summary\n"
      "line goes to standard error. SIGINT/SIGTERM/SIGHUP end the batch: the temporary files\n"
      "of the runs in flight are removed, finished runs keep their output, the summary so far\n"
      "is printed and written.\n"
      "`egomap batch --merge-summaries OUT SUMMARY...` merges per-shard summaries into OUT.\n"
      "Exit status: 0 every run annotated or skipped, 1 a run failed (or the map has no links,\n"
      "or the summary cannot be written), 2 usage error.");
  auto a = std::make_shared<BatchArgs>();
  a->options.run.map_dir = EGOMAP_MAP_DIR;
  cmd->add_option("--map-dir", a->options.run.map_dir, "Directory holding hd_link.csv")
      ->type_name("DIR")
      ->capture_default_str();
  a->jobs_opt = cmd->add_option("--jobs", a->options.run.exec.jobs,
                                "Worker threads (default: the cores available to the process)")
                    ->type_name("N")
                    ->check(CLI::Range(1u, 65536u));
  a->shard_opt = cmd->add_option("--shard", a->shard,
                                 "K/N: keep the K-th (0 <= K < N) of N disjoint parts of the "
                                 "sorted run list: every N-th run from the K-th")
                     ->type_name("K/N");
  a->resume_opt = cmd->add_flag("--resume", a->options.resume,
                                "Skip runs whose EgoMap.csv is newer than both their "
                                "ObjState.csv and the map's hd_link.csv");
  a->summary_opt = cmd->add_option("--summary", a->options.summary,
                                   "Write the summary as JSON to FILE (atomically): one object "
                                   "per run and the totals; - for standard output")
                       ->type_name("FILE");
  cmd->add_flag("--quiet", a->options.quiet, "No summary line on standard error");
  a->runs_from_opt =
      cmd->add_option("--runs-from", a->runs_from, "Read one RUN per line from FILE (- for stdin)")
          ->type_name("FILE");
  a->merge_opt = cmd->add_option("--merge-summaries", a->merge_output,
                                 "Merge the summaries given as arguments into OUT")
                     ->type_name("OUT");
  cmd->add_option("RUN", a->positional, "Run directories (SUMMARY files with --merge-summaries)")
      ->type_name("");

  // The run's own options, shared with the single run: they fill
  // a->options.run, which every run of the batch is given.
  addMatchOptions(*cmd, a->options.run);

  return Command{cmd, [a]() { return runBatchCommand(*a); }};
}

}  // namespace cli
