#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

// What the simulator writes down: the transcript of the dialogue (--transcript) and the upload
// as it arrived (--save-upload). Whoever plays the modem notes into the same files.
class TSimFiles {
 public:
  using Clock = std::chrono::steady_clock;

  // Empty names write nothing.
  TSimFiles(const std::string& transcript, const std::string& upload, Clock::time_point start);

  // One transcript line: the milliseconds since start, the direction (">>" received, "<<"
  // sent, "--" an event of the line) and the text with its control characters made visible.
  void Note(std::string_view direction, std::string_view text, Clock::time_point now);
  void SaveUpload(std::string_view bytes);

 private:
  Clock::time_point m_start;
  std::ofstream m_transcript;
  std::ofstream m_upload;
};
