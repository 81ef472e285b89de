// Stand-in until the sign-in operations land: every sign-in request is
// answered as unavailable, which the loop settles like any failed sign-in.
#include "auth/sign_in.hpp"

namespace auth {

rt::Task<base::Result<AccountState>> run_sign_in_operation(AccountRequest, AccountTaskState&,
                                                           AccountService, std::uint64_t) {
    co_return base::fail("Sign-in is not available in this build.");
}

}  // namespace auth
