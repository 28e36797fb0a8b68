#pragma once

#include <stdexcept>
#include <string>

// Errors that a handler may raise and that the application's error box shows by their text.

// A value outside its range: a message lookup outside the five languages, a language byte
// that does not fit.
class ERangeError : public std::runtime_error {
 public:
  ERangeError() : std::runtime_error("Range check error") {}
};

// A 32-bit payload length that does not fit a signed integer.
class EIntOverflow : public std::runtime_error {
 public:
  EIntOverflow() : std::runtime_error("Integer overflow") {}
};

// A file that cannot be created, opened, read or written. The text names the file; the
// operating system's reason goes to standard error where the error is raised.
class EInOutError : public std::runtime_error {
 public:
  EInOutError(int code, const std::string& text) : std::runtime_error(text), ErrorCode(code) {}
  int ErrorCode;
};
