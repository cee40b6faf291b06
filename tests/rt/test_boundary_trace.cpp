// The boundary tracer, run in a child process (tracing is decided at load time) and judged by the
// files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "rt/generated_slots.h"
#include "rt/trace_files.h"
#include "support/json_check.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "zq6_lists.h"

namespace {

namespace fs = std::filesystem;
using zq6test::DriverRun;
using zq6test::Json;
using zq6test::ReadEvents;
using zq6test::ReadWhole;
using zq6test::ReadJson;
using zq6test::RunDriver;
using zq6test::TraceEvent;

constexpr const char* kDriverName = "rt_trace_driver";  // its kernel thread name (15 bytes kept)

class BoundaryTrace : public ::testing::Test {
 protected:
  DriverRun Run(const std::vector<std::string>& commands, std::vector<std::string> env = {}) {
    env.push_back("ZQ6_BOUNDARY_TRACE=" + path_.string());
    DriverRun run = RunDriver(dir_, commands, env);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    return run;
  }
  fs::path Meta() const { return path_.string() + ".meta.json"; }
  fs::path Counts() const { return path_.string() + ".counts.json"; }
  std::vector<TraceEvent> EventsById(uint16_t id) const {
    std::vector<TraceEvent> events = ReadEvents(path_);
    std::erase_if(events, [&](const TraceEvent& e) { return e.id != id; });
    return events;
  }

  const zq6test::TempDir temp_{"zq6-trace"};
  const fs::path dir_ = temp_.path();
  fs::path path_ = dir_ / "trace.bin";
};

TEST_F(BoundaryTrace, EveryGeneratedSlotIsRecordedWithItsEntryArgumentsAndExitResult) {
  const DriverRun run = Run({"sweep"});
  const std::vector<TraceEvent> events = ReadEvents(path_);
  const std::vector<uint32_t> slots = zq6test::GeneratedImportSlots();
  ASSERT_EQ(events.size(), slots.size());
  const std::vector<uint32_t>& pass_through = zq6test::PassThroughSlots();
  for (uint32_t i = 0; i < events.size(); ++i) {
    const TraceEvent& e = events[i];
    const uint32_t slot = slots[i];
    SCOPED_TRACE(zq6rt::trace::kImportNames[slot]);
    const bool generated_wrapper = std::count(pass_through.begin(), pass_through.end(), slot) != 0;
    EXPECT_EQ(e.sequence, i);
    EXPECT_EQ(e.id, slot);
    EXPECT_EQ(e.kind, generated_wrapper ? zq6rt::trace::kKindPassThrough : zq6rt::trace::kKindHost);
    EXPECT_EQ(e.thread, static_cast<uint32_t>(run.pid));
    for (uint32_t r = 0; r < 6; ++r) EXPECT_EQ(e.args[r], ((3u + r) << 28) | slot) << "argument " << r;
    EXPECT_EQ(e.result, e.args[1] + 1) << "r3 as the export left it";
    if (i > 0) {
      EXPECT_GE(e.time, events[i - 1].time);
    }
  }
  EXPECT_EQ(ReadJson(Counts()).Find("events_written")->number, static_cast<int64_t>(slots.size()));
}

TEST_F(BoundaryTrace, AnExceptionLeavingTheSdkExportIsStillRecorded) {
  std::vector<uint32_t> slots = {zq6test::PassThroughSlots().front()};
  if (!zq6test::PendingImportSlots().empty()) slots.push_back(zq6test::PendingImportSlots().front());
  std::vector<std::string> commands;
  for (const uint32_t slot : slots) commands.push_back("throw:" + std::to_string(slot));
  Run(commands);
  const std::vector<TraceEvent> events = ReadEvents(path_);
  ASSERT_EQ(events.size(), slots.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].id, slots[i]);
    EXPECT_EQ(events[i].kind, i == 0 ? zq6rt::trace::kKindPassThrough : zq6rt::trace::kKindHost);
    EXPECT_EQ(events[i].args[0], 0x30000000u | slots[i]);
    EXPECT_EQ(events[i].result, 0xC0000001u);
  }
}

