#include "payload/Sha256.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace {

constexpr int Sha256Size = 32;

// The library fails only when it cannot get memory or its provider of SHA-256 is missing: no
// check may pass without its digest, so either is an error of the whole check.
void Require(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

}  // namespace

void TSha256::TFree::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

TSha256::TSha256() : m_context(EVP_MD_CTX_new()) {
  if (!m_context) throw std::bad_alloc();
  Require(EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr),
          "the cryptography library offers no SHA-256");
}

TSha256::~TSha256() = default;

void TSha256::Add(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  Require(EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()),
          "the cryptography library failed to hash");
}

QByteArray TSha256::Result() {
  QByteArray digest(Sha256Size, '\0');
  unsigned int length = 0;
  Require(
      EVP_DigestFinal_ex(m_context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length),
      "the cryptography library failed to hash");
  digest.truncate(static_cast<qsizetype>(length));
  return digest;
}

QByteArray TSha256::Of(std::span<const std::uint8_t> bytes) {
  TSha256 hash;
  hash.Add(bytes);
  return hash.Result();
}
