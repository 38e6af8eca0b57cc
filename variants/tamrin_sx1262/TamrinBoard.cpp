/*
 * Refuses a malformed board description before the Linux board starts, and prints the banner lines
 * about node and radio. Both steps read TAMRIN_BOARD from the environment afresh. The start-up
 * check parses it as JSON and keeps nothing; the banner picks single fields out of the raw text,
 * with fallback wording for empty ones.
 */
#include "TamrinBoard.h"

#include <Log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

/// The variable's value, or the fallback when it is unset or empty.
const char* envOr(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

std::string orFallback(const std::string& value, const char* fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

std::string boardField(const char* text, const char* key) {
  if (!text) return std::string();
  // The quotes are part of the search, so chip does not match inside "chip_rev".
  std::string quoted = std::string("\"") + key + "\"";
  const char* at = strstr(text, quoted.c_str());
  if (!at) return std::string();
  const char* colon = strchr(at + quoted.size(), ':');
  if (!colon) return std::string();
  const char* p = colon + 1;
  while (*p == ' ') p++;
  if (*p == '"') {
    const char* close = strchr(p + 1, '"');
    return close ? std::string(p + 1, close) : std::string();
  }
  // An unquoted value ends at the next comma or brace: "22 ," gives 22 once the trailing space is
  // trimmed.
  const char* end = p + strcspn(p, ",}");
  while (end > p && end[-1] == ' ') end--;
  return std::string(p, end);
}

void TamrinBoard::begin() {
  const char* board = getenv("TAMRIN_BOARD");
  // With exceptions off, malformed text yields a discarded value, which is no object either.
  if (board && *board && !nlohmann::json::parse(board, nullptr, false).is_object()) {
    fprintf(stderr, "TamrinBoard: TAMRIN_BOARD is not a JSON object: %s\n", board);
    exit(1);
  }
  PortduinoBoard::begin();
}

void TamrinBoard::printNodeLine() {
  // What the radio link really uses when a variable is absent, said so.
  fprintf(nodeOutput(), "node: %s at %s, ether %s\n", envOr("TAMRIN_NODE_ID", "0 (default)"),
          envOr("TAMRIN_BIND_ADDR", "127.0.0.1 (default)"), envOr("TAMRIN_ETHER", "none (a medium of its own)"));
}

void TamrinBoard::printBanner() {
  PortduinoBoard::printBanner();
  fprintf(nodeOutput(), "firmware: %s\n", envOr("OMBRIX_SIM_FIRMWARE", "(unpackaged)"));
  printNodeLine();
  const char* board = getenv("TAMRIN_BOARD");
  if (board && !*board) board = nullptr;
  std::string max_dbm = boardField(board, "max_dbm");
  // The temporary strings behind these pointers live until the fprintf call has finished.
  fprintf(nodeOutput(), "radio: %s, %s at the connector, front end %s\n",
         orFallback(boardField(board, "chip"), "sx1262").c_str(),
         max_dbm.empty() ? "maximum power not stated" : ("max " + max_dbm + " dBm").c_str(),
         orFallback(boardField(board, "fem_part"), "none").c_str());
}
