// Subscription: how the HTTP routes open and close per-number
// subscriptions. The live service implements it; HTTP request threads call
// it concurrently.
#pragma once

#include <string>

namespace callvane::delivery {

class Subscription {
 public:
  virtual ~Subscription() = default;

  // Opens, or refreshes, the subscription of `extension` for `session`.
  virtual void Subscribe(const std::string& session, const std::string& user, const std::string& extension) = 0;
  // Ends every subscription that `session` opened.
  virtual void Unsubscribe(const std::string& session) = 0;
};

}  // namespace callvane::delivery
