#pragma once

#include <filesystem>
#include <string>

namespace ferrolyn::server {

struct Mail {
  std::string to;
  std::string subject;
  std::string body;
};

// Delivers mails as RFC 5322 files (one per mail, mode 0600) into a folder,
// from where a mail relay or a developer picks them up.
class MailOutbox {
 public:
  MailOutbox(std::filesystem::path folder, std::string from);
  // Returns the written file.
  std::filesystem::path deliver(const Mail& mail) const;

 private:
  std::filesystem::path folder_;
  std::string from_;
};

}  // namespace ferrolyn::server
