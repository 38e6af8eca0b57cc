// A file tree in memory: the same steps on it and on a tree on disk give the same answers, the same
// bytes and the same listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "TestFiles.h"

namespace {

// Runs one list of file steps against a PortduinoMeshFS backed by a MemoryTree and against one on
// a scratch directory, and compares the two. Each step turns what it saw into text, so the disk's
// answer serves as the expected value. After each step listTree walks both trees, using bytesOf
// for the contents, so a difference in stored state shows even when the answers agree. The steps
// share their trees and build on earlier ones, so their order matters. A second test checks that a
// storage switch governs the memory tree too.
std::string bytesOf(File& f) {
  std::string out;
  for (int c = f.read(); c >= 0; c = f.read()) out.push_back(char(c));
  return out;
}

/// Every entry below dir as "path (bytes)" or "path/", depth first, sorted: the order of a listing
/// is the host's own.
void listTree(PortduinoMeshFS& fs, const std::string& dir, std::vector<std::string>& out) {
  File listing = fs.open(dir.c_str(), "r");
  for (File e = listing.openNextFile(); e; e = listing.openNextFile()) {
    std::string path = e.path();
    if (e.isDirectory()) {
      out.push_back(path + "/");
      listTree(fs, path, out);
    } else {
      out.push_back(path + " (" + bytesOf(e) + ")");
    }
  }
  // Nested calls sort the shared vector too, but the outermost sort runs last and settles the
  // order of the whole list.
  std::sort(out.begin(), out.end());
}

/// A step on a tree: what it answers, as text.
using Step = std::function<std::string(PortduinoMeshFS&)>;

// Tells the outcomes apart: "no" when the open is refused, otherwise the count accepted and
// whether the flush worked. Writing "kept" gives "4 flushed"; with the switch at full the open
// succeeds and the answer is "0 not flushed".
std::string write(PortduinoMeshFS& fs, const char* path, const char* mode, const std::string& text) {
  File f = fs.open(path, mode);
  if (!f) return "no";
  size_t n = f.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return std::to_string(n) + (f.flush() ? " flushed" : " not flushed");
}

}  // namespace

