/*
 * Simulates an SX1262 radio and the bus and pins in front of it, on a virtual clock. Each transfer
 * is recorded and run by the chip at the current time; then the clock moves on by the bytes'
 * duration, a due scan finishes, and a rise of DIO1 calls the interrupt handler. Code that changes
 * chip state directly must poll or step the HAL before the handler can run. Text helpers turn
 * hexadecimal listings into frames, and frames back into text for comparison.
 */
#include "FakeSx1262.h"

#include <cstring>
#include <fstream>
#include <sstream>

FakeSx1262::FakeSx1262() { reset(0); }

// Returns registers, flags and mode to their start values. The data buffer, the recorded frames
// and the stored modulation, packet and frequency bytes survive, so a test can look at traffic
// from before the reset.
void FakeSx1262::reset(uint64_t now_us) {
  regs.clear();
  regs[0x0736] = 0x0D;
  regs[0x0740] = 0x14;
  regs[0x0741] = 0x24;
  regs[0x0889] = 0x05;
  regs[0x08AC] = 0x94;
  regs[0x08D8] = 0xC8;
  regs[0x08E2] = 0x01;
  regs[0x08E5] = 0x01;
  regs[0x08E7] = 0x18;
  mode = 2;
  cmd_status = 1;
  asleep = false;
  packet_type = 0;
  irq = irq_mask = dio1_mask = 0;
  device_errors = device_errors_after_reset;
  tcxo_on = false;
  rx_base = tx_base = rx_len = rx_start = 0;
  cad_end_us = 0;
  silent_left = silent_after_reset;
  // Start-up and automatic calibration keep BUSY high.
  busy_until_us = now_us + 3500;
}

uint8_t FakeSx1262::readReg(uint16_t addr) {
  if (addr >= 0x0320 && addr < 0x0330) {
    size_t i = addr - 0x0320;
    return i < version.size() ? uint8_t(version[i]) : 0;
  }
  // Each read uses up one queued sample, so a four-byte burst takes four; an empty queue reads as
  // 0.
  if (addr == 0x0819) {
    if (random_samples.empty()) return 0;
    uint8_t v = random_samples.front();
    random_samples.pop_front();
    return v;
  }
  auto it = regs.find(addr);
  return it == regs.end() ? 0 : it->second;
}

void FakeSx1262::writeReg(uint16_t addr, uint8_t v) {
  if (addr >= 0x0320 && addr < 0x0330) return;  // read-only
  regs[addr] = v;
}

void FakeSx1262::advance(uint64_t now_us) {
  // Zero means no scan is running. Activity raises 0x0080 | 0x0100 = 0x0180, a quiet channel only
  // 0x0080.
  if (cad_end_us && now_us >= cad_end_us) {
    cad_end_us = 0;
    mode = 2;
    raise(uint16_t(0x0080 | (cad_activity ? 0x0100 : 0)));
  }
}

void FakeSx1262::transfer(const uint8_t* out, uint8_t* in, size_t len, uint64_t now_us) {
  frames.emplace_back(out, out + len);
  bool wake_nop = len == 1 && out[0] == 0x00;
  // A lone 00 byte and the sleep command are exempt from the rule that the driver waits for BUSY
  // to fall.
  if (busy(now_us) && !wake_nop && out[0] != 0x84) busy_violations++;
  if (silent_left > 0) {
    silent_left--;
    memset(in, 0xFF, len);
    return;
  }
  // The frame that wakes the chip is not executed, so a real command sent now is lost. The driver
  // must wait out the 340 us before the next one.
  if (asleep) {
    // Asleep the chip clocks out nothing; the falling chip select wakes it.
    memset(in, 0xFF, len);
    asleep = false;
    mode = 2;
    busy_until_us = now_us + 340;
    return;
  }
  // The reply is filled with the status from before this command, and execute() then overwrites
  // the data bytes. A command's own failure therefore shows only in the next transfer.
  memset(in, statusByte(), len);
  execute(out, in, len, now_us);
}

