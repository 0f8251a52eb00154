/*
 * Checks that InstanceLock admits one holder per database path, that a refusal names the holding
 * program and its process id, that another path in the same folder stays free, and that the lock
 * is released both when its holder object is destroyed and when the holding process ends without
 * releasing it.
 */
#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/testing/temp_dir.h"

namespace tarn::app {
namespace {

TEST(InstanceLock, OneHolderPerDatabaseAndTheRefusalNamesIt) {
  testing::TempDir dir;
  const auto db = dir.Path() / "norvik-tarnviewer-1.db";
  auto first = InstanceLock::Acquire(db, "tarnviewerd");
  ASSERT_TRUE(first) << first.error().Message();

  // Both calls run in this one process, yet the second fails: each Acquire opens its own
  // descriptor, and flock locks on separate open descriptions conflict.
  auto second = InstanceLock::Acquire(db, "tarnviewer");
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kDatabaseInUse));
  const std::string text = second.error().Message();
  EXPECT_NE(text.find("tarnviewerd (process " + std::to_string(getpid()) + ")"), std::string::npos) << text;
  EXPECT_NE(text.find(db.string()), std::string::npos) << text;

  // Another database in the same folder (the demo's) is not affected.
  EXPECT_TRUE(InstanceLock::Acquire(dir.Path() / "norvik-tarnviewer-demo.db", "tarnviewer"));

  first->reset();
  EXPECT_TRUE(InstanceLock::Acquire(db, "tarnviewer")) << "released with its holder";
}

TEST(InstanceLock, AHolderThatDiesReleasesIt) {
  testing::TempDir dir;
  const auto db = dir.Path() / "x.db";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = InstanceLock::Acquire(db, "tarnviewerd");
    char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    // _exit runs no destructors, so only the end of the process can drop the lock here.
    _exit(lock ? 0 : 1);  // ends without releasing anything itself
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(InstanceLock::Acquire(db, "tarnviewer"));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace tarn::app
