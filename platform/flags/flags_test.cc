/*
 * Takes one FlagSet through registration, typed reads, valid sets and refused sets, with later
 * checks depending on the values left by earlier steps.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

namespace platform::flags {
namespace {

TEST(FlagSet, DefaultsSetAndTypes) {
  FlagSet fs;
  ASSERT_TRUE(fs.Int("port", 9811, "p").ok());
  ASSERT_TRUE(fs.String("name", "pelko", "n").ok());
  ASSERT_TRUE(fs.Bool("rpc", false, "r").ok());
  // A repeated name is refused, and the read below shows that the first default survives.
  EXPECT_FALSE(fs.Int("port", 1, "again").ok());

  EXPECT_EQ(fs.GetInt("port"), 9811);
  EXPECT_EQ(fs.GetString("name"), "pelko");
  EXPECT_EQ(fs.GetBool("rpc"), false);
  EXPECT_EQ(fs.GetString("port"), std::nullopt);  // another type
  EXPECT_EQ(fs.GetInt("missing"), std::nullopt);

  EXPECT_TRUE(fs.Set("port", "80").ok());
  EXPECT_TRUE(fs.Set("rpc", "true").ok());
  // Empty text is a valid string value, while the same text is refused for an integer below.
  EXPECT_TRUE(fs.Set("name", "").ok());
  EXPECT_EQ(fs.GetInt("port"), 80);
  EXPECT_EQ(fs.GetBool("rpc"), true);
  EXPECT_EQ(fs.GetString("name"), "");
  EXPECT_EQ(std::get<int64_t>(fs.Lookup("port")->defaultValue), 9811);

  EXPECT_FALSE(fs.Set("port", "8x").ok());
  EXPECT_FALSE(fs.Set("port", "").ok());
  EXPECT_FALSE(fs.Set("rpc", "yes").ok());
  EXPECT_FALSE(fs.Set("missing", "1").ok());
  // Still 80 after two refused sets, so a failed Set changes nothing.
  EXPECT_EQ(fs.GetInt("port"), 80);
  EXPECT_EQ(fs.All().size(), 3u);
}

}  // namespace
}  // namespace platform::flags
