// The shared budget of finished binary RPC replies.
#include "reply_budget.hpp"

namespace quillfern::tarpc_server::detail {

ReplyBudget& process_reply_budget() {
    static ReplyBudget budget(kTotalReplyBytes);
    return budget;
}

}  // namespace quillfern::tarpc_server::detail