struct SamplingCase {
  const char* full;    // value of ZQ6_BOUNDARY_TRACE_FULL, null: unset
  const char* sample;  // value of ZQ6_BOUNDARY_TRACE_SAMPLE, null: unset
  uint32_t calls;
  uint64_t meta_full;
  uint64_t meta_sample;
  std::vector<uint32_t> recorded;  // call numbers; empty: every call
};

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out(last - first + 1);
  std::iota(out.begin(), out.end(), first);
  return out;
}

std::vector<uint32_t> Defaults2300() {
  std::vector<uint32_t> out = Range(1, 2000);
  out.insert(out.end(), {2001, 2129, 2257});
  return out;
}

// The sync hooks keep no trace scope on their common call; traced, each call is still one event with its
// entry arguments and its exit result, whether the selection (made by the first call) answers natively
// or with the SDK's export.
TEST_F(BoundaryTrace, ASyncHookIsRecordedWithEitherAnswer) {
  const uint32_t slot = zq6rt::trace::IdOf("KeRaiseIrqlToDpcLevel");
  ASSERT_LT(slot, zq6rt::trace::kImportNameCount);
  struct Case {
    const char* selector;
    std::vector<uint32_t> results;  // the old IRQL natively (7, then 2), r4 + 1 from the SDK
  };
  const uint32_t r4_plus_one = ((4u << 28) | slot) + 1;
  for (const Case& c : {Case{"native", {7, 2, 2}}, Case{"sdk", {r4_plus_one, r4_plus_one, r4_plus_one}}}) {
    SCOPED_TRACE(c.selector);
    Run({"irql:" + std::to_string(slot) + ":3"}, {std::string("ZQ6_SYNC=") + c.selector});
    const std::vector<TraceEvent> events = EventsById(static_cast<uint16_t>(slot));
    ASSERT_EQ(events.size(), c.results.size());
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, zq6rt::trace::kKindHost);
      for (uint32_t r = 0; r < 6; ++r) EXPECT_EQ(events[i].args[r], ((3u + r) << 28) | slot) << "argument " << r;
      EXPECT_EQ(events[i].result, c.results[i]) << "call " << i;
    }
  }
}

TEST_F(BoundaryTrace, SamplingRecordsTheFirstCallsThenOneInSample) {
  const SamplingCase cases[] = {
      {nullptr, nullptr, 2300, 2000, 128, Defaults2300()},
      {"", "", 2300, 2000, 128, Defaults2300()},
      {"0", "3", 10, 0, 3, {1, 4, 7, 10}},
      {"2", "0", 5, 2, 1, {}},
      {"2", "abc", 5, 2, 1, {}},
      {"x5", "2", 5, 0, 2, {1, 3, 5}},
      {"-1", "4", 9, 0, 4, {1, 5, 9}},
      {" 3", "4", 9, 0, 4, {1, 5, 9}},
      {"3x", "4", 10, 3, 4, {1, 2, 3, 4, 8}},
  };
  for (const SamplingCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "full=" << (c.full ? c.full : "unset") << " sample=" << (c.sample ? c.sample : "unset"));
    std::vector<std::string> env;
    if (c.full) env.push_back(std::string("ZQ6_BOUNDARY_TRACE_FULL=") + c.full);
    if (c.sample) env.push_back(std::string("ZQ6_BOUNDARY_TRACE_SAMPLE=") + c.sample);
    Run({"record:17:" + std::to_string(c.calls) + ":0"}, env);
    const std::vector<uint32_t> expected = c.recorded.empty() ? Range(1, c.calls) : c.recorded;
    std::vector<uint32_t> recorded;
    for (const TraceEvent& e : EventsById(17)) recorded.push_back(e.args[0]);
    EXPECT_EQ(recorded, expected);
    const Json meta = ReadJson(Meta());
    EXPECT_EQ(meta.Find("full")->number, static_cast<int64_t>(c.meta_full));
    EXPECT_EQ(meta.Find("sample")->number, static_cast<int64_t>(c.meta_sample));
    const Json counters = ReadJson(Counts());
    const Json* counts = counters.Find("counts")->Find("KeQueryPerformanceFrequency");
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(counts->items[0].number, c.calls);
    EXPECT_EQ(counts->items[1].number, static_cast<int64_t>(expected.size()));
  }
}

