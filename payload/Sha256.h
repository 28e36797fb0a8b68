#pragma once

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <span>

struct evp_md_ctx_st;

// SHA-256 of text that arrives in pieces, through the system's cryptography library, which
// uses the processor's SHA instructions where it has them: a release check hashes both images
// as they are expanded, and the hash must keep pace with the expansion.
class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;

  void Add(std::span<const std::uint8_t> bytes);
  // The 32-byte digest of everything added; the hash is spent afterwards.
  QByteArray Result();

  // The digest of `bytes` in one piece.
  static QByteArray Of(std::span<const std::uint8_t> bytes);

 private:
  struct TFree {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, TFree> m_context;
};
