/*
 * Writes each mail as a file of its own: deliver builds the headers and body as one text, creates
 * a new file in the folder and writes until all bytes are out. Failures throw std::system_error.
 */
#include "mail_outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "crypto.h"
#include "time_text.h"

namespace ferrolyn::server {
namespace {

// Header values must stay on one line whatever the address holds.
std::string oneLine(const std::string& text) {
  std::string line;
  // A line break in an address would otherwise start a new header. Each CR and LF becomes one
  // space, so "a\r\nBcc: b" turns into "a  Bcc: b".
  for (const char c : text) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  return line;
}

// RFC 2047 form for header texts beyond ASCII (German subjects).
std::string headerText(const std::string& text) {
  for (const char c : text) {
    // One byte from 0x80 up encodes the whole text. The cast is needed because a signed char would
    // make such bytes negative.
    if (static_cast<unsigned char>(c) >= 0x80) return "=?UTF-8?B?" + base64Encode(text) + "?=";
  }
  return text;
}

}  // namespace

MailOutbox::MailOutbox(std::filesystem::path folder, std::string from)
    : folder_(std::move(folder)), from_(std::move(from)) {
  std::filesystem::create_directories(folder_);
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
}

std::filesystem::path MailOutbox::deliver(const Mail& mail) const {
  const TimePoint now = Clock::now();
  const std::string text = "From: " + oneLine(from_) + "\r\nTo: " + oneLine(mail.to) +
                           "\r\nSubject: " + headerText(oneLine(mail.subject)) + "\r\nDate: " + httpDate(now) +
                           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n\r\n" + mail.body;
  const std::filesystem::path file = folder_ / (std::to_string(unixSeconds(now)) + "-" + randomHex(8) + ".eml");
  // O_EXCL makes a name that already exists fail instead of overwriting a mail, and the mode
  // applies from creation on.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write mail " + file.string());
  std::size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text, so the loop goes on from the bytes already written; an
    // interrupted call is repeated.
    const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) {
      // Kept before close, which may change errno.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "cannot write mail " + file.string());
    }
    written += static_cast<std::size_t>(result);
  }
  ::close(fd);
  return file;
}

}  // namespace ferrolyn::server