TEST_F(BoundaryTrace, MetadataIsOneExactLine) {
  const std::string odd = "#a\tb\"c\\d\xC3\xA9\ne";
  const DriverRun run = Run({odd}, {"ZQ6_BOUNDARY_TRACE_FULL=7", "ZQ6_BOUNDARY_TRACE_SAMPLE=9"});
  std::string expected =
      "{\"version\":1,\"event_size\":48,\"full\":7,\"sample\":9,\"pid\":" + std::to_string(run.pid) +
      ",\"argv\":\"" + ZQ6_TRACE_DRIVER + " #a b\\\"c\\\\d\xC3\xA9 e \",\"imports\":[";
  for (size_t id = 0; id < zq6rt::trace::kImportNameCount; ++id) {
    expected += '"' + std::string(zq6rt::trace::kImportNames[id]) + "\",";
  }
  expected += "\"<mmio_load>\",\"<mmio_store>\",\"<resolve_indirect>\"]}\n";
  EXPECT_EQ(ReadWhole(Meta()), expected);
  EXPECT_EQ(zq6test::TemporariesOf(Meta()), std::vector<std::string>{});
  // JSON to any reader: the line feed and the tab became blanks.
  const std::string read = zq6test::JsonAsPython(Meta());
  EXPECT_NE(read.find(", \"argv\": \"" + std::string(ZQ6_TRACE_DRIVER) + " #a b\\\"c\\\\d\\u00e9 e \", "),
            std::string::npos)
      << read.substr(0, 300);
}

// A command line is bytes: whatever is not well-formed UTF-8 is written as \u00xx of the byte, so the
// metadata stays valid JSON; well-formed sequences of every length pass unchanged.
TEST_F(BoundaryTrace, BytesThatAreNotUtf8AreEscapedInTheMetadata) {
  struct Case {
    std::string arg, written;
  } cases[] = {
      {"#\xFF", "#\\u00ff"},
      {"#\x80x", "#\\u0080x"},                       // a stray continuation byte
      {"#\xC3", "#\\u00c3"},                         // cut at the end
      {"#\xC3(", "#\\u00c3("},                       // cut before a plain byte
      {"#\xC0\xAF", "#\\u00c0\\u00af"},              // overlong
      {"#\xED\xA0\x80", "#\\u00ed\\u00a0\\u0080"},   // a surrogate
      {"#\xF4\x90\x80\x80", "#\\u00f4\\u0090\\u0080\\u0080"},  // above U+10FFFF
      {"#\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB8", "#\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB8"},
  };
  for (const Case& c : cases) {
    Run({c.arg});
    const std::string meta = ReadWhole(Meta());
    const std::string argv = "\"argv\":\"" + std::string(ZQ6_TRACE_DRIVER) + " " + c.written + " \",";
    EXPECT_NE(meta.find(argv), std::string::npos) << testing::PrintToString(c.arg) << "\n" << meta.substr(0, 200);
  }
}

TEST_F(BoundaryTrace, CountsListCalledNamedIdsAndTheRecordingThreads) {
  const DriverRun run = Run({"record:1:3:0", "pseudo:179:0x7FC80000:0x55:1", "record:300:2:0",
                             "record:600:4:0", "thread:worker-a:5:2"});
  const std::vector<TraceEvent> events = ReadEvents(path_);
  ASSERT_EQ(events.size(), 8u) << "id 600 is dropped";
  EXPECT_EQ(EventsById(300).size(), 2u) << "ids up to 511 are recorded";
  const std::vector<TraceEvent> pseudo = EventsById(179);
  ASSERT_EQ(pseudo.size(), 1u);
  EXPECT_EQ(pseudo[0].kind, zq6rt::trace::kKindPseudo);
  const uint32_t pseudo_args[6] = {0x7FC80000, 0x55, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(pseudo_args), std::end(pseudo_args), pseudo[0].args));
  EXPECT_EQ(pseudo[0].result, 1u);
  const uint32_t worker = EventsById(5).at(0).thread;
  ASSERT_NE(worker, static_cast<uint32_t>(run.pid));

  const std::map<uint32_t, std::string> threads{{run.pid, kDriverName}, {worker, "worker-a"}};
  std::string expected_threads;
  for (const auto& [tid, name] : threads) {
    expected_threads +=
        (expected_threads.empty() ? "\"" : ",\"") + std::to_string(tid) + "\":\"" + name + '"';
  }
  EXPECT_EQ(ReadWhole(Counts()),
            "{\"events_written\":8,\"counts\":{\"DbgPrint\":[3,3],\"ExTerminateThread\":[2,2],"
            "\"<mmio_load>\":[1,1]},\"threads\":{" +
                expected_threads + "}}\n");
}

