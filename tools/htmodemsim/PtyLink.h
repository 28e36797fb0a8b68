#pragma once

#include <string>

#include "SimLine.h"

// A pseudo-terminal whose slave side is linked at a path of the caller's choice. The slave is
// kept open here as well, so the master stays usable while the client closes and reopens its
// end; it is set raw, so the terminal itself neither echoes nor translates anything.
class TPtyLink final : public TSimLine {
 public:
  // Throws std::runtime_error with the reason.
  explicit TPtyLink(std::string linkPath);
  ~TPtyLink() override;
  TPtyLink(const TPtyLink&) = delete;
  TPtyLink& operator=(const TPtyLink&) = delete;

  std::string Announcement() const override { return m_linkPath + " -> " + m_slaveName; }
  int DataFd() const override { return m_master; }
  // The line goes dead: the client's reads and writes fail from now on.
  void Drop() override;
  // Dropped, and the link removed.
  void Unplug() override;

 private:
  std::string m_linkPath;
  std::string m_slaveName;
  int m_master = -1;
  int m_slave = -1;
  bool m_linked = false;
};
