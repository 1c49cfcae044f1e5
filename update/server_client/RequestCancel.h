// How the caller of an update-server request abandons it: the check is asked
// again and again while the request runs (and between the attempts of a
// retried download); once it answers true the request soon fails.
#pragma once

#include <functional>

namespace Zuv::Service {

// Empty: the request is never abandoned by its caller.
using RequestCancel = std::function<bool()>;

}  // namespace Zuv::Service