TEST_F(BoundaryTrace, ConcurrentRecordsKeepEverySequenceNumber) {
  constexpr uint32_t kPerThread = 5000;
  Run({"race:1:" + std::to_string(kPerThread)}, {"ZQ6_BOUNDARY_TRACE_SAMPLE=1", "ZQ6_BOUNDARY_TRACE_FULL=0"});
  const std::vector<TraceEvent> events = ReadEvents(path_);
  ASSERT_EQ(events.size(), 2 * kPerThread);
  std::vector<uint32_t> sequences;
  std::map<uint32_t, uint32_t> per_thread;
  for (const TraceEvent& e : events) {
    sequences.push_back(e.sequence);
    ++per_thread[e.thread];
  }
  std::sort(sequences.begin(), sequences.end());
  EXPECT_EQ(sequences, Range(0, 2 * kPerThread - 1));
  ASSERT_EQ(per_thread.size(), 2u);
  for (const auto& [tid, count] : per_thread) EXPECT_EQ(count, kPerThread);
  EXPECT_EQ(fs::file_size(path_), 48u * ReadJson(Counts()).Find("events_written")->number);
}

struct ExitCase {
  const char* how;   // last command: "exit", "_exit", the quick end or "" (main returns)
  bool counts_file;  // the final flush ran
};

TEST_F(BoundaryTrace, OnlyAnOrderlyExitOrTheQuickEndWritesTheFinalCounts) {
  for (const ExitCase c : {ExitCase{"exit", true}, ExitCase{"", true}, ExitCase{"_exit", false},
                           ExitCase{"endnow:TEST quick end", true}}) {
    SCOPED_TRACE(c.how);
    fs::remove(Counts());
    std::vector<std::string> commands{"record:1:10:0", "sleep:400", "record:2:1:0"};
    if (*c.how) commands.push_back(c.how);
    Run(commands);
    EXPECT_EQ(fs::exists(Counts()), c.counts_file);
    EXPECT_EQ(EventsById(1).size(), 10u) << "written by the flusher long before the end";
    if (c.counts_file) {
      EXPECT_EQ(EventsById(2).size(), 1u) << "written by the final flush";
    }
  }
}

// The quick end (a GPU thread that would not stop) runs no exit handler, yet loses nothing: the status of
// the orderly end, one line saying why, buffered standard output and stdio files, the tracer's last batch.
TEST_F(BoundaryTrace, TheQuickEndKeepsTheStatusAndWhatWasWrittenAndRunsNoExitHandler) {
  const fs::path saved = dir_ / "saved.txt";
  path_ = dir_ / "quick.bin";
  const DriverRun run = RunDriver(dir_,
                                  {"atexit", "say:said before the end", "write:" + saved.string() + ":kept bytes",
                                   "record:3:5:0", "status:3", "endnow:TEST the worker did not stop"},
                                  {"ZQ6_BOUNDARY_TRACE=" + path_.string()});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), 3);
  EXPECT_EQ(run.err,
            "TEST the worker did not stop: ending the process now without library shutdown (exit status 3)\n");
  EXPECT_EQ(run.out, "said before the end\n");
  EXPECT_EQ(ReadWhole(saved), "kept bytes");
  EXPECT_EQ(EventsById(3).size(), 5u);
  EXPECT_EQ(ReadJson(Counts()).Find("events_written")->number, 5);
}

TEST_F(BoundaryTrace, TheCountersAreRewrittenWhileTheProcessRuns) {
  // The counters are due after a second; a loaded machine may take longer, and _exit skips the exit handler.
  Run({"record:1:1:0", "counts:30000", "_exit"});
  const Json counts = ReadJson(Counts());
  EXPECT_EQ(counts.Find("events_written")->number, 1);
  ASSERT_NE(counts.Find("counts")->Find("DbgPrint"), nullptr);
  EXPECT_EQ(counts.Find("counts")->Find("DbgPrint")->items[0].number, 1);
}

