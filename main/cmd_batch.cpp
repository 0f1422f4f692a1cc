/*
 * Turns the words of a batch command line into a BatchPlan and carries it out, either annotating
 * runs or merging summaries. CLI11 fills a BatchArgs through the references that addBatchArgs
 * registers; settle then checks the combinations of options and resolves the run list, and execute
 * hands the plan to the batch library. No run starts before settle has returned, so a usage error
 * comes before any work. Both entry points share these steps: addBatchCommand puts off settling
 * and running until the command line is parsed, while settleBatch parses its own words and stops
 * at the plan.
 */
#include "cmd_batch.h"

#include <egomap/batch.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "run_options.h"

namespace cli {

namespace {

// The option pointers let settle ask count(), which tells an option that was given from one left
// at its default. They belong to the CLI11 app, so they can be used only while that app lives.
struct BatchArgs {
  batch::Options options;
  RunOptionArgs group;
  std::vector<std::string> positional;  // RUN... or, with --merge-summaries, SUMMARY...
  std::string shard, runs_from, merge_output;
  CLI::Option* shard_opt = nullptr;
  CLI::Option* runs_from_opt = nullptr;
  CLI::Option* merge_opt = nullptr;
  CLI::Option* resume_opt = nullptr;
  CLI::Option* summary_opt = nullptr;
};

// Chooses the mode first, because the same positional words mean summaries in one mode and runs in
// the other. The merge branch returns early, so nothing below it has to consider merging.
BatchPlan settle(const BatchArgs& a) {
  BatchPlan plan;
  if (a.merge_opt->count() > 0) {
    // The first option given, in the order of this list, is the one named: `--merge-summaries OUT
    // A --resume --shard 0/2` is refused for --shard.
    for (const CLI::Option* o : {a.runs_from_opt, a.shard_opt, a.resume_opt, a.summary_opt}) {
      if (o->count() > 0) {
        throw usageError("batch: --merge-summaries does not take " + o->get_name());
      }
    }
    if (a.positional.empty()) throw usageError("batch: --merge-summaries needs SUMMARY files");
    plan.merge = true;
    plan.merge_output = a.merge_output;
    plan.summaries = a.positional;
    plan.options.quiet = a.options.quiet;
    return plan;
  }
  // Together with the next check this leaves exactly one source of runs: the words or the file.
  if (a.runs_from_opt->count() > 0 && !a.positional.empty()) {
    throw usageError("batch: give RUN... or --runs-from FILE, not both");
  }
  if (a.runs_from_opt->count() == 0 && a.positional.empty()) {
    throw usageError("batch: give RUN... or --runs-from FILE");
  }
  // Copied first because the parsed arguments are const, while the steps below fill in the shard,
  // the run options and the run list.
  plan.options = a.options;
  batch::Options& o = plan.options;
  // The text is parsed only when --shard was given; otherwise index and count keep the defaults of
  // batch::Options. "3/3" is refused, since K must stay below N.
  if (a.shard_opt->count() > 0 && !batch::parseShard(a.shard, o.shard_index, o.shard_count)) {
    throw usageError("--shard: expected K/N with 0 <= K < N: " + a.shard);
  }
  settleRunOptions(a.group, o.run);
  std::vector<std::string> runs = a.positional;
  if (a.runs_from_opt->count() > 0) {
    o.runs_from = a.runs_from;  // kept from --summary
    // A list that cannot be read is a failure of the work and not of the wording, so it ends with
    // status 1 instead of EXIT_USAGE.
    try {
      runs = batch::readRunList(a.runs_from);
    } catch (const std::exception& e) {
      throw Failure(1, e.what());
    }
  }
  // Runs last, on the complete list, because a shard is a selection by position: 1/3 keeps
  // positions 1, 4 and 7 of the sorted list, counted from 0. Shards started separately divide the
  // work cleanly only when each is given the same list.
  o.runs = batch::selectShard(std::move(runs), o.shard_index, o.shard_count);
  return plan;
}

// Returns the library's own status, so a batch can end with a failed run and still have printed
// its summary. That is why it catches exceptions itself: runReportingFailure takes a body without
// a result.
int execute(const BatchPlan& plan) {
  try {
    if (plan.merge) {
      return batch::mergeSummaries(plan.merge_output, plan.summaries, plan.options.quiet);
    }
    return batch::runBatch(plan.options);
  } catch (const std::exception& e) {
    throw Failure(1, e.what());
  }
}

CLI::App* addBatchArgs(CLI::App& app, BatchArgs& a) {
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
  // Set before parsing, so that an option on the command line replaces these defaults.
  a.options.run.map_dir = EGOMAP_MAP_DIR;
  a.options.run.exec.jobs = run::defaultJobs();
  // The run's own options, shared with the single run: they fill
  // a.options.run, which every run of the batch is given.
  addRunOptions(*cmd, a.options.run, a.group);
  a.shard_opt = cmd->add_option("--shard", a.shard,
                                "K/N: keep the K-th (0 <= K < N) of N disjoint parts of the "
                                "sorted run list: every N-th run from the K-th")
                    ->type_name("K/N");
  a.resume_opt = cmd->add_flag("--resume", a.options.resume,
                               "Skip runs whose EgoMap.csv was made, as its sidecar "
                               "EgoMap.csv.egomap.json records, from the same ObjState.csv (size "
                               "and time) with the same map content, matcher, match parameters, "
                               "--details, --ego-id, --offset and egomap version");
  a.summary_opt = cmd->add_option("--summary", a.options.summary,
                                  "Write the summary as JSON to FILE (atomically): one object "
                                  "per run and the totals; - for standard output")
                      ->type_name("FILE");
  cmd->add_flag("--quiet", a.options.quiet,
                "No summary line (nor --warn-off-link lines) on standard error");
  cmd->add_flag(
      "--events", a.options.events,
      "Count each annotated or skipped run's events (as egomap events --run "
      "RUN/EgoMap.csv --map-dir DIR lists them) into the summary line and the JSON summary");
  // Both ends of the range are accepted. At 0 a single off-link ego row flags the run; at 100 only
  // a run with no ego row can be flagged, as no share exceeds 100 %.
  cmd->add_option("--warn-off-link", a.options.warn_off_link,
                  "Flag every annotated run with more than PCT % of its ego rows on no link, or "
                  "with no ego row, by a line on standard error and in the summary")
      ->type_name("PCT")
      ->check(CLI::Range(0.0, 100.0))
      ->capture_default_str();
  a.runs_from_opt =
      cmd->add_option("--runs-from", a.runs_from, "Read one RUN per line from FILE (- for stdin)")
          ->type_name("FILE");
  a.merge_opt = cmd->add_option("--merge-summaries", a.merge_output,
                                "Merge the summaries given as arguments into OUT")
                    ->type_name("OUT");
  // Not marked required here, because whether words are needed depends on --runs-from and
  // --merge-summaries; settle decides that.
  cmd->add_option("RUN", a.positional, "Run directories (SUMMARY files with --merge-summaries)")
      ->type_name("");
  return cmd;
}

}  // namespace

// CLI11 writes into a BatchArgs on the heap, which the returned Command's `run` keeps alive until
// it is called.
Command addBatchCommand(CLI::App& app) {
  return makeCommand<BatchArgs>(app, addBatchArgs, settle, execute);
}

BatchPlan settleBatch(const std::vector<std::string>& args) {
  return settleWords<BatchArgs>("batch", args, addBatchArgs, settle);
}

}  // namespace cli