void FakeSx1262::execute(const uint8_t* out, uint8_t* in, size_t len, uint64_t now_us) {
  uint8_t op = out[0];
  // Parameters missing from a short frame read as 0.
  auto param = [&](size_t i) -> uint8_t { return i < len ? out[i] : 0; };
  uint64_t busy_us = 10;
  bool known = true;
  switch (op) {
    case 0x00: break;
    case 0x80:
      mode = param(1) == 0 ? 2 : 3;
      busy_us = 31;
      break;
    case 0x84: asleep = true; break;
    case 0x83:
      mode = 6;
      busy_us = 126;
      break;
    case 0x82:
      mode = 5;
      busy_us = 83;
      break;
    case 0xC5:
      mode = 5;
      busy_us = 83;
      cad_end_us = now_us + 2000;
      break;
    case 0x89:
      busy_us = 3500;
      // Returns early because the status update at the end would replace the failure with success.
      if (tcxo_missing && tcxo_on) {
        device_errors |= 0x0020;
        cmd_status = 5;
        busy_until_us = now_us + busy_us;
        return;
      }
      break;
    case 0x97: tcxo_on = true; break;
    case 0x8A: packet_type = param(1); break;
    case 0x8F:
      tx_base = param(1);
      rx_base = param(2);
      break;
    case 0x08:
      irq_mask = uint16_t(param(1) << 8 | param(2));
      dio1_mask = uint16_t(param(3) << 8 | param(4));
      break;
    // Only the named bits are cleared: 0x0014 with mask 0x0004 leaves 0x0010.
    case 0x02: irq &= uint16_t(~(param(1) << 8 | param(2))); break;
    case 0x07: device_errors = 0; break;
    case 0x0D:
      for (size_t i = 3; i < len; i++) writeReg(uint16_t((out[1] << 8 | out[2]) + i - 3), out[i]);
      break;
    case 0x0E:
      // The cast wraps addresses in the 256-byte buffer, so offset FF is followed by 00.
      for (size_t i = 2; i < len; i++) buffer[uint8_t(out[1] + i - 2)] = out[i];
      break;
    // This command also overwrites register 08E7, so a value the driver wrote there earlier is
    // lost.
    case 0x95: regs[0x08E7] = param(3) == 0 ? 0x38 : 0x18; break;
    case 0x8B: modulation.assign(out + 1, out + len); break;
    case 0x8C: packet_params.assign(out + 1, out + len); break;
    case 0x86: rf_frequency.assign(out + 1, out + len); break;
    case 0x11:
      if (len > 2) in[2] = packet_type;
      break;
    case 0x12:
      if (len > 3) {
        in[2] = uint8_t(irq >> 8);
        in[3] = uint8_t(irq);
      }
      break;
    case 0x13:
      if (len > 3) {
        in[2] = rx_len;
        in[3] = rx_start;
      }
      break;
    case 0x14:
      for (size_t i = 0; i < 3 && i + 2 < len; i++) in[2 + i] = pkt_status[i];
      break;
    case 0x15:
      if (len > 2) in[2] = rssi_inst;
      break;
    case 0x17:
      if (len > 3) {
        in[2] = uint8_t(device_errors >> 8);
        in[3] = uint8_t(device_errors);
      }
      break;
    case 0x1D:
      // Data starts at byte 4, after the opcode, two address bytes and a status byte. The buffer
      // read below has a one-byte offset, so its data starts at 3.
      for (size_t i = 4; i < len; i++) in[i] = readReg(uint16_t((out[1] << 8 | out[2]) + i - 4));
      break;
    case 0x1E:
      for (size_t i = 3; i < len; i++) in[i] = buffer[uint8_t(out[1] + i - 3)];
      break;
    case 0xC0:
    case 0x93:
    case 0x96:
    case 0x98:
    case 0x9D:
    case 0x8E:
    // These are accepted without effect beyond the default 10 us of BUSY.
    case 0x88: break;
    default: known = false;
  }
  busy_until_us = now_us + busy_us;
  // Reads and ClearIrqStatus leave the command status as it was.
  bool leaves_status =
      op == 0x00 || op == 0x02 || op == 0xC0 || op == 0x1D || op == 0x1E || (op >= 0x10 && op <= 0x17);
  // An unknown opcode wins over fail_ops, and fail_ops wins over the rule for reads, so a test can
  // make even a read report a failure.
  if (!known) {
    cmd_status = 4;
  } else if (fail_ops.count(op)) {
    cmd_status = fail_ops[op];
  } else if (!leaves_status) {
    cmd_status = 1;
  }
}