TEST_F(BoundaryTrace, AnUnopenableFileIsReportedAndTracingStaysOff) {
  path_ = dir_ / "missing" / "trace.bin";
  const DriverRun run = Run({"record:1:3:0"});
  EXPECT_EQ(run.err, "ZQ6_BOUNDARY_TRACE: open: No such file or directory\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "only driver.err and driver.out";
}

TEST_F(BoundaryTrace, AnEmptyPathLeavesTracingOff) {
  const DriverRun run = RunDriver(dir_, {"record:1:3:0"}, {"ZQ6_BOUNDARY_TRACE="});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "only driver.err and driver.out";
}

// How many times a line stands in a text.
size_t CountOf(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

TEST_F(BoundaryTrace, AShortWriteKeepsOnlyWholeRecordsAndCountsTheRest) {
  // Room for three records and part of a fourth; the counters text still fits.
  const DriverRun run = Run({"fsize:164", "record:1:10:0"});
  EXPECT_EQ(CountOf(run.err, "ZQ6_BOUNDARY_TRACE: cannot write " + path_.string() + ": File too large\n"), 1u)
      << run.err;
  EXPECT_EQ(fs::file_size(path_), 3u * 48u);
  const Json counts = ReadJson(Counts());
  EXPECT_EQ(counts.Find("events_written")->number, 3);
  ASSERT_NE(counts.Find("events_dropped"), nullptr);
  EXPECT_EQ(counts.Find("events_dropped")->number, 7);
  const std::vector<TraceEvent> events = ReadEvents(path_);
  for (uint32_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].args[0], i + 1);
}

// The short write again, but the file cannot be cut back: the next batch is written right after the last
// whole record all the same, over the broken tail, and only the first batch's rest is lost.
TEST_F(BoundaryTrace, AfterAShortWriteThatCannotBeCutTheNextBatchIsWritten) {
  const DriverRun run =
      Run({"fsize:164", "cutfails", "record:1:10:0", "sleep:500", "fsize:1000000", "record:1:5:0"});
  EXPECT_EQ(CountOf(run.err, "File too large"), 1u) << run.err;
  const Json counts = ReadJson(Counts());
  EXPECT_EQ(counts.Find("events_written")->number, 8);
  ASSERT_NE(counts.Find("events_dropped"), nullptr);
  EXPECT_EQ(counts.Find("events_dropped")->number, 7);
  EXPECT_EQ(fs::file_size(path_), 8u * 48u);
  std::vector<uint32_t> calls;
  for (const TraceEvent& e : ReadEvents(path_)) calls.push_back(e.args[0]);
  EXPECT_EQ(calls, (std::vector<uint32_t>{1, 2, 3, 1, 2, 3, 4, 5}));
}

TEST_F(BoundaryTrace, AFailedJsonWriteKeepsTheOldFile) {
  std::ofstream(Counts()) << "OLD\n";
  Run({"fsize:60", "record:1:3:0"});  // the driver's standard error file is held to the limit too
  EXPECT_EQ(ReadWhole(Counts()), "OLD\n");
  EXPECT_EQ(zq6test::TemporariesOf(Counts()), std::vector<std::string>{});
  EXPECT_EQ(fs::file_size(path_), 48u);
}

// What another program or an earlier writer left where the JSON files' temporaries could be named
// ("<name>.tmp"): a FIFO, or a link to another file of the user's. The JSON files are written all the
// same, through temporaries of their own; the link's target is untouched, and nothing is said.
TEST_F(BoundaryTrace, WhatLiesBesideTheJsonFilesIsNeitherInTheWayNorFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "the user's own file\n";
  const char* kinds[] = {"FIFO", "link"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    fs::create_directory(dir_ / kind);
    path_ = dir_ / kind / "trace.bin";
    for (const fs::path& file : {Meta(), Counts()}) {
      const std::string planted = file.string() + ".tmp";
      if (kind == std::string("FIFO")) {
        ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
      } else {
        fs::create_symlink(victim, planted);
      }
    }
    const DriverRun run = Run({"record:1:3:0"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadWhole(victim), "the user's own file\n");
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(Meta())));
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(Counts())));
    EXPECT_EQ(ReadJson(Meta()).Find("version")->number, 1);
    EXPECT_EQ(ReadJson(Counts()).Find("events_written")->number, 3);
  }
}

}  // namespace
