#include "client/app/pendingparts.h"

namespace quarvo::client {

} // namespace quarvo::client
