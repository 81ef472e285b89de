// Which account service instance something belongs to. Clones of one
// service share one identity; two services never do, even when their
// states are equal. A plain value, any thread.
#pragma once

namespace auth {

class ServiceIdentity {
  public:
    constexpr ServiceIdentity() = default;
    explicit constexpr ServiceIdentity(const void* shared_state) : address_(shared_state) {}
    friend constexpr bool operator==(ServiceIdentity, ServiceIdentity) = default;

  private:
    const void* address_ = nullptr;
};

}  // namespace auth
