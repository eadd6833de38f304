#pragma once

#include <QString>

#include <optional>
#include <utility>

// The Google authorisation that the last Google sign-in obtained. It is
// kept in memory only, until the Google Sign-In client revokes it.
class GoogleGrant {
 public:
  void hold(QString token) { token_ = std::move(token); }
  bool isHeld() const { return token_.has_value(); }
  // The token, which is forgotten here.
  std::optional<QString> take() { return std::exchange(token_, std::nullopt); }

 private:
  std::optional<QString> token_;
};
