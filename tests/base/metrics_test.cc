/*
 * Exercises a metrics registry through its public calls: values are counted, observed or supplied
 * by a callback, then checked through value() and the text of render(). Each test builds its own
 * Registry, so totals cannot carry over from one test to another. Comparing whole rendered texts
 * also pins the order of the lines, the escaping and the number format.
 */
#include "base/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::Not;
using tillport::metrics::Registry;
using tillport::metrics::Sample;
using tillport::metrics::Type;

TEST(Metrics, CountersFromManyThreadsAddUpAndSurviveTheirThreads) {
  Registry registry;
  registry.describe("tillport_things_total", Type::counter, "Things done.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run. The registry is
    // shared by reference, so it must outlive them all.
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 1000; ++i) {
        // Four of the eight threads have an odd t and four an even one, so each label value ends
        // at 4 * 1000 = 4000.
        registry.count("tillport_things_total", {{"kind", t % 2 ? "odd" : "even"}});
      }
    });
  }
  // Rendered while they count: a consistent text, whatever it holds.
  EXPECT_THAT(registry.render(), Not(HasSubstr("nan")));
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registry.value("tillport_things_total", {{"kind", "odd"}}), 4000);
  EXPECT_EQ(registry.value("tillport_things_total", {{"kind", "even"}}), 4000);
  EXPECT_EQ(registry.render(),
            "# HELP tillport_things_total Things done.\n"
            "# TYPE tillport_things_total counter\n"
            "tillport_things_total{kind=\"even\"} 4000\n"
            "tillport_things_total{kind=\"odd\"} 4000\n");
}

TEST(Metrics, HistogramsAreCumulativeWithSumAndCount) {
  Registry registry;
  registry.describe("tillport_wait_seconds", Type::histogram, "Waits.", {0.1, 1});
  // Bounds are inclusive: 0.05 and 0.1 fill the first bucket (2), 0.5 brings the second to 3, and
  // 3.0 reaches only +Inf (4). The sum is 3.65.
  for (double v : {0.05, 0.1, 0.5, 3.0})
    registry.observe("tillport_wait_seconds", {{"r", "/x"}}, v);
  EXPECT_EQ(registry.render(),
            "# HELP tillport_wait_seconds Waits.\n"
            "# TYPE tillport_wait_seconds histogram\n"
            "tillport_wait_seconds_bucket{r=\"/x\",le=\"0.1\"} 2\n"
            "tillport_wait_seconds_bucket{r=\"/x\",le=\"1\"} 3\n"
            "tillport_wait_seconds_bucket{r=\"/x\",le=\"+Inf\"} 4\n"
            "tillport_wait_seconds_sum{r=\"/x\"} 3.65\n"
            "tillport_wait_seconds_count{r=\"/x\"} 4\n");
}

TEST(Metrics, SourcesAreAskedAtEachRenderAndLabelsAreEscaped) {
  Registry registry;
  int asked = 0;
  registry.add_source("tillport_queue_length", "Tasks waiting.", [&] {
    ++asked;
    return std::vector<Sample>{{{{"driver", "a\"b\\c\nd"}}, 3}};
  });
  const std::string text = registry.render();
  // The text is dropped; this call is here to bring asked to 2, which a cached result would not
  // do.
  registry.render();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(text,
            "# HELP tillport_queue_length Tasks waiting.\n"
            "# TYPE tillport_queue_length gauge\n"
            "tillport_queue_length{driver=\"a\\\"b\\\\c\\nd\"} 3\n");
  // A described family that nothing counted yet is left out.
  registry.describe("tillport_unused_total", Type::counter, "Never.");
  EXPECT_THAT(registry.render(), Not(HasSubstr("unused")));
}

TEST(Metrics, ARegistryGoneBeforeTheThreadsThatCountedInItIsNoFault) {
  auto registry = std::make_unique<Registry>();
  std::thread late([&] {
    registry->count("tillport_x_total", {});
    // Destroyed on the thread that counted, so that thread's own exit comes after the registry is
    // gone.
    registry.reset();
  });
  late.join();
  Registry other;
  other.count("tillport_x_total", {});
  // The same name in a new registry starts from zero, hence 1 and not 2.
  EXPECT_EQ(other.value("tillport_x_total", {}), 1);
}
