#pragma once
#include <string>

#include "helpers/portduino/PortduinoBoard.h"

/// The value of a field in a board description (a JSON-like object text), or empty. Shown only,
/// so it is a plain textual lookup: the first quoted occurrence of the key wins.
std::string boardField(const char* text, const char* key);

/// The simulator's board: the Linux board plus the simulator's own banner lines.
class TamrinBoard : public PortduinoBoard {
 public:
  const char* getManufacturerName() const override { return "Tamrin SX1262"; }
  /// Ends the process (status 1) when TAMRIN_BOARD is set but is not a JSON object; then begins as
  /// the Linux board.
  void begin() override;
  void printBanner() override;

 protected:
  /// The banner line that says which node this is and how its radio reaches the air.
  virtual void printNodeLine();
};
