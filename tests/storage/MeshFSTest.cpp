// The node's file system: mounting, directory creation on open, and whole-file replacement.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "TestFiles.h"

// Exercises PortduinoMeshFS on scratch directories and checks much of the outcome from the host's
// side with readHostFile and stat, independently of the file system under test. A replacement goes
// from openWrite through writeAll to commit, and until the commit the old file must stay readable.
// The PortduinoFS mount point and the OMBRIX_SIM_STORAGE_FAULT variable belong to the whole
// process, so the tests that change them restore or clear them.
TEST(MeshFS, TakesThePlatformMountPoint) {
  PortduinoMeshFS fs;
  const std::string before = PortduinoFS.mountpoint();
  PortduinoFS.setRoot("");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fs.begin());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR | MeshFS: Portduino has mounted no file system\n");
  EXPECT_FALSE(fs.format());

  ScratchDir dir;
  PortduinoFS.setRoot(dir.path());
  EXPECT_STREQ(fs.root(), dir.path().c_str());  // the platform's until begin
  EXPECT_TRUE(fs.begin());
  // Moving the platform's mount point back before the last check shows that begin fixed the root:
  // it no longer follows PortduinoFS.
  PortduinoFS.setRoot(before);
  EXPECT_STREQ(fs.root(), dir.path().c_str());
}

TEST(MeshFS, OpenCreatesMissingDirectoriesOnlyForWriting) {
  ScratchFS root;
  // The create flag is set, but a read must not make folders. /a has to stay missing for the plain
  // write below to be refused as well.
  EXPECT_FALSE(root.fs.open("/a/b/c", "r", true));
  EXPECT_FALSE(root.fs.exists("/a"));
  EXPECT_FALSE(root.fs.open("/a/b/c", "w"));
  File f = root.fs.open("/a/b/c", "w", true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.write(reinterpret_cast<const uint8_t*>("hi"), 2), 2u);
  // Closed first, so that no bytes are still buffered when the host reads the file.
  f.close();
  EXPECT_EQ(readHostFile(root.host("/a/b/c")), "hi");
  struct stat st {};
  ASSERT_EQ(stat(root.host("/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(root.fs.open("/../escape", "w", true));
}

TEST(MeshFS, ReplacementShowsOnlyAfterCommit) {
  ScratchFS root;
  writeHostFile(root.host("/f"), "old");
  {
    FileReplacement out = openWrite(root.fs, "/f");
    ASSERT_TRUE(out);
    EXPECT_TRUE(out.writeAll("new content", 11));
    EXPECT_EQ(readHostFile(root.host("/f")), "old");
    // Dropped without commit: the old file stays and no temporary file is left.
  }
  EXPECT_EQ(readHostFile(root.host("/f")), "old");
  EXPECT_FALSE(root.fs.exists("/f.tmp"));

  FileReplacement first = openWrite(root.fs, "/d/g", true);
  // Moving hands over the pending replacement: first turns false and cannot commit, while moved
  // can commit exactly once.
  FileReplacement moved(static_cast<FileReplacement&&>(first));
  EXPECT_FALSE(first);
  EXPECT_FALSE(first.commit());
  ASSERT_TRUE(moved.writeAll("secret", 6));
  ASSERT_TRUE(moved.commit());
  EXPECT_FALSE(moved.commit());
  EXPECT_EQ(readHostFile(root.host("/d/g")), "secret");
  struct stat st {};
  ASSERT_EQ(stat(root.host("/d/g").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must allow reading and writing to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(openWrite(root.fs, "/../outside"));
  PortduinoMeshFS unmounted;
  EXPECT_FALSE(openWrite(unmounted, "/f"));
}

// The simulator host's storage switch: the node's saves fail the way they would on a full or a
// read-only disk, and the file being replaced stays whole either way.
TEST(MeshFS, TheHostsStorageSwitchFailsChangesAsAFullOrReadOnlyDisk) {
  ScratchDir host;
  const std::string switch_file = host.path() + "/switch";
  setenv("OMBRIX_SIM_STORAGE_FAULT", switch_file.c_str(), 1);
  // The expected result of each operation under one switch state. A full disk still opens and
  // removes files but takes no data or folders; a read-only one refuses all four.
  struct Case {
    const char* state;
    bool opens, writes, makes_dirs, removes;
  } cases[] = {
      {"", true, true, true, true},
      {"full", true, false, false, true},
      {"read-only\n", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ScratchFS root;
    writeHostFile(root.host("/f"), "old");
    writeHostFile(root.host("/gone"), "x");
    // Set after the two files are in place, so each case starts from the same content.
    writeHostFile(switch_file, c.state);
    {
      FileReplacement out = openWrite(root.fs, "/f");
      EXPECT_EQ(bool(out), c.opens);
      EXPECT_EQ(out.writeAll("new", 3), c.writes);
      // Commit must fail whenever writeAll did, even on a replacement that never opened, or the
      // old file could be lost to a partial one.
      EXPECT_EQ(out.commit(), c.writes);
    }
    EXPECT_EQ(readHostFile(root.host("/f")), c.writes ? "new" : "old");
    EXPECT_FALSE(root.fs.exists("/f.tmp"));
    EXPECT_EQ(root.fs.mkdir("/dir"), c.makes_dirs);
    EXPECT_EQ(root.fs.remove("/gone"), c.removes);
  }
  unsetenv("OMBRIX_SIM_STORAGE_FAULT");
}

// Several nodes in one process: each tree follows its own switch, not the process's.
TEST(MeshFS, ATreeWithASwitchOfItsOwnFollowsItAlone) {
  ScratchDir host;
  writeHostFile(host.path() + "/process", "full");
  writeHostFile(host.path() + "/a", "read-only");
  writeHostFile(host.path() + "/b", "");
  setenv("OMBRIX_SIM_STORAGE_FAULT", (host.path() + "/process").c_str(), 1);
  ScratchFS a, b;
  a.fs.setStorageSwitch(host.path() + "/a");
  b.fs.setStorageSwitch(host.path() + "/b");
  EXPECT_FALSE(a.fs.mkdir("/dir"));
  // EROFS rather than ENOSPC shows that the refusal came from the tree's own switch, as the
  // process's says full.
  EXPECT_EQ(errno, EROFS);
  EXPECT_TRUE(b.fs.mkdir("/dir"));
  unsetenv("OMBRIX_SIM_STORAGE_FAULT");
}
