#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

enum class TSimState { Running, Boot, Corrupt, Missing };
enum class TSimVerdict { Ok, RxTimeout, None };

struct TSimOptions {
  std::string link;
  // A Unix socket to listen at instead of a pseudo-terminal (a virtual machine's UART).
  std::string socket;
  std::string ati3 = "Halvern Tarrow Strato 56K Voice";
  std::string country = "016";
  std::string ati0 = "STB-2.10 STM-4.07";
  TSimState state = TSimState::Running;
  // Commands as sent, without the carriage return, compared without regard to case; "CMD#N"
  // names only the N-th receipt of CMD, "HEX#N" the N-th upload.
  std::set<std::string> silent;
  std::set<std::string> error;
  std::set<std::string> noiseOn;
  std::set<std::string> dropOn;
  // The boot loader answers these start commands with "Corrupt", whatever the modem code's
  // state, and keeps the modem.
  std::set<std::string> corruptOn;
  TSimVerdict verdict = TSimVerdict::Ok;
  std::optional<std::uint64_t> dropAfter;
  // A dropped line takes its device with it, as a pulled USB adapter takes its node: the link
  // is removed. With replugAfter the modem comes back that much later on a fresh terminal,
  // linked at replugLink (default: the same path).
  bool unplug = false;
  std::optional<std::chrono::milliseconds> replugAfter;
  std::string replugLink;
  bool noise = false;
  // After its verdict on a good upload the boot loader starts the modem code by itself.
  bool selfStart = false;
  // The first upload programs the boot code: the modem code keeps its state (corrupt or
  // missing) until a later upload.
  bool bootCodeFirst = false;
  // The far end stops reading the line (as a modem that holds CTS low): after its answer to
  // the named receipt of a command (--stall-on) for --stall-for, else for good; or for good
  // once the HEX upload has brought BYTES (--stall-after).
  std::set<std::string> stallOn;
  std::optional<std::uint64_t> stallAfter;
  std::optional<std::chrono::milliseconds> stallFor;
  std::optional<double> rate;
  std::string transcript;
  std::string saveUpload;
  // A capture of a line to play the modem of, in place of the options' faults.
  std::string replay;
  std::chrono::milliseconds rxIdle{800};
  std::chrono::milliseconds firstByteWait{10000};
};

// The name under which the fault options name the HEX upload itself.
inline constexpr const char* HexUploadName = "HEX";

// True when `faults` names every receipt of `command` or its `receipt`-th one ("CMD#N").
bool NamesReceipt(const std::set<std::string>& faults, const std::string& command, int receipt);

struct TParseResult {
  std::optional<TSimOptions> options;
  bool help = false;
  bool version = false;
  // What is wrong with the command line, naming the option and the value.
  std::string error;
};

// Parses the arguments after the program's name; options take "--opt value" and
// "--opt=value", and a value is checked before it is taken.
TParseResult ParseSimOptions(const std::vector<std::string>& args);
std::string SimUsage();
