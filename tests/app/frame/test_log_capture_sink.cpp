/*
 * Exercises the sink's fixed ring of 2048 entries, its three counters, the order in which
 * VisitLines hands lines back, the stripping of trailing line breaks, and the level and category
 * kept with each line. The last test races the first creation of the core category across threads.
 * Each test builds its own sink, so counters and slots start empty.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <rex/logging.h>
#include <spdlog/logger.h>

#include "app/log_capture_sink.h"

namespace {

// The "%v" pattern formats only the message, so stored text can be compared with the logged words
// exactly.
std::shared_ptr<rex::LogCaptureSink> PlainSink() {
  auto sink = std::make_shared<rex::LogCaptureSink>();
  sink->set_pattern("%v");
  return sink;
}

TEST(LogCaptureSink, RingKeepsTheLatestLinesAndCountsEveryLine) {
  auto sink = PlainSink();
  spdlog::logger logger("ring", sink);
  for (int i = 0; i < 2049; ++i) logger.info("line {}", i);

  rex::LogCaptureSink::Counters counters = sink->counters();
  EXPECT_EQ(counters.write_index, 1u);
  EXPECT_EQ(counters.fill_count, 2048u);
  EXPECT_EQ(counters.total_count, 2049u);
  EXPECT_EQ(sink->entry(0).text, "line 2048");  // the first line was overwritten
  EXPECT_EQ(sink->entry(1).text, "line 1");

  std::vector<std::string> seen;
  sink->VisitLines([&](int, std::string_view, std::string_view text) { seen.emplace_back(text); });
  ASSERT_EQ(seen.size(), 2048u);
  EXPECT_EQ(seen.front(), "line 1");
  EXPECT_EQ(seen.back(), "line 2048");
}

TEST(LogCaptureSink, PartlyFilledRingShowsOnlyCapturedLinesOldestFirst) {
  auto sink = PlainSink();
  spdlog::logger logger("partial", sink);
  logger.info("first");
  logger.info("second");
  std::vector<std::string> seen;
  sink->VisitLines([&](int, std::string_view, std::string_view text) { seen.emplace_back(text); });
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(sink->entry(2).level, 2);  // untouched slots keep their initial level
}

TEST(LogCaptureSink, TrailingLineBreaksAreRemovedAndInnerOnesKept) {
  // Only the run of CR and LF at the end is cut: "a\r\nb\r" keeps its inner CRLF, and an input
  // made only of breaks is stored as an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"text\r\n\r\n", "text"}, {"text\n", "text"}, {"a\r\nb\r", "a\r\nb"}, {"\r\n", ""}, {"plain", "plain"},
  };
  for (const auto& [input, stored] : cases) {
    // A fresh sink for each case puts its single line in slot 0.
    auto sink = PlainSink();
    spdlog::logger logger("breaks", sink);
    logger.info("{}", input);
    EXPECT_EQ(sink->entry(0).text, stored) << "input " << testing::PrintToString(std::string(input));
  }
}

TEST(LogCaptureSink, EntryCarriesLevelAndCategoryOfTheLine) {
  uint16_t id = rex::RegisterLogCategory("frame_sink_test");
  auto sink = PlainSink();
  // The sink is added through rex::AddSink rather than given to a logger, so the line reaches it
  // through the category's own logger.
  rex::AddSink(sink);
  spdlog::logger* logger = rex::GetLoggerRaw(id);
  ASSERT_NE(logger, nullptr);
  logger->warn("careful");
  // The newest entry is the slot just before the write index.
  rex::LogEntry entry = sink->entry(sink->counters().write_index - 1);
  EXPECT_EQ(entry.level, int(spdlog::level::warn));
  EXPECT_EQ(entry.logger_name, "frame_sink_test");
  EXPECT_EQ(entry.text, "careful");
}

TEST(LogCaptureSink, CoreCategoryIsMadeOnceAcrossThreads) {
  std::vector<uint16_t> ids(8);
  std::vector<std::thread> threads;
  // Eight threads race on the first call; each writes only its own element of ids, which the joins
  // make visible.
  for (auto& id : ids) threads.emplace_back([&id] { id = rex::log::core(); });
  for (auto& thread : threads) thread.join();
  // One distinct id means every caller got the same category.
  EXPECT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), 1u);
  ASSERT_NE(rex::GetLoggerRaw(ids[0]), nullptr);
  EXPECT_EQ(rex::GetLoggerRaw(ids[0])->name(), "core");
}

}  // namespace
