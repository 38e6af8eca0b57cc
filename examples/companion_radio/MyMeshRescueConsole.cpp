// The rescue console: a line-oriented text console on the companion stream, for repairing storage
// and settings when the companion protocol cannot be used.
#include <Utils.h>

#include <cstdlib>
#include <cstring>

#include "MyMesh.h"

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr const char* USER_DATA_PREFIX = "UserData/";
constexpr const char* EXTRA_FS_PREFIX = "ExtraFS/";
/// The prefixes are dropped up to, not including, their slash: the path keeps its leading "/".
constexpr size_t USER_DATA_DROP = 8;
constexpr size_t EXTRA_FS_DROP = 7;

/// File bytes are shown a chunk at a time, whatever the file's size.
constexpr size_t SHOW_CHUNK_BYTES = 64;

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

/// The text after a command word and its separator; empty when the line ends before it.
const char* argumentAfter(const char* line, size_t skip) { return strlen(line) > skip ? line + skip : ""; }

/// A console path resolved to a file system: the node's own, or the secondary one (none here).
struct ConsolePath {
  const char* path;
  bool secondary;
  bool prefixed;  // it named UserData/ or ExtraFS/
};

ConsolePath resolve(const char* given) {
  if (startsWith(given, USER_DATA_PREFIX)) return {given + USER_DATA_DROP, false, true};
  if (startsWith(given, EXTRA_FS_PREFIX)) return {given + EXTRA_FS_DROP, true, true};
  return {given, false, false};
}

void listDirectory(Stream& s, File& dir, const char* label, const char* path) {
  for (File entry = dir.openNextFile(); entry; entry = dir.openNextFile()) {
    if (entry.isDirectory())
      s.printf("[dir]  %s%s/%s\n", label, path, entry.name());
    else
      s.printf("[file] %s%s/%s (%d bytes)\n", label, path, entry.name(), int(entry.size()));
  }
}

}  // namespace

void MyMesh::enterCLIRescue() {
  _cli_rescue = true;
  cli_command[0] = 0;
  // The console owns the stream from now on: no reply or push may land between its lines.
  if (_serial != nullptr) _serial->disable();
  _services.console.println("========= CLI Rescue =========");
}

void MyMesh::checkCLIRescueCmd() {
  Stream& s = _services.console;
  if (!readRescueLine(s)) return;
  runRescueCommand(s, cli_command);
  cli_command[0] = 0;
}

bool MyMesh::readRescueLine(Stream& s) {
  // Characters a line holds at most; one more is replaced by the line end.
  const size_t line_max = sizeof(cli_command) - 2;
  size_t n = strlen(cli_command);
  // Reading stops after a carriage return, so that a pasted second line waits for the next pass.
  while (n <= line_max && (n == 0 || cli_command[n - 1] != CR) && s.available() > 0) {
    int c = s.read();
    if (c < 0) break;
    s.write(uint8_t(c));
    if (c == LF || c == 0) continue;
    cli_command[n++] = char(c);
    cli_command[n] = 0;
  }
  if (n > line_max) cli_command[line_max] = CR;  // an over-long line runs with what fits
  if (n == 0 || cli_command[n - 1] != CR) return false;
  cli_command[n - 1] = 0;
  return true;
}

void MyMesh::runRescueCommand(Stream& s, const char* line) {
  if (startsWith(line, "set "))
    rescueSet(s, line + 4);
  else if (strcmp(line, "rebuild") == 0)
    rescueErase(s, true);
  else if (strcmp(line, "erase") == 0)
    rescueErase(s, false);
  else if (startsWith(line, "ls"))
    rescueList(s, argumentAfter(line, 3));
  else if (startsWith(line, "cat"))
    rescueShow(s, argumentAfter(line, 4));
  else if (startsWith(line, "rm "))
    rescueRemove(s, argumentAfter(line, 3));
  else if (strcmp(line, "reboot") == 0)
    _services.board.reboot();
  else
    s.println("  Error: unknown command");
}

void MyMesh::rescueSet(Stream& s, const char* setting) {
  if (!startsWith(setting, "pin ")) {
    s.printf("  Error: unknown config: %s\n", setting);
    return;
  }
  uint32_t before = _prefs.ble_pin;
  _prefs.ble_pin = uint32_t(strtol(setting + 4, nullptr, 10));
  if (!savePrefs()) {
    _prefs.ble_pin = before;
    s.printf("  Error: cannot save %s\n", _store->saveFailure());
    return;
  }
  s.printf("  > pin is now %06d\n", int(_prefs.ble_pin));
}

void MyMesh::rescueErase(Stream& s, bool rebuild) {
  if (!_services.fs.format()) {
    s.println("  Error: erase failed");
    return;
  }
  dirty_contacts_expiry = 0;  // a delayed write must not bring the old contacts back
  if (!rebuild) {
    s.println("  > erase done");
    return;
  }
  _store->saveMainIdentity(self_id);
  savePrefs();
  saveContacts();
  saveChannels();
  s.println("  > erase and rebuild done");
}

void MyMesh::rescueList(Stream& s, const char* given) {
  if (fs::pathClimbsOut(given)) {
    s.println("Invalid path provided");
    return;
  }
  ConsolePath p = resolve(given);
  s.printf("Listing files in %s\n", p.path);
  // A bare "ls" lists the root.
  const char* open_path = p.path[0] ? p.path : "/";
  if (!p.secondary) {
    File dir = _store->openRead(open_path);
    if (dir && dir.isDirectory()) listDirectory(s, dir, "UserData", p.path);
  }
  PortduinoMeshFS* extra = _store->getSecondaryFS();
  bool root = p.path[0] == 0 || strcmp(p.path, "/") == 0;
  if (extra != nullptr && (p.secondary || root)) {
    File dir = _store->openRead(extra, open_path);
    if (dir && dir.isDirectory()) listDirectory(s, dir, "ExtraFS", p.path);
  }
}

void MyMesh::rescueShow(Stream& s, const char* given) {
  ConsolePath p = resolve(given);
  if (!p.prefixed || fs::pathClimbsOut(p.path)) {
    s.println("Invalid path provided, must start with UserData/ or ExtraFS/");
    return;
  }
  if (p.secondary && _store->getSecondaryFS() == nullptr) return;
  File f = p.secondary ? _store->openRead(_store->getSecondaryFS(), p.path) : _store->openRead(p.path);
  if (!f || f.isDirectory()) return;
  uint8_t chunk[SHOW_CHUNK_BYTES];
  for (size_t n; (n = f.read(chunk, sizeof(chunk))) > 0;) mesh::Utils::printHex(s, chunk, n);
  s.print("\n");
}

void MyMesh::rescueRemove(Stream& s, const char* given) {
  ConsolePath p = resolve(given);
  // Only files below the two prefixes may go, and never by climbing out of them.
  if (given[0] == 0 || strcmp(given, "/") == 0 || !p.prefixed || fs::pathClimbsOut(p.path)) {
    s.println("Invalid path provided");
    return;
  }
  PortduinoMeshFS* extra = _store->getSecondaryFS();
  bool removed =
      p.secondary ? extra != nullptr && _store->removeFile(extra, p.path) : _store->removeFile(p.path);
  s.println(removed ? "File removed" : "Failed to remove file");
}
