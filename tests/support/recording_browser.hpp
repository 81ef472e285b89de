// A browser launcher that writes down what it is asked and answers as the
// test says, standing in for the system browser.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "native-core/auth/oauth/browser.hpp"

namespace test_support {

class RecordingBrowser final : public auth::BrowserLauncher {
  public:
    rt::Task<base::Status> open(auth::BrowserLaunch launch) override;
    void end_attempt(std::uint64_t generation) override;

    // What `open` answers from now on.
    void answer(base::Status status);

    std::vector<auth::BrowserLaunch> launches() const;
    std::vector<std::uint64_t> ended_attempts() const;
    // Drops the recorded launches. Their callbacks hold the account
    // service, which holds this launcher: a test that ends the service
    // breaks that cycle here.
    void forget_launches();

  private:
    mutable std::mutex mutex_;
    base::Status answer_ = base::ok();
    std::vector<auth::BrowserLaunch> launches_;
    std::vector<std::uint64_t> ended_;
};

}  // namespace test_support
