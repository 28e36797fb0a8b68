/*
 * Writes the dialogue and the raw upload to two optional files, each left closed, and its writer a
 * no-op, when its name is empty.
 */
#include "SimFiles.h"

#include "capture/CaptureFormat.h"

TSimFiles::TSimFiles(const std::string& transcript, const std::string& upload,
                     Clock::time_point start)
    : m_start(start) {
  if (!transcript.empty()) m_transcript.open(transcript, std::ios::trunc);
  if (!upload.empty()) m_upload.open(upload, std::ios::binary | std::ios::trunc);
}

void TSimFiles::Note(std::string_view direction, std::string_view text, Clock::time_point now) {
  if (!m_transcript.is_open()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_start).count();
  m_transcript << ms << ' ' << direction << ' ' << VisibleBytes(text) << '\n';
  // Flushing line by line lets someone follow the transcript live and keeps it if the process
  // dies.
  m_transcript.flush();
}

void TSimFiles::SaveUpload(std::string_view bytes) {
  if (!m_upload.is_open()) return;
  m_upload.write(bytes.data(), std::streamsize(bytes.size())).flush();
}