TEST(MemoryTree, AnswersAsTheTreeOnDisk) {
  // Later steps rely on files left by earlier ones: the append brings /top from 10 to 12 bytes,
  // and /d/e/f keeps /d from being empty when rmdir tries it. Moving a step changes what those
  // after it meet.
  const std::vector<std::pair<const char*, Step>> steps = {
      {"read a missing file", [](PortduinoMeshFS& fs) { return std::string(fs.open("/none", "r") ? "yes" : "no"); }},
      {"write without the folder", [](PortduinoMeshFS& fs) { return write(fs, "/d/f", "w", "x"); }},
      {"write with folders made", [](PortduinoMeshFS& fs) {
         File f = fs.open("/d/e/f", "w", true);
         return std::string(f ? "yes" : "no") + std::to_string(f.write(reinterpret_cast<const uint8_t*>("abc"), 3));
       }},
      {"write at the root", [](PortduinoMeshFS& fs) { return write(fs, "/top", "w", "0123456789"); }},
      {"append", [](PortduinoMeshFS& fs) { return write(fs, "/top", "a", "AB"); }},
      {"append to a new file", [](PortduinoMeshFS& fs) { return write(fs, "/new", "a", "n"); }},
      {"read, seek and peek", [](PortduinoMeshFS& fs) {
         File f = fs.open("/top", "r");
         std::string out = std::to_string(f.size()) + " " + std::to_string(f.available());
         uint8_t buf[4];
         out += " " + std::to_string(f.read(buf, 4)) + " " + std::to_string(f.peek()) + " " + std::to_string(f.position());
         // The four bytes read leave the position at 4, so this moves to 6 and the next read gives
         // the character 6, shown as its code 54.
         f.seek(2, fs::SeekCur);
         out += " " + std::to_string(f.read());
         f.seek(1, fs::SeekEnd);
         out += " " + std::to_string(f.read()) + " " + std::to_string(f.available());
         f.seek(0);
         return out + " " + bytesOf(f) + std::to_string(f.write(buf, 1));
       }},
      {"overwrite in place", [](PortduinoMeshFS& fs) {
         File f = fs.open("/top", "r+");
         f.seek(3);
         f.write(reinterpret_cast<const uint8_t*>("xy"), 2);
         // /top has 12 bytes here, so this goes two past the end; the one-byte write at 14 makes
         // the length 15 and leaves bytes 12 and 13 as a gap. The listing afterwards compares what
         // both trees put there.
         f.seek(14);
         f.write(reinterpret_cast<const uint8_t*>("z"), 1);
         f.seek(0);
         return bytesOf(f).size() == 15 ? "15" : "wrong size";
       }},
      {"r+ of a missing file", [](PortduinoMeshFS& fs) { return write(fs, "/none", "r+", "x"); }},
      {"odd spellings", [](PortduinoMeshFS& fs) {
         return std::string(fs.exists("//d/./e/") ? "yes" : "no") + (fs.open("/d//e/./f", "r") ? " yes" : " no");
       }},
      {"climbing out", [](PortduinoMeshFS& fs) {
         return std::string(fs.exists("/d/../top") ? "yes" : "no") + (fs.mkdir("/../x") ? " yes" : " no");
       }},
      {"a folder opened", [](PortduinoMeshFS& fs) {
         File d = fs.open("/d", "r");
         return std::string(d.isDirectory() ? "folder" : "not") + (fs.open("/d", "w") ? " written" : " refused");
       }},
      {"mkdir", [](PortduinoMeshFS& fs) {
         return std::to_string(fs.mkdir("/m")) + std::to_string(fs.mkdir("/m")) + std::to_string(fs.mkdir("/x/y")) +
                std::to_string(fs.mkdir("/top"));
       }},
      {"rmdir", [](PortduinoMeshFS& fs) {
         // /d still holds e/f, /m is an empty folder from the step before and /top is a file:
         // three different cases for rmdir.
         return std::to_string(fs.rmdir("/d")) + std::to_string(fs.rmdir("/m")) + std::to_string(fs.rmdir("/top"));
       }},
      {"remove", [](PortduinoMeshFS& fs) {
         return std::to_string(fs.remove("/new")) + std::to_string(fs.remove("/new")) + std::to_string(fs.remove("/d"));
       }},
      {"rename", [](PortduinoMeshFS& fs) {
         write(fs, "/r1", "w", "one");
         write(fs, "/d/r2", "w", "two");
         // Among the targets are an existing file, a name in a folder that does not exist, and an
         // existing folder.
         return std::to_string(fs.rename("/r1", "/d/r2")) + std::to_string(fs.rename("/r1", "/r3")) +
                std::to_string(fs.rename("/top", "/nofolder/top")) + std::to_string(fs.rename("/top", "/d"));
       }},
      {"replace a file", [](PortduinoMeshFS& fs) {
         FileReplacement out = openWrite(fs, "/keys/k", true);
         bool written = out.writeAll("secret", 6);
         return std::to_string(written) + std::to_string(out.commit()) + (fs.exists("/keys/k.tmp") ? " left" : "");
       }},
      {"replace, abandoned", [](PortduinoMeshFS& fs) {
         { FileReplacement out = openWrite(fs, "/top"); out.writeAll("lost", 4); }
         // The inner block has ended, so the uncommitted replacement is already destroyed when its
         // temporary name is looked up.
         return std::string(fs.exists("/top.tmp") ? "left" : "gone");
       }},
      {"a stale replacement", [](PortduinoMeshFS& fs) {
         write(fs, "/d/stale.tmp", "w", "half");
         // Captured and dropped, so that anything the sweep prints stays out of the test's own
         // output.
         testing::internal::CaptureStdout();
         fs.removeStaleReplacements("/d");
         testing::internal::GetCapturedStdout();
         return std::string(fs.exists("/d/stale.tmp") ? "left" : "removed");
       }},
  };

  ScratchFS disk;
  // Declared before memory, which is given its address, so the tree is destroyed after the file
  // system that refers to it.
  fs::MemoryTree tree;
  PortduinoMeshFS memory;
  memory.setRoot("/nowhere/on/disk");
  memory.useMemory(&tree);
  for (const auto& [what, step] : steps) {
    // EXPECT does not stop the loop, so one mismatch can make later steps fail as well; look at
    // the first one reported.
    EXPECT_EQ(step(memory), step(disk.fs)) << what;
    std::vector<std::string> disk_tree, memory_tree;
    listTree(disk.fs, "/", disk_tree);
    listTree(memory, "/", memory_tree);
    EXPECT_EQ(memory_tree, disk_tree) << "after: " << what;
  }
  // Format must empty the tree yet keep the root itself.
  EXPECT_TRUE(memory.format());
  std::vector<std::string> left;
  listTree(memory, "/", left);
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(memory.exists("/"));
}

// The storage switch holds for a tree in memory as for one on disk.
TEST(MemoryTree, FollowsTheStorageSwitch) {
  ScratchDir host;
  const std::string switch_file = host.path() + "/switch";
  fs::MemoryTree tree;
  PortduinoMeshFS memory;
  memory.setRoot("/nowhere/on/disk");
  memory.useMemory(&tree);
  memory.setStorageSwitch(switch_file);
  ASSERT_EQ(write(memory, "/f", "w", "kept"), "4 flushed");

  // Only the host file changes, with no further call to set up memory, so later operations must
  // notice the new state by themselves.
  writeHostFile(switch_file, "full");
  EXPECT_EQ(write(memory, "/g", "w", "x"), "0 not flushed");
  EXPECT_FALSE(memory.mkdir("/dir"));
  EXPECT_EQ(errno, ENOSPC);
  writeHostFile(switch_file, "read-only");
  EXPECT_EQ(write(memory, "/f", "w", "x"), "no");
  EXPECT_FALSE(memory.remove("/f"));
  EXPECT_EQ(errno, EROFS);
  writeHostFile(switch_file, "");
  // An accepted open with mode w would have truncated /f, so finding "kept" shows that the refused
  // one left the content alone.
  File f = memory.open("/f", "r");
  EXPECT_EQ(bytesOf(f), "kept");
}
