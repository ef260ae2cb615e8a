#pragma once

#include <exception>

// Carries a fixed message text; the text is not copied and must outlive the exception.
class DPXException : public std::exception {
  public:
    explicit DPXException(const char* message) : message(message) {}
    const char* what() const noexcept override { return message; }

  private:
    const char* message;
};
