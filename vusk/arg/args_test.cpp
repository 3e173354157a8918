/*
 * Checks Args: name normalisation for values and context, exact names for extras, typed reads and
 * their mismatch errors, the merged JSON of String, and that pooled records come back empty under
 * concurrent use.
 */
#include "vusk/arg/args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace vusk::arg {
namespace {

TEST(Args, ValuesByNormalisedName) {
  Args a;
  // " PID " and "pid" normalise to the same key, so both integers land in one list, and the plain
  // int 2 is stored as std::int64_t.
  a.Add(" PID ", std::int64_t{1}).Add("pid", 2).Set("Cookie", {"c1", "c2"}).Add("flag", true);
  EXPECT_TRUE(a.Has("pid"));
  EXPECT_TRUE(a.Has("COOKIE"));
  EXPECT_EQ(Gets<std::int64_t>(a, "Pid"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(Get<std::int64_t>(a, "pid"), 1);
  EXPECT_EQ(Get<std::string>(a, "cookie"), "c1");
  ASSERT_NE(a.Value("cookie"), nullptr);
  EXPECT_EQ(*a.Value("cookie"), std::string("c1"));
  EXPECT_EQ(Get<bool>(a, "flag"), true);

  auto keys = a.Keys();
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"cookie", "flag", "pid"}));

  a.Del("PID");
  EXPECT_FALSE(a.Has("pid"));
  EXPECT_TRUE(a.Values("pid").empty());
  EXPECT_EQ(a.Value("pid"), nullptr);
  EXPECT_EQ(Get<std::int64_t>(a, "pid"), 0);
  EXPECT_EQ(Get<std::string>(a, "absent"), "");
  // Setting an empty list keeps the name present, but Value then has no first element and gives
  // null.
  a.Set("cookie", {});
  EXPECT_TRUE(a.Has("cookie"));
  EXPECT_EQ(a.Value("cookie"), nullptr);
}

TEST(Args, GetsOfAnotherTypeRaises) {
  Args a;
  a.Set("pid", {"7"});
  const struct {
    std::function<void()> call;
    const char* want;
  } cases[] = {
      {[&] { Gets<std::int64_t>(a, " PID"); }, "arg.gets: type of 'pid' is 'string', not 'int'"},
      {[&] { Get<bool>(a, "pid"); }, "arg.gets: type of 'pid' is 'string', not 'bool'"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no failure for " << c.want;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

TEST(Args, ExtrasKeepTheirNames) {
  Args a;
  EXPECT_TRUE(a.Extras().empty());
  // Extras returns a copy, so this map stays empty after SetExtras.
  RawValues before = a.Extras();
  a.SetExtras({{"Dialog", {"d1", "d2"}}});
  EXPECT_TRUE(before.empty());
  EXPECT_EQ(a.Extra("Dialog"), "d1");
  EXPECT_EQ(a.Extra("dialog"), "");
  EXPECT_EQ(a.Extras().at("Dialog").size(), 2u);
}

TEST(Args, StringMergesExtrasAndValues) {
  Args a;
  a.SetExtras({{"z", {"1"}}, {"pid", {"raw"}}, {"Dialog", {"x"}}});
  a.Add("pid", 7).Add("name", "<n>");
  EXPECT_EQ(a.String(), R"({"Dialog":["x"],"name":["\u003cn\u003e"],"pid":[7],"z":["1"]})");
  EXPECT_EQ(Args().String(), "{}");
  Args bad;
  bad.Add("x", std::nan(""));
  EXPECT_EQ(bad.String(), "json: unsupported value: NaN");
}

TEST(Args, Context) {
  Args a;
  a.WithContext(" User ", std::string("alice"));
  EXPECT_TRUE(a.HasContext("user"));
  ASSERT_NE(a.Context("USER"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*a.Context("user")), "alice");
  EXPECT_EQ(a.Context("other"), nullptr);
}

TEST(Args, PoolGivesEmptyRecords) {
  {
    Handle h = Acquire();
    // This record carries values, context, extras and a printer, so its return to the pool tests
    // that Release clears all four.
    h->Add("pid", 1).WithContext("c", 1).SetExtras({{"x", {"1"}}}).WithLocalizer(internal::PlainPrinter("en"));
  }
  // Records from the pool are empty, whichever record comes back, also
  // when several threads take and give at once.
  std::vector<std::thread> threads;
  std::atomic<int> dirty{0};
  // Four threads each acquire 200 records and leave them dirty; any record seen non-empty on
  // acquire counts as a failure.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Handle h = Acquire();
        if (!h->Keys().empty() || h->HasContext("c") || !h->Extras().empty() || h->Localizer()) ++dirty;
        h->Add("pid", i).WithContext("c", i).SetExtras({{"x", {"1"}}});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(dirty.load(), 0);
}

}  // namespace
}  // namespace vusk::arg
