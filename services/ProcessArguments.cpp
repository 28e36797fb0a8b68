/*
 * Holds the argument list in one function-local static, which an early call fills and later
 * readers get by reference.
 */
#include "services/ProcessArguments.h"

namespace {

QStringList& Kept() {
  static QStringList arguments;
  return arguments;
}

}  // namespace

void KeepProcessArguments(int argc, const char* const* argv) {
  QStringList& kept = Kept();
  kept.clear();
  for (int i = 0; i < argc; ++i) kept << QString::fromLocal8Bit(argv[i]);
}

const QStringList& ProcessArguments() {
  return Kept();
}
