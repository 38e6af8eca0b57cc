// A process saving contacts and preferences is killed at random moments; after every kill the files
// must load whole, holding the last completed save or the one that was under way.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "DataStore.h"
#include "FakeHost.h"
#include "TestFiles.h"
#include "helpers/portduino/PortduinoRTCClock.h"

namespace {

constexpr int KILLS = 300;
constexpr uint32_t CONTACTS_PER_SAVE = 60;

struct Report {
  char what;  // 'C' contacts saved, 'P' preferences saved
  uint32_t generation;
} __attribute__((packed));

ContactInfo contactOf(uint32_t generation, uint32_t i) {
  ContactInfo c = makeContact(i);
  c.lastmod = generation;
  return c;
}

void saveGeneration(DataStore& store, uint32_t generation, int report_fd) {
  FakeHost host;
  for (uint32_t i = 0; i < CONTACTS_PER_SAVE; i++) host.contacts.push_back(contactOf(generation, i));
  if (!store.saveContacts(host)) _exit(3);
  Report r{'C', generation};
  if (report_fd >= 0 && write(report_fd, &r, sizeof(r)) != sizeof(r)) _exit(4);
  NodePrefs prefs;
  prefs.ble_pin = generation;
  snprintf(prefs.node_name, sizeof(prefs.node_name), "generation %u", generation);
  if (!store.savePrefs(prefs)) _exit(5);
  r.what = 'P';
  if (report_fd >= 0 && write(report_fd, &r, sizeof(r)) != sizeof(r)) _exit(6);
}

/// The generation of the contacts on disk; every record must be whole and of that one generation.
uint32_t contactsGeneration(DataStore& store) {
  FakeHost host;
  store.loadContacts(host);
  EXPECT_EQ(host.contacts.size(), CONTACTS_PER_SAVE);
  if (host.contacts.empty()) return UINT32_MAX;
  uint32_t generation = host.contacts[0].lastmod;
  for (uint32_t i = 0; i < host.contacts.size(); i++) {
    EXPECT_TRUE(sameStoredFields(host.contacts[i], contactOf(generation, i))) << "record " << i;
  }
  return generation;
}

uint32_t prefsGeneration(PortduinoMeshFS& fs) {
  NodePrefs prefs;
  FileStream in(fs.open("/prefs.json", "r"));
  EXPECT_TRUE(in);
  EXPECT_TRUE(prefs.loadSerial(in));
  char name[32];
  snprintf(name, sizeof(name), "generation %u", prefs.ble_pin);
  EXPECT_STREQ(prefs.node_name, name);
  return prefs.ble_pin;
}

/// Waits (bounded) until the child has reported at least one save; false on time-out.
bool awaitFirstReport(int fd, std::string& received) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return false;
  char buf[sizeof(Report)];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n > 0) received.append(buf, size_t(n));
  return n > 0;
}

void drain(int fd, std::string& received) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) received.append(buf, size_t(n));
}

}  // namespace

TEST(StorageCrash, KilledSavesLeaveOldOrNewFilesWhole) {
  ScratchFS root;
  PortduinoRTCClock clock;
  DataStore store(root.fs, clock);
  store.begin();
  saveGeneration(store, 1, -1);
  std::mt19937 rng(20261220);

  uint32_t contacts_on_disk = 1, prefs_on_disk = 1;
  for (int kill_no = 0; kill_no < KILLS; kill_no++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint32_t first = std::max(contacts_on_disk, prefs_on_disk) + 1;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      for (uint32_t g = first;; g++) saveGeneration(store, g, fds[1]);
    }
    close(fds[1]);

    std::string received;
    bool waited = rng() % 2 == 0;
    bool reported = !waited || awaitFirstReport(fds[0], received);
    usleep(rng() % 15000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    drain(fds[0], received);
    close(fds[0]);
    ASSERT_TRUE(reported) << "the saving process reported nothing";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended by itself: " << status;

    // Each file holds the newest save completed before the kill, or the one under way: the next
    // generation, or the child's first one when it had completed none of that file.
    uint32_t allowed_contacts[2] = {contacts_on_disk, first}, allowed_prefs[2] = {prefs_on_disk, first};
    for (size_t at = 0; at + sizeof(Report) <= received.size(); at += sizeof(Report)) {
      Report r;
      memcpy(&r, received.data() + at, sizeof(r));
      uint32_t* allowed = r.what == 'C' ? allowed_contacts : allowed_prefs;
      allowed[0] = r.generation;
      allowed[1] = r.generation + 1;
    }
    contacts_on_disk = contactsGeneration(store);
    prefs_on_disk = prefsGeneration(root.fs);
    ASSERT_TRUE(contacts_on_disk == allowed_contacts[0] || contacts_on_disk == allowed_contacts[1])
        << "kill " << kill_no << ": contacts of generation " << contacts_on_disk << ", last saved "
        << allowed_contacts[0];
    ASSERT_TRUE(prefs_on_disk == allowed_prefs[0] || prefs_on_disk == allowed_prefs[1])
        << "kill " << kill_no << ": preferences of generation " << prefs_on_disk << ", last saved "
        << allowed_prefs[0];
    if (HasFailure()) return;
  }
}