// Puts a packet at the receive base address as if it had just arrived. snr_x4 is in quarter dB, so
// 40 means 10 dB.
void FakeSx1262::receive(const Frame& payload, uint8_t rssi_pkt, int8_t snr_x4, uint8_t signal_rssi,
                         bool crc_error) {
  rx_start = rx_base;
  rx_len = uint8_t(payload.size());
  for (size_t i = 0; i < payload.size(); i++) buffer[uint8_t(rx_start + i)] = payload[i];
  pkt_status[0] = rssi_pkt;
  pkt_status[1] = uint8_t(snr_x4);
  pkt_status[2] = signal_rssi;
  cmd_status = 2;
  // Preamble, valid header and received give 0x0016; a CRC error makes it 0x0056.
  raise(uint16_t(0x0004 | 0x0010 | 0x0002 | (crc_error ? 0x0040 : 0)));
}

void FakeHal::digitalWrite(uint32_t pin, uint32_t value) {
  if (pin != PIN_RESET) return;
  if (value == 0) {
    // The chip resets when the pin is released, not when it is pulled low; driving it high without
    // a low before it does nothing.
    reset_low = true;
  } else if (reset_low) {
    reset_low = false;
    chip->reset(now_us);
  }
}

uint32_t FakeHal::digitalRead(uint32_t pin) {
  if (absent) return 0;
  if (pin == PIN_BUSY) return chip->busy(now_us) ? 1 : 0;
  if (pin == PIN_DIO1) return chip->dio1() ? 1 : 0;
  return 0;
}

void FakeHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  transactions++;
  bytes += len;
  // An absent chip still has its frames recorded, but every reply byte is FF.
  if (absent) {
    chip->frames.emplace_back(out, out + len);
    memset(in, 0xFF, len);
  } else {
    chip->transfer(out, in, len, now_us);
  }
  // 2 MHz: four microseconds a byte.
  step(len * 4);
}

void FakeHal::step(uint64_t us) {
  now_us += us;
  chip->advance(now_us);
  poll();
}

void FakeHal::poll() {
  bool level = chip->dio1();
  bool rose = level && !dio1_level;
  // The level is stored before the handler runs, because bus transfers made inside it poll again
  // and would see the same edge.
  dio1_level = level;
  if (rose && isr) isr();
}

std::vector<Frame> parseFrames(const std::string& text) {
  std::vector<Frame> frames;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Without a '#', find() gives npos and substr() keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream tokens(line);
    std::string tok;
    Frame f;
    while (tokens >> tok) {
      // "00*16" is sixteen zero bytes.
      size_t star = tok.find('*');
      int count = star == std::string::npos ? 1 : std::stoi(tok.substr(star + 1));
      uint8_t b = uint8_t(std::stoul(tok.substr(0, star), nullptr, 16));
      f.insert(f.end(), size_t(count), b);
    }
    // Blank and comment-only lines give no frame.
    if (!f.empty()) frames.push_back(f);
  }
  return frames;
}

std::vector<Frame> fixtureFrames(const std::string& file, const std::string& section) {
  std::ifstream in(file);
  std::string line, body;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      // The header must match exactly. Sections of the same name are joined, and a file that
      // cannot be opened gives no frames.
      inside = line == "[" + section + "]";
      continue;
    }
    if (inside) body += line + "\n";
  }
  return parseFrames(body);
}

std::string describe(const std::vector<Frame>& frames) {
  std::string s;
  // Room for a space, two digits and the terminating zero.
  char hex[4];
  for (const Frame& f : frames) {
    for (size_t i = 0; i < f.size(); i++) {
      snprintf(hex, sizeof(hex), i ? " %02X" : "%02X", f[i]);
      s += hex;
    }
    s += "\n";
  }
  return s;
}
