#pragma once

#include <QString>

#include <exception>
#include <string>

// Base of the errors that carry a finished German message for the user.
// The text form (what()) is the message alone.
class FerrolynException : public std::exception {
 public:
  explicit FerrolynException(QString message)
      : message_(std::move(message)), utf8_(message_.toStdString()) {}

  const QString& message() const noexcept { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  QString message_;
  std::string utf8_;
};

// The text of any caught error, as the user may see it: our own errors give
// their message, everything else the text it carries.
QString errorText(const std::exception& error);
QString currentErrorText();
